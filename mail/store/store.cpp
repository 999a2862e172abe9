// Messages the suite writes into a mailbox itself (an IMAP APPEND or COPY,
// a web mail move): written behind its end, parsed, and committed together.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fileio.h"
#include "core/safedir.h"
#include "core/strfmt.h"
#include "core/util.h"
#include "mail/store/mailbox.h"

namespace velmor::mail {

// Copies `length` bytes of `in` from `from` in pieces of at most kChunk bytes; a view longer than
// what is left is cut to it, and an empty view, meaning the source ended early, sets EIO. Once rc_
// is set the loop does nothing, so later calls leave the first error in place.
void MailboxWriter::copy(ByteSource& in, std::uint64_t from, std::uint64_t length) {
  while (length > 0 && !rc_) {
    std::string_view v = in.view(from, static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)));
    if (v.empty()) {
      rc_ = EIO;
      return;
    }
    v = v.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(v.size(), length)));
    put(v);
    from += v.size();
    length -= v.size();
  }
}

// Writes the buffered bytes at at_ and moves at_ past them; at_ advances by the buffer size even
// when the write fails, and after any error nothing more is written.
void MailboxWriter::flush() {
  if (rc_ || buf_.empty()) return;
  rc_ = pwrite_all(fd_, buf_, at_);
  at_ += buf_.size();
  buf_.clear();
}

// The 'R', 'D' and 'A' marks stand for seen, deleted and answered, a blank otherwise; the trailing
// empty line ends the header.
std::string mailbox_status_block(std::uint32_t flags, std::uint32_t uid) {
  return strprintf("Status:     %c\r\nX-Status:    %c%c\r\nX-UID: %u\r\n\r\n", flags & msgflag::seen ? 'R' : ' ',
                   flags & msgflag::deleted ? 'D' : ' ', flags & msgflag::answered ? 'A' : ' ', uid);
}

// Writes message m, found at `offset` in `in`, with its own state headers replaced by a fresh
// status block.
void mailbox_write_copy(MailboxWriter& w, ByteSource& in, const MessageRecord& m, std::uint64_t offset,
                        std::uint32_t flags, std::uint32_t uid) {
  auto state_line = [](std::string_view line) {
    return str_istarts_with(line, "Status:") || str_istarts_with(line, "X-Status:") ||
           str_istarts_with(line, "X-UID:") || str_istarts_with(line, "X-UIDL:");
  };
  // The bytes before the message proper (total_length minus length) are copied unchanged; body is
  // header_length held between sep and total_length. For example, total 1000, length 980 and
  // header 300 give sep 20 and body 300, while a header length of 10 would be raised to 20.
  std::uint64_t sep = m.total_length - m.length;
  std::uint64_t body = std::clamp<std::uint64_t>(m.header_length, sep, m.total_length);
  w.copy(in, offset, sep);
  // dropping carries over to folded continuation lines, so a dropped Status: line loses its
  // continuations too.
  bool dropping = false;
  for (std::uint64_t pos = offset + sep; pos < offset + body;) {
    Line line = read_line(in, pos, 64);
    if (line.length == 0) break;
    // A line running past body is cut at body.
    std::uint64_t len = std::min(line.length, offset + body - pos);
    if (line_body(line.text).empty()) break;  // the blank line that ends the header
    bool folded = line.text.front() == ' ' || line.text.front() == '\t';
    if (!folded) dropping = state_line(line.text);
    if (!dropping) w.copy(in, pos, len);
    pos += len;
  }
  // Everything from the blank line up to body is not copied; the block's own empty line takes its
  // place.
  w.put(mailbox_status_block(flags, uid));
  w.copy(in, offset + body, m.total_length - body);
  if (m.end_line == 0) {
    // a damaged message without its "." line gets one
    std::string_view last = in.view(offset + m.total_length - std::min<std::uint64_t>(m.total_length, 1), 1);
    // A CRLF goes first only when the last byte is not a line feed, so the "." stands on its own
    // line.
    if (!last.empty() && last.front() != '\n') w.put("\r\n");
    w.put(".\r\n");
  }
}

// Appends count messages produced by `write`, checks each by parsing it back, and commits them
// together.
int mailbox_store(const std::string& home, const std::string& rel, std::size_t count,
                  const std::function<void(MailboxWriter&, std::uint32_t uid, std::size_t i)>& write,
                  const std::function<void(Mailbox&, MessageRecord&, std::size_t i)>& mark) {
  SafeDir root;
  UniqueFd fd;
  SafeResult r = SafeDir::open_root(home, root);
  if (r.ok()) r = root.open_file(rel, O_RDWR, fd);
  // A missing file maps to ENOENT, a wrong file type to ENOTSUP, and anything else to the error
  // the open reported.
  if (!r.ok()) return r.status == SafeStatus::missing ? ENOENT : r.status == SafeStatus::wrong_type ? ENOTSUP : r.error;
  std::string path = path_join(home, rel);
  Mailbox* box = mailbox_lookup(path, home);
  if (!box) return mailbox_recognised(path, home) ? EIO : ENOTSUP;
  if (box->appending || !mailbox_ready(*box)) return EAGAIN;  // delivery is writing into it, or it is being indexed
  if (int rc = mailbox_commit_staged(*box)) return rc;  // what delivery staged counts first
  for (std::size_t i = 0; i < count; ++i) {
    AppendSlot slot;
    // Each append gets its own duplicate of the descriptor, handed over to mailbox_append_begin.
    UniqueFd mine(::dup(fd.get()));
    if (!mine) {
      mailbox_append_withdraw(*box, errno);
      return errno;
    }
    if (int rc = mailbox_append_begin(*box, std::move(mine), slot)) {
      mailbox_append_withdraw(*box, rc);
      return rc;
    }
    MailboxWriter w(mailbox_append_fd(*box), slot.offset);
    write(w, slot.uid, i);
    // Taken before finish: the offset just past what write produced.
    std::uint64_t end = w.end();
    int rc = w.finish();
    MessageRecord rec;
    if (!rc) {
      FileSource written(mailbox_append_fd(*box));
      LimitedSource limited(written, end);
      MessageParser parser(slot.offset);
      // The source is limited to end, so bytes beyond it are not seen. The write must hold exactly
      // one whole message: the record must span from slot.offset to end, and no further message
      // may follow, else EIO.
      parser.step(limited, kNoMessage);
      std::uint64_t next = 0;
      rec = parser.take(next);
      if (rec.total_length != end - slot.offset || next != kNoMessage) rc = EIO;
    }
    if (rc) {
      mailbox_append_abandon(*box, slot);
      mailbox_append_withdraw(*box, rc);
      return rc;
    }
    // mark sees the parsed record before it is staged.
    if (mark) mark(*box, rec, i);
    mailbox_append_stage(*box, slot, std::move(rec), nullptr);
  }
  // The staged records of all count messages are committed in one call.
  return mailbox_commit_staged(*box);
}

}  // namespace velmor::mail
