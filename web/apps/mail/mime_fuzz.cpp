// Any message walked into parts, each part decoded, and its text rendered
// with every style: the walk ends, and the rendering holds no '<' that is
// not one of the renderer's own tags.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/apps/mail/mime_view.h"

using namespace velmor::web::mail;

namespace {

// Every '<' starts "<br>", "<a " or "</a>".
void check_markup(const std::string& html) {
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    std::string_view rest = std::string_view(html).substr(at);
    if (!rest.starts_with("<br>") && !rest.starts_with("<a rel=") && !rest.starts_with("</a>") &&
        !rest.starts_with("<font color=#") && !rest.starts_with("</font>"))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  for (const MessagePart& part : message_parts(message)) {
    // A part's body is a piece of the message.
    if (!part.body.empty() && (part.body.data() < message.data() ||
                               part.body.data() + part.body.size() > message.data() + message.size()))
      std::abort();
    std::string text = part_decoded(part);
    // The style comes from the input's first byte: every option word, over the runs.
    int bits = size ? data[0] : 0;
    TextStyle style{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0,
                    (bits & 16) != 0 ? text.size() % 37 : 0};
    if (bits & 32) style.colours = {1, 2, 3};
    check_markup(text_to_html(text, style));
    check_markup(text_to_html(part.name, {}));
    if (std::optional<UuFile> uu = uu_find(text)) {
      if (uu->at >= text.size() || uu->data.size() > text.size()) std::abort();
    }
  }
  MessageText m = split_message(message);
  header_param(header_field(m.header, "Content-Type"), "filename");
  header_text(header_field(m.header, "Subject"));
  return 0;
}
