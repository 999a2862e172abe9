// The SOCKS proxy: SOCKS 4 and 4a, and SOCKS 5 with the username/password
// login, each with CONNECT, BIND and (SOCKS 5) UDP ASSOCIATE.
//
// Who may use it is decided as for the other proxies (proxy/access.h): a
// client from outside the site's networks, or one in proxy.socks.auth,
// logs in with SOCKS 5's username/password method, and its group must have
// proxy.socks; SOCKS 4 carries no password, so such a client gets 91.
// Names (SOCKS 4a, SOCKS 5's type 3) are looked up by the suite's resolver
// and every address a lookup gives is checked as a written one would be:
// only a loopback client reaches this machine's own addresses, and port 25
// is never reached (the proxy relays no mail).
//
// A message is read only once whole, and only its bytes are consumed, so a
// request sent right behind the greeting, or data right behind the request,
// is kept for the next step. After a CONNECT, and after the connection a
// BIND waited for, the two connections are a relay (core/relay.h).
//
// A UDP association lives as long as its TCP connection. Datagrams are
// taken from the client's address only (its port, once known), and relayed
// to their destination without the SOCKS header; answers are taken only
// from destinations the client sent to, and reach the client with the
// header put back. A datagram naming a host is sent to the address the
// suite's resolver gives for it, looked up once per association; while
// the lookup runs a few datagrams wait for it. Fragments and empty
// datagrams are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/accept_one.h"
#include "core/datagram.h"
#include "proxy/relay_target.h"
#include "proxy/socks/message.h"

namespace velmor::proxy {

class SocksSession final : public RelayClient {
 public:
  explicit SocksSession(bool must_login) : must_login_(must_login) {}
  void on_open(Connection& c) override;
  void on_input(Connection& c) override;
  void on_timer(Connection& c) override;
  void on_close(Connection& c, CloseReason reason) override;

  void upstream_open(Connection& c, Connection& up) override;
  void upstream_failed(Connection& c, CloseReason reason) override;

 private:
  enum class State { greeting, login, request, refusing, connecting, binding, associated, relaying, closing };
  enum class Version { v4, v5 };

  bool read_message(Connection& c);
  void request4(Connection& c, const socks::Request4& r);
  void greeting(Connection& c, const socks::Greeting& g);
  void login(Connection& c, const socks::PasswordLogin& l);
  void request5(Connection& c, const socks::Request5& r);
  void connect(Connection& c, const socks::Destination& to);
  void bind(Connection& c, const socks::Destination& to);
  void associate(Connection& c, const socks::Destination& to);
  void datagram(Connection& c, std::string_view bytes, std::size_t size, const DatagramAddress& from);
  // A datagram of the client's to its destination (the SOCKS header gone).
  void send_out(Connection& c, const IpAddress& address, std::uint16_t port, std::string_view payload);
  void send_named(Connection& c, const std::string& host, std::uint16_t port, std::string_view payload);
  void named(Connection& c, const std::string& host, const std::vector<IpAddress>& addresses);
  // A final answer: `code` (SOCKS 5's; SOCKS 4 always gets 91), then the close.
  void refuse(Connection& c, std::uint8_t code);
  void say_and_close(Connection& c, std::string bytes);

  bool must_login_;
  State state_ = State::greeting;
  Version version_ = Version::v5;
  std::string target_;  // for the log
  AcceptOne bind_;
  // The association: its socket, the client's datagram port (0 until
  // known), the destinations used (newest last), the last datagram's time.
  DatagramEndpoint udp_;
  std::uint16_t client_port_ = 0;
  std::deque<std::pair<IpAddress, std::uint16_t>> sent_to_;
  std::chrono::steady_clock::time_point last_datagram_{};
  // Names datagrams were sent to: the address each stands for (empty when
  // it has none the client may reach), or the lookup still running and the
  // datagrams waiting for it.
  struct Named {
    IpAddress address{};
    std::uint64_t lookup = 0;
    bool pending = true;
    std::vector<std::pair<std::uint16_t, std::string>> waiting{};
  };
  std::map<std::string, Named> names_;
  std::size_t waiting_ = 0;
  int udp_idle_seconds_ = 0;
};

// The SOCKS listener and the service of its far sides.
void socks_register();

}  // namespace velmor::proxy
