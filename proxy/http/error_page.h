// The proxy's error pages: a plain HTML page under the status that says
// what went wrong, so that a tool never saves an error as the download it
// asked for, and a failed tunnel never looks open. The connection closes
// after the page.
#pragma once

#include <string>
#include <string_view>

namespace velmor::proxy {

enum class ErrorPage {
  bad,          // 400: a request that cannot be read safely
  forbidden,    // 403: a group option or the proxy's rules refuse it
  unsupsrvc,    // 501: a scheme the proxy does not carry
  vhcauth,      // 407: a login is needed, or it failed
  vhcdeny,      // 403: the client's address is blocked
  errhttp,      // 502: the server closed without a proper answer
  failhttp,     // 502: the server could not be reached
  failhttp_dns, // 504: the server's name has no address
  ftpwwwprob,   // 502: an FTP server refused the fetch (its reply is shown)
  ftpauth,      // 401: an FTP server refused a login the URL did not give (the browser asks for one)
};

// The page's name ("failhttp" for both of its kinds).
std::string_view error_page_name(ErrorPage page);
int error_page_status(ErrorPage page);
// The whole response: head (with Proxy-Authenticate for vhcauth,
// WWW-Authenticate for ftpauth, and
// "Connection: close") and page; `url` is named on the page (escaped) when
// given, and so is `detail` (what a server said) on the built-in page.
std::string error_response(ErrorPage page, std::string_view url = {}, std::string_view detail = {});

}  // namespace velmor::proxy
