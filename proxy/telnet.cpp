/*
 * Runs the telnet proxy and the multi-port relays. A TelnetSession holds a line dialogue: an
 * optional user and password checked with login_check, then a target line parsed by telnet_target.
 * connect_to then opens the far side, and upstream_open links the two connections as a relay. Each
 * entry of the multi-port hosts list, parsed by multiport_entry, gets a listener of its own, whose
 * MultiportSession has no dialogue and connects at once to the entry's host, passing the entry's
 * user and password to the TargetSession. telnet_register registers all of these listeners and the
 * far-side services.
 */
#include "proxy/telnet.h"

#include <cctype>
#include <deque>
#include <memory>

#include "core/config.h"
#include "core/log.h"
#include "core/network.h"
#include "core/relay.h"
#include "core/telnet.h"
#include "core/util.h"
#include "http/headers.h"
#include "proxy/access.h"
#include "proxy/relay_target.h"
#include "users/groups.h"
#include "users/login.h"
#include "users/users.h"

namespace velmor::proxy {

namespace {

const std::string& text(const ConfigText& key) { return text_of(key); }

// A multi-port relay's client: connected at once to the entry's host.
class MultiportSession final : public RelayClient {
 public:
  MultiportSession(const MultiportEntry& entry, bool refused) : entry_(entry), refused_(refused) {}
  void on_open(Connection& c) override {
    c.hear_half_close();
    // Input waits until upstream_open links the far side; until then on_input has no partner to
    // relay to.
    c.pause_input();
    // refused_ is set for a client that would have to log in, and the entry's port and host are
    // checked on every connection as a typed target would be.
    if (refused_ || port_forbidden(entry_.port) || is_own_host(entry_.host)) return say_and_close(c, text(config.proxy_telnet_msg_deny) + "\n");
    if (!connect_to(svc::multiport_server, entry_.host, static_cast<std::uint16_t>(entry_.port),
                    std::make_unique<TargetSession>(ConnectionRef(c), c.peer().ip, entry_.user, entry_.password)))
      say_and_close(c, text(config.proxy_telnet_msg_err) + " 1\n");
  }
  void on_input(Connection& c) override {
    if (c.partner()) relay_input(c);
  }
  void upstream_open(Connection& c, Connection& up) override {
    const std::string target = host_port_text(entry_.host, entry_.port);
    log_write("OK " + c.peer().text + " > " + target, logchan::proxy_relay);
    c.link(up);
    // The greeting names the host, never the entry's password.
    if (!entry_.quiet)
      c.send("Velmor Server Suite, " + text(config.proxy_multiport_msg_welcome) + "\n" +
             text(entry_.user.empty() ? config.proxy_multiport_msg_connect : config.proxy_multiport_msg_login) + " " +
             target + "\n");
    c.resume_input();
  }
  void upstream_failed(Connection& c, CloseReason reason) override {
    log_write("Fail " + c.peer().text + " > " + entry_.host, logchan::proxy_relay);
    // A quiet entry says nothing, even about a failure.
    if (entry_.quiet) return c.close_now();
    if (reason == CloseReason::address_refused) return say_and_close(c, text(config.proxy_telnet_msg_deny) + "\n");
    if (reason == CloseReason::lookup_failed) return say_and_close(c, text(config.proxy_telnet_msg_unknown) + "\n");
    say_and_close(c, text(config.proxy_telnet_msg_err) + " 1\n");
  }
  void on_close(Connection& c, CloseReason) override {
    if (Connection* up = c.partner()) {
      c.unlink();
      up->close_after_send();
    }
  }

 private:
  static void say_and_close(Connection& c, std::string words) {
    c.send(words);
    c.close_after_send();
  }
  MultiportEntry entry_;
  bool refused_;
};

}  // namespace

std::optional<MultiportEntry> multiport_entry(std::string_view text) {
  text = trim_blanks(text);
  std::size_t semi = text.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  MultiportEntry e;
  e.listen_port = port_number(trim_blanks(text.substr(0, semi)));
  std::string_view rest = trim_blanks(text.substr(semi + 1));
  if (!rest.empty() && rest.front() == '-') {
    e.quiet = true;
    rest.remove_prefix(1);
  }
  std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view who = rest.substr(0, at);
    std::size_t colon = who.find(':');
    e.user = std::string(who.substr(0, colon));
    if (colon != std::string_view::npos) e.password = std::string(who.substr(colon + 1));
    rest.remove_prefix(at + 1);
    // A login with nothing before its '@', or nothing before its ':', is refused.
    if (e.user.empty()) return std::nullopt;
  }
  auto where = host_port_parse(rest);
  // A listen port of 0 and a target that does not parse both refuse the whole entry.
  if (!e.listen_port || !where) return std::nullopt;
  e.host = where->host;
  // Without a port in the text, the entry keeps MultiportEntry's own default port.
  if (where->port) e.port = where->port;
  return e;
}

std::optional<HostPort> telnet_target(std::string_view line) {
  line = trim_blanks(line);
  for (std::string_view word : {"open", "connect", "telnet"}) {
    // The command word must stand alone, so "opener.org" keeps its whole text as the host.
    if (str_istarts_with(line, word) && (line.size() == word.size() || line[word.size()] == ' ')) {
      line = trim_blanks(line.substr(word.size()));
      break;
    }
  }
  // A comma, space or tab splits host from port: "example.org 2323" gives port 2323, while
  // "example.org:80 81" is refused for naming the port twice.
  std::size_t cut = line.find_first_of(", \t");
  std::optional<HostPort> target;
  if (cut != std::string_view::npos) {
    std::string_view port = trim_blanks(line.substr(cut + 1));
    const int n = port_number(port);
    if (!n) return std::nullopt;
    target = host_port_parse(line.substr(0, cut));
    if (!target || target->port) return std::nullopt;
    target->port = n;
  } else {
    target = host_port_parse(line);
  }
  // A target with no port reaches the telnet port, 23.
  if (target && !target->port) target->port = 23;
  return target;
}

void TelnetSession::on_open(Connection& c) {
  c.hear_half_close();
  if (must_login_) {
    state_ = State::user;
    c.send(text(config.proxy_telnet_msg_auth) + "\n" + text(config.proxy_telnet_msg_login));
    return;
  }
  // Without a login, the session runs under the default group.
  c.set_group(group_default());
  c.send("Velmor Server Suite - Telnet Proxy\r\n" + text(config.proxy_telnet_msg_gethost));
}

void TelnetSession::on_input(Connection& c) {
  while (state_ != State::relaying && state_ != State::closing && state_ != State::connecting &&
         state_ != State::refusing) {
    // Option requests are refused and stripped; so is the NUL a CR may carry.
    std::string answers;
    std::string_view data = c.buffered();
    std::size_t skip = 0;
    // Takes from the front of the buffer, until neither takes a byte, runs of NULs and whatever
    // telnet_strip accepts. The answers it collects are sent before the line is read.
    for (;;) {
      while (skip < data.size() && data[skip] == '\0') ++skip;
      std::size_t n = telnet_strip(data.substr(skip), answers);
      if (!n) break;
      skip += n;
    }
    c.consume(skip);
    if (!answers.empty()) c.send(answers);
    std::string_view got;
    LineResult r = c.read_line(got);
    // No whole line yet: wait, unless the client has finished sending, in which case the session
    // closes after what is queued.
    if (r == LineResult::need_more) {
      if (c.peer_finished()) c.close_after_send();
      return;
    }
    // An overlong line is never acted on; the loop reads on.
    if (r == LineResult::overlong) continue;
    line(c, got);
  }
  if (state_ == State::relaying) relay_input(c);
}

void TelnetSession::line(Connection& c, std::string_view got) {
  switch (state_) {
    case State::user:
      // Only the first 30 characters of the name are kept.
      user_ = std::string(got.substr(0, 30));
      state_ = State::password;
      c.send(text(config.proxy_telnet_msg_passwd));
      return;
    case State::password: {
      Login login = login_check(c, "Telnet", user_, got, "proxy.telnet.access");
      // A forbidden account is turned away at once; any other failure pauses input, and on_timer
      // sends the refusal after login.delay.
      if (login.result == LoginResult::forbidden) return say_and_close(c, text(config.proxy_telnet_msg_deny) + "\n");
      if (login.result != LoginResult::ok) {
        state_ = State::refusing;  // answered later and later as failures mount
        c.pause_input();
        c.wake_after(login.delay);
        return;
      }
      c.set_user(login.user ? login.user->login : user_);
      c.set_group(login.group);
      c.mark_established();
      state_ = State::target;
      c.send("\n" + text(config.proxy_telnet_msg_gethost));
      return;
    }
    case State::target:
      return connect(c, got);
    default:
      return;
  }
}

void TelnetSession::connect(Connection& c, std::string_view got) {
  // An empty line only repeats the prompt.
  if (trim_blanks(got).empty()) return c.send(text(config.proxy_telnet_msg_gethost));
  auto target = telnet_target(got);
  // A line that does not parse gets the unknown-host message and the prompt again, staying in the
  // target state.
  if (!target) return c.send(text(config.proxy_telnet_msg_unknown) + "\n" + text(config.proxy_telnet_msg_gethost));
  if (port_forbidden(target->port) || is_own_host(target->host))
    return say_and_close(c, text(config.proxy_telnet_msg_deny) + "\n");
  host_ = target->host;
  Connection* up = connect_to(svc::telnet_server, host_, static_cast<std::uint16_t>(target->port),
                              std::make_unique<TargetSession>(ConnectionRef(c), c.peer().ip));
  if (!up) return say_and_close(c, text(config.proxy_telnet_msg_err) + " 1\n");
  state_ = State::connecting;
  // Input waits for upstream_open or upstream_failed.
  c.pause_input();
}

void TelnetSession::upstream_open(Connection& c, Connection& up) {
  log_write("OK " + c.peer().text + " > " + host_, logchan::proxy_relay);
  c.link(up);
  state_ = State::relaying;
  c.send(text(config.proxy_telnet_msg_connected) + " " + host_ + "\n");
  c.resume_input();
}

void TelnetSession::upstream_failed(Connection& c, CloseReason reason) {
  log_write("Fail " + c.peer().text + " > " + host_, logchan::proxy_relay);
  // A name that cannot be looked up returns to the target prompt for another try; every other
  // failure ends the session.
  if (reason == CloseReason::lookup_failed) {
    state_ = State::target;
    c.send(text(config.proxy_telnet_msg_unknown) + "\n" + text(config.proxy_telnet_msg_gethost));
    c.resume_input();
    return;
  }
  if (reason == CloseReason::address_refused) return say_and_close(c, text(config.proxy_telnet_msg_deny) + "\n");
  // The error line carries this session's count of failed connects.
  say_and_close(c, text(config.proxy_telnet_msg_err) + " " + std::to_string(++failures_) + "\n");
}

void TelnetSession::on_timer(Connection& c) {
  // The timer is only set for the delayed refusal of a wrong password.
  if (state_ == State::refusing) say_and_close(c, text(config.proxy_telnet_msg_badpasswd) + "\n");
}

void TelnetSession::say_and_close(Connection& c, std::string words) {
  state_ = State::closing;
  c.send(words);
  c.close_after_send();
}

void TelnetSession::on_close(Connection& c, CloseReason) {
  if (Connection* up = c.partner()) {
    c.unlink();
    up->close_after_send();
  }
}

void telnet_register() {
  service_register({.number = svc::telnet,
                    .name = "telnet proxy",
                    .enabled = &config.proxy_telnet_sock_enabled,
                    .port = &config.proxy_telnet_sock_port,
                    .max = &config.proxy_telnet_sock_max,
                    .timeout = &config.proxy_telnet_sock_timeout,
                    .allow = &config.proxy_telnet_allow,
                    .block = &config.proxy_telnet_block,
                    .auth = &config.proxy_telnet_auth,
                    .refusal = [] { return text(config.proxy_telnet_msg_deny) + "\n"; },
                    .make_session =
                        [](Connection& c, Admission a) {
                          // Whether this client must log in is decided from its address, how it
                          // was admitted and the allow list.
                          return std::make_unique<TelnetSession>(
                              must_authenticate(c.peer().ip, a, config.proxy_telnet_allow));
                        },
                    .line_limit = 254,
                    .line_ends = LineEnds::cr_too,
                    .paced_by_lines = false});
  // The far-side services have no listener settings; they give connect_to a service to name and
  // share the proxy's timeout.
  service_register({.number = svc::telnet_server,
                    .name = "telnet target",
                    .timeout = &config.proxy_telnet_sock_timeout,
                    .paced_by_lines = false});
  service_register({.number = svc::multiport_server,
                    .name = "multi-port target",
                    .timeout = &config.proxy_telnet_sock_timeout,
                    .paced_by_lines = false});
  // One listener an entry, each a service of its own: 81, 1081, 2081 ...
  static std::deque<std::int32_t> ports;  // the descriptors point here
  // i counts only entries that read, so a bad entry leaves no gap in the service numbers.
  int i = 0;
  http::for_each_list_item(text(config.proxy_multiport_hosts), [&](std::string_view item) {
    auto entry = multiport_entry(item);
    if (!entry) {
      log_message("Proxy: a multi-port entry that does not read:", item);
      return;
    }
    // A deque keeps its elements in place as more are pushed, so each earlier listener's port
    // pointer stays valid.
    ports.push_back(entry->listen_port);
    service_register({.number = svc::multiport + 1000 * i++,
                      .name = "multi-port " + std::to_string(entry->listen_port),
                      .enabled = &config.proxy_telnet_sock_enabled,
                      .port = &ports.back(),
                      .max = &config.proxy_telnet_sock_max,
                      .timeout = &config.proxy_telnet_sock_timeout,
                      .allow = &config.proxy_telnet_allow,
                      .block = &config.proxy_telnet_block,
                      .auth = &config.proxy_telnet_auth,
                      .refusal = [] { return text(config.proxy_telnet_msg_deny) + "\n"; },
                      .make_session =
                          [e = *entry](Connection& c, Admission a) {
                            // No dialogue to log in with: who would have to is turned away.
                            return std::make_unique<MultiportSession>(
                                e, must_authenticate(c.peer().ip, a, config.proxy_telnet_allow));
                          },
                      .paced_by_lines = false});
  });
}

}  // namespace velmor::proxy
