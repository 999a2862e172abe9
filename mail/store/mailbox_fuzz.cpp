// Any bytes as a mailbox file: the parser never throws, never reads outside
// its input, covers the file exactly, its records fit their messages (the
// mailbox's own header lines too, found alike when read afresh) and come
// back unchanged through the overview.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/globals.h"
#include "core/source.h"
#include "mail/store/mailbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  using namespace velmor::mail;
  server_now = 1700000000;  // unset dates are written as "now": the same in both texts
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TextSource in(text);
  Mailbox box;
  for (std::uint64_t off = 0; off != kNoMessage;) off = mailbox_parse_message(in, off, box);
  if (mailbox_size(box) != size) std::abort();
  std::uint64_t offset = 0;
  for (const MessageRecord& m : box.messages) {
    if (m.length > m.total_length || m.header_length > m.total_length) std::abort();
    for (const MimePart& p : m.parts) {
      if (p.body_offset > m.total_length || p.length > m.total_length - p.body_offset) std::abort();
    }
    // The mailbox's own lines lie in the header, in order; a record that
    // did not keep them finds the same ones.
    std::uint64_t from = m.total_length - m.length;
    for (const TextRun& h : m.hidden) {
      if (h.offset < from || h.length == 0 || h.offset + h.length > m.header_length) std::abort();
      from = h.offset + h.length;
    }
    MessageRecord old = m;
    old.hidden.clear();
    old.hidden_known = false;
    if (!m.hidden_known || !mailbox_count_text(in, old, offset) || old.hidden != m.hidden) std::abort();
    offset += m.total_length;
  }
  std::string overview = mailbox_overview_text(box);
  Mailbox back;
  if (mailbox_overview_parse(back, overview) != 0 || mailbox_overview_text(back) != overview) std::abort();
  return 0;
}
