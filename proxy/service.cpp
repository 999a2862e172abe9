/*
 * Registers the HTTP proxy's listener, whose settings all come from the config. It also registers
 * the outward services its connections run under, then the telnet, SOCKS and FTP proxies.
 */
#include "proxy/service.h"

#include <memory>

#include "core/config.h"
#include "core/network.h"
#include "proxy/access.h"
#include "proxy/ftp/proxy.h"
#include "proxy/http/error_page.h"
#include "proxy/http/session.h"
#include "proxy/socks/session.h"
#include "proxy/telnet.h"

namespace velmor::proxy {

void proxy_register() {
  service_register({.number = svc::proxy,
                    .name = "proxy",
                    .enabled = &config.proxy_http_sock_enabled,
                    .port = &config.proxy_http_sock_port,
                    .max = &config.proxy_http_sock_max,
                    .timeout = &config.web_sock_timeout,
                    .allow = &config.proxy_web_allow,
                    .block = &config.proxy_web_block,
                    .auth = &config.proxy_web_auth,
                    .refusal = [] { return error_response(ErrorPage::vhcdeny); },
                    .make_session =
                        [](Connection& c, Admission a) {
                          // must_login is decided per connection from the peer's address and its
                          // admission, checked against the same allow list the listener uses.
                          return std::make_unique<ClientSession>(
                              must_authenticate(c.peer().ip, a, config.proxy_web_allow));
                        },
                    .paced_by_lines = false,
                    .status_count = "pf"});
  // Outward: an origin or parent proxy, and a tunnel's target.
  service_register({.number = svc::cache_request,
                    .name = "cache request",
                    .timeout = &config.web_sock_timeout,
                    .paced_by_lines = false});
  // The parent proxy and tunnel services share every setting but their names; like cache request,
  // they get no port, enabled flag or limit.
  for (int number : {svc::proxy_server, svc::ssl_server})
    service_register({.number = number,
                      .name = number == svc::proxy_server ? "proxy server" : "tunnel",
                      .timeout = &config.web_sock_timeout,
                      .paced_by_lines = false});
  telnet_register();
  socks_register();
  ftp::ftp_proxy_register();
}

}  // namespace velmor::proxy
