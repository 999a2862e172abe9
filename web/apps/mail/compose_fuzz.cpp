// Any recipient list parsed, and any text made a message with an
// attachment: a list that parses holds no line break or NUL, and the
// message walks back into the same text and the same attachment bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/apps/mail/compose.h"
#include "web/apps/mail/mime_view.h"

using namespace velmor::web::mail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view list = in.substr(0, nl);
  if (auto parsed = parse_recipients(list, "example.test")) {
    for (const Recipient& r : *parsed) {
      if (r.address.find_first_of(std::string_view("\r\n\0 <>", 6)) != std::string::npos) std::abort();
      if (r.address.find('@') == std::string::npos) std::abort();
    }
  }
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  std::size_t nl2 = rest.find('\n');
  Outgoing o;
  o.from = {"Ann", "ann@example.test"};
  o.subject = std::string(rest.substr(0, nl2));
  o.body = nl2 == std::string_view::npos ? std::string() : std::string(rest.substr(nl2 + 1));
  o.message_id = "<x@example.test>";
  o.date = "Mon, 7 Dec 2026 10:00:00 +0000";
  o.boundary = "=_velmor_1";
  o.attachments.push_back({o.subject, "application/octet-stream", std::string(in)});
  std::string message = build_message(o);
  std::vector<MessagePart> parts = message_parts(message);
  if (parts.size() != 2 || part_decoded(parts[1]) != in) std::abort();
  std::string text = queue_text("ann@example.test", {"bob@example.test"}, message);
  if (text.size() < 3 || text.compare(text.size() - 3, 3, ".\r\n") != 0) std::abort();
  return 0;
}
