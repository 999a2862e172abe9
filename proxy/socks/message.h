// The messages of SOCKS 4 (with 4a's host names) and SOCKS 5 (with the
// username/password login and the header of relayed datagrams), read from
// the front of what a client has sent and written for the answers. A
// message is read only once all of it is there; `used` is then exactly its
// length, so whatever the client sent behind it (a request right behind the
// greeting, data right behind a request) stays where it is. Every reader is
// bounded: a message that cannot end within its largest size is bad.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/address.h"

namespace velmor::proxy::socks {

enum class Parse {
  need_more,  // not all of it yet
  complete,   // read: `used` bytes
  bad,        // no such message (a wrong version, a field too long)
};

enum class Command : std::uint8_t { connect = 1, bind = 2, udp_associate = 3 };

// SOCKS 5 address types.
enum class AddressType : std::uint8_t { ipv4 = 1, name = 3, ipv6 = 4 };

// Where a request leads: an address, or a name still to be looked up.
struct Destination {
  IpAddress address{};  // empty for a name
  std::string host{};   // the name, when one was sent
  std::uint16_t port = 0;
  // The name, or the address as text.
  std::string text() const { return address.empty() ? host : address.text(); }
};

// SOCKS 4: 4, command, port, IPv4 address, user id, NUL; for 4a (an
// address 0.0.0.x with x not 0) the host name and a NUL follow.
struct Request4 {
  std::uint8_t command = 0;
  Destination to{};
  std::string user{};
};
Parse read_request4(std::string_view in, Request4& out, std::size_t& used);

// SOCKS 5's greeting: 5, the number of methods, the methods.
struct Greeting {
  std::string methods{};  // one byte each
};
Parse read_greeting(std::string_view in, Greeting& out, std::size_t& used);

// The username/password login: 1, name length, name, password length,
// password.
struct PasswordLogin {
  std::string user{};
  std::string password{};
};
Parse read_password_login(std::string_view in, PasswordLogin& out, std::size_t& used);

// SOCKS 5's request: 5, command, 0, address type, address, port. An
// address type that is none of the three is read as far as the type
// (`known_type` false): its length cannot be known.
struct Request5 {
  std::uint8_t command = 0;
  std::uint8_t type = 0;
  bool known_type = false;
  Destination to{};
};
Parse read_request5(std::string_view in, Request5& out, std::size_t& used);

// The header of a relayed datagram: 0, 0, fragment, address type, address,
// port; the payload follows at `used`.
struct DatagramHeader {
  std::uint8_t fragment = 0;
  std::uint8_t type = 0;
  Destination to{};
};
// complete, or bad for a datagram too short for its header or of an
// unknown address type.
Parse read_datagram_header(std::string_view in, DatagramHeader& out, std::size_t& used);

// Replies. SOCKS 4: 0, code (90 granted, 91 refused), port, IPv4 address
// (zeros for an IPv6 one).
std::string reply4(std::uint8_t code, const IpAddress& address = {}, std::uint16_t port = 0);
// SOCKS 5: 5, code, 0, then the address (IPv4 or IPv6; 0.0.0.0 when empty)
// and port.
std::string reply5(std::uint8_t code, const IpAddress& address = {}, std::uint16_t port = 0);
// The header put before a datagram relayed to the client.
std::string datagram_header(const IpAddress& from, std::uint16_t port);

// SOCKS 5 reply codes.
namespace code {
inline constexpr std::uint8_t granted = 0;
inline constexpr std::uint8_t general_failure = 1;
inline constexpr std::uint8_t not_allowed = 2;
inline constexpr std::uint8_t host_unreachable = 4;
inline constexpr std::uint8_t refused = 5;
inline constexpr std::uint8_t command_not_supported = 7;
inline constexpr std::uint8_t type_not_supported = 8;
// SOCKS 4.
inline constexpr std::uint8_t v4_granted = 90;
inline constexpr std::uint8_t v4_refused = 91;
}  // namespace code

}  // namespace velmor::proxy::socks
