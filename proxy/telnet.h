// The telnet proxy: a person at a telnet client names a host ("open host
// port", "host:port", "host port"), and is connected to it. A peer the
// proxy does not know logs in first (user name, then password); ports 0
// and 25 are never reached, nor this machine's own addresses by anyone but
// loopback. The dialogue's texts are the proxy.telnet_* keys.
//
// The multi-port relays: each entry of proxy.multiport.hosts
// ("port;[-][user[:password]@]host[:port]") listens on its port and
// connects whoever comes straight to its host (port 23 unless named),
// greeting them unless the entry starts with '-', and logging in for them
// when it names a user: the name goes when the host asks for a "login",
// the password when it asks for a "password".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/address.h"
#include "core/connection.h"
#include "proxy/relay_target.h"

namespace velmor::proxy {

// The target named by a line: its first word dropped when it is "open",
// "connect" or "telnet"; the port after ':', ',' or a blank (23 when none).
// Nothing for an empty host or a port that is not 1-65535.
std::optional<HostPort> telnet_target(std::string_view line);

class TelnetSession final : public RelayClient {
 public:
  explicit TelnetSession(bool must_login) : must_login_(must_login) {}
  void on_open(Connection& c) override;
  void on_input(Connection& c) override;
  void on_timer(Connection& c) override;
  void on_close(Connection& c, CloseReason reason) override;

  void upstream_open(Connection& c, Connection& up) override;
  void upstream_failed(Connection& c, CloseReason reason) override;

 private:
  enum class State { user, password, refusing, target, connecting, relaying, closing };
  void line(Connection& c, std::string_view text);
  void connect(Connection& c, std::string_view text);
  void say_and_close(Connection& c, std::string text);

  bool must_login_;
  State state_ = State::target;
  std::string user_;
  std::string host_;
  int failures_ = 0;
};

// One entry of proxy.multiport.hosts; nothing when it does not read.
struct MultiportEntry {
  int listen_port = 0;
  bool quiet = false;  // '-': no greeting, failures close silently
  std::string user, password;
  std::string host;
  int port = 23;
};
std::optional<MultiportEntry> multiport_entry(std::string_view text);

// The telnet proxy's listener, and one for each multi-port entry.
void telnet_register();

}  // namespace velmor::proxy
