// Any bytes as a message, plain and as a queue file keeps it: scanning
// never crashes, fields keep their names, a body hashed in pieces hashes
// as it does whole, and relaxed header forms are one line with no blank
// before the name's colon or at the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/dkim/dkim.h"

using namespace velmor::mail::dkim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Form form : {Form::plain, Form::queued}) {
    velmor::TextSource in(text);
    Scanned s = scan_message(in, 0, form, Canon::relaxed, 4096);
    for (const std::string& field : s.fields) {
      if (field.find(':') == std::string::npos) std::abort();
      std::string relaxed = canon_header(field, Canon::relaxed);
      std::string_view line(relaxed.data(), relaxed.size() - 2);
      std::size_t colon = line.find(':');
      if (line.find_first_of("\r\n") != std::string_view::npos || colon == std::string_view::npos ||
          (colon > 0 && (line[colon - 1] == ' ' || line[colon - 1] == '\t')))
        std::abort();
      if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) std::abort();
    }
  }
  for (Canon canon : {Canon::simple, Canon::relaxed}) {
    BodyHash whole(canon), pieces(canon);
    whole.add(text);
    for (std::size_t at = 0; at < text.size(); at += 7) pieces.add(text.substr(at, 7));
    if (whole.finish() != pieces.finish()) std::abort();
  }
  return 0;
}
