// A connection expected from one peer (a SOCKS BIND; later an FTP data
// port), and the address this end of a connection has.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/address.h"
#include "core/connection.h"

namespace velmor {

// This end of `c`: the address and port its peer reached (an accepted
// connection) or left from (an outward one). Empty for a connection with
// no socket under it.
Peer local_end(const Connection& c);

// A listener for one connection from an expected address, on an ephemeral
// port of every address. A connection from any other address is closed at
// once and the wait goes on; the first from the expected one becomes an
// open connection of `service` with the session `make` gives (on_open runs
// at once), and the listener closes. Closing or dropping the handle closes
// the listener.
class AcceptOne {
 public:
  using Make = std::function<std::unique_ptr<Session>()>;
  AcceptOne() = default;
  ~AcceptOne() { close(); }
  AcceptOne(const AcceptOne&) = delete;
  AcceptOne& operator=(const AcceptOne&) = delete;

  // The port listened on; 0 when no listener could be had (logged).
  std::uint16_t open(int service, IpAddress from, Make make);
  // Still listening (nothing accepted yet).
  bool waiting() const;
  void close();

 private:
  struct State;
  static void ready(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace velmor
