// Who may use the proxy and where it may lead them. The proxy is never open
// to the world: a peer named in none of the address lists goes without a
// password only from the site's own networks (loopback and the private
// ranges, the test the SMTP server's relaying makes); anyone else logs in.
// And whoever the client, the proxy never carries mail (port 25) and never
// leads a stranger to what trusts this machine's own addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/address.h"
#include "core/network.h"

namespace velmor::proxy {

// Must a client log in? `admission` is the listener's verdict on its lists
// (allow, auth, block); `allow` the allow list itself (an allowed peer goes
// without, whatever its address).
bool must_authenticate(const IpAddress& peer, Admission admission, const AddressList& allow);

// The user and password of a "Basic" credential (Proxy-Authorization's
// value); nothing for another scheme or a credential without a colon.
struct Credentials {
  std::string user;
  std::string password;
};
std::optional<Credentials> basic_credentials(std::string_view value);

// Ports the proxy never connects to: 0, and 25 (it never relays mail).
bool port_forbidden(int port);

// An address that reaches this machine whatever its interfaces: 127/8,
// 0/8, ::1, :: and the IPv4-mapped forms of the IPv4 ones.
bool reaches_this_host(const IpAddress& address);
// May a client at `client` be led to `target`? Only a loopback client
// reaches this machine's own addresses: others would be trusted there as if
// they were the machine itself.
bool target_allowed(const IpAddress& client, const IpAddress& target);

// A host name that means this suite itself: "localhost", "loopback" (in any
// case) and the name set in proxy.www.hook.
bool is_own_host(std::string_view host);

}  // namespace velmor::proxy
