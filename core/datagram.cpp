/*
 * Implements the datagram endpoint and its addresses over the socket calls. An endpoint's
 * descriptor and receiver live in a shared State. The loop's readiness callback holds its own
 * reference to that State, so a receiver that closes or destroys the endpoint in the middle of a
 * batch leaves the callback with a live State whose descriptor is merely closed. open_udp ends in
 * adopt, which makes the descriptor non-blocking and registers the watch before the State is
 * stored. Every send uses MSG_DONTWAIT and hands back errno rather than waiting.
 */
#include "core/datagram.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/network.h"

namespace velmor {

namespace {
// Datagrams taken per readiness, so that other descriptors get their turn.
constexpr int kBatch = 256;
// Size of the one receive buffer; a longer datagram is cut to it, while MSG_TRUNC still makes
// recvfrom report its whole length.
constexpr std::size_t kLargest = 65536;
}  // namespace

// The address must already be in network order; only the port is converted here, so port 53 is
// stored as htons(53).
DatagramAddress DatagramAddress::ipv4(std::uint32_t address_nbo, std::uint16_t port) {
  DatagramAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = address_nbo;
  a.length = sizeof(sockaddr_in);
  return a;
}

DatagramAddress DatagramAddress::of(const IpAddress& address, std::uint16_t port) {
  DatagramAddress a;
  // The length is whatever to_sockaddr writes, so the family follows the address given.
  a.length = address.to_sockaddr(a.storage, port);
  return a;
}

IpAddress DatagramAddress::address() const {
  // An address that cannot be read, such as a local socket's, gives an empty IpAddress rather than
  // failing.
  return IpAddress::from_sockaddr(get(), length).value_or(IpAddress{});
}

std::uint16_t DatagramAddress::port() const {
  std::uint16_t port = 0;
  // Only the port out-parameter is wanted; it stays 0 unless from_sockaddr writes it.
  IpAddress::from_sockaddr(get(), length, &port);
  return port;
}

DatagramEndpoint& DatagramEndpoint::operator=(DatagramEndpoint&& other) noexcept {
  if (this != &other) {
    // The current socket is unwatched and closed first, so it is neither leaked nor left watched.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool DatagramEndpoint::open_udp(Receive receive) {
  // IPv4 destinations go out of an IPv6 socket as they are, and their
  // answers come back mapped (DatagramAddress::address unmaps them).
  // Bound at once, so the port can be told before anything is sent.
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // With IPV6_V6ONLY off, one socket serves both families; if it cannot be turned off, the IPv6
  // socket is dropped and an IPv4 one is made below.
  int off = 0;
  if (fd && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) fd.close();
  DatagramAddress any = DatagramAddress::of(*IpAddress::parse("::"), 0);
  if (!fd) {
    fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    any = DatagramAddress::ipv4(INADDR_ANY, 0);
  }
  // Port 0 asks the kernel for an ephemeral port.
  if (fd && ::bind(fd.get(), any.get(), any.length) != 0) fd.close();
  if (!fd) {
    log_write(std::string("Socket create failed: ") + std::strerror(errno), logchan::errors);
    return false;
  }
  return adopt(std::move(fd), std::move(receive));
}

std::uint16_t DatagramEndpoint::port() const {
  if (!is_open()) return 0;
  DatagramAddress here;
  // getsockname needs the buffer's full size going in and writes back the real length.
  here.length = sizeof here.storage;
  if (getsockname(state_->fd.get(), reinterpret_cast<sockaddr*>(&here.storage), &here.length) != 0) return 0;
  return here.port();
}

bool DatagramEndpoint::adopt(UniqueFd fd, Receive receive) {
  close();
  if (!fd) return false;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Adds O_NONBLOCK when it is missing, keeping the other flags; a failed F_GETFL leaves the
  // descriptor as it is.
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  auto state = std::make_shared<State>();
  state->fd = std::move(fd);
  state->receive = std::move(receive);
  // The watch captures the State, not this, so moving the endpoint does not break it. Without a
  // receiver nothing is watched. If watching fails, the local State and with it the descriptor are
  // freed.
  if (state->receive && !watch_readable(state->fd.get(), [state] { receive_batch(state); })) return false;
  state_ = std::move(state);
  return true;
}

// The datagrams waiting now, a batch of them; the receiver may close the
// endpoint at any one.
void DatagramEndpoint::receive_batch(const std::shared_ptr<State>& state) {
  // Static and shared by every endpoint: the bytes handed to a receiver are valid only during its
  // call, so anything kept must be copied.
  static std::vector<char> buffer(kLargest);
  // Ends after kBatch datagrams, or at once when the receiver has closed the descriptor.
  for (int i = 0; i < kBatch && state->fd; ++i) {
    DatagramAddress from;
    from.length = sizeof from.storage;
    ssize_t n = ::recvfrom(state->fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from.storage), &from.length);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error but EINTR ends the batch; EAGAIN, an empty queue, is the usual one.
      return;
    }
    const auto size = static_cast<std::size_t>(n);
    // A 70000-byte datagram gives n = 70000: the view holds 65536 bytes and size stays 70000.
    state->receive(std::string_view(buffer.data(), std::min(size, buffer.size())), size, from);
  }
}

int DatagramEndpoint::send_to(std::string_view bytes, const DatagramAddress& to) {
  if (!is_open()) return EBADF;
  // One attempt only; EINTR comes back like any other error, whereas send retries it.
  if (::sendto(state_->fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.get(), to.length) < 0)
    return errno;
  return 0;
}

int DatagramEndpoint::send(std::string_view bytes) {
  if (!is_open()) return EBADF;
  for (;;) {
    if (::send(state_->fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool DatagramEndpoint::when_writable(std::function<void()> ready) {
  return is_open() && watch_writable(state_->fd.get(), std::move(ready));
}

void DatagramEndpoint::close() {
  if (!state_) return;
  if (state_->fd) {
    unwatch(state_->fd.get());
    state_->fd.close();  // a batch under way sees it and stops
  }
  // Dropping this reference leaves a batch under way with its own copy of the State.
  state_.reset();
}

}  // namespace velmor
