/*
 * Registers the implicit-TLS and submission listeners as twins of the plain SMTP, POP3 and IMAP
 * services. Each twin gets its own number, name and enabled, port, max and timeout configuration
 * keys.
 */
#include "mail/service.h"

#include "core/config.h"
#include "core/network.h"

namespace velmor::mail {

void mail_register_tls() {
  // implicit_tls makes the connection start with a TLS handshake before any SMTP text is
  // exchanged.
  service_register_twin(svc::smtp, {.number = svc::smtps, .name = "smtps", .enabled = &config.smtps_sock_enabled,
                                    .port = &config.smtps_sock_port, .max = &config.smtps_sock_max,
                                    .timeout = &config.smtps_sock_timeout, .implicit_tls = true});
  // Submission omits implicit_tls, so it keeps the default (false) and starts in plain text. TLS
  // can then be started through STARTTLS inside the SMTP session.
  service_register_twin(svc::smtp, {.number = svc::submission, .name = "submission",
                                    .enabled = &config.submission_sock_enabled, .port = &config.submission_sock_port,
                                    .max = &config.submission_sock_max, .timeout = &config.submission_sock_timeout});
  service_register_twin(svc::pop, {.number = svc::pops, .name = "pops", .enabled = &config.pops_sock_enabled,
                                   .port = &config.pops_sock_port, .max = &config.pops_sock_max,
                                   .timeout = &config.pops_sock_timeout, .implicit_tls = true});
  service_register_twin(svc::imap, {.number = svc::imaps, .name = "imaps", .enabled = &config.imaps_sock_enabled,
                                    .port = &config.imaps_sock_port, .max = &config.imaps_sock_max,
                                    .timeout = &config.imaps_sock_timeout, .implicit_tls = true});
}

}  // namespace velmor::mail
