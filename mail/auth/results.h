// What the checks of an arriving message found, as the
// Authentication-Results field (RFC 8601) written at the top of it, and the
// reading of such fields that came with the message: one that names this
// host as its author was not written here, and is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/source.h"
#include "mail/auth/dmarc.h"
#include "mail/auth/spf.h"
#include "mail/dkim/dkim.h"

namespace velmor::mail::auth {

// A message's header as a queue file holds it (dot-stuffed lines).
struct QueuedHeader {
  std::vector<std::string> fields;  // each "Name: value" with its folds, no final CR LF
  std::vector<std::uint64_t> starts;  // where each field starts in the source
  std::uint64_t end = 0;   // the first byte behind the header's last field
  bool complete = false;   // ended by an empty line or the "." line within the limit
};
QueuedHeader read_queued_header(ByteSource& in, std::uint64_t offset, std::size_t max = 1 << 20);

// The authserv-id of an Authentication-Results field ("Name: value"):
// the first word of its value, comments skipped. Empty when there is none.
std::string authserv_id(std::string_view field);

struct DkimOutcome {
  dkim::Check check;
  std::string b;  // the first characters of the signature, to tell it apart
};

struct Verdict {
  std::vector<DkimOutcome> dkim;
  SpfOutcome spf;
  std::string mail_from;     // the envelope sender ("" for a bounce)
  std::string helo;
  std::string from_domain;   // of the one From address; "" when there is no single one
  DmarcOutcome dmarc;
};

// The whole field, folded, CR LF at its end.
std::string results_field(std::string_view host, const Verdict& verdict);

}  // namespace velmor::mail::auth
