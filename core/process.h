// Shell commands run without blocking the suite: started through /bin/sh,
// reaped by the main loop when they end, with a callback for the exit status.
// Children inherit no descriptor of the suite (everything is close-on-exec).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmor {

// Starts `command` with /bin/sh -c. `done` (optional) gets the wait status
// when the child ends (-1 when it could not be reaped). Returns the child's
// pid, or -1 when it could not be started.
int run_shell(const std::string& command, std::function<void(int status)> done = {});
// A program run as itself, without a shell: `argv[0]` is executed with
// exactly `env` as its environment, standard input and output from the
// descriptors given (-1 = /dev/null), standard error to /dev/null, and no
// other descriptor open. `dir` ("" = the suite's) is its working folder.
struct ProgramStart {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value"
  int in = -1;
  int out = -1;
  std::string dir{};
};
// The child's pid, or -1 (`error` gets the errno value) when it could not be
// started: not found, not executable.
int run_program(const ProgramStart& start, std::function<void(int status)> done = {}, int* error = nullptr);

// Reaps ended children and runs their callbacks; called every tick.
void process_poll();

}  // namespace velmor
