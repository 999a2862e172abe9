// Network addresses: one type for IPv4 and IPv6 peers, listeners, outward
// connections and the address rules of every allow/auth/block list.
//
// An IPv4 peer that reaches a dual-stack socket arrives as ::ffff:a.b.c.d;
// it is turned back into IPv4 at the door (from_sockaddr), so logs, rules
// and per-address counts see one IPv4 address whichever socket took it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor {

enum class Family : std::uint8_t { none, v4, v6 };

class IpAddress {
 public:
  IpAddress() = default;
  // An IPv4 address in network byte order.
  static IpAddress v4(std::uint32_t address_nbo);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  // "192.0.2.1", "2001:db8::1", "[2001:db8::1]". An IPv4-mapped IPv6 text
  // stays IPv6 here (it is a literal someone wrote); peers are unmapped.
  static std::optional<IpAddress> parse(std::string_view text);
  // The address (and port, when `port` is given) of a socket address; an
  // IPv4-mapped IPv6 address comes back as IPv4. Nothing for other families.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* sa, socklen_t length, std::uint16_t* port = nullptr);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::v4; }
  bool is_v6() const { return family_ == Family::v6; }
  bool empty() const { return family_ == Family::none; }
  // The IPv4 address in network order; 0 unless IPv4.
  std::uint32_t v4_nbo() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  // Dotted quad, or the RFC 5952 form of IPv6 ("2001:db8::1"); "" when empty.
  std::string text() const;
  // As an address literal in a mail header or an SMTP greeting:
  // "[192.0.2.1]", "[IPv6:2001:db8::1]".
  std::string literal() const;
  // A socket address of this address and `port`.
  socklen_t to_sockaddr(sockaddr_storage& out, std::uint16_t port) const;

  // 127/8 and ::1.
  bool loopback() const;
  // The site's own networks: loopback and the private ranges (10/8,
  // 172.16/12, 192.168/16, fc00::/7, fe80::/10).
  bool is_private() const;

  auto operator<=>(const IpAddress&) const = default;
  bool operator==(const IpAddress&) const = default;

 private:
  Family family_ = Family::none;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four
};

// A mail domain written as an address literal: "[192.0.2.1]" or
// "[IPv6:2001:db8::1]" (the tag in any case). Nothing for anything else.
std::optional<IpAddress> address_literal(std::string_view domain);
// Whether `address` is this machine's own: loopback, or an address of one
// of its interfaces.
bool address_is_own(const IpAddress& address);

// A host and port as written in a setting: "host", "host:port",
// "[2001:db8::1]", "[2001:db8::1]:port". The host (an IPv6 address without
// its brackets) and the port (0 when none is written); nothing when a
// written port is not 1 to 65535, a bracket does not close, or the host is
// empty.
struct HostPort {
  std::string host;
  int port = 0;
};
std::optional<HostPort> host_port_parse(std::string_view text);
// The host as host_port_parse reads it back: an IPv6 address in brackets.
std::string host_port_text(std::string_view host, int port = 0);

// One entry of an address list: an address with a mask of its family
// (IPv4 masks may have holes, as the lists have always allowed), "all"
// (every address of either family) or "none" (matches no peer).
struct AddressRule {
  enum class Kind : std::uint8_t { all, none, address };
  Kind kind = Kind::none;
  IpAddress address{};
  std::array<std::uint8_t, 16> mask{};  // IPv4 in the first four

  bool matches(const IpAddress& peer) const;
  bool operator==(const AddressRule&) const = default;
};
// How strictly an item is read: loosely as the lists always were (a bad
// prefix leaves the single host, trailing words are ignored), or strictly
// as the configuration check wants it.
enum class RuleSyntax { loose, strict };
// One item of a list: "all", "*", "none", an address, an address with a
// prefix ("10.0.0.0/8", "2001:db8::/32"), or an IPv4 address, blanks and a
// dotted mask ("10.0.0.0 255.0.0.0"). Nothing when it does not parse.
std::optional<AddressRule> address_rule_parse(std::string_view item, RuleSyntax syntax = RuleSyntax::loose);
// The item back as text, read again by address_rule_parse to the same rule.
std::string address_rule_text(const AddressRule& rule);
// A rule of `bits` leading bits of `address`.
AddressRule address_rule_prefix(const IpAddress& address, int bits);

}  // namespace velmor
