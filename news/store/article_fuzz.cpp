// The article scanner: head and body, header values, stubs, overview
// entries, and batches split into articles.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "news/debatch.h"
#include "news/store/article.h"

// Runs every reader on the same input and traps when a rule breaks. The shape's offsets must stay
// ordered inside the text. The XOVER line's first CR or LF must be its closing CR. The overview
// line must parse back to the same subject and references. Each batch article must move forward
// and end in CRLF dot CRLF, with no more articles than the input has bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor; using namespace velmor::news;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ArticleShape s = article_shape(text);
  if (s.head_end > s.body_start || s.body_start > text.size()) __builtin_trap();
  std::string_view head = text.substr(0, s.head_end);
  header_value(head, "Message-ID");
  stub_target(text);
  OverviewEntry e = overview_build(text, 1, 0);
  if (xover_line(e).find_first_of("\r\n") != xover_line(e).size() - 2) __builtin_trap();
  auto back = overview_parse(overview_line(e));
  if (!back || back->subject != e.subject || back->references != e.references) __builtin_trap();
  xhdr_value(e, head, "X-Anything");
  BatchArticle a;
  for (std::size_t at = 0, n = 0; batch_next(text, at, a); at = a.next, ++n) {
    if (a.next <= at || !a.text.ends_with("\r\n.\r\n") || n > size) __builtin_trap();
  }
  return 0;
}
