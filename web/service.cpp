/*
 * Registers the web server with the suite: one plain listener, with its settings, its ready-made
 * refusal and busy answers and a session factory, and a TLS twin with its own listener settings.
 * Each accepted connection gets a WebSession that carries its admission.
 */
#include "web/service.h"

#include <memory>

#include "core/config.h"
#include "core/globals.h"
#include "core/network.h"
#include "web/server/session.h"

namespace velmor::web {

void web_register() {
  service_register({
      .number = svc::web,
      .name = "web",
      .enabled = &config.web_sock_enabled,
      .port = &config.web_sock_port,
      .max = &config.web_sock_max,
      .timeout = &config.web_sock_timeout,
      .allow = &config.web_allow,
      .block = &config.web_block,
      .auth = &config.web_auth,
      .refusal =
          [] {
            // Content-Length 22 is the byte count of the body <html>Forbidden</html> (6 + 9 + 7),
            // so changing the body text means changing it too.
            return std::string("HTTP/1.1 403 Forbidden\r\nServer: Velmor Server Suite (") + kVersion +
                   ")\r\nContent-Type: text/html\r\nContent-Length: 22\r\nConnection: Close\r\n\r\n"
                   "<html>Forbidden</html>";
          },
      .busy =
          [] {
            // The same rule holds here: 33 = 6 + 20 + 7 bytes of the body.
            return std::string("HTTP/1.1 503 Service Unavailable\r\nServer: Velmor Server Suite (") + kVersion +
                   ")\r\nContent-Type: text/html\r\nContent-Length: 33\r\nConnection: Close\r\n\r\n"
                   "<html>Too busy, try again.</html>";
          },
      .make_session = [](Connection&, Admission admission) { return std::make_unique<WebSession>(admission); },
      .paced_by_lines = false,
      .status_count = "wf",
  });
  // The twin is tied to svc::web, names only its own listener settings and sets implicit TLS.
  service_register_twin(svc::web, {.number = svc::webs, .name = "webs", .enabled = &config.webs_sock_enabled,
                                   .port = &config.webs_sock_port, .max = &config.webs_sock_max,
                                   .timeout = &config.webs_sock_timeout, .implicit_tls = true});
}

}  // namespace velmor::web
