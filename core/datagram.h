// One datagram socket served by the loop: the control channel (a local
// socket), each resolver query (UDP), and later the relays of SOCKS UDP.
// The endpoint owns its descriptor; arriving datagrams are handed to its
// receiver a bounded batch per pass, the receiver may close the endpoint
// (even destroy it) from inside, and sending never waits: a full queue at
// the receiver is an error the caller may wait out with when_writable.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/address.h"
#include "core/fileio.h"

namespace velmor {

// Where a datagram came from, or goes to.
struct DatagramAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  static DatagramAddress ipv4(std::uint32_t address_nbo, std::uint16_t port);
  static DatagramAddress of(const IpAddress& address, std::uint16_t port);
  // The sender's address, an IPv4-mapped one as IPv4; empty for a local socket.
  IpAddress address() const;
  std::uint32_t ip() const { return address().v4_nbo(); }  // network order; 0 unless IPv4
  std::uint16_t port() const;
  // A sender with no address (an unbound local socket) cannot be answered.
  bool answerable() const { return length > sizeof(sa_family_t); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

class DatagramEndpoint {
 public:
  // A datagram: its bytes (the first 64 KiB), its whole size (larger when
  // it was cut), and its sender.
  using Receive = std::function<void(std::string_view bytes, std::size_t size, const DatagramAddress& from)>;

  DatagramEndpoint() = default;
  ~DatagramEndpoint() { close(); }
  DatagramEndpoint(DatagramEndpoint&&) noexcept = default;
  DatagramEndpoint& operator=(DatagramEndpoint&& other) noexcept;
  DatagramEndpoint(const DatagramEndpoint&) = delete;
  DatagramEndpoint& operator=(const DatagramEndpoint&) = delete;

  // A UDP socket on an ephemeral port of every address, for both families
  // (IPv4 alone on a host without IPv6). false when none can be had (logged).
  bool open_udp(Receive receive);
  // The port the socket is bound to (0 when none).
  std::uint16_t port() const;
  // Takes over a datagram socket made elsewhere (bound to a path, or
  // connected to one reader) and watches it for datagrams when `receive` is
  // given. false when it cannot be watched (the descriptor is closed).
  bool adopt(UniqueFd fd, Receive receive);
  // Sends one datagram without waiting: 0, or the error number (EAGAIN:
  // the receiver's queue is full).
  int send_to(std::string_view bytes, const DatagramAddress& to);
  // The same on a connected socket.
  int send(std::string_view bytes);
  // Calls `ready` once when the socket can be written again.
  bool when_writable(std::function<void()> ready);
  void close();
  bool is_open() const { return state_ && state_->fd; }
  int fd() const { return state_ ? state_->fd.get() : -1; }

 private:
  struct State {
    UniqueFd fd;
    Receive receive;
  };
  static void receive_batch(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace velmor
