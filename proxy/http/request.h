// A client's request to the proxy, read from its parsed head: what it asks
// for (a URL, or a tunnel to a host and port), whether it can be passed on
// safely, and the request the origin (or a parent proxy) is sent in its
// place. Pure text work, no sockets: the client session and the fuzzer
// drive it the same way.
//
// One request, one exchange: the outward request always says
// "Connection: close", carries exactly the body the client declared, and
// names the URL's host in Host, so later bytes of the client are read as
// its next request and no virtual host's page is fetched under another's
// URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/framing.h"
#include "http/head.h"
#include "http/url.h"

namespace velmor::proxy {

// The longest method taken; a longer one is "bad".
inline constexpr std::size_t kMaxMethod = 14;

enum class RequestKind {
  http,         // an absolute http:// URL, passed on
  tunnel,       // CONNECT host:port
  ftp,          // an ftp:// URL: the proxy fetches it as an FTP client
  gopher,       // a gopher:// URL, likewise
  unsupported,  // another scheme (https ...): "unsupsrvc"
  bad,          // cannot be read safely: "bad"
};

struct ProxyRequest {
  RequestKind kind = RequestKind::bad;
  http::RequestHead head;
  http::Framing framing;  // of the request's own body
  http::Url url;          // the target; for a tunnel its host and port
  std::string host;       // where to connect (an IPv6 literal without brackets)
  int port = 0;
  std::string why;        // for the log, when bad
  // ftp: the login, from the URL, else from an Authorization field
  // ("Basic"); no user means anonymous. A login's answers are that user's:
  // never kept in the cache nor answered from it (private_login).
  std::string ftp_user;
  std::optional<std::string> ftp_password;
  bool private_login() const;
  // The URL as the cache knows it (no fragment), or "host:port" of a tunnel.
  std::string url_text() const;
  bool is_get() const { return head.method == "GET"; }
};

// Reads a complete head. Bad: a method over kMaxMethod characters, a target
// that is not an absolute URL with a host (or, for CONNECT, host:port), a
// request whose body cannot be framed safely (any Transfer-Encoding, two
// lengths that differ, a length that is not a number), an ftp or gopher URL
// whose path, selector, user or password (the URL's or the Authorization
// field's) decodes to a CR, LF or NUL (it would end the command the proxy
// sends early).
ProxyRequest read_request(http::RequestHead head);

struct Outward {
  std::string_view client{};   // the client's address, for Via
  bool via_long = false;       // proxy.add.via
  std::string_view server{};   // server.name
  std::string_view remove{};   // proxy.headers.remove: a pattern list of names
  std::string_view add{};      // proxy.headers.add: lines to append
  bool to_parent = false;      // the request goes to a parent proxy: the URL stays whole
  bool identity = false;       // the group filters pages: asked for unencoded, the scan reads their words
};
// The head sent outward: the request line with the URL's path (the whole
// URL for a parent), the fields without those of this hop (Connection and
// what it names, Proxy-Authorization, Proxy-Connection, Keep-Alive, TE,
// Upgrade ...), If-Modified-Since and Range (the cache needs whole answers),
// and those proxy.headers.remove names; Host set from the URL, Via extended,
// proxy.headers.add, "Connection: close", and with `identity`
// "Accept-Encoding: identity".
std::string outward_head(const ProxyRequest& request, const Outward& how);

}  // namespace velmor::proxy
