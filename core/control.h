// The control channel: a local datagram socket through which local tools
// (velmorctl) run internal commands, reload configuration, users and groups,
// switch log facilities, change a password and read the queues and status.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// Creates and binds the socket at paths.control and has the loop call it
// when a request is waiting. 0 = done; 1 = it failed (logged), and the suite
// must not start: a path someone else holds would otherwise receive what
// local tools send.
int control_open();
// Closes the socket and removes its path (only when this process made it).
void control_remove();
// "reload config" (and part of SIGHUP's reload): the master file read again,
// kept as it was when the file has mistakes, and the TLS certificate; each
// step logged. The outcome in words: a first line "Reloaded ..." or "Not
// reloaded ...", then the mistakes or the certificate's line.
std::string reload_configuration();
// SIGHUP and "reload": the configuration, then the users, the groups and the
// mail aliases, each logged; the outcome of each in words, one or more lines
// each, the configuration's first.
std::string reload_everything();
// What "services" (velmorctl status) reports: when the suite started, and
// each service this build runs with its listener (port 0: outward only).
struct StatusService {
  std::string name;   // "smtp"
  std::string title;  // "SMTP"
  int number = 0;     // the service number, whose connections are counted
  std::string address;
  int port = 0;
};
void control_note_start(std::time_t started, std::vector<StatusService> services);
// Handles one command text; every reply datagram goes to `reply`.
void control_command(std::string_view text, const std::function<void(std::string_view)>& reply);

}  // namespace velmor
