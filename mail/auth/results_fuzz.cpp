// Any bytes as the header of an arriving message in its queued form: the
// header reader never crashes, gives fields that start where it says and
// ends inside the input, and the authserv-id read from each field is a
// word without blanks or semicolons; the results field written for any
// id and any checked domain stays one field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/auth/results.h"

using namespace velmor::mail::auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  velmor::TextSource in(text);
  QueuedHeader h = read_queued_header(in, 0, 4096);
  if (h.end > text.size() || h.fields.size() != h.starts.size()) std::abort();
  for (std::size_t i = 0; i < h.fields.size(); ++i) {
    if (h.fields[i].empty() || h.starts[i] >= text.size()) std::abort();
    std::string id = authserv_id(h.fields[i]);
    if (id.find_first_of(" \t\r\n;") != std::string::npos) std::abort();
    Verdict v;
    v.dkim.push_back({});
    v.dkim.back().check.domain = id;
    v.dkim.back().check.reason = h.fields[i];
    v.spf.reason = id;
    v.mail_from = h.fields[i];
    v.from_domain = id;
    std::string field = results_field("host.example", v);
    // Only its own folds break its lines; a stranger's text adds none.
    std::size_t breaks = 0;
    for (std::size_t at = 0; (at = field.find('\n', at)) != std::string::npos; ++at) ++breaks;
    if (breaks != 4 || !field.ends_with("\r\n")) std::abort();
  }
  return 0;
}
