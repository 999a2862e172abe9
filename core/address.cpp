/*
 * Holds an IPv4 or IPv6 address as a family tag plus 16 bytes, with IPv4 in the first four bytes
 * in network order, and converts it to and from text, socket addresses and mail address literals.
 * Socket addresses in the IPv4-mapped IPv6 form become IPv4 addresses. Host and port text is split
 * and joined with brackets around IPv6 hosts. An address rule pairs an address with a 16-byte
 * mask. It is parsed in strict or loose syntax from "all", "*", "none", an address with a /prefix,
 * or an IPv4 address with a dotted mask, and matches a peer of the same family byte by byte under
 * the mask.
 */
#include "core/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "core/util.h"

namespace velmor {

namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blank_chars(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  return s;
}

// Leading CR or LF stay; only trailing ones are cut with the blanks.
std::string_view trim_blank_chars(std::string_view s) {
  s = skip_blank_chars(s);
  while (!s.empty() && (is_blank_char(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The ::ffff:0:0/96 prefix that IPv4-mapped IPv6 addresses carry.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// For example, 20 bits gives ff ff f0 followed by zeros: the third byte takes 0xff << 4, cut to 8
// bits. Zero or fewer bits give an all-zero mask.
std::array<std::uint8_t, 16> prefix_bytes(int bits) {
  std::array<std::uint8_t, 16> mask{};
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8)
    mask[i] = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
  return mask;
}

int address_bits(Family f) { return f == Family::v4 ? 32 : 128; }

// The number of leading one bits of a contiguous mask; -1 when it has holes.
int prefix_length(const std::array<std::uint8_t, 16>& mask, Family f) {
  int bits = 0;
  const int total = address_bits(f);
  while (bits < total && (mask[bits / 8] & (0x80 >> (bits % 8)))) ++bits;
  for (int b = bits; b < total; ++b)
    if (mask[b / 8] & (0x80 >> (b % 8))) return -1;
  return bits;
}

}  // namespace

IpAddress IpAddress::v4(std::uint32_t address_nbo) {
  IpAddress a;
  a.family_ = Family::v4;
  std::memcpy(a.bytes_.data(), &address_nbo, 4);
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress a;
  a.family_ = Family::v6;
  a.bytes_ = bytes;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // One enclosing pair of brackets is dropped, so "[::1]" parses like "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // inet_pton stops at a NUL: "10.0.0.1\0anything" must not pass for the address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string s(text);
  if (s.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    return v4(a.s_addr);
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &a, 16);
  return v6(bytes);
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* sa, socklen_t length, std::uint16_t* port) {
  if (sa == nullptr) return std::nullopt;
  // The length must cover the whole structure of the family. The copy through memcpy avoids
  // reading a misaligned sockaddr in place.
  if (sa->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    if (port) *port = ntohs(in.sin_port);
    return v4(in.sin_addr.s_addr);
  }
  if (sa->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in{};
    std::memcpy(&in, sa, sizeof in);
    if (port) *port = ntohs(in.sin6_port);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in.sin6_addr, 16);
    // A mapped peer on a dual-stack socket becomes IPv4, so the IPv4 rules, which never match
    // another family, apply to it.
    if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
      std::uint32_t quad = 0;
      std::memcpy(&quad, bytes.data() + 12, 4);
      return v4(quad);
    }
    return v6(bytes);
  }
  return std::nullopt;
}

// Returns 0 for an IPv6 or empty address.
std::uint32_t IpAddress::v4_nbo() const {
  std::uint32_t quad = 0;
  if (family_ == Family::v4) std::memcpy(&quad, bytes_.data(), 4);
  return quad;
}

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  // Each failure and each empty address gives an empty string.
  if (family_ == Family::v4) return inet_ntop(AF_INET, bytes_.data(), out, sizeof out) ? out : "";
  if (family_ == Family::v6) return inet_ntop(AF_INET6, bytes_.data(), out, sizeof out) ? out : "";
  return "";
}

std::string IpAddress::literal() const {
  return family_ == Family::v6 ? "[IPv6:" + text() + "]" : "[" + text() + "]";
}

// Any address that is not IPv6, an empty one included, comes out as AF_INET. The returned length
// is the one to pass with the structure.
socklen_t IpAddress::to_sockaddr(sockaddr_storage& out, std::uint16_t port) const {
  out = {};
  if (family_ == Family::v6) {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    std::memcpy(&in.sin6_addr, bytes_.data(), 16);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  std::memcpy(&in.sin_addr, bytes_.data(), 4);
  std::memcpy(&out, &in, sizeof in);
  return sizeof in;
}

// IPv4 counts the whole of 127/8; IPv6 counts only ::1.
bool IpAddress::loopback() const {
  if (family_ == Family::v4) return bytes_[0] == 127;
  static const std::array<std::uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return family_ == Family::v6 && bytes_ == one;
}

bool IpAddress::is_private() const {
  const auto& b = bytes_;
  if (family_ == Family::v4)
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  if (family_ != Family::v6) return false;
  // fc00::/7 (unique local) and fe80::/10 (link local).
  return loopback() || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::optional<IpAddress> address_literal(std::string_view domain) {
  if (domain.size() < 3 || domain.front() != '[' || domain.back() != ']') return std::nullopt;
  std::string_view inner = domain.substr(1, domain.size() - 2);
  // The tag must be followed by at least one character.
  const bool six = inner.size() > 5 && str_iequals(inner.substr(0, 5), "IPv6:");
  if (six) inner.remove_prefix(5);
  auto a = IpAddress::parse(inner);
  if (!a || a->is_v6() != six || inner.front() == '[') return std::nullopt;
  return a;
}

bool address_is_own(const IpAddress& address) {
  if (address.loopback()) return true;
  ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, the address counts as not ours.
  if (getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    // Entries of non-IP families get no address from from_sockaddr and so compare unequal.
    const socklen_t length = i->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    own = IpAddress::from_sockaddr(i->ifa_addr, length) == address;
  }
  freeifaddrs(list);
  return own;
}

std::optional<HostPort> host_port_parse(std::string_view text) {
  HostPort out;
  std::string_view port;
  // Bare IPv6 text is all host, since its colons cannot be told from a port separator.
  if (auto bare = IpAddress::parse(text); bare && bare->is_v6() && text.front() != '[') {
    out.host = std::string(text);  // a bare IPv6 address has no port
  } else if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:25" gives host "::1" and port 25; "[::1]x" and "[::1]:" are refused.
    out.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    if (!rest.empty() && port.empty()) return std::nullopt;
  } else {
    // Unbracketed text splits at its first colon, and a trailing colon with no port is refused.
    const std::size_t colon = text.find(':');
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (out.host.empty()) return std::nullopt;
  // A port that port_number reads as 0 is refused, which includes ":0".
  if (!port.empty() && (out.port = port_number(port)) == 0) return std::nullopt;
  return out;
}

std::string host_port_text(std::string_view host, int port) {
  // Brackets wherever a reader would otherwise cut the host short or take
  // its own bracket for one: an IPv6 address, or a host that starts with one.
  const bool bracket = host.find(':') != std::string_view::npos || (!host.empty() && host.front() == '[');
  std::string out = bracket ? "[" + std::string(host) + "]" : std::string(host);
  // A port of 0 means none is written: ("::1", 25) gives "[::1]:25", and ("::1", 0) gives "[::1]".
  return port ? out + ":" + std::to_string(port) : out;
}

bool AddressRule::matches(const IpAddress& peer) const {
  // "all" matches any peer that is not empty. The family test means an IPv4 rule never matches an
  // IPv6 peer.
  if (kind == Kind::all) return !peer.empty();
  if (kind == Kind::none || peer.family() != address.family()) return false;
  const auto& a = address.bytes();
  const auto& p = peer.bytes();
  for (std::size_t i = 0; i < 16; ++i)
    if ((a[i] & mask[i]) != (p[i] & mask[i])) return false;
  return true;
}

AddressRule address_rule_prefix(const IpAddress& address, int bits) {
  // The bit count is clamped to the family, so 40 bits on IPv4 act as 32.
  AddressRule rule{AddressRule::Kind::address, address, prefix_bytes(std::clamp(bits, 0, address_bits(address.family())))};
  return rule;
}

std::optional<AddressRule> address_rule_parse(std::string_view item, RuleSyntax syntax) {
  const bool strict = syntax == RuleSyntax::strict;
  // Strict syntax trims both ends and later refuses anything left over; loose syntax skips leading
  // blanks and ignores trailing text it cannot read.
  item = strict ? trim_blank_chars(item) : skip_blank_chars(item);
  std::size_t word_end = 0;
  while (word_end < item.size() && !is_blank_char(item[word_end]) && item[word_end] != '/' &&
         item[word_end] != '\r' && item[word_end] != '\n')
    ++word_end;
  const std::string_view word = item.substr(0, word_end);
  std::string_view rest = item.substr(word_end);
  // Loosely, "all foo" still reads as all.
  if ((str_iequals(word, "all") || word == "*") && (!strict || rest.empty())) return AddressRule{AddressRule::Kind::all, {}, {}};
  if (str_iequals(word, "none") && (!strict || rest.empty())) return AddressRule{AddressRule::Kind::none, {}, {}};
  // Brackets are for literals in mail; a list writes the bare address.
  if (word.empty() || word.front() == '[') return std::nullopt;
  auto address = IpAddress::parse(word);
  if (!address) return std::nullopt;
  const int total = address_bits(address->family());
  // Without a prefix or mask, the rule covers the single host.
  AddressRule rule = address_rule_prefix(*address, total);
  if (!rest.empty() && rest[0] == '/') {
    // The whole prefix is read: /12 is twelve bits. Loosely, anything that
    // is not a prefix of the family's length leaves the single host.
    std::string_view digits = rest.substr(1);
    std::size_t n = 0;
    int bits = 0;
    while (n < digits.size() && n < 3 && digits[n] >= '0' && digits[n] <= '9') bits = bits * 10 + (digits[n++] - '0');
    const bool whole = n > 0 && bits <= total;
    if (strict && (!whole || n != digits.size() || (address->is_v4() && n > 2))) return std::nullopt;
    if (whole) rule = address_rule_prefix(*address, bits);
    return rule;
  }
  rest = skip_blank_chars(rest);
  std::size_t mask_end = 0;
  while (mask_end < rest.size() && ((rest[mask_end] >= '0' && rest[mask_end] <= '9') || rest[mask_end] == '.')) ++mask_end;
  auto mask = mask_end > 0 && address->is_v4() ? IpAddress::parse(rest.substr(0, mask_end)) : std::nullopt;
  // In strict syntax, text after the address must be a whole dotted mask. Loosely, an unreadable
  // mask leaves the single-host rule. A mask with holes is kept as given.
  if (strict && (rest.empty() ? false : !mask || mask_end != rest.size())) return std::nullopt;
  if (mask && mask->is_v4()) {
    // The prefix mask is cleared first, so bytes 4 to 15 are zero and only the four dotted bytes
    // take part.
    rule.mask = {};
    std::copy_n(mask->bytes().begin(), 4, rule.mask.begin());
  }
  return rule;
}

std::string address_rule_text(const AddressRule& rule) {
  if (rule.kind == AddressRule::Kind::all) return "all";
  if (rule.kind == AddressRule::Kind::none) return "none";
  std::string out = rule.address.text();
  const int bits = prefix_length(rule.mask, rule.address.family());
  // IPv4 lists have always shown the byte-sized prefixes and other masks
  // dotted; IPv6 masks come only from prefixes.
  if (rule.address.is_v6() || bits % 8 == 0) return out + "/" + std::to_string(bits);
  std::uint32_t quad = 0;
  // The bytes are copied in order, so quad is already in the network byte order that v4 expects.
  std::copy_n(rule.mask.begin(), 4, reinterpret_cast<std::uint8_t*>(&quad));
  return out + " " + IpAddress::v4(quad).text();
}

}  // namespace velmor
