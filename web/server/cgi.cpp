// CGI/1.1 scripts, run as themselves (no shell between), with an
// environment made afresh for each request, so nothing of one request (its
// cookies, its password) reaches another script or the suite's own
// children. The script reads the body from its standard input and writes
// its answer to a pipe the loop relays to the client, so a slow or hung
// script holds only its own connection.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/network.h"
#include "core/process.h"
#include "core/relay.h"
#include "core/strfmt.h"
#include "users/groups.h"
#include "web/server/session.h"

namespace velmor::web {

namespace {

int scripts_running = 0;

// The header fields a script never sees: the password, and the field a
// script's own HTTP library would take for a proxy to use (HTTP_PROXY).
bool withheld(std::string_view name) {
  for (std::string_view w : {"authorization", "proxy", "proxy-authorization"}) {
    if (name.size() == w.size() && std::equal(name.begin(), name.end(), w.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      return true;
  }
  return false;
}

std::string printable(std::string_view v, std::size_t limit) {
  std::string out;
  for (char ch : v.substr(0, limit))
    if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) out += ch;
  return out;
}

}  // namespace

int web_scripts_running() { return scripts_running; }

void WebSession::run_script(Connection& c, const Tree& tree, const std::string& rel) {
  Request& rq = *req_;
  if (scripts_running >= kMaxScripts) {
    error(c, 503, "error");
    return;
  }
  std::string script = tree.disk + "/" + rel;
  if (!script.empty() && script.front() != '/') script = paths.root + "/" + script;
  std::string folder(path_dir(script));

  std::vector<std::string> env = {
      "REQUEST_METHOD=" + std::string(rq.has_body ? "POST" : "GET"),
      "SERVER_SOFTWARE=Velmor Server Suite",
      "SERVER_NAME=" + host_name(),
      "SERVER_PORT=" + std::to_string(c.secure() ? config.webs_sock_port : config.web_sock_port),
      strprintf("SERVER_PROTOCOL=HTTP/%d.%d", rq.head.version / 10, rq.head.version % 10),
      "REMOTE_HOST=" + c.peer().text,
      "REMOTE_ADDR=" + c.peer().text,
      "GATEWAY_INTERFACE=CGI/1.1",
      "SCRIPT_NAME=" + rq.route.path,
      "PATH_TRANSLATED=" + script,
      "CONTENT_LENGTH=" + (rq.has_body ? std::to_string(rq.body_length) : std::string()),
      "CONTENT_TYPE=" + printable(rq.head.headers.get("Content-Type").value_or(""), 255),
      "QUERY_STRING=" + rq.route.query,
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  if (!rq.user.empty()) {
    env.push_back("REMOTE_USER=" + rq.user);
    env.push_back("AUTH_TYPE=Basic");
  }
  if (rq.group) {
    env.push_back("GROUP_NAME=" + printable(rq.group->text("group.name"), 255));
    env.push_back("GROUP=" + std::to_string(rq.group->number));
  }
  if (c.secure()) env.push_back("HTTPS=on");
  for (const http::Field& f : rq.head.headers.fields()) {
    if (withheld(f.name) || f.name.size() > 59) continue;
    std::string name = "HTTP_";
    bool ok = true;
    for (char ch : f.name) {
      if (std::isalnum(static_cast<unsigned char>(ch))) {
        name += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      } else if (ch == '-') {
        name += '_';
      } else {
        ok = false;
      }
    }
    if (ok) env.push_back(name + "=" + printable(f.value, 4096));
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error(c, 500, "error");
    return;
  }
  UniqueFd out_read(fds[0]), out_write(fds[1]);
  int why = 0;
  ConnectionRef self(c);
  int pid = run_program({.argv = {script}, .env = env, .in = rq.has_body ? rq.body.fd.get() : -1,
                         .out = out_write.get(), .dir = folder},
                        [self](int) {
                          --scripts_running;
                          if (WebSession* s = self.session<WebSession>()) s->script_pid_ = -1;
                        },
                        &why);
  out_write = UniqueFd();
  if (pid < 0) {
    log_message("Web: cannot run the script " + script + ": ", std::strerror(why), logfac::web);
    error(c, why == ENOENT ? 404 : 403, why == ENOENT ? "webunknown" : "forbidden");
    return;
  }
  ++scripts_running;
  script_pid_ = pid;
  if (rq.versioned()) c.send("HTTP/1.1 200 OK\r\n");
  access_log(c, 200, 0);
  Connection* pipe = attach_descriptor(svc::web_internal, std::move(out_read), std::make_unique<RelaySession>());
  if (!pipe) {
    c.close_now();
    return;
  }
  pipe->link(c);
  pipe_id_ = pipe->id();
  state_ = State::script;
  c.pause_input();
}

}  // namespace velmor::web
