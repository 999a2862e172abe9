/*
 * Drives one SOCKS client connection through a state machine. on_input reads whole messages while
 * state_ is greeting, login or request, and each complete message either moves state_ on or ends
 * the session with a reply. CONNECT and BIND hand the far side to a TargetSession, whose outcome
 * returns through upstream_open or upstream_failed; once open, the two connections are linked as a
 * relay. UDP ASSOCIATE opens a datagram endpoint whose callback feeds datagram, which forwards the
 * client's datagrams (by address via send_out, or by name via send_named and named once a lookup
 * answers) and returns answers with a header rebuilt. on_timer serves the delayed password refusal
 * and the association's idle limit, and on_close releases everything held.
 */
#include "proxy/socks/session.h"

#include <algorithm>
#include <memory>

#include "core/config.h"
#include "core/log.h"
#include "core/network.h"
#include "core/relay.h"
#include "proxy/access.h"
#include "users/login.h"
#include "users/users.h"

namespace velmor::proxy {

namespace {

using socks::Parse;
namespace code = socks::code;

// Destinations of an association that may answer; the oldest is forgotten
// beyond this.
constexpr std::size_t kDestinations = 64;
// Names an association remembers, and datagrams that may wait for lookups.
constexpr std::size_t kNames = 64;
// Counted across all names together through waiting_, not per name.
constexpr std::size_t kWaiting = 16;

// Builds the two-byte answers to the greeting (version 5, method) and to the login (version 1,
// status).
std::string two(std::uint8_t a, std::uint8_t b) { return {static_cast<char>(a), static_cast<char>(b)}; }

void log_proxy(std::string_view text, std::string_view value) { log_message(text, value, logfac::proxy); }

}  // namespace

void SocksSession::on_open(Connection& c) { c.hear_half_close(); }

// Loops so that a request sent right behind the greeting is handled in the same call; the loop
// stops when a message moves state_ out of the dialogue states, or when no whole message is
// buffered.
void SocksSession::on_input(Connection& c) {
  while ((state_ == State::greeting || state_ == State::login || state_ == State::request) && read_message(c)) {
  }
  if (state_ == State::relaying) return relay_input(c);
  if (state_ == State::associated) {
    c.consume(c.buffered().size());  // nothing is asked on it any more
    if (c.peer_finished()) c.close_after_send();
  }
}

// Reads and acts on one message; false when there is none (yet).
bool SocksSession::read_message(Connection& c) {
  // Only the bytes of a complete message are consumed, so a partial one stays buffered for the
  // next call.
  const std::string_view in = c.buffered();
  std::size_t used = 0;
  Parse p = Parse::need_more;
  // A SOCKS 4 request has no greeting and starts with version 4; any other first byte goes to the
  // SOCKS 5 greeting reader, which says bad for a wrong version.
  if (state_ == State::greeting && !in.empty() && in[0] == 4) {
    socks::Request4 r;
    if ((p = socks::read_request4(in, r, used)) == Parse::complete) {
      c.consume(used);
      request4(c, r);
    }
  } else if (state_ == State::greeting) {
    socks::Greeting g;
    if ((p = socks::read_greeting(in, g, used)) == Parse::complete) {
      c.consume(used);
      greeting(c, g);
    } else if (p == Parse::bad) {
      log_message("Bad SOCKS version number:", std::to_string(static_cast<unsigned char>(in[0])), logfac::proxy);
    }
  } else if (state_ == State::login) {
    socks::PasswordLogin l;
    if ((p = socks::read_password_login(in, l, used)) == Parse::complete) {
      c.consume(used);
      login(c, l);
    }
  } else {
    socks::Request5 r;
    if ((p = socks::read_request5(in, r, used)) == Parse::complete) {
      c.consume(used);
      request5(c, r);
    } else if (p == Parse::bad) {
      log_message("Bad SOCKS version", "", logfac::proxy);
    }
  }
  if (p == Parse::complete) return true;
  // need_more while the peer still sends just waits. Bad input, or need_more after the peer has
  // finished, ends the session, though answers already queued are still sent.
  if (p == Parse::bad || c.peer_finished()) {
    state_ = State::closing;
    c.close_after_send();  // the answers to what came before
  }
  return false;
}

void SocksSession::request4(Connection& c, const socks::Request4& r) {
  // Set before any answer, so refuse, bind and upstream_open build SOCKS 4 replies for this
  // client.
  version_ = Version::v4;
  // SOCKS 4 has no password to give.
  if (must_login_) return refuse(c, code::not_allowed);
  if (r.command == static_cast<std::uint8_t>(socks::Command::connect)) return connect(c, r.to);
  if (r.command == static_cast<std::uint8_t>(socks::Command::bind)) return bind(c, r.to);
  refuse(c, code::command_not_supported);
}

void SocksSession::greeting(Connection& c, const socks::Greeting& g) {
  // The first of the methods offered that this proxy takes, in the
  // client's order: none (unless the client must log in), or a password.
  for (char m : g.methods) {
    // The client's order wins: with methods offered as 2 then 0, the password is chosen. A client
    // that must log in and offers only 0 falls through to 0xff.
    if (m == 0 && !must_login_) {
      state_ = State::request;
      return c.send(two(5, 0));
    }
    if (m == 2) {
      state_ = State::login;
      return c.send(two(5, 2));
    }
  }
  say_and_close(c, two(5, 0xff));
}

void SocksSession::login(Connection& c, const socks::PasswordLogin& l) {
  Login result = login_check(c, "SOCKS", l.user, l.password, "proxy.socks");
  if (result.result == LoginResult::ok) {
    // The account's login name when the check found an account, otherwise the name as typed.
    c.set_user(result.user ? result.user->login : l.user);
    c.set_group(result.group);
    c.mark_established();
    state_ = State::request;
    return c.send(two(1, 0));
  }
  // A forbidden login, or a failure with no delay, is refused at once; any other failure waits,
  // and on_timer sends the refusal.
  if (result.result == LoginResult::forbidden || result.delay.count() <= 0) return say_and_close(c, two(1, 0xff));
  // A wrong password is answered later and later as failures mount.
  state_ = State::refusing;
  c.pause_input();
  c.wake_after(result.delay);
}

void SocksSession::request5(Connection& c, const socks::Request5& r) {
  if (!r.known_type) return refuse(c, code::type_not_supported);
  // A command byte other than these three falls out of the switch to command_not_supported.
  switch (static_cast<socks::Command>(r.command)) {
    case socks::Command::connect:
      return connect(c, r.to);
    case socks::Command::bind:
      return bind(c, r.to);
    case socks::Command::udp_associate:
      return associate(c, r.to);
  }
  refuse(c, code::command_not_supported);
}

void SocksSession::connect(Connection& c, const socks::Destination& to) {
  // Recorded first so the OK and Fail log lines of upstream_open and upstream_failed name the
  // target.
  target_ = to.text() + ":" + std::to_string(to.port);
  if (port_forbidden(to.port)) return refuse(c, code::not_allowed);
  if (to.address.empty() && to.host.empty()) return refuse(c, code::host_unreachable);
  // The lookup's addresses are checked as it gives them (TargetSession::may_connect).
  Connection* up = connect_to(svc::socks_server, to.address.empty() ? to.host : to.address.text(), to.port,
                              std::make_unique<TargetSession>(ConnectionRef(c), c.peer().ip));
  if (!up) return refuse(c, code::general_failure);
  state_ = State::connecting;
  c.pause_input();  // what follows the request waits for the connection
}

void SocksSession::bind(Connection& c, const socks::Destination& to) {
  // Only the peer the request names may connect, and never one that only a
  // loopback client may reach.
  target_ = to.text();
  // bind_ is handed the requested address to accept from, so a request with only a name is
  // refused.
  if (to.address.empty()) return refuse(c, code::general_failure);
  if (!target_allowed(c.peer().ip, to.address)) return refuse(c, code::not_allowed);
  const std::uint16_t port =
      bind_.open(svc::socks_server, to.address,
                 [client = ConnectionRef(c), ip = c.peer().ip] { return std::make_unique<TargetSession>(client, ip); });
  if (!port) return refuse(c, code::general_failure);
  // The first reply names the local address of the client's connection and the port the listener
  // got.
  const Peer here = local_end(c);
  c.send(version_ == Version::v4 ? socks::reply4(code::v4_granted, here.ip, port)
                                 : socks::reply5(code::granted, here.ip, port));
  state_ = State::binding;
  // The second reply, sent when the awaited peer connects, comes from upstream_open, which also
  // resumes input.
  c.pause_input();
}

void SocksSession::associate(Connection& c, const socks::Destination& to) {
  if (!config.proxy_socks_udp_enabled) return refuse(c, code::not_allowed);
  // The callback keeps only a ConnectionRef and looks the session up on every datagram, so one
  // that arrives after the connection or its session is gone is dropped.
  const bool opened = udp_.open_udp([client = ConnectionRef(c)](std::string_view bytes, std::size_t size,
                                                                 const DatagramAddress& from) {
    Connection* conn = client.get();
    SocksSession* s = client.session<SocksSession>();
    if (conn && s) s->datagram(*conn, bytes, size, from);
  });
  if (!opened) return refuse(c, code::general_failure);
  // The port the client will send from, when it knows it already.
  if (to.address == c.peer().ip) client_port_ = to.port;
  const Peer here = local_end(c);
  c.send(socks::reply5(code::granted, here.ip, udp_.port()));
  state_ = State::associated;
  // The TCP connection is quiet while datagrams flow: their time decides.
  udp_idle_seconds_ = c.idle_timeout();
  c.set_idle_timeout(0);
  last_datagram_ = std::chrono::steady_clock::now();
  // A timeout of 0 sets no timer, and the association then never closes for idleness.
  if (udp_idle_seconds_ > 0) c.wake_after(std::chrono::seconds(udp_idle_seconds_));
}

void SocksSession::datagram(Connection& c, std::string_view bytes, std::size_t size, const DatagramAddress& from) {
  if (size == 0 || size > bytes.size()) return;  // empty, or cut short
  const IpAddress ip = from.address();
  const std::uint16_t port = from.port();
  const auto source = std::make_pair(ip, port);
  const bool known = std::find(sent_to_.begin(), sent_to_.end(), source) != sent_to_.end();
  last_datagram_ = std::chrono::steady_clock::now();
  if (ip == c.peer().ip && (client_port_ ? port == client_port_ : !known)) {
    client_port_ = port;
    socks::DatagramHeader h;
    std::size_t used = 0;
    // Byte 3 is the header's address type; it is logged only when the datagram is long enough to
    // have one.
    if (socks::read_datagram_header(bytes, h, used) != Parse::complete) {
      log_proxy("Dropping SOCKS packet - unknown/unsupported address type:",
                bytes.size() > 3 ? std::to_string(static_cast<unsigned char>(bytes[3])) : "none");
      return;
    }
    if (h.fragment != 0) return log_proxy("Dropping fragmented SOCKS packet", "");
    // bytes.substr(used) is the payload with the SOCKS header cut off.
    if (h.to.address.empty()) return send_named(c, h.to.host, h.to.port, bytes.substr(used));
    return send_out(c, h.to.address, h.to.port, bytes.substr(used));
  }
  // An answer: only from where the client sent, and only once it is known
  // where the client listens.
  if (!known || !client_port_) return;
  // The answer gets a header naming the address and port it came from, and goes to the client's
  // address at its datagram port.
  udp_.send_to(socks::datagram_header(ip, port) + std::string(bytes), DatagramAddress::of(c.peer().ip, client_port_));
}

void SocksSession::send_out(Connection& c, const IpAddress& address, std::uint16_t port, std::string_view payload) {
  // Each destination is checked as a CONNECT's would be; a refused one drops the datagram without
  // an answer.
  if (port_forbidden(port) || !target_allowed(c.peer().ip, address)) return;
  const auto to = std::make_pair(address, port);
  // sent_to_ holds at most kDestinations distinct destinations, newest last. A 65th drops the
  // oldest, and answers from that one are ignored from then on.
  if (std::find(sent_to_.begin(), sent_to_.end(), to) == sent_to_.end()) {
    sent_to_.push_back(to);
    if (sent_to_.size() > kDestinations) sent_to_.pop_front();
  }
  udp_.send_to(payload, DatagramAddress::of(address, port));
}

void SocksSession::send_named(Connection& c, const std::string& host, std::uint16_t port, std::string_view payload) {
  // A settled name is used at once, or dropped when it has no usable address; a name still being
  // looked up queues the datagram, within kWaiting across all names.
  if (auto known = names_.find(host); known != names_.end()) {
    Named& n = known->second;
    if (!n.pending) {
      if (!n.address.empty()) send_out(c, n.address, port, payload);
      return;
    }
    if (waiting_ >= kWaiting) return log_proxy("Dropping SOCKS packet - waiting for", host);
    n.waiting.emplace_back(port, std::string(payload));
    ++waiting_;
    return;
  }
  if (names_.size() >= kNames) {
    // A settled name makes room; with every one still looked up, this datagram goes.
    auto settled = std::find_if(names_.begin(), names_.end(), [](const auto& entry) { return !entry.second.pending; });
    if (settled == names_.end()) return log_proxy("Dropping SOCKS packet - too many lookups for", host);
    names_.erase(settled);
  }
  // operator[] creates the entry with pending true, and this datagram is the first to wait on it.
  Named& n = names_[host];
  n.waiting.emplace_back(port, std::string(payload));
  ++waiting_;
  // The callback captures host by value and finds the session through the ConnectionRef, so a
  // result that comes after the close goes nowhere.
  const std::uint64_t lookup =
      net_lookup_host(host, [client = ConnectionRef(c), host](std::vector<IpAddress> addresses) {
        Connection* conn = client.get();
        SocksSession* s = client.session<SocksSession>();
        if (conn && s) s->named(*conn, host, addresses);
      });
  // If named already settled the entry before net_lookup_host returned, there is no running lookup
  // to record for on_close to cancel.
  if (auto still = names_.find(host); still != names_.end() && still->second.pending) still->second.lookup = lookup;
}

void SocksSession::named(Connection& c, const std::string& host, const std::vector<IpAddress>& addresses) {
  auto found = names_.find(host);
  if (found == names_.end() || !found->second.pending) return;
  Named& n = found->second;
  n.pending = false;
  n.lookup = 0;
  // The first address the client may reach; the others are checked as written ones would be.
  auto usable = std::find_if(addresses.begin(), addresses.end(),
                             [&](const IpAddress& a) { return target_allowed(c.peer().ip, a); });
  // With no allowed address, n.address stays empty and the name stays settled, so later datagrams
  // to it are dropped in send_named without a new lookup.
  if (usable != addresses.end()) n.address = *usable;
  std::vector<std::pair<std::uint16_t, std::string>> waiting;
  waiting.swap(n.waiting);
  // waiting_ drops by every datagram released, whether it is sent or dropped.
  waiting_ -= waiting.size();
  if (n.address.empty()) return log_proxy("Dropping SOCKS packet - no address for", host);
  const IpAddress address = n.address;
  for (const auto& [port, payload] : waiting) send_out(c, address, port, payload);
}

void SocksSession::upstream_open(Connection& c, Connection& up) {
  log_write("OK " + c.peer().text + " > " + target_, logchan::proxy_relay);
  const Peer& there = up.peer();
  c.send(version_ == Version::v4 ? socks::reply4(code::v4_granted, there.ip, there.port)
                                 : socks::reply5(code::granted, there.ip, there.port));
  c.link(up);
  state_ = State::relaying;
  // Resuming lets bytes that came behind the request, held since connect paused input, flow into
  // the relay.
  c.resume_input();
}

void SocksSession::upstream_failed(Connection& c, CloseReason reason) {
  log_write("Fail " + c.peer().text + " > " + target_, logchan::proxy_relay);
  log_proxy("Connect failed:", target_ + ": " + close_reason_text(reason));
  // Each reason maps to a SOCKS 5 code; a SOCKS 4 client gets its refusal code whatever the
  // reason, through refuse.
  switch (reason) {
    case CloseReason::lookup_failed:
      return refuse(c, code::host_unreachable);
    case CloseReason::address_refused:
      return refuse(c, code::not_allowed);
    case CloseReason::connect_failed:
      return refuse(c, code::refused);
    default:
      return refuse(c, code::general_failure);
  }
}

void SocksSession::on_timer(Connection& c) {
  if (state_ == State::refusing) return say_and_close(c, two(1, 0xff));
  if (state_ != State::associated || udp_idle_seconds_ <= 0) return;
  const auto idle = std::chrono::steady_clock::now() - last_datagram_;
  const auto limit = std::chrono::seconds(udp_idle_seconds_);
  if (idle >= limit) return c.close_now(CloseReason::timed_out);
  // A datagram came since the last check, so the wait is the rest of the limit plus 1 ms, since
  // the cast to milliseconds truncates. Example: with a limit of 60 s and 59.9996 s idle, the 0.4
  // ms left truncates to 0, and the wait is 1 ms.
  c.wake_after(std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle) + std::chrono::milliseconds(1));
}

void SocksSession::refuse(Connection& c, std::uint8_t code5) {
  say_and_close(c, version_ == Version::v4 ? socks::reply4(code::v4_refused) : socks::reply5(code5));
}

void SocksSession::say_and_close(Connection& c, std::string bytes) {
  // closing ends on_input's read loop and keeps later input from being treated as a message.
  state_ = State::closing;
  c.send(bytes);
  c.close_after_send();
}

void SocksSession::on_close(Connection& c, CloseReason) {
  // Releases the BIND listener and the association's socket, cancels lookups still running, and
  // lets the far side finish sending before it closes.
  bind_.close();
  udp_.close();
  for (const auto& [host, n] : names_)
    if (n.pending) net_cancel_lookup(n.lookup);
  names_.clear();
  if (Connection* up = c.partner()) {
    c.unlink();
    up->close_after_send();
  }
}

// Registers two services. The second has no port or access settings: it is the service that
// connect_to and bind_.open name for the far sides, and it shares the listener's timeout.
void socks_register() {
  service_register({.number = svc::socks,
                    .name = "socks",
                    .enabled = &config.proxy_socks_tcp_enabled,
                    .port = &config.proxy_socks_sock_port,
                    .max = &config.proxy_socks_sock_max,
                    .timeout = &config.proxy_socks_sock_timeout,
                    .allow = &config.proxy_socks_allow,
                    .block = &config.proxy_socks_block,
                    .auth = &config.proxy_socks_auth,
                    .make_session =
                        [](Connection& c, Admission a) {
                          // Whether this client must log in is decided from its address, how it
                          // was admitted and the allow list.
                          return std::make_unique<SocksSession>(
                              must_authenticate(c.peer().ip, a, config.proxy_socks_allow));
                        },
                    .paced_by_lines = false});
  service_register({.number = svc::socks_server,
                    .name = "socks target",
                    .timeout = &config.proxy_socks_sock_timeout,
                    .paced_by_lines = false});
}

}  // namespace velmor::proxy
