// The overview index of a mailbox: its text, reading, writing and adding to it.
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

// ---- overview text --------------------------------------------------------------

std::string clean(std::string_view v) {
  std::string s;
  s.reserve(v.size());
  for (char c : v) {
    if (c != '\r' && c != '\n') s += c;
  }
  return s;
}

void append_entry(std::string& out, const MessageRecord& m) {
  auto date = [](std::time_t t) -> unsigned long long {
    return t == kBadDate ? static_cast<unsigned long long>(now()) : static_cast<unsigned long long>(t);
  };
  strappendf(out, "#msg\n%llu,%llu,%llu,%llu,%u,%u,%llu\n", date(m.internal_date),
             static_cast<unsigned long long>(m.sent_date), static_cast<unsigned long long>(m.total_length),
             static_cast<unsigned long long>(m.length), m.flags, m.uid,
             static_cast<unsigned long long>(m.header_length));
  for (const std::string* v : {&m.from, &m.to, &m.subject, &m.reply_to}) {
    out += clean(*v);
    out += '\n';
  }
  if (m.dots != kUncounted) {
    strappendf(out, "#text %llu,%u,%llu\n", static_cast<unsigned long long>(m.dots), m.end_line,
               static_cast<unsigned long long>(m.body_lines));
  }
  if (m.hidden_known) {
    out += "#hide";
    for (const TextRun& h : m.hidden)
      strappendf(out, " %llu,%llu", static_cast<unsigned long long>(h.offset), static_cast<unsigned long long>(h.length));
    out += '\n';
  }
  if (m.keywords) strappendf(out, "#kw %llu\n", static_cast<unsigned long long>(m.keywords));
  for (const auto& p : m.parts) {
    strappendf(out, "#mime\n%u,%u,%u,%d,%d,%d\n", p.length, p.lines, p.body_offset, p.encoding, p.level, p.number);
    for (const std::string* v : {&p.content_type, &p.description, &p.content_id}) {
      out += clean(*v);
      out += '\n';
    }
  }
  out += "#end\n";
}

std::uint64_t entry_size(const MessageRecord& m) {
  std::string text;
  append_entry(text, m);
  return text.size();
}

// Ends every write to the overview: the next identifier and the committed
// length. A reader takes the last such line, so the file is whole exactly
// where one of them ends.
void append_trailer(std::string& out, const Mailbox& box) {
  if (box.uid_validity) strappendf(out, "#uidvalidity %u\n", box.uid_validity);
  strappendf(out, "#uidnext %u\n#length %llu\n", box.next_uid, static_cast<unsigned long long>(box.bytes));
}

// The names of the keyword bits in `which`.
void append_keyword_names(std::string& out, const Mailbox& box, std::uint64_t which) {
  for (std::size_t i = 0; i < box.keywords.size(); ++i) {
    if (((which >> i) & 1) && !box.keywords[i].empty()) out += strprintf("#keyword %zu ", i) + box.keywords[i] + '\n';
  }
}

void append_flags(std::string& out, const Mailbox& box, const MessageRecord& m) {
  strappendf(out, "#flags %u %u\n", m.uid, m.flags);
  if (!box.keywords.empty()) strappendf(out, "#kw %u %llu\n", m.uid, static_cast<unsigned long long>(m.keywords));
}

void append_pending_flags(std::string& out, const Mailbox& box) {
  append_keyword_names(out, box, box.keywords_pending);
  for (const MessageRecord* m : box.flags_pending) append_flags(out, box, *m);
}

void clear_pending_flags(Mailbox& box) {
  for (MessageRecord* m : box.flags_pending) m->flags_pending = false;
  box.flags_pending.clear();
  box.keywords_pending = 0;
}

// The overview's parse, also telling how long the text of the live message
// blocks is (for the compaction's reckoning).
int parse_overview(Mailbox& box, std::string_view text, std::uint64_t* live);

// ---- files below the home, continued ---------------------------------------

// Writes the whole overview afresh (temporary file, sync, rename, folder
// sync). 0 or an errno value.
int overview_write_whole(Mailbox& box) {
  compaction_abort(box);
  std::string path = mailbox_overview_path(box.path);
  SafeDir dir;
  SafeResult where = open_folder_of(box.home, path, true, dir);
  std::string text;
  std::uint64_t live = 0;
  for (const auto& m : box.messages) {
    std::size_t before = text.size();
    append_entry(text, m);
    live += text.size() - before;
  }
  append_keyword_names(text, box, ~std::uint64_t{0});
  append_trailer(text, box);
  int rc = where.ok() ? dir.replace_file(path_leaf(path), text, 0600) : where.error;
  if (rc == 0) {
    box.overview_written = now();
    box.overview_size = text.size();
    box.overview_live = live;
    box.changed = false;
    clear_pending_flags(box);
  } else {
    box.overview_size = 0;  // unknown: written whole next time
    log_message("Mailbox overview write failed:", path + " " + error_text(rc), logfac::maildebatch);
  }
  return rc;
}

// Appends records to the overview (they end with the trailer) and syncs
// it. When the file is not as the record last left it, it is written whole
// instead. On failure the file is cut back to where it was. 0 or an errno value.
int overview_append(Mailbox& box, std::string_view records) {
  if (box.overview_size == 0) return overview_write_whole(box);
  std::string path = mailbox_overview_path(box.path);
  UniqueFd fd;
  SafeResult r = open_below(box.home, path, O_WRONLY, fd);
  struct stat st {};
  if (!r.ok() || ::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != box.overview_size) {
    if (r.refused()) return r.error;
    return overview_write_whole(box);
  }
  int rc = pwrite_all(fd.get(), records, box.overview_size);
  if (!rc && sysio::fsync(fd.get()) != 0) rc = errno;
  if (rc) {
    if (sysio::ftruncate(fd.get(), static_cast<off_t>(box.overview_size)) != 0 || sysio::fsync(fd.get()) != 0)
      box.overview_size = 0;  // what is there now is unknown: written whole next time
    log_message("Mailbox overview append failed:", path + " " + error_text(rc), logfac::maildebatch);
    return rc;
  }
  box.overview_size += records.size();
  box.overview_written = now();
  box.changed = false;
  clear_pending_flags(box);
  return 0;
}

// Records the messages from `first` to the end of the list, which were just
// taken in, in the overview.
int overview_add(Mailbox& box, std::list<MessageRecord>::iterator first) {
  std::string text;
  std::uint64_t live = 0;
  for (auto it = first; it != box.messages.end(); ++it) {
    std::size_t before = text.size();
    append_entry(text, *it);
    live += text.size() - before;
  }
  append_pending_flags(text, box);
  append_trailer(text, box);
  bool whole = box.overview_size == 0;
  int rc = overview_append(box, text);
  if (rc == 0 && !whole) box.overview_live += live;
  return rc;
}

// Every append in flight is given up: the file was replaced or cut back
// under it. Staged messages are told, and the writer starts again.
void appends_lost(Mailbox& box, int error) {
  ++box.epoch;
  box.appending = false;
  box.append_fd.close();
  std::list<StagedMessage> staged;
  staged.swap(box.staged);
  box.tail = box.bytes;
  for (auto& s : staged) {
    if (s.done) s.done(error);
  }
}


bool newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Whole messages from `from` to the end: a separator line first, the "."
// line that ends a message last.
bool whole_messages(ByteSource& in, std::uint64_t from) {
  if (in.size() < from + 5) return false;
  if (mailbox_separator_date(read_line(in, from, 1024).text) == kBadDate) return false;
  return in.view(in.size() - 5, 5).substr(0, 5) == "\r\n.\r\n";
}

// Cuts the mailbox back to `length`, unless it was replaced since `seen`
// was taken of it.
void cut_back(const Mailbox& box, const struct stat& seen, std::uint64_t length) {
  UniqueFd fd;
  if (!open_below(box.home, box.path, O_WRONLY, fd).ok()) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_ino != seen.st_ino || st.st_dev != seen.st_dev) return;
  int rc = sysio::ftruncate(fd.get(), static_cast<off_t>(length)) == 0 && sysio::fsync(fd.get()) == 0 ? 0 : errno;
  log_write(strprintf("Mailbox %s cut back to its last whole message, %llu bytes dropped%s", box.path.c_str(),
                      static_cast<unsigned long long>(static_cast<std::uint64_t>(st.st_size) - length),
                      rc ? (": " + error_text(rc)).c_str() : ""),
            logchan::errors);
}

// Brings a record in line with its file. The file is expected to end where
// our own appends end. A file longer than the records holds either whole
// messages added behind our back, which are parsed, or what an interrupted
// append left, which is cut off so that no later message is glued to it. A
// file that shrank is read again unless a session is using it (its message
// numbers must not move under it).
void settle(Mailbox& box, FileSource& in, const struct stat& st) {
  // (a message being written lies behind `tail`)
  if (in.size() == box.tail || (box.appending && in.size() > box.tail)) return;
  if (box.tail != box.bytes || box.appending) appends_lost(box, EAGAIN);  // changed under our appends
  std::uint64_t known = box.bytes;
  if (in.size() == known) return;
  if (in.size() < known) {
    if (!(box.flags & boxflag::in_use)) rebuild(box);
  } else if (whole_messages(in, known)) {
    auto last = box.messages.empty() ? box.messages.end() : std::prev(box.messages.end());
    parse_all(box, in, known);
    box.tail = box.bytes;
    overview_add(box, last == box.messages.end() ? box.messages.begin() : std::next(last));
    mailbox_notify(box);
  } else {
    cut_back(box, st, known);
    ++box.epoch;
  }
}

// Reads the overview file; 0 and its time of writing, or non-zero. Records
// after the last whole "#length" line (an append cut off by a crash) are
// dropped, from the file too.
int read_overview(Mailbox& box, struct timespec& written) {
  std::string path = mailbox_overview_path(box.path);
  UniqueFd fd;
  if (!open_below(box.home, path, O_RDONLY, fd).ok()) return 1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return 1;
  written = st.st_mtim;
  FileSource in(std::move(fd));
  std::string_view text = in.view(0, static_cast<std::size_t>(in.size()));
  if (text.size() != in.size()) return 1;
  std::uint64_t live = 0;
  std::size_t valid = text.size();
  int rc = parse_overview(box, text, &live);
  for (int tries = 0; rc != 0 && tries < 3; ++tries) {
    // The end of the last whole "#length" line before `valid`.
    std::size_t end = std::string_view::npos;
    for (std::size_t from = valid; from > 0;) {
      std::size_t at = text.rfind("#length ", from - 1);
      if (at == std::string_view::npos) break;
      std::size_t lf = text.find('\n', at);
      if ((at == 0 || text[at - 1] == '\n') && lf != std::string_view::npos && lf + 1 < valid) {
        end = lf + 1;
        break;
      }
      from = at;
    }
    if (end == std::string_view::npos) break;
    valid = end;
    rc = parse_overview(box, text.substr(0, valid), &live);
  }
  if (rc != 0) return rc;
  box.overview_size = valid;
  box.overview_live = live;
  if (valid < text.size()) {
    UniqueFd w;
    if (!open_below(box.home, path, O_WRONLY, w).ok() || sysio::ftruncate(w.get(), static_cast<off_t>(valid)) != 0 ||
        sysio::fsync(w.get()) != 0)
      box.overview_size = 0;
    log_write(strprintf("Mailbox overview %s: an unfinished append of %zu bytes dropped", path.c_str(),
                        text.size() - valid),
              logchan::errors);
  }
  return 0;
}

}  // namespace detail


// ---- overview -----------------------------------------------------------------

std::string mailbox_overview_text(const Mailbox& box) {
  std::string out;
  for (const auto& m : box.messages) append_entry(out, m);
  append_keyword_names(out, box, ~std::uint64_t{0});
  append_trailer(out, box);
  return out;
}

namespace detail {

int parse_overview(Mailbox& box, std::string_view text, std::uint64_t* live_out) {
  std::list<MessageRecord> messages;
  // The message blocks by identifier (they rise), with the length of their
  // text, so that later records can name them.
  struct Block {
    std::uint32_t uid;
    std::list<MessageRecord>::iterator at;
    std::uint64_t size;
    bool gone;
  };
  std::vector<Block> blocks;
  std::vector<std::string> keywords;
  std::uint32_t next = 1, validity = 0;
  std::optional<std::uint64_t> committed;
  std::uint64_t sum = 0;
  // Numbers must fit their fields, or what is written back would differ.
  constexpr unsigned long long kU32 = 0xffffffffULL, kInt = 0x7fffffffULL;
  // A text that does not end with a whole line was cut off.
  if (!text.empty() && text.back() != '\n') return 1;
  auto next_line = [&](std::string_view& line) {
    if (text.empty()) return false;
    std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return false;
    line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    return true;
  };
  auto numbers = [](std::string_view line, unsigned long long* out, std::size_t count) {
    const char* p = line.data();
    const char* e = line.data() + line.size();
    for (std::size_t i = 0; i < count; ++i) {
      auto r = std::from_chars(p, e, out[i]);
      if (r.ec != std::errc()) return false;
      p = r.ptr;
      if (i + 1 < count) {
        if (p == e || *p != ',') return false;
        ++p;
      }
    }
    return p == e;
  };
  // The live block of a message named by a later record.
  auto block_of = [&](std::string_view number) -> Block* {
    unsigned long long uid = 0;
    auto r = std::from_chars(number.data(), number.data() + number.size(), uid);
    if (r.ec != std::errc() || uid > kU32) return nullptr;
    auto it = std::lower_bound(blocks.begin(), blocks.end(), static_cast<std::uint32_t>(uid),
                               [](const Block& b, std::uint32_t u) { return b.uid < u; });
    if (it == blocks.end() || it->uid != uid || it->gone) return nullptr;
    return &*it;
  };
  std::string_view line;
  MessageRecord* current = nullptr;
  const char* block_start = nullptr;
  while (next_line(line)) {
    if (line.substr(0, 9) == "#uidnext ") {
      next = std::max(next, parse_u32(line.substr(9)));
    } else if (line.substr(0, 13) == "#uidvalidity ") {
      validity = parse_u32(line.substr(13));
    } else if (line.substr(0, 8) == "#length ") {
      std::uint64_t v = 0;
      if (std::from_chars(line.data() + 8, line.data() + line.size(), v).ec != std::errc()) return 1;
      committed = v;
    } else if (line == "#msg") {
      if (current) return 1;
      block_start = line.data();
      std::string_view nums, from, to, subject, reply_to;
      unsigned long long v[7];
      if (!next_line(nums) || !numbers(nums, v, 7) || v[4] > kU32 || v[5] > kU32 || !next_line(from) || !next_line(to) ||
          !next_line(subject) || !next_line(reply_to)) {
        return 1;
      }
      if (!blocks.empty() && v[5] <= blocks.back().uid) return 1;  // identifiers rise
      if (v[5] == 0) return 1;
      MessageRecord& m = messages.emplace_back();
      m.internal_date = static_cast<std::time_t>(v[0]);
      m.sent_date = static_cast<std::time_t>(v[1]);
      m.total_length = v[2];
      m.length = v[3];
      m.flags = static_cast<std::uint32_t>(v[4]);
      m.uid = static_cast<std::uint32_t>(v[5]);
      m.header_length = v[6];
      if (m.length > m.total_length || m.header_length > m.total_length) return 1;
      m.from = from;
      m.to = to;
      m.subject = subject;
      m.reply_to = reply_to;
      next = std::max(next, m.uid + 1);
      sum += m.total_length;
      blocks.push_back({m.uid, std::prev(messages.end()), 0, false});
      current = &m;
    } else if (line == "#mime") {
      std::string_view nums, type, desc, id;
      unsigned long long v[6];
      if (!current || !next_line(nums) || !numbers(nums, v, 6) || std::any_of(v, v + 6, [](auto n) { return n > kU32; }) ||
          v[3] > kInt || v[4] > kInt || v[5] > kInt || !next_line(type) || !next_line(desc) ||
          !next_line(id)) {
        return 1;
      }
      MimePart& p = current->parts.emplace_back();
      p.content_type = type;
      p.description = desc;
      p.content_id = id;
      p.length = static_cast<std::uint32_t>(v[0]);
      p.lines = static_cast<std::uint32_t>(v[1]);
      p.body_offset = static_cast<std::uint32_t>(v[2]);
      p.encoding = static_cast<int>(v[3]);
      p.level = static_cast<int>(v[4]);
      p.number = static_cast<int>(v[5]);
    } else if (line.substr(0, 6) == "#text ") {
      // dots, the closing line's length, body lines; they must fit the message
      unsigned long long v[3];
      if (!current || !numbers(line.substr(6), v, 3) || (v[1] != 0 && v[1] != 2 && v[1] != 3) ||
          v[1] > current->length || v[0] > current->length - v[1] || v[2] > current->length) {
        return 1;
      }
      current->dots = v[0];
      current->end_line = static_cast<std::uint32_t>(v[1]);
      current->body_lines = v[2];
    } else if (line == "#hide" || line.substr(0, 6) == "#hide ") {
      // runs of the header's own lines: in order, within the header
      if (!current || current->hidden_known) return 1;
      std::string_view rest = line.substr(5);
      std::uint64_t from = current->total_length - current->length;
      while (!rest.empty()) {
        std::size_t end = rest.find(' ', 1);
        std::string_view pair = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
        unsigned long long v[2];
        if (rest.front() != ' ' || !numbers(pair, v, 2) || v[0] < from || v[1] == 0 ||
            v[0] > current->header_length || v[1] > current->header_length - v[0]) {
          return 1;
        }
        current->hidden.push_back({v[0], v[1]});
        from = v[0] + v[1];
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
      }
      current->hidden_known = true;
    } else if (line == "#end") {
      if (!current) return 1;
      current = nullptr;
      blocks.back().size = static_cast<std::uint64_t>(text.data() - block_start);
    } else if (line.substr(0, 7) == "#flags ") {
      std::string_view rest = line.substr(7);
      std::size_t blank = rest.find(' ');
      Block* b = current || blank == std::string_view::npos ? nullptr : block_of(rest.substr(0, blank));
      unsigned long long flags = 0;
      std::string_view f = rest.substr(blank == std::string_view::npos ? rest.size() : blank + 1);
      auto r = std::from_chars(f.data(), f.data() + f.size(), flags);
      if (!b || r.ec != std::errc() || r.ptr != f.data() + f.size() || flags > kU32) return 1;
      b->at->flags = static_cast<std::uint32_t>(flags);
    } else if (line.substr(0, 4) == "#kw ") {
      // a block's keywords, or (after the blocks) a message's new ones
      std::string_view rest = line.substr(4);
      std::size_t blank = rest.find(' ');
      Block* b = nullptr;
      if (!current) {
        b = blank == std::string_view::npos ? nullptr : block_of(rest.substr(0, blank));
        if (!b) return 1;
        rest.remove_prefix(blank + 1);
      }
      std::uint64_t bits = 0;
      auto r = std::from_chars(rest.data(), rest.data() + rest.size(), bits);
      if (r.ec != std::errc() || r.ptr != rest.data() + rest.size()) return 1;
      (current ? *current : *b->at).keywords = bits;
    } else if (line.substr(0, 9) == "#keyword ") {
      std::string_view rest = line.substr(9);
      std::size_t blank = rest.find(' ');
      std::size_t bit = kKeywordLimit;
      if (blank != std::string_view::npos && std::from_chars(rest.data(), rest.data() + blank, bit).ptr != rest.data() + blank)
        return 1;
      if (bit >= kKeywordLimit || blank + 1 >= rest.size()) return 1;
      // a keyword is one word of printable characters
      if (std::any_of(rest.begin() + blank + 1, rest.end(), [](char c) { return c <= ' ' || c == 0x7f; })) return 1;
      if (keywords.size() <= bit) keywords.resize(bit + 1);
      keywords[bit] = rest.substr(blank + 1);
    } else if (line.substr(0, 9) == "#expunge ") {
      Block* b = current ? nullptr : block_of(line.substr(9));
      if (!b) return 1;
      sum -= b->at->total_length;
      messages.erase(b->at);
      b->gone = true;
    }
  }
  if (current) return 1;  // the last message's block was cut off
  if (!committed || *committed != sum) return 1;  // cut off, or whole message blocks are missing
  std::uint64_t live = 0;
  for (const Block& b : blocks) {
    if (!b.gone) live += b.size;
  }
  if (live_out) *live_out = live;
  box.messages = std::move(messages);
  box.flags_pending.clear();
  box.keywords = std::move(keywords);
  box.keywords_pending = 0;
  box.next_uid = next;
  if (validity) box.uid_validity = validity;
  box.loaded = now();
  recount(box);
  box.tail = box.bytes;
  return 0;
}

}  // namespace detail

int mailbox_overview_parse(Mailbox& box, std::string_view text) { return parse_overview(box, text, nullptr); }

int mailbox_overview_write(Mailbox& box) { return overview_write_whole(box); }

int mailbox_overview_read(Mailbox& box) {
  struct timespec written {};
  return read_overview(box, written);
}
}  // namespace velmor::mail
