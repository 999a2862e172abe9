// The far side of a relay the proxy makes for a client (telnet, the
// multi-port relays, SOCKS): an outward connection, or one accepted for the
// client. It tells the client's session when it is open (the two are then
// linked) or failed before that, may log in for the client at the host's
// prompts, and relays.
#pragma once

#include <string>
#include <string_view>

#include "core/address.h"
#include "core/connection.h"

namespace velmor::proxy {

// A client whose target side reports back: connected (the two are to be
// linked), or failed before that.
class RelayClient : public Session {
 public:
  virtual void upstream_open(Connection& c, Connection& up) = 0;
  virtual void upstream_failed(Connection& c, CloseReason reason) = 0;
};

class TargetSession final : public Session {
 public:
  // `client_address` decides which addresses a lookup may lead to; a
  // `user` is sent when the host asks for a "login", the `password` when
  // it asks for a "password".
  TargetSession(ConnectionRef client, IpAddress client_address, std::string user = {}, std::string password = {})
      : client_(client), client_address_(client_address), user_(std::move(user)), password_(std::move(password)) {}
  bool may_connect(const IpAddress& a) override;
  void on_open(Connection& up) override;
  void on_input(Connection& up) override;
  void on_close(Connection& up, CloseReason reason) override;

 private:
  void log_in(std::string_view said, Connection& up);

  ConnectionRef client_;
  IpAddress client_address_;
  std::string user_, password_;  // empty once logged in
  bool sent_user_ = false;
  std::string seen_;
  bool opened_ = false;
};

}  // namespace velmor::proxy
