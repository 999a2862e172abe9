// Child processes. A command is started with posix_spawn, which returns as
// soon as the child exists; the main loop reaps it later. The child starts
// with standard input from /dev/null, every descriptor above 2 closed and the
// default signal dispositions (the suite ignores SIGPIPE; a shell pipeline
// must not).
#include "core/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <utility>

extern char** environ;

namespace velmor {

namespace {
std::map<pid_t, std::function<void(int)>>& children() {
  static std::map<pid_t, std::function<void(int)>> c;
  return c;
}


// The signal dispositions and mask every child starts with.
void child_signals(posix_spawnattr_t& attr) {
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGIO, SIGURG})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// Starts argv[0] with `envp`; `place` arranges the child's descriptors.
int spawn(std::vector<std::string> argv_text, char** envp, const std::function<void(posix_spawn_file_actions_t&)>& place,
          const std::string& dir, std::function<void(int)> done, int* error) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  place(actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  child_signals(attr);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (error) *error = rc;
    return -1;
  }
  children().emplace(pid, std::move(done));
  return pid;
}

}  // namespace

int run_shell(const std::string& command, std::function<void(int status)> done) {
  auto place = [](posix_spawn_file_actions_t& a) { posix_spawn_file_actions_addopen(&a, 0, "/dev/null", O_RDONLY, 0); };
  return spawn({"/bin/sh", "-c", command}, environ, place, {}, std::move(done), nullptr);
}

int run_program(const ProgramStart& start, std::function<void(int status)> done, int* error) {
  if (error) *error = 0;
  if (start.argv.empty()) return -1;
  // Each descriptor is placed with dup2, which clears close-on-exec on the
  // copy; the originals (close-on-exec like all of ours) go with the exec.
  auto place = [&](posix_spawn_file_actions_t& a) {
    if (start.in >= 0) {
      posix_spawn_file_actions_adddup2(&a, start.in, 0);
    } else {
      posix_spawn_file_actions_addopen(&a, 0, "/dev/null", O_RDONLY, 0);
    }
    if (start.out >= 0) {
      posix_spawn_file_actions_adddup2(&a, start.out, 1);
    } else {
      posix_spawn_file_actions_addopen(&a, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&a, 2, "/dev/null", O_WRONLY, 0);
  };
  std::vector<std::string> env_text = start.env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  return spawn(start.argv, envp.data(), place, start.dir, std::move(done), error);
}

void process_poll() {
  auto& c = children();
  for (auto it = c.begin(); it != c.end();) {
    int status = 0;
    pid_t r = waitpid(it->first, &status, WNOHANG);
    if (r == 0) {
      ++it;
      continue;
    }
    // Ended (or, when r < 0, already reaped elsewhere: report it as failed).
    auto done = std::move(it->second);
    it = c.erase(it);
    if (done) done(r > 0 ? status : -1);
  }
}

}  // namespace velmor
