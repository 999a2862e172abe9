// The telnet proxy: a person at a telnet client names a host ("open host
// port", "host:port", "host port"), and is connected to it. A peer the
// proxy does not know logs in first (user name, then password); ports 0
// and 25 are never reached, nor this machine's own addresses by anyone but
// loopback. The dialogue's texts are the proxy.telnet_* keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/address.h"
#include "core/connection.h"

namespace velmor::proxy {

// The target named by a line: its first word dropped when it is "open",
// "connect" or "telnet"; the port after ':', ',' or a blank (23 when none).
// Nothing for an empty host or a port that is not 1-65535.
std::optional<HostPort> telnet_target(std::string_view line);

class TelnetSession final : public Session {
 public:
  explicit TelnetSession(bool must_login) : must_login_(must_login) {}
  void on_open(Connection& c) override;
  void on_input(Connection& c) override;
  void on_timer(Connection& c) override;
  void on_close(Connection& c, CloseReason reason) override;

  void upstream_open(Connection& c, Connection& up);
  void upstream_failed(Connection& c, CloseReason reason);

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

void telnet_register();

}  // namespace velmor::proxy
