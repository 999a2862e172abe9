// Mailbox files: their format, the parse of their messages, the text a
// reader is given, and appends.
#include "mail/store/mailbox.h"
#include "mail/store/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/background.h"
#include "core/filecache.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/safedir.h"
#include "core/source.h"
#include "core/strfmt.h"
#include "core/util.h"
#include "mail/message/mime.h"

namespace velmor::mail {

using namespace detail;

namespace detail {

std::list<Mailbox> g_boxes;  // lives as long as the process

std::time_t now() { return server_now ? server_now : std::time(nullptr); }

// A validity for identifiers starting afresh: the time, and never the one a
// mailbox of that path had before in this run.
std::uint32_t fresh_validity(const std::string& path) {
  static std::unordered_map<std::string, std::uint32_t> given;
  auto v = static_cast<std::uint32_t>(std::time(nullptr));
  std::uint32_t& last = given[path];
  if (v <= last) v = last + 1;
  if (v == 0) v = 1;
  last = v;
  return v;
}

// ---- files below the home ---------------------------------------------------

// The home of a mailbox path when none is given: the folder above "mail".
std::string home_of(const std::string& path) { return std::string(path_dir(path_dir(path))); }

// A path below the home, relative to it; "" (which opens nothing) for a
// path that is not below it.
std::string below_home(const std::string& home, std::string_view path) {
  if (!home.empty()) {
    if (path.substr(0, home.size()) != home) return {};
    path.remove_prefix(home.size());
    if (home.back() != '/' && !path.empty() && path.front() != '/') return {};
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

void log_refusal(const std::string& home, const SafeResult& r) {
  if (r.refused()) log_write("Mailbox refused: " + safe_describe(home, r), logchan::errors);
}

// A file below a home, opened without following links (refusals logged).
SafeResult open_below(const std::string& home, std::string_view path, int flags, UniqueFd& fd) {
  SafeDir root;
  SafeResult r = SafeDir::open_root(home, root);
  if (r.ok()) r = root.open_file(below_home(home, path), flags, fd);
  log_refusal(home, r);
  return r;
}

// The folder that holds `path`, below a home; made when missing if `create`.
SafeResult open_folder_of(const std::string& home, std::string_view path, bool create, SafeDir& dir) {
  SafeDir root;
  SafeResult r = SafeDir::open_root(home, root);
  if (r.ok()) r = root.open_dir(path_dir(below_home(home, path)), create, dir);
  log_refusal(home, r);
  return r;
}


bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_empty_line(std::string_view text) { return text == "\r\n" || text == "\n"; }

// The folded value joined, for searching (CR and LF kept).
std::string_view whole_value(std::string_view header) { return value_after_colon(header); }

std::uint32_t parse_u32(std::string_view text) {
  std::uint32_t v = 0;
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// A line is read this much at a time while parsing.
constexpr std::uint64_t kLinePiece = 1024 * 1024;

// ---- the record's counts ------------------------------------------------------

void count_in(Mailbox& box, const MessageRecord& m) {
  ++box.count;
  if (!(m.flags & msgflag::seen)) ++box.unseen;
  box.bytes += m.total_length;
}

void count_out(Mailbox& box, const MessageRecord& m) {
  --box.count;
  if (!(m.flags & msgflag::seen)) --box.unseen;
  box.bytes -= m.total_length;
}

void recount(Mailbox& box) {
  box.count = box.unseen = 0;
  box.bytes = 0;
  for (const auto& m : box.messages) count_in(box, m);
}

// Identifiers rise through the mailbox: a message's own X-UID counts only
// when it is above the one before (and leaves room above it); any other
// gets the next identifier.
void add_parsed(Mailbox& box, MessageRecord rec) {
  constexpr std::uint32_t kHighestOwn = 0x7fffffff;
  std::uint32_t last = box.messages.empty() ? 0 : box.messages.back().uid;
  if (box.next_uid <= last) box.next_uid = last + 1;
  if (box.next_uid == 0) box.next_uid = 1;
  if (rec.uid <= last || rec.uid > kHighestOwn) rec.uid = box.next_uid;
  box.next_uid = std::max(box.next_uid, rec.uid + 1);
  count_in(box, rec);
  box.messages.push_back(std::move(rec));
  box.changed = true;
}

std::uint64_t parse_all(Mailbox& box, ByteSource& in, std::uint64_t from) {
  std::uint64_t off = from;
  while (off != kNoMessage && off < in.size()) off = mailbox_parse_message(in, off, box);
  return off;
}

void reset(Mailbox& box) {
  box.messages.clear();
  box.flags_pending.clear();
  recount(box);
  box.loaded = now();
}

}  // namespace detail


// ---- format -----------------------------------------------------------------

std::string mailbox_separator(std::string_view envelope_line, std::time_t when) {
  std::string sender = "unknown";
  std::size_t lt = envelope_line.find('<');
  if (lt != std::string_view::npos) {
    std::string_view s = envelope_line.substr(lt + 1);
    s = s.substr(0, s.find_first_of(">\r\n"));
    if (!s.empty()) {
      // The sender is one word of the separator: blanks would move the date.
      sender.assign(s);
      for (char& c : sender) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) c = '_';
      }
    }
  }
  // The date has to read back, or the line is no separator to the reader
  // (-1 is how a date that does not read is told), and has to fit the
  // four-digit year of an IMAP date. A client's APPEND date that does not
  // (a second before 1970, or past 9999 in its zone) takes the nearest
  // one that does.
  constexpr std::time_t kLastCarried = 253402041600;  // 29 Dec 9999: still 9999 in every zone
  if (when == kBadDate) when = 0;
  when = std::min(when, kLastCarried);
  std::tm tm{};
  localtime_r(&when, &tm);
  char date[64];
  std::strftime(date, sizeof date, " %a %b %d %H:%M:%S %Y\r\n", &tm);
  return "From " + sender + date;
}

std::time_t mailbox_separator_date(std::string_view line) {
  if (!str_istarts_with(line, "From ")) return kBadDate;
  std::string_view rest = line.substr(5);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  std::size_t end = rest.find_first_of(" \t");
  if (end == std::string_view::npos) return kBadDate;
  rest.remove_prefix(end);
  rest = trim_blanks(line_body(rest));
  if (rest.empty()) return kBadDate;
  std::time_t t = parse_date(rest);
  if (t != kBadDate) return t;
  // Our own form, should the general parser not know it.
  std::string text(rest);
  std::tm tm{};
  const char* end_parse = strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &tm);
  if (!end_parse) return kBadDate;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

bool mailbox_header_ours(std::string_view line) {
  for (std::string_view name : {"Status:", "X-Status:", "X-UID:", "X-UIDL:", "X-RCPT-TO:"}) {
    if (str_istarts_with(line, name)) return true;
  }
  return false;
}

bool mailbox_header_dropped(std::string_view line) {
  // Our own state travels in these headers; arriving mail must not set it.
  return mailbox_header_ours(line) || str_istarts_with(line, "From ");
}

std::string mailbox_box_for_address(std::string_view address) {
  while (!address.empty() && (address.front() == '<' || address.front() == ':' || is_blank(address.front()))) {
    address.remove_prefix(1);
  }
  std::string_view local = address.substr(0, address.find_first_of("@>\r\n"));
  std::size_t us = local.find('_');
  if (us == std::string_view::npos) return "inbox";
  std::string_view box = local.substr(us + 1);
  bool plain = !box.empty() && box.size() <= 64 && box.front() != '.' && !str_iequals(box, "overview");
  for (char c : box) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) plain = false;
  }
  return plain ? std::string(box) : "inbox";
}

std::string mailbox_name_canonical(std::string_view name) {
  if (str_istarts_with(name, "INBOX") && (name.size() == 5 || name[5] == '/'))
    return "INBOX" + std::string(name.substr(5));
  return std::string(name);
}

std::string mailbox_rel_for_name(std::string_view name) {
  std::string n = mailbox_name_canonical(name);
  return n == "INBOX" ? "mail/inbox" : n;
}

std::string mailbox_path_for_name(std::string_view home, std::string_view name) {
  return path_join(home, mailbox_rel_for_name(name));
}

std::string mailbox_overview_path(std::string_view mailbox_path) {
  std::size_t slash = mailbox_path.rfind('/');
  if (slash == std::string_view::npos) return "overview/" + std::string(mailbox_path);
  return std::string(mailbox_path.substr(0, slash)) + "/overview" + std::string(mailbox_path.substr(slash));
}

std::uint64_t mailbox_size(const Mailbox& box) { return box.bytes; }

// ---- parsing ----------------------------------------------------------------

struct MessageParser::State {
  std::uint64_t offset = 0, pos = 0, end = 0, size = 0;
  bool started = false, done = false, empty = false, failed = false;
  MessageRecord rec;
  std::uint64_t separator_length = 0;
  // The header: logical lines (continuations joined), examined by name.
  std::string boundary, header;
  std::uint64_t field_start = 0;  // where `header` starts in the file
  bool in_header = true, after_terminator = false;
  bool in_long_line = false;  // the last piece read was cut from a longer line
  std::uint64_t header_end = 0;
  // The counts of the text a reader is given (MessageRecord::dots ...).
  std::uint64_t dots = 0, body_lines = 0, last_length = 0;
  bool last_in_body = false;
  std::unique_ptr<MimeScanner> mime;

  void examine(std::string_view h) {
    if (h.empty()) return;
    switch (h.front() | 0x20) {
      case 'c':
        if (str_istarts_with(h, "content-type:")) boundary = boundary_of(whole_value(h));
        break;
      case 'd':
        if (str_istarts_with(h, "Date:")) {
          std::time_t t = parse_date(trim_blanks(line_cut(value_after_colon(h))));
          rec.sent_date = t == kBadDate ? 0 : t;
        }
        break;
      case 'f':
        if (str_istarts_with(h, "From:")) rec.from = first_line_value(h);
        break;
      case 'r':
        if (str_istarts_with(h, "Reply-To:")) rec.reply_to = first_line_value(h);
        break;
      case 's':
        if (str_istarts_with(h, "Subject:")) rec.subject = first_line_value(h);
        if (str_istarts_with(h, "Status:") && line_cut(value_after_colon(h)).find('R') != std::string_view::npos) {
          rec.flags |= msgflag::seen;
        }
        break;
      case 't':
        if (str_istarts_with(h, "To:")) rec.to = first_line_value(h);
        break;
      case 'x':
        if (str_istarts_with(h, "X-Status:")) {
          std::string_view v = line_cut(value_after_colon(h));
          if (v.find('D') != std::string_view::npos) rec.flags |= msgflag::deleted;
          if (v.find('A') != std::string_view::npos) rec.flags |= msgflag::answered;
        } else if (str_istarts_with(h, "X-UID:")) {
          rec.uid = parse_u32(value_after_colon(h));
        } else if (h.size() > 2 && (str_istarts_with(h.substr(2), "read-receipt: yes") ||
                                    str_istarts_with(h.substr(2), "return-receipt-to:"))) {
          rec.flags |= msgflag::receipt_wanted;
        }
        break;
      default:
        break;
    }
  }

  // The header field in hand ends at `field_end`: examined, and
  // remembered as one of the mailbox's own lines when it is.
  void field_done(std::uint64_t field_end) {
    examine(header);
    if (!header.empty() && mailbox_header_ours(header)) {
      TextRun run{field_start - offset, field_end - field_start};
      if (!rec.hidden.empty() && rec.hidden.back().offset + rec.hidden.back().length == run.offset) {
        rec.hidden.back().length += run.length;
      } else {
        rec.hidden.push_back(run);
      }
    }
    header.clear();
  }

  void start(ByteSource& in) {
    started = true;
    pos = offset;
    if (offset >= in.size()) {
      done = empty = true;
      return;
    }
    Line first = read_line(in, pos);
    if (first.length == 0) {
      done = empty = true;
      return;
    }
    rec.internal_date = now();
    if (str_istarts_with(first.text, "From ")) {
      std::time_t t = mailbox_separator_date(first.text);
      if (t != kBadDate) rec.internal_date = t;
      separator_length = first.length;
      pos += first.length;
    }
  }

  // Lines until `stop`; true when the message has ended.
  bool lines(ByteSource& in, std::uint64_t stop) {
    while (pos < in.size()) {
      if (pos >= stop) return false;
      // A line is read a piece at a time, so that a file of one endless
      // line is parsed in bounded steps too; what follows a line's first
      // piece is only passed over.
      Line line = read_line(in, pos, 8192, kLinePiece);
      if (line.length == 0) break;
      bool rest_of_line = in_long_line;
      in_long_line = line.cut;
      if (rest_of_line) {
        pos += line.length;
        continue;
      }
      if (after_terminator && str_istarts_with(line.text, "From ")) {
        end = pos;
        return true;
      }
      after_terminator = is_terminator_line(line.text);
      if (line.text.front() == '.') ++dots;
      last_in_body = !in_header || after_terminator;  // a "." line ending the header is the body's
      if (last_in_body) ++body_lines;
      last_length = line.length;
      if (in_header) {
        if (is_empty_line(line.text) || after_terminator) {
          field_done(pos);
          in_header = false;
          header_end = after_terminator ? pos : pos + line.length;
          if (!boundary.empty()) mime = std::make_unique<MimeScanner>(rec.parts, boundary);
        } else if (is_blank(line.text.front()) && !header.empty()) {
          append_bounded(header, line.text);
        } else {
          field_done(pos);
          field_start = pos;
          append_bounded(header, line.text);
        }
      } else if (mime && !after_terminator) {
        mime->line(line.text, pos - offset, line.length);
      }
      pos += line.length;
    }
    end = in.size();
    return true;
  }

  void finish(ByteSource& in) {
    done = true;
    size = in.size();
    if (in.failed()) {
      failed = true;
      return;
    }
    if (in_header) {
      field_done(end);
      header_end = end;
    }
    rec.hidden_known = true;
    if (mime) {
      mime->finish(end - offset);
      mime.reset();
      if (!rec.parts.empty()) rec.flags |= msgflag::mime;
    }
    rec.total_length = end - offset;
    rec.length = rec.total_length - separator_length;
    rec.header_length = header_end - offset;
    if (after_terminator) {  // the closing "." line is not part of the text
      --dots;
      if (last_in_body) --body_lines;
      rec.end_line = static_cast<std::uint32_t>(last_length);
    }
    rec.dots = dots;
    rec.body_lines = body_lines;
  }
};

MessageParser::MessageParser(std::uint64_t offset) : s_(std::make_unique<State>()) { s_->offset = offset; }
MessageParser::MessageParser(MessageParser&&) noexcept = default;
MessageParser& MessageParser::operator=(MessageParser&&) noexcept = default;
MessageParser::~MessageParser() = default;

bool MessageParser::step(ByteSource& in, std::uint64_t budget) {
  State& s = *s_;
  if (s.done) return true;
  if (!s.started) {
    s.start(in);
    if (s.done) return true;
  }
  std::uint64_t stop = budget > kNoMessage - s.pos ? kNoMessage : s.pos + budget;
  if (!s.lines(in, stop)) return false;
  s.finish(in);
  return true;
}

MessageRecord MessageParser::take(std::uint64_t& next) {
  State& s = *s_;
  if (!s.done || s.empty || s.failed) {
    next = kNoMessage;
    return {};
  }
  next = s.end < s.size ? s.end : kNoMessage;
  return std::move(s.rec);
}

std::uint64_t mailbox_parse_message(ByteSource& in, std::uint64_t offset, Mailbox& box) {
  MessageParser parser(offset);
  parser.step(in, kNoMessage);
  std::uint64_t next = kNoMessage;
  MessageRecord rec = parser.take(next);
  if (rec.total_length == 0) return kNoMessage;  // nothing there, or the file could not be read
  add_parsed(box, std::move(rec));
  return next;
}

// ---- the text a reader is given -------------------------------------------------

bool mailbox_count_text(ByteSource& in, MessageRecord& m, std::uint64_t offset) {
  if (m.total_length > in.size() || offset > in.size() - m.total_length || m.length > m.total_length) return false;
  std::uint64_t start = offset + (m.total_length - m.length), stop = offset + m.total_length;
  std::uint64_t body = offset + std::clamp<std::uint64_t>(m.header_length, m.total_length - m.length, m.total_length);
  if (m.dots == kUncounted) {
    // As parsing counts them: the stuffed dots, the closing "." line and
    // the lines of the body.
    std::uint64_t dots = 0, lines = 0, last = start, pos = start;
    bool at_start = true;
    while (pos < stop) {
      std::string_view v = in.view(pos, 64 * 1024);
      if (v.empty()) return false;
      v = v.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(v.size(), stop - pos)));
      for (char c : v) {
        if (at_start) {
          last = pos;
          if (c == '.') ++dots;
          if (pos >= body) ++lines;
        }
        at_start = c == '\n';
        ++pos;
      }
    }
    std::uint32_t end_line = 0;
    if (stop - last <= 3 && is_terminator_line(in.view(last, 3).substr(0, static_cast<std::size_t>(stop - last)))) {
      end_line = static_cast<std::uint32_t>(stop - last);
      --dots;
      if (last >= body) --lines;
    }
    m.dots = dots;
    m.body_lines = lines;
    m.end_line = end_line;
  }
  if (!m.hidden_known) {
    std::vector<TextRun> hidden;
    bool ours = false;
    for (std::uint64_t pos = start; pos < body;) {
      Line line = read_line(in, pos, 64);
      if (line.length == 0) return false;
      std::uint64_t len = std::min(line.length, body - pos);
      if (line_body(line.text).empty()) break;
      if (!is_blank(line.text.front())) ours = mailbox_header_ours(line.text);
      if (ours && !hidden.empty() && hidden.back().offset + hidden.back().length == pos - offset) {
        hidden.back().length += len;
      } else if (ours) {
        hidden.push_back({pos - offset, len});
      }
      pos += len;
    }
    m.hidden = std::move(hidden);
    m.hidden_known = true;
  }
  return !in.failed();
}

std::uint64_t mailbox_text_size(const MessageRecord& m) {
  std::uint64_t size = m.length - std::min<std::uint64_t>(m.end_line, m.length);
  size -= std::min(m.dots == kUncounted ? 0 : m.dots, size);
  for (const TextRun& h : m.hidden) size -= std::min(h.length, size);
  return size;
}

std::vector<TextRun> mailbox_visible(const std::vector<TextRun>& hidden, std::uint64_t offset, std::uint64_t s,
                                     std::uint64_t e) {
  std::vector<TextRun> out;
  std::uint64_t at = s;
  for (const TextRun& h : hidden) {
    std::uint64_t hs = offset + h.offset, he = hs + h.length;
    if (he <= at) continue;
    if (hs >= e) break;
    if (hs > at) out.push_back({at, hs - at});
    at = he;
  }
  if (at < e) out.push_back({at, e - at});
  return out;
}

// ---- appends --------------------------------------------------------------------

int mailbox_append_begin(Mailbox& box, UniqueFd fd, AppendSlot& slot) {
  if (box.appending || !mailbox_ready(box)) return EAGAIN;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (box.append_fd) {
    struct stat held {};
    if (::fstat(box.append_fd.get(), &held) != 0 || held.st_ino != st.st_ino || held.st_dev != st.st_dev)
      appends_lost(box, EAGAIN);  // the file was replaced under the staged messages
  }
  // The message goes behind the last one written. A file that does not
  // match (it could not be cut back, or changed while a session holds it)
  // waits, rather than glue the message to something unknown.
  if (static_cast<std::uint64_t>(st.st_size) != box.tail) return ESTALE;
  if (!box.append_fd) box.append_fd = std::move(fd);
  if (box.next_uid == 0) box.next_uid = 1;
  slot.offset = box.tail;
  slot.uid = box.next_uid++;
  slot.epoch = box.epoch;
  box.appending = true;
  return 0;
}

int mailbox_append_fd(const Mailbox& box) { return box.append_fd.get(); }

bool mailbox_append_stale(const Mailbox& box, const AppendSlot& slot) { return box.epoch != slot.epoch; }

void mailbox_append_stage(Mailbox& box, const AppendSlot& slot, MessageRecord record, std::function<void(int)> done) {
  record.uid = slot.uid;
  box.tail = slot.offset + record.total_length;
  box.appending = false;
  box.staged.push_back({std::move(record), std::move(done)});
}

void mailbox_append_abandon(Mailbox& box, const AppendSlot& slot) {
  if (mailbox_append_stale(box, slot)) return;  // the file was settled without it
  box.appending = false;
  if (box.append_fd) {
    int fd = box.append_fd.get();
    if (sysio::ftruncate(fd, static_cast<off_t>(slot.offset)) == 0) sysio::fsync(fd);
  }
  box.tail = slot.offset;
  if (box.next_uid == slot.uid + 1) box.next_uid = slot.uid;
  if (box.staged.empty()) box.append_fd.close();
}

int mailbox_commit_staged(Mailbox& box) {
  if (box.staged.empty()) return 0;
  std::list<StagedMessage> staged;
  staged.swap(box.staged);
  std::uint32_t first_uid = staged.front().record.uid;
  std::uint64_t before = box.bytes;
  int rc = sysio::fsync(box.append_fd.get()) == 0 ? 0 : errno;
  auto last = box.messages.empty() ? box.messages.end() : std::prev(box.messages.end());
  if (!rc) {
    for (auto& s : staged) {
      count_in(box, s.record);
      box.messages.push_back(std::move(s.record));
    }
    rc = overview_add(box, last == box.messages.end() ? box.messages.begin() : std::next(last));
    if (rc) {
      auto first = last == box.messages.end() ? box.messages.begin() : std::next(last);
      for (auto it = first; it != box.messages.end(); ++it) count_out(box, *it);
      box.messages.erase(first, box.messages.end());
    }
  }
  if (rc) {
    // Nothing of the group counts: the mailbox is cut back to what was
    // committed, and the identifiers are handed out again.
    int fd = box.append_fd.get();
    if (sysio::ftruncate(fd, static_cast<off_t>(before)) == 0) sysio::fsync(fd);
    bool in_flight = box.appending;
    box.tail = before;
    if (in_flight) {
      ++box.epoch;  // the message being written was cut off too: it starts again
      box.appending = false;
    }
    box.next_uid = first_uid;
    box.append_fd.close();
    log_write("Mailbox " + box.path + ": " + std::to_string(staged.size()) + " messages not delivered: " +
                  error_text(rc),
              logchan::errors);
  } else {
    box.flags |= boxflag::new_mail | boxflag::delivered;
    if (!box.appending) box.append_fd.close();
  }
  for (auto& s : staged) {
    if (s.done) s.done(rc);
  }
  if (!rc) mailbox_notify(box);
  return rc;
}

void mailbox_append_withdraw(Mailbox& box, int error) {
  if (box.staged.empty() || box.appending) return;
  std::list<StagedMessage> staged;
  staged.swap(box.staged);
  if (box.append_fd) {
    int fd = box.append_fd.get();
    if (sysio::ftruncate(fd, static_cast<off_t>(box.bytes)) == 0) sysio::fsync(fd);
  }
  box.tail = box.bytes;
  box.next_uid = staged.front().record.uid;
  box.append_fd.close();
  for (auto& s : staged) {
    if (s.done) s.done(error);
  }
}

void mailbox_commit_staged() {
  for (auto& box : g_boxes) {
    if (!box.staged.empty()) mailbox_commit_staged(box);
  }
}

}  // namespace velmor::mail
