#include "proxy/ftp/proxy.h"

#include <charconv>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/network.h"
#include "core/relay.h"
#include "core/strfmt.h"
#include "core/util.h"
#include "proxy/access.h"
#include "proxy/ftp/reply.h"
#include "users/login.h"
#include "users/users.h"

namespace velmor::proxy::ftp {

namespace {

constexpr std::size_t kMaxHost = 128;
constexpr std::size_t kCommandLine = 1024;
// A data listener that nobody reached within this long is given up.
constexpr std::chrono::seconds kDataWait{60};

constexpr std::string_view kNoHost =
    "530- FTP Proxy login failed - please specify a remote host to connect to by\r\n"
    "530  entering a user name with the syntax of `<user name>,<host name>`\r\n";
constexpr std::string_view kNoServer = "421 Connection to remote server not established\r\n";

std::string server_name_text() {
  const std::string& name = text_of(config.server_name);
  return name.empty() ? std::string("localhost") : name;
}

std::string support_contact() {
  const std::string& email = text_of(config.admin_email);
  return email.empty() ? std::string("postmaster@") + server_name_text() : email;
}

}  // namespace

std::optional<ProxyLogin> parse_proxy_login(std::string_view argument, bool local) {
  ProxyLogin login;
  auto take = [&](std::string& into) {
    std::size_t comma = argument.find(',');
    if (comma == std::string_view::npos) return false;
    into = std::string(argument.substr(0, comma));
    argument.remove_prefix(comma + 1);
    return true;
  };
  if (local && (!take(login.local_user) || !take(login.local_password))) return std::nullopt;
  if (!take(login.user) || argument.empty() || argument.size() > kMaxHost) return std::nullopt;
  if (argument.find_first_of(", \t") != std::string_view::npos) return std::nullopt;  // no host has them
  auto where = host_port_parse(argument);
  if (!where) return std::nullopt;
  login.host = where->host;
  if (where->port) login.port = where->port;
  return login;
}

std::optional<PortArgument> parse_port_argument(std::string_view argument) {
  unsigned n[6];
  const char* at = argument.data();
  const char* end = argument.data() + argument.size();
  for (int i = 0; i < 6; ++i) {
    while (at < end && *at == ' ') ++at;
    auto [next, ec] = std::from_chars(at, end, n[i]);
    if (ec != std::errc() || n[i] > 255) return std::nullopt;
    at = next;
    while (at < end && *at == ' ') ++at;
    if (i < 5 && (at == end || *at++ != ',')) return std::nullopt;
  }
  if (at != end) return std::nullopt;
  auto address = IpAddress::parse(strprintf("%u.%u.%u.%u", n[0], n[1], n[2], n[3]));
  if (!address) return std::nullopt;
  return PortArgument{*address, static_cast<std::uint16_t>(n[4] * 256 + n[5])};
}

std::string port_numbers(const IpAddress& address, std::uint16_t port) {
  std::string text = address.text();
  for (char& ch : text)
    if (ch == '.') ch = ',';
  return text + strprintf(",%u,%u", port >> 8, port & 255);
}

std::string proxy_greeting(bool identify) {
  return strprintf("220- %s Velmor FTP Proxy server (v2.0.49) - report problems to %s\r\n"
                   "220- To connect to a remote server enter username using the following syntax\r\n"
                   "220- %s\r\n"
                   "220  The password entered will be passed to the remote server\r\n",
                   server_name_text().c_str(), support_contact().c_str(),
                   identify ? "<local username>,<local password>,<remote user>,<remote hostname>"
                            : "<remote user>,<remote hostname>");
}

std::string proxy_refusal() {
  return strprintf("420 %s Velmor FTP Proxy server (v2.0.49) - access denied\r\n", server_name_text().c_str());
}

namespace {

// Where the second leg of a data connection goes, shared by the control
// session that sets it and the listener's session that uses it.
struct DataPlan {
  IpAddress client;  // the FTP client's address (who may be led where)
  std::string target;
  std::uint16_t port = 0;
  ConnectionRef control, server;  // the two control connections
};

// While data flows the control connections are quiet by design: their
// idle clocks stop for the transfer and start again after it.
void control_clocks(const DataPlan& plan, bool ticking) {
  for (const ConnectionRef& ref : {plan.control, plan.server})
    if (Connection* c = ref.get()) c->set_idle_timeout(ticking ? config.proxy_ftp_sock_timeout : 0);
}

// One leg of a data connection. The accepted leg holds what arrives until
// its outward twin is connected, then the two are a relay.
class DataLeg final : public Session {
 public:
  DataLeg(std::shared_ptr<DataPlan> plan, ConnectionRef accepted = {}) : plan_(std::move(plan)), accepted_(accepted) {}
  bool may_connect(const IpAddress& address) override { return target_allowed(plan_->client, address); }
  void on_open(Connection& c) override {
    c.hear_half_close();
    if (!accepted_.id()) {  // the accepted leg: open the other
      c.pause_input();
      Connection* out = plan_->port && !port_forbidden(plan_->port)
                            ? connect_to(svc::ftp_data, plan_->target, plan_->port,
                                         std::make_unique<DataLeg>(plan_, ConnectionRef(c)))
                            : nullptr;
      if (!out) fail(c);
      return;
    }
    Connection* accepted = accepted_.get();
    if (!accepted) return c.close_now();
    c.link(*accepted);
    accepted->resume_input();
    linked_ = true;
    control_clocks(*plan_, false);
  }
  void on_input(Connection& c) override {
    if (c.partner()) relay_input(c);
  }
  void on_close(Connection& c, CloseReason) override {
    if (linked_) control_clocks(*plan_, true);
    if (Connection* other = c.partner()) {
      other->close_after_send();
    } else if (Connection* accepted = accepted_.get(); accepted && !linked_) {
      fail(*accepted);  // the outward leg never connected
    }
  }

 private:
  // The second leg cannot be made: the client hears so, and the first goes.
  void fail(Connection& accepted) {
    if (Connection* control = plan_->control.get()) control->send("500 Failure accepting data connection\r\n");
    accepted.close_now(CloseReason::connect_failed);
  }

  bool linked_ = false;
  std::shared_ptr<DataPlan> plan_;
  ConnectionRef accepted_;  // on the outward leg: its accepted twin
};

class ServerSide;

class ClientSide final : public Session {
 public:
  explicit ClientSide(bool identify) : identify_(identify) {}
  void on_open(Connection& c) override {
    c.set_line_limit(kCommandLine);
    c.send(proxy_greeting(identify_));
  }
  void on_input(Connection& c) override;
  void on_timer(Connection&) override { drop_listener(); }
  void on_wake(Connection& c) override { on_input(c); }
  void on_close(Connection& c, CloseReason reason) override;

  // From the server side.
  void server_ready(Connection& c);
  void server_gone(Connection& c, CloseReason reason, bool ready);
  void passive_answer(Connection& c, const Reply& reply);
  bool waiting_for_passive() const { return state_ == State::passive; }

 private:
  enum class State { login, connecting, relaying, passive, closing };
  void login(Connection& c, std::string_view argument);
  void command(Connection& c, std::string_view line);
  void passive(Connection& c, Connection& server);
  void active(Connection& c, Connection& server, std::string_view argument);
  void drop_listener();
  void say_and_close(Connection& c, std::string_view words);

  bool identify_;
  State state_ = State::login;
  ConnectionRef server_;
  ConnectionRef listener_;
  std::shared_ptr<DataPlan> pending_;  // the PASV listener's plan, until the server's 227
  std::uint16_t listen_port_ = 0;
};

class ServerSide final : public Session {
 public:
  ServerSide(ConnectionRef client, IpAddress client_address, std::string user)
      : client_(client), client_address_(client_address), user_(std::move(user)) {}
  bool may_connect(const IpAddress& address) override { return target_allowed(client_address_, address); }
  void on_open(Connection& s) override { s.set_line_limit(kCommandLine * 4); }
  void on_input(Connection& s) override;
  void on_close(Connection& s, CloseReason reason) override {
    Connection* client = client_.get();
    if (ClientSide* cs = client_.session<ClientSide>(); client && cs) cs->server_gone(*client, reason, ready_);
  }

 private:
  ConnectionRef client_;
  IpAddress client_address_;
  std::string user_;
  ReplyReader reader_;
  bool ready_ = false;  // the greeting came and USER went
};

// ---- the client side ---------------------------------------------------------------

void ClientSide::say_and_close(Connection& c, std::string_view words) {
  c.send(words);
  state_ = State::closing;
  c.close_after_send();
}

void ClientSide::on_input(Connection& c) {
  std::string_view line;
  while (state_ == State::login || state_ == State::relaying) {
    LineResult r = c.read_line(line);
    if (r == LineResult::need_more) break;
    if (r == LineResult::overlong) {
      c.send("500 Command line too long\r\n");
      continue;
    }
    command(c, line);
  }
}

void ClientSide::command(Connection& c, std::string_view line) {
  std::string_view word = line.substr(0, line.find(' '));
  std::string_view argument = word.size() < line.size() ? line.substr(word.size() + 1) : std::string_view{};
  if (state_ == State::login) {
    if (str_iequals(word, "USER")) return login(c, argument);
    if (str_iequals(word, "QUIT")) return say_and_close(c, "221 Goodbye.\r\n");
    if (str_iequals(word, "PASV") || str_iequals(word, "PORT")) return c.send(kNoServer);
    // Clients ask for features or TLS before logging in: a refusal they go on
    // from (the 421 would make them hang up), the server's answers after it.
    c.send("530 Please login with USER and PASS\r\n");
    return;
  }
  Connection* server = server_.get();
  if (!server) return say_and_close(c, kNoServer);
  for (std::string_view extended : {"EPSV", "EPRT", "LPSV", "LPRT"})
    if (str_iequals(word, extended)) return c.send("502 Command not implemented\r\n");
  if (str_iequals(word, "PASV")) return passive(c, *server);
  if (str_iequals(word, "PORT")) return active(c, *server, argument);
  server->send(std::string(line) + "\r\n");
}

void ClientSide::login(Connection& c, std::string_view argument) {
  // A client that must identify itself and gives no local login is refused.
  auto login = parse_proxy_login(argument, identify_);
  if (!login) return say_and_close(c, identify_ ? proxy_refusal() : std::string(kNoHost));
  if (identify_) {
    Login who = login_check(c, "FTP proxy", login->local_user, login->local_password, "proxy.web.ftp.access");
    if (who.result != LoginResult::ok) return say_and_close(c, proxy_refusal());
    c.set_user(who.user ? who.user->login : login->local_user);
    c.set_group(who.group);
  }
  if (port_forbidden(login->port)) return say_and_close(c, proxy_refusal());
  c.mark_established();
  Connection* server = connect_to(svc::ftp_server, login->host, static_cast<std::uint16_t>(login->port),
                                  std::make_unique<ServerSide>(ConnectionRef(c), c.peer().ip, login->user));
  if (!server) return say_and_close(c, "530 FTP Proxy login failed - failed to open socket.\r\n");
  server_ = ConnectionRef(*server);
  state_ = State::connecting;  // later commands wait for the server
}

void ClientSide::server_ready(Connection& c) {
  if (state_ != State::connecting) return;
  state_ = State::relaying;
  c.wake();  // commands the client sent meanwhile are read now
}

void ClientSide::server_gone(Connection& c, CloseReason reason, bool ready) {
  server_ = ConnectionRef();
  drop_listener();
  if (state_ == State::closing) return;
  if (ready) {
    state_ = State::closing;
    c.close_after_send();  // what the server said last goes first
    return;
  }
  say_and_close(c, reason == CloseReason::lookup_failed     ? "530 FTP Proxy login failed - hostname lookup failed.\r\n"
                   : reason == CloseReason::address_refused ? proxy_refusal()
                                                            : "530 FTP Proxy login failed - failed to connect.\r\n");
}

void ClientSide::drop_listener() {
  if (Connection* l = listener_.get(); l && l->phase() == Phase::listening) l->close_now();
  listener_ = ConnectionRef();
}

// PASV: a listener for the client on the address it reached us at; the
// server's 227 says where its leg goes (always the server's own address).
void ClientSide::passive(Connection& c, Connection& server) {
  drop_listener();
  auto plan = std::make_shared<DataPlan>();
  plan->client = c.peer().ip;
  plan->target = server.peer().text;
  plan->control = ConnectionRef(c);
  plan->server = ConnectionRef(server);
  std::uint16_t port = 0;
  const IpAddress local = local_address(c);
  Connection* l = local.is_v4() ? listen_once(svc::ftp_data, local, c.peer().ip, std::make_unique<DataLeg>(plan), port)
                                : nullptr;
  if (!l) {
    log_message("FTP proxy set listen failed");
    c.send("425 Can't open data connection\r\n");
    return;
  }
  listener_ = ConnectionRef(*l);
  listen_port_ = port;
  pending_ = std::move(plan);
  c.wake_after(kDataWait);
  server.send("PASV\r\n");
  state_ = State::passive;
}

void ClientSide::passive_answer(Connection& c, const Reply& reply) {
  state_ = State::relaying;
  c.wake();  // commands sent behind PASV are read now
  if (reply.code != 227) {
    drop_listener();
    c.send(std::to_string(reply.code) + " " + reply.text + "\r\n");
    return;
  }
  auto port = passive_port(reply.text);
  if (!port || port_forbidden(*port) || !pending_ || !listener_.get()) {
    drop_listener();
    c.send("425 Can't open data connection\r\n");
    return;
  }
  pending_->port = *port;
  pending_.reset();
  c.send("227 Entering Passive Mode (" + port_numbers(local_address(c), listen_port_) + ")\r\n");
}

// PORT: only the client's own address and an unprivileged port; the server
// is given a listener of ours on the address it reached, which takes only
// the server's connection and leads it to the client.
void ClientSide::active(Connection& c, Connection& server, std::string_view argument) {
  auto where = parse_port_argument(argument);
  if (!where || !(where->address == c.peer().ip) || where->port < 1024) {
    c.send("501 Illegal PORT command\r\n");
    return;
  }
  drop_listener();
  auto plan = std::make_shared<DataPlan>();
  plan->client = c.peer().ip;
  plan->target = c.peer().text;
  plan->port = where->port;
  plan->control = ConnectionRef(c);
  plan->server = ConnectionRef(server);
  const IpAddress local = local_address(server);
  std::uint16_t port = 0;
  Connection* l = listen_once(svc::ftp_data, local, server.peer().ip, std::make_unique<DataLeg>(plan), port);
  if (!l || !local.is_v4()) {
    if (l) l->close_now();
    return say_and_close(c, "421 PORT failed (couldn't open server-side listening socket)\r\n");
  }
  listener_ = ConnectionRef(*l);
  c.wake_after(kDataWait);
  server.send("PORT " + port_numbers(local, port) + "\r\n");
}

void ClientSide::on_close(Connection&, CloseReason) {
  drop_listener();
  if (Connection* server = server_.get()) {
    server->send("QUIT\r\n");
    server->close_after_send();
  }
}

// ---- the server side -------------------------------------------------------------------

void ServerSide::on_input(Connection& s) {
  std::string_view line;
  for (LineResult r; (r = s.read_line(line)) != LineResult::need_more;) {
    Connection* client = client_.get();
    ClientSide* cs = client_.session<ClientSide>();
    if (!client || !cs) return s.close_now();
    if (r == LineResult::overlong) continue;  // a reply line no client needs whole
    ReplyReader::Step step = reader_.feed(line);
    if (step == ReplyReader::Step::bad) {
      if (!ready_) return s.close_now(CloseReason::failed);
      client->send(std::string(line) + "\r\n");  // text the server should not send; passed on
      continue;
    }
    if (!ready_) {
      // The server's greeting is dropped: the client has had ours.
      if (step != ReplyReader::Step::reply) continue;
      if (reader_.reply().code != 220) return s.close_now(CloseReason::failed);
      s.send("USER " + user_ + "\r\n");
      ready_ = true;
      cs->server_ready(*client);
      continue;
    }
    if (cs->waiting_for_passive()) {
      // The answer to our PASV is the client's to have rewritten.
      if (step == ReplyReader::Step::reply) cs->passive_answer(*client, reader_.reply());
      continue;
    }
    client->send(std::string(line) + "\r\n");
  }
  if (s.peer_finished()) s.close_after_send();
}

}  // namespace

void ftp_proxy_register() {
  service_register({.number = svc::ftp,
                    .name = "ftp proxy",
                    .enabled = &config.proxy_ftp_sock_enabled,
                    .port = &config.proxy_ftp_sock_port,
                    .max = &config.proxy_ftp_sock_max,
                    .timeout = &config.proxy_ftp_sock_timeout,
                    .allow = &config.proxy_ftp_allow,
                    .block = &config.proxy_ftp_block,
                    .auth = &config.proxy_ftp_auth,
                    .refusal = [] { return proxy_refusal(); },
                    .logs_in = true,
                    .make_session =
                        [](Connection& c, Admission a) {
                          return std::make_unique<ClientSide>(
                              must_authenticate(c.peer().ip, a, config.proxy_ftp_allow));
                        },
                    .line_limit = kCommandLine});
  for (int number : {svc::ftp_server, svc::ftp_data})
    service_register({.number = number,
                      .name = number == svc::ftp_server ? "ftp proxy server" : "ftp proxy data",
                      .timeout = &config.proxy_ftp_sock_timeout,
                      .paced_by_lines = number == svc::ftp_server});
}

}  // namespace velmor::proxy::ftp
