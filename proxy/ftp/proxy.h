// The FTP proxy: an FTP client on the site's network logs in as
// "user,host" (or "localuser,localpass,user,host" where it must identify
// itself), and the suite relays the control dialogue to that server and
// every data connection through itself: PASV and PORT are rewritten so the
// client only ever meets the proxy, and the proxy only ever meets the
// server of the control connection. No bounce: a PORT must name the
// client's own address and a port of 1024 or more, a data listener takes
// one connection from the expected peer, and the extended forms (EPSV,
// EPRT, LPSV, LPRT) are declined so clients fall back to the checked ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/address.h"

namespace velmor::proxy::ftp {

// The USER argument of a login through the proxy: "user,host[:port]", or
// with `local` "localuser,localpass,user,host[:port]". Nothing when fields
// are missing, or the host is over 128 characters or holds a comma or blank.
struct ProxyLogin {
  std::string local_user, local_password;
  std::string user;
  std::string host;
  int port = 21;
};
std::optional<ProxyLogin> parse_proxy_login(std::string_view argument, bool local);

// The address and port of a PORT argument "h1,h2,h3,h4,p1,p2".
struct PortArgument {
  IpAddress address;
  std::uint16_t port = 0;
};
std::optional<PortArgument> parse_port_argument(std::string_view argument);
// "h1,h2,h3,h4,p1,p2" for an IPv4 address and a port.
std::string port_numbers(const IpAddress& address, std::uint16_t port);

// The greeting (the four-field form for a client that must identify
// itself) and the refusal.
std::string proxy_greeting(bool identify);
std::string proxy_refusal();

void ftp_proxy_register();

}  // namespace velmor::proxy::ftp
