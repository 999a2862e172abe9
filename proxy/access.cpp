/*
 * Answers the proxy's access questions from a peer or target address, the listener's admission
 * verdict, a header value and configuration. The functions share no state, and is_own_host is the
 * only one that reads configuration.
 */
#include "proxy/access.h"

#include "core/config.h"
#include "core/util.h"

namespace velmor::proxy {

bool must_authenticate(const IpAddress& peer, Admission admission, const AddressList& allow) {
  // An identify verdict wins over everything, private addresses included.
  if (admission == Admission::identify) return true;
  if (address_list_match(allow, peer)) return false;
  return !peer.is_private();
}

std::optional<Credentials> basic_credentials(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  std::size_t blank = value.find_first_of(" \t");
  if (blank == std::string_view::npos || !str_iequals(value.substr(0, blank), "basic")) return std::nullopt;
  value.remove_prefix(blank);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string decoded = base64_decode(value);
  // Splits at the first colon, so any further colons belong to the password.
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

bool port_forbidden(int port) { return port == 0 || port == 25; }

bool reaches_this_host(const IpAddress& address) {
  if (address.is_v4()) {
    const std::uint8_t first = address.bytes()[0];
    // Only the first octet decides: 127/8 and 0/8.
    return first == 127 || first == 0;
  }
  if (!address.is_v6()) return false;
  const auto& b = address.bytes();
  bool zero_head = true;  // the first ten bytes
  for (int i = 0; i < 10; ++i) zero_head = zero_head && b[i] == 0;
  if (!zero_head) return false;
  // Bytes 10 to 14 zero with a last byte of 0 or 1 give :: and ::1; ::2 falls through to the ffff
  // test and fails it.
  if (b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0) return b[15] <= 1;  // :: and ::1
  return b[10] == 0xff && b[11] == 0xff && (b[12] == 127 || b[12] == 0);
}

bool target_allowed(const IpAddress& client, const IpAddress& target) {
  return client.loopback() || !reaches_this_host(target);
}

bool is_own_host(std::string_view host) {
  if (str_iequals(host, "localhost") || str_iequals(host, "loopback")) return true;
  const std::string& hook = text_of(config.proxy_www_hook);
  // An unset or empty hook matches no host, the empty host included.
  return !hook.empty() && str_iequals(host, hook);
}

}  // namespace velmor::proxy
