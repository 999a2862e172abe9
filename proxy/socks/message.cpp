/*
 * Reads SOCKS 4/4a and 5 messages from the front of a client's input and writes the replies. Each
 * reader checks the version byte, waits for the fixed part and then the variable fields, and only
 * then fills its output and sets used. The helpers read big-endian ports, copy IPv4 bytes as they
 * stand in network order, and find NUL-ended fields under a length cap.
 */
#include "proxy/socks/message.h"

#include <array>
#include <cstring>

namespace velmor::proxy::socks {

namespace {

// The longest user id or SOCKS 4a host name (each ends in a NUL).
constexpr std::size_t kLongestField = 255;

std::uint8_t byte(std::string_view in, std::size_t at) { return static_cast<std::uint8_t>(in[at]); }
std::uint16_t port_at(std::string_view in, std::size_t at) {
  // Big-endian: bytes 0x1F 0x90 give 8080.
  return static_cast<std::uint16_t>(byte(in, at) << 8 | byte(in, at + 1));
}
IpAddress ipv4_at(std::string_view in, std::size_t at) {
  std::uint32_t nbo = 0;
  std::memcpy(&nbo, in.data() + at, 4);
  return IpAddress::v4(nbo);
}

// A NUL-ended field at `at`: its length, or need_more / bad.
Parse field(std::string_view in, std::size_t at, std::size_t& length) {
  const std::size_t nul = in.find('\0', at);
  // With no NUL yet, more than 255 bytes after at can no longer end within the cap, so they are
  // bad rather than awaited.
  if (nul == std::string_view::npos) return in.size() - at > kLongestField ? Parse::bad : Parse::need_more;
  length = nul - at;
  return length > kLongestField ? Parse::bad : Parse::complete;
}

// A SOCKS 5 address of `type` and its port at `at`; `end` is where they
// end. complete, need_more, or bad for an unknown type.
Parse address(std::string_view in, std::size_t at, std::uint8_t type, Destination& to, std::size_t& end) {
  std::size_t length = 0;
  switch (static_cast<AddressType>(type)) {
    case AddressType::ipv4:
      length = 4;
      break;
    case AddressType::ipv6:
      length = 16;
      break;
    case AddressType::name:
      if (in.size() <= at) return Parse::need_more;
      // A name is its length byte plus that many bytes, so "ab" gives length 3.
      length = 1 + byte(in, at);
      break;
    default:
      return Parse::bad;
  }
  // Two port bytes follow the address; for "ab" at offset 4 the message needs 9 bytes, and end is
  // 9.
  if (in.size() < at + length + 2) return Parse::need_more;
  to = Destination{};
  if (type == static_cast<std::uint8_t>(AddressType::ipv4)) {
    to.address = ipv4_at(in, at);
  } else if (type == static_cast<std::uint8_t>(AddressType::ipv6)) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), in.data() + at, 16);
    to.address = IpAddress::v6(bytes);
  } else {
    to.host = std::string(in.substr(at + 1, length - 1));
  }
  to.port = port_at(in, at + length);
  end = at + length + 2;
  return Parse::complete;
}

void put_port(std::string& out, std::uint16_t port) {
  // High byte first, matching port_at.
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

// Type, address and port as SOCKS 5 writes them.
void put_address(std::string& out, const IpAddress& a, std::uint16_t port) {
  // IPv6 addresses go as their 16 bytes; any other address goes as IPv4.
  if (a.is_v6()) {
    out += static_cast<char>(AddressType::ipv6);
    out.append(reinterpret_cast<const char*>(a.bytes().data()), 16);
  } else {
    out += static_cast<char>(AddressType::ipv4);
    const std::uint32_t nbo = a.v4_nbo();
    out.append(reinterpret_cast<const char*>(&nbo), 4);
  }
  put_port(out, port);
}

}  // namespace

Parse read_request4(std::string_view in, Request4& out, std::size_t& used) {
  if (in.empty()) return Parse::need_more;
  if (byte(in, 0) != 4) return Parse::bad;
  // Version, command, port and IPv4 address take the first 8 bytes; the user id starts at 8.
  if (in.size() < 8) return Parse::need_more;
  std::size_t user = 0;
  if (Parse p = field(in, 8, user); p != Parse::complete) return p;
  out = Request4{};
  out.command = byte(in, 1);
  out.to.port = port_at(in, 2);
  out.user = std::string(in.substr(8, user));
  // For user id "bob", used is 12; a 4a host "ex.com" then adds 7, making 19.
  used = 8 + user + 1;
  // 0.0.0.x with x not 0: a host name follows.
  if (byte(in, 4) == 0 && byte(in, 5) == 0 && byte(in, 6) == 0 && byte(in, 7) != 0) {
    std::size_t host = 0;
    if (Parse p = field(in, used, host); p != Parse::complete) return p;
    if (host == 0) return Parse::bad;
    out.to.host = std::string(in.substr(used, host));
    used += host + 1;
  } else {
    out.to.address = ipv4_at(in, 4);
  }
  return Parse::complete;
}

Parse read_greeting(std::string_view in, Greeting& out, std::size_t& used) {
  if (in.empty()) return Parse::need_more;
  if (byte(in, 0) != 5) return Parse::bad;
  if (in.size() < 2) return Parse::need_more;
  const std::size_t n = byte(in, 1);
  // Two methods need 4 bytes in all.
  if (in.size() < 2 + n) return Parse::need_more;
  out.methods = std::string(in.substr(2, n));
  used = 2 + n;
  return Parse::complete;
}

Parse read_password_login(std::string_view in, PasswordLogin& out, std::size_t& used) {
  if (in.empty()) return Parse::need_more;
  if (byte(in, 0) != 1) return Parse::bad;
  if (in.size() < 2) return Parse::need_more;
  const std::size_t user = byte(in, 1);
  // The password's length byte sits right after the name, so it must have arrived before it is
  // read; a name of 3 and a password of 4 use 10 bytes.
  if (in.size() < 2 + user + 1) return Parse::need_more;
  const std::size_t password = byte(in, 2 + user);
  if (in.size() < 3 + user + password) return Parse::need_more;
  out.user = std::string(in.substr(2, user));
  out.password = std::string(in.substr(3 + user, password));
  used = 3 + user + password;
  return Parse::complete;
}

Parse read_request5(std::string_view in, Request5& out, std::size_t& used) {
  if (in.empty()) return Parse::need_more;
  if (byte(in, 0) != 5) return Parse::bad;
  if (in.size() < 4) return Parse::need_more;
  out = Request5{};
  out.command = byte(in, 1);
  out.type = byte(in, 3);
  Parse p = address(in, 4, out.type, out.to, used);
  if (p == Parse::bad) {  // an unknown type: as far as it is known
    used = 4;
    return Parse::complete;
  }
  // known_type is true only when the whole address arrived; on need_more it stays false from the
  // reset.
  out.known_type = p == Parse::complete;
  return p;
}

Parse read_datagram_header(std::string_view in, DatagramHeader& out, std::size_t& used) {
  // A datagram arrives whole, so a short header is bad instead of need_more; its first two bytes
  // must be zero.
  if (in.size() < 4 || byte(in, 0) != 0 || byte(in, 1) != 0) return Parse::bad;
  out = DatagramHeader{};
  out.fragment = byte(in, 2);
  out.type = byte(in, 3);
  return address(in, 4, out.type, out.to, used) == Parse::complete ? Parse::complete : Parse::bad;
}

std::string reply4(std::uint8_t code, const IpAddress& address, std::uint16_t port) {
  // Eight bytes: 0, the code, two port bytes, and four address bytes in network order.
  std::string out{'\0', static_cast<char>(code)};
  put_port(out, port);
  const std::uint32_t nbo = address.v4_nbo();
  out.append(reinterpret_cast<const char*>(&nbo), 4);
  return out;
}

std::string reply5(std::uint8_t code, const IpAddress& address, std::uint16_t port) {
  std::string out{'\5', static_cast<char>(code), '\0'};
  put_address(out, address, port);
  return out;
}

std::string datagram_header(const IpAddress& from, std::uint16_t port) {
  // Two zero bytes and a zero fragment number come before the address.
  std::string out(3, '\0');
  put_address(out, from, port);
  return out;
}

}  // namespace velmor::proxy::socks
