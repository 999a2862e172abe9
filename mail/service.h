// Mail's listeners for TLS: what the plain services share with them.
#pragma once

namespace velmor::mail {

// The implicit-TLS twins of the registered plain mail services (SMTP on
// smtps.sock.*, POP3 on pops.sock.*, IMAP on imaps.sock.*) and the
// submission listener (submission.sock.*, plain, for STARTTLS). A twin takes
// its plain service's accept rule and sessions; one whose plain service is
// not registered is left out, so call this after the services' own
// registrations.
void mail_register_tls();

}  // namespace velmor::mail
