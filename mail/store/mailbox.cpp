// Mailbox files, their overview index and the in-memory mailbox cache.
#include "mail/store/mailbox.h"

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

namespace {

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

// ---- compaction -------------------------------------------------------------------

// Bytes copied, parsed or written in one slice of work in the background
// (tests make it small to count the slices; a message parsed counts as at
// least kMessageCost), and the most time a slice takes. The slice done at
// once when the work is asked for is bounded by its bytes alone, so a small
// mailbox is always dealt with at once.
std::uint64_t g_slice_bytes = 2 * 1024 * 1024;

constexpr std::uint64_t kCompactSlice = 256 * 1024;       // text written per piece
constexpr std::uint64_t kStaleMinimum = 64 * 1024;        // dead text below this is left alone
constexpr std::uint64_t kSmallOverview = 16 * 1024;       // rewritten whole rather than added to after a removal
constexpr std::time_t kCompactRetrySeconds = 60;          // after a failed compaction

// A file written in slices is synced by the kernel while the loop serves
// on, so that the sync at its end finds little left to do. One context for
// every such file, made once (setting one up and tearing it down costs more
// than a slice); results are kept for whoever has not asked yet.
sysio::KernelSyncs& slice_syncs() {
  static sysio::KernelSyncs syncs;
  return syncs;
}
std::unordered_map<std::uint64_t, int> g_slice_synced;
std::uint64_t g_slice_sync_tags = 0;

struct SliceSync {
  std::uint64_t tag = 0, upto = 0;  // the sync in the kernel (0: none), and what it covers
  std::uint64_t durable = 0;        // bytes a finished sync covered

  // -1 while the sync of the first `written` bytes runs (or was just
  // started), else 0 or its errno value. Where the kernel cannot, 0 at
  // once: the caller's own sync at the end does it all.
  int step(int fd, std::uint64_t written) {
    sysio::KernelSyncs& syncs = slice_syncs();
    if (!syncs.usable()) {
      durable = written;
      return 0;
    }
    if (tag) {
      for (const auto& [t, error] : syncs.reap(false)) g_slice_synced[t] = error;
      auto done = g_slice_synced.find(tag);
      if (done == g_slice_synced.end()) return -1;
      const int error = done->second;
      g_slice_synced.erase(done);
      tag = 0;
      if (error) return error;
      durable = upto;
    }
    if (durable == written) return 0;
    tag = ++g_slice_sync_tags;
    upto = written;
    syncs.start({&fd, 1}, {&tag, 1}, true);
    return -1;
  }
};

struct Compaction {
  SafeDir dir;
  std::string leaf, tmp;
  UniqueFd out;
  std::list<MessageRecord>::iterator last;  // the last record written
  bool any = false;                          // whether `last` is set
  std::uint64_t written = 0, live = 0;
  std::vector<MessageRecord*> changed;       // flags changed since the compaction began
  SliceSync synced;                          // the records on their way to the disk
};
std::unordered_map<const Mailbox*, Compaction> g_compactions;
std::unordered_map<const Mailbox*, std::time_t> g_compact_failed;  // when a compaction last failed

void compaction_abort(const Mailbox& box) {
  auto it = g_compactions.find(&box);
  if (it == g_compactions.end()) return;
  it->second.out.close();
  it->second.dir.remove(it->second.tmp);
  g_compactions.erase(it);
}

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

// Flags and keywords set by readers, which live in the overview only: a
// rebuild keeps them for the messages that keep their identifiers.
constexpr std::uint32_t kRebuildKept =
    msgflag::seen | msgflag::answered | msgflag::flagged | msgflag::deleted | msgflag::draft;
using KeptFlags = std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>>;
// Parses the mailbox again (below, with the work in the background).
void rebuild(Mailbox& box);
// Gives up the work under way on a box (every box for nullptr).
void work_drop(const Mailbox* box);
// Forgets what `owner` waits for on a box (the work goes on).
void work_forget(const Mailbox& box, std::uint64_t owner);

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

}  // namespace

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

// ---- overview -----------------------------------------------------------------

std::string mailbox_overview_text(const Mailbox& box) {
  std::string out;
  for (const auto& m : box.messages) append_entry(out, m);
  append_keyword_names(out, box, ~std::uint64_t{0});
  append_trailer(out, box);
  return out;
}

namespace {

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

}  // namespace

int mailbox_overview_parse(Mailbox& box, std::string_view text) { return parse_overview(box, text, nullptr); }

int mailbox_overview_write(Mailbox& box) { return overview_write_whole(box); }

int mailbox_overview_read(Mailbox& box) {
  struct timespec written {};
  return read_overview(box, written);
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

// ---- flags and compaction -------------------------------------------------------

void mailbox_flags_changed(Mailbox& box, MessageRecord& message) {
  box.changed = true;
  mailbox_notify(box);
  if (!message.flags_pending) {
    message.flags_pending = true;
    box.flags_pending.push_back(&message);
  }
  auto it = g_compactions.find(&box);
  if (it != g_compactions.end()) it->second.changed.push_back(&message);
}

std::uint64_t mailbox_keyword_bit(Mailbox& box, std::string_view name, bool make) {
  for (std::size_t i = 0; i < box.keywords.size(); ++i) {
    if (str_iequals(box.keywords[i], name)) return std::uint64_t{1} << i;
  }
  if (!make || name.empty()) return 0;
  // A bit never named; else one whose name no message carries any more.
  std::size_t bit = 0;
  while (bit < box.keywords.size() && !box.keywords[bit].empty()) ++bit;
  if (bit >= kKeywordLimit) {
    std::uint64_t used = 0;
    for (const MessageRecord& m : box.messages) used |= m.keywords;
    for (const StagedMessage& staged : box.staged) used |= staged.record.keywords;
    bit = static_cast<std::size_t>(std::countr_one(used));
    if (bit >= kKeywordLimit) return 0;
  }
  if (box.keywords.size() <= bit) box.keywords.resize(bit + 1);
  box.keywords[bit] = name;
  box.keywords_pending |= std::uint64_t{1} << bit;
  return std::uint64_t{1} << bit;
}

int mailbox_overview_flush(Mailbox& box) {
  if (box.flags_pending.empty()) return 0;
  std::string text;
  append_pending_flags(text, box);
  append_trailer(text, box);
  return overview_append(box, text);
}

bool mailbox_overview_stale(const Mailbox& box) {
  if (box.overview_size <= box.overview_live) return false;
  std::uint64_t dead = box.overview_size - box.overview_live;
  return dead > kStaleMinimum && dead > box.overview_live / 2;
}

CompactStep mailbox_compact_step(Mailbox& box, std::chrono::steady_clock::time_point deadline) {
  auto found = g_compactions.find(&box);
  if (found == g_compactions.end()) {
    Compaction c;
    std::string path = mailbox_overview_path(box.path);
    c.leaf = std::string(path_leaf(path));
    c.tmp = c.leaf + "~";
    SafeResult r = open_folder_of(box.home, path, true, c.dir);
    if (r.ok()) r = c.dir.create_new(c.tmp, 0600, c.out);
    if (!r.ok()) {
      g_compact_failed[&box] = now();
      return CompactStep::failed;
    }
    found = g_compactions.emplace(&box, std::move(c)).first;
  }
  Compaction& c = found->second;
  auto fail = [&](int rc) {
    log_message("Mailbox overview compaction failed:", box.path + " " + error_text(rc), logfac::maildebatch);
    compaction_abort(box);
    g_compact_failed[&box] = now();
    return CompactStep::failed;
  };
  std::string text;
  std::uint64_t sliced = 0;  // text written in this step
  for (;;) {
    auto it = c.any ? std::next(c.last) : box.messages.begin();
    for (int n = 0; it != box.messages.end() && text.size() < kCompactSlice; ++it, ++n) {
      std::size_t before = text.size();
      append_entry(text, *it);
      c.live += text.size() - before;
      c.last = it;
      c.any = true;
      if (n % 64 == 63 && std::chrono::steady_clock::now() >= deadline) break;
    }
    if (int rc = write_all(c.out.get(), text)) return fail(rc);
    // The disk starts on each piece, so the sync at the end has little left.
    ::sync_file_range(c.out.get(), static_cast<off_t>(c.written), static_cast<off_t>(text.size()),
                      SYNC_FILE_RANGE_WRITE);
    c.written += text.size();
    sliced += text.size();
    text.clear();
    if (c.any ? std::next(c.last) == box.messages.end() : box.messages.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline || sliced >= g_slice_bytes) return CompactStep::working;
  }
  // Every record is written; one written in slices is synced while the
  // loop serves on. Then the flags changed meanwhile, the trailer, and the
  // file is synced and takes the overview's name.
  if (c.written >= g_slice_bytes) {
    if (int rc = c.synced.step(c.out.get(), c.written); rc < 0) return CompactStep::working;
    else if (rc > 0) return fail(rc);
  }
  append_keyword_names(text, box, ~std::uint64_t{0});
  for (const MessageRecord* m : c.changed) append_flags(text, box, *m);
  append_trailer(text, box);
  if (int rc = write_all(c.out.get(), text)) return fail(rc);
  c.written += text.size();
  if (sysio::fsync(c.out.get()) != 0) return fail(errno);
  if (int rc = c.out.close()) return fail(rc);
  if (int rc = c.dir.rename(c.tmp, c.leaf)) return fail(rc);
  c.dir.sync();
  box.overview_size = c.written;
  box.overview_live = c.live;
  box.overview_written = now();
  box.changed = false;
  clear_pending_flags(box);
  g_compactions.erase(found);
  g_compact_failed.erase(&box);
  return CompactStep::done;
}

bool mailbox_upkeep_running() { return !g_compactions.empty(); }

bool mailbox_upkeep(std::chrono::steady_clock::time_point deadline) {
  bool more = false;
  for (auto& box : g_boxes) {
    if (std::chrono::steady_clock::now() >= deadline) return true;
    if (!mailbox_ready(box)) continue;
    bool running = g_compactions.count(&box) > 0;
    if (!running && !box.flags_pending.empty()) mailbox_overview_flush(box);
    if (!running) {
      auto failed = g_compact_failed.find(&box);
      bool waiting = failed != g_compact_failed.end() && now() < failed->second + kCompactRetrySeconds;
      if (waiting || !mailbox_overview_stale(box)) continue;
    }
    if (mailbox_compact_step(box, deadline) == CompactStep::working) more = true;
  }
  return more;
}

// ---- the cache ----------------------------------------------------------------

namespace {

bool in_mail_folder(std::string_view rel) { return rel == "mail" || rel.starts_with("mail/"); }

// Empty, or starting with a message's separator line.
bool reads_as_mailbox(ByteSource& in) {
  return in.size() == 0 || mailbox_separator_date(read_line(in, 0, 1024).text) != kBadDate;
}

// `adopt`: the file was just made a mailbox by the suite.
Mailbox* lookup(const std::string& path, const std::string& home, bool adopt) {
  UniqueFd fd;
  if (!open_below(home, path, O_RDONLY, fd).ok()) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return nullptr;
  FileSource in(std::move(fd));
  for (auto& box : g_boxes) {
    if (box.path != path) continue;  // paths are case-sensitive here
    // A box outside the mail folder that the user has since written over
    // is the user's file again: nothing of it is settled or cut.
    if (!in_mail_folder(below_home(home, path)) && !reads_as_mailbox(in)) return nullptr;
    if (mailbox_ready(box)) settle(box, in, st);
    box.looked_up = now();
    return &box;
  }
  if (!adopt && !mailbox_recognised(path, home)) return nullptr;
  Mailbox& box = g_boxes.emplace_front();
  box.path = path;
  box.home = home;
  box.looked_up = now();
  // The overview is trusted when it describes this very file: the same
  // length, written after the mailbox last changed; or a shorter length,
  // which the file is then settled to. Anything else (a hand edit, a crash
  // inside an expunge) is parsed again. Reading it is the one cost of
  // opening a mailbox; the file itself is not read.
  struct timespec written {};
  if (read_overview(box, written) == 0) {
    std::uint64_t known = mailbox_size(box);
    if (known < in.size() || (known == in.size() && !newer(st.st_mtim, written))) {
      settle(box, in, st);
      if (!box.uid_validity) {
        // An overview from before identifiers were given a validity: one
        // is chosen now, and kept.
        box.uid_validity = fresh_validity(box.path);
        std::string trailer;
        append_trailer(trailer, box);
        overview_append(box, trailer);
      }
      box.recent_uid = box.next_uid - 1;
      return &box;
    }
  }
  // A new mailbox, or one whose overview was lost: its identifiers start a
  // new validity (a rebuild of a known overview keeps it).
  if (!box.uid_validity) box.uid_validity = fresh_validity(box.path);
  rebuild(box);  // keeps the next identifier the overview knew; a large box is parsed in the background
  return &box;
}

}  // namespace

Mailbox* mailbox_lookup(const std::string& path, const std::string& home) { return lookup(path, home, false); }

Mailbox* mailbox_lookup(const std::string& path) { return mailbox_lookup(path, home_of(path)); }

bool mailbox_recognised(const std::string& path, const std::string& home) {
  std::string rel = below_home(home, path);
  if (rel.empty()) return false;
  if (in_mail_folder(rel)) return true;
  SafeDir root, dir, overviews;
  if (!SafeDir::open_root(home, root).ok() || !root.open_dir(path_dir(rel), false, dir).ok() ||
      !dir.open_dir("overview", false, overviews).ok() || !overviews.has(path_leaf(rel)))
    return false;
  UniqueFd fd;
  if (!dir.open_file(path_leaf(rel), O_RDONLY, fd).ok()) return false;
  FileSource in(std::move(fd));
  return reads_as_mailbox(in);
}

bool mailbox_folder_marked(const std::string& home, std::string_view rel) {
  if (in_mail_folder(rel)) return true;
  SafeDir root, dir;
  return SafeDir::open_root(home, root).ok() && root.open_dir(rel, false, dir).ok() && dir.has("overview");
}

SafeResult mailbox_folder_open(const std::string& home, std::string_view rel, bool create, SafeDir& out) {
  SafeDir root;
  SafeResult r = SafeDir::open_root(home, root);
  if (!r.ok() || !create || in_mail_folder(rel)) {
    if (r.ok()) r = root.open_dir(rel, create, out);
    log_refusal(home, r);
    return r;
  }
  // Step by step, so that every folder on the way carries the mark.
  for (std::size_t from = 0;;) {
    std::size_t slash = rel.find('/', from);
    r = root.open_dir(rel.substr(0, slash), true, out);
    if (!r.ok()) break;
    if (::mkdirat(out.fd(), "overview", 0700) != 0 && errno != EEXIST) r = {SafeStatus::failed, errno, "overview"};
    if (!r.ok() || slash == std::string_view::npos) break;
    from = slash + 1;
  }
  log_refusal(home, r);
  return r;
}

int mailbox_create(const std::string& home, std::string_view rel) {
  SafeDir dir;
  SafeResult r = mailbox_folder_open(home, path_dir(rel), true, dir);
  if (!r.ok()) return r.error ? r.error : EACCES;
  std::string leaf(path_leaf(rel));
  if (dir.has(leaf)) return EEXIST;
  UniqueFd fd;
  r = dir.open_file(leaf, O_RDWR | O_CREAT | O_EXCL, fd, 0600);
  if (!r.ok()) return r.error ? r.error : EEXIST;
  dir.sync();
  return lookup(path_join(home, rel), home, true) ? 0 : EIO;
}

void mailbox_make_special(const std::string& home) {
  for (const char* name : kSpecialUseBoxes) {
    if (int rc = mailbox_create(home, name); rc != 0 && rc != EEXIST && rc != ENOENT)
      log_write("Mailbox " + path_join(home, name) + " could not be made: " + error_text(rc), logchan::errors);
  }
}

UniqueFd mailbox_open(const Mailbox& box) {
  UniqueFd fd;
  open_below(box.home, box.path, O_RDONLY, fd);
  return fd;
}

std::shared_ptr<MailboxReader> mailbox_reader(Mailbox& box) {
  if (auto r = box.reader.lock(); r && r->epoch == box.epoch) return r;
  UniqueFd fd = mailbox_open(box);
  if (!fd) return nullptr;
  auto r = std::make_shared<MailboxReader>();
  r->file = std::make_shared<const UniqueFd>(std::move(fd));
  r->source = std::make_unique<FileSource>(r->file->get());
  r->epoch = box.epoch;
  box.reader = r;
  return r;
}

void mailbox_cache_clear() {
  work_drop(nullptr);
  for (auto& box : g_boxes) compaction_abort(box);
  g_compact_failed.clear();
  g_boxes.clear();
}

bool mailbox_take(Mailbox& box, std::uint64_t owner) {
  if (box.flags & boxflag::in_use) return box.in_use_by == owner;
  box.flags |= boxflag::in_use;
  box.in_use_by = owner;
  return true;
}

bool mailbox_share(Mailbox& box, std::uint64_t owner, std::function<void()> changed) {
  if ((box.flags & boxflag::in_use) && box.sharers.empty()) return false;  // held whole by another
  for (auto& s : box.sharers) {
    if (s.owner == owner) {
      s.changed = std::move(changed);
      return true;
    }
  }
  box.flags |= boxflag::in_use;
  box.in_use_by = 0;
  box.sharers.push_back({owner, std::move(changed)});
  return true;
}

bool mailbox_share_pop(Mailbox& box, std::uint64_t owner) {
  if (box.pop_holder != 0 && box.pop_holder != owner) return false;
  if (!mailbox_share(box, owner, nullptr)) return false;
  box.pop_holder = owner;
  return true;
}

void mailbox_release(Mailbox& box, std::uint64_t owner) {
  if (box.pop_holder == owner) box.pop_holder = 0;
  work_forget(box, owner);
  if (!box.sharers.empty()) {
    std::erase_if(box.sharers, [owner](const Mailbox::Sharer& s) { return s.owner == owner; });
    if (box.sharers.empty()) box.flags &= ~boxflag::in_use;
    return;
  }
  if ((box.flags & boxflag::in_use) && box.in_use_by == owner) {
    box.flags &= ~boxflag::in_use;
    box.in_use_by = 0;
  }
}

void mailbox_notify(Mailbox& box) {
  for (std::size_t i = 0; i < box.sharers.size(); ++i) {
    if (box.sharers[i].changed) box.sharers[i].changed();
  }
}

bool mailbox_forget(const std::string& path) {
  auto under = [&path](const Mailbox& b) {
    return b.path == path || (b.path.size() > path.size() && b.path.starts_with(path) && b.path[path.size()] == '/');
  };
  for (const auto& box : g_boxes) {
    if (under(box) && ((box.flags & boxflag::in_use) || box.appending || !box.staged.empty() || mailbox_expunging(box)))
      return false;
  }
  for (auto& box : g_boxes) {
    if (!under(box)) continue;
    work_drop(&box);  // an index under way is given up
    compaction_abort(box);
    g_compact_failed.erase(&box);
  }
  g_boxes.remove_if(under);
  return true;
}

// ---- work in the background: expunges, first indexes ----------------------------

namespace {

using Clock = std::chrono::steady_clock;

// A slice's bytes (g_slice_bytes) and time are set out with the work below.
constexpr std::uint64_t kMessageCost = 4096;
constexpr auto kSliceTime = std::chrono::milliseconds(4);

// Whoever waits for a piece of work, by owner (a connection's id), told 0
// or an errno value.
struct Waiter {
  std::uint64_t owner = 0;
  std::function<void(int)> done;
};

void tell(std::vector<Waiter>& waiters, int rc) {
  std::vector<Waiter> told;
  told.swap(waiters);
  for (Waiter& w : told) {
    if (w.done) w.done(rc);
  }
}

// A replaced mailbox file that nothing else of ours has open is cut down a
// piece at a time before it is closed: freeing hundreds of megabytes at its
// last close held the loop for as long as many slices of the copy.
struct OldFile {
  UniqueFd fd;  // open for writing
  std::uint64_t size = 0;
};
std::vector<OldFile> g_old_files;
BackgroundWork g_old_piece;

std::uint64_t cut_piece() { return 4 * g_slice_bytes; }

bool cut_old_files() {
  const auto deadline = Clock::now() + kSliceTime;
  while (!g_old_files.empty() && Clock::now() < deadline) {
    OldFile& f = g_old_files.back();
    f.size -= std::min(f.size, cut_piece());
    // The last piece goes with the close; a cut that fails leaves it all to the close.
    if (f.size == 0 || sysio::ftruncate(f.fd.get(), static_cast<off_t>(f.size)) != 0) g_old_files.pop_back();
  }
  if (!g_old_files.empty()) return true;
  g_old_piece = BackgroundWork();  // leaves the list until there is work again
  return false;
}

// Whether a descriptor of this process other than `except` has `file` open
// (a session still sending from it). True when that cannot be told.
bool open_elsewhere(const struct stat& file, int except) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return true;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    int fd = -1;
    std::string_view name = e->d_name;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd == except ||
        fd == ::dirfd(d))
      continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The old file, replaced: cut down in the background when we hold its last
// descriptor, else closed (its last reader frees it).
void retire_old_file(UniqueFd writable, const struct stat& file) {
  if (!writable || static_cast<std::uint64_t>(file.st_size) < 2 * cut_piece() || open_elsewhere(file, writable.get()))
    return;
  g_old_files.push_back({std::move(writable), static_cast<std::uint64_t>(file.st_size)});
  if (!g_old_piece.joined()) g_old_piece = BackgroundWork("old mailboxes", cut_old_files);
}

// An expunge: the messages kept are copied into a new file beside the
// mailbox a slice at a time (the mailbox goes on being read, flagged and
// delivered to meanwhile), then it is synced and renamed over the mailbox,
// and the overview learns which messages went. A crash at any point leaves
// the old mailbox or the new one, whole.
class Expunge {
 public:
  Expunge(Mailbox& box, std::vector<std::uint32_t> uids) : box_(box), uids_(std::move(uids)) {
    std::sort(uids_.begin(), uids_.end());
  }
  ~Expunge() { abandon(); }
  Expunge(const Expunge&) = delete;
  Expunge& operator=(const Expunge&) = delete;

  // One slice until `deadline`; nullopt while work remains, else 0 or an
  // errno value (the old mailbox is then intact). With `force` a message
  // being written into the mailbox is not waited for: it starts again.
  // With `in_kernel`, the copy is synced by the kernel while the loop
  // serves on, before the sync at the end (which then finds little to do).
  std::optional<int> step(Clock::time_point deadline, bool force, bool in_kernel = false) {
    if (opened_ && box_.epoch != epoch_) abandon();  // the file was replaced or cut back: again from the start
    if (!opened_) {
      if (std::none_of(box_.messages.begin(), box_.messages.end(), [this](const MessageRecord& m) { return going(m); }))
        return 0;
      if (int rc = open()) return rc;
    }
    // What earlier slices handed to the disk has had a pass of the loop to
    // get there: waiting for it now keeps the final sync from waiting for
    // the whole file while everyone else waits too. In the background the
    // kernel does the waiting, and the loop serves on meanwhile.
    if (in_kernel) {
      if (int rc = synced_.step(out_.get(), written_); rc < 0) return std::nullopt;
      else if (rc > 0) return fail(rc);
    } else if (written_ > waited_) {
      ::sync_file_range(out_.get(), static_cast<off_t>(waited_), static_cast<off_t>(written_ - waited_),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      waited_ = written_;
    }
    std::uint64_t budget = g_slice_bytes;
    for (;;) {
      auto it = any_ ? std::next(last_) : box_.messages.begin();
      if (it == box_.messages.end()) {
        // Every record is copied: messages delivered meanwhile are
        // committed (and copied) first; one being written is waited for.
        if (box_.appending && !force) return std::nullopt;
        if (!box_.staged.empty()) {
          mailbox_commit_staged(box_);
          if (box_.epoch != epoch_) return std::nullopt;
          continue;
        }
        if (in_kernel) {
          if (int rc = synced_.step(out_.get(), written_); rc < 0) return std::nullopt;
          else if (rc > 0) return fail(rc);
        }
        return finish();
      }
      if (budget == 0 || Clock::now() >= deadline) return std::nullopt;
      if (int rc = copy_some(budget)) return fail(rc);
    }
  }
  std::vector<Waiter> waiters;

 private:
  bool going(const MessageRecord& m) const { return std::binary_search(uids_.begin(), uids_.end(), m.uid); }

  // Everything happens inside the mailbox's folder, reached the safe way;
  // nothing is looked up by path again.
  int open() {
    if (SafeResult r = open_folder_of(box_.home, box_.path, false, dir_); !r.ok()) return r.error ? r.error : EACCES;
    leaf_ = std::string(path_leaf(box_.path));
    if (SafeResult r = dir_.open_file(leaf_, O_RDONLY, old_); !r.ok()) {
      log_refusal(box_.home, r);
      return r.error ? r.error : EACCES;
    }
    struct stat st {};
    if (::fstat(old_.get(), &st) != 0) return errno;
    if (static_cast<std::uint64_t>(st.st_size) < mailbox_size(box_)) return EIO;  // records do not fit the file
    tmp_ = leaf_.substr(0, 10) + "~";
    if (SafeResult r = dir_.create_new(tmp_, st.st_mode & 0777, out_); !r.ok()) return r.error ? r.error : EEXIST;
    if (::fchown(out_.get(), st.st_uid, st.st_gid) != 0) {
      // Only root may give the file away; the mailbox then keeps our owner.
    }
    opened_ = true;
    epoch_ = box_.epoch;
    any_ = false;
    old_off_ = within_ = written_ = started_ = waited_ = 0;
    synced_.durable = 0;
    return 0;
  }

  // Copies the next kept messages (or passes over the going ones), up to
  // `budget` bytes, in one piece.
  int copy_some(std::uint64_t& budget) {
    auto it = any_ ? std::next(last_) : box_.messages.begin();
    std::uint64_t from = old_off_ + within_, n = 0;
    for (; it != box_.messages.end() && n < budget; ++it) {
      if (going(*it)) {
        if (n) break;
        old_off_ += it->total_length;
        from = old_off_;
        last_ = it;
        any_ = true;
        continue;
      }
      std::uint64_t take = std::min(it->total_length - within_, budget - n);
      n += take;
      within_ += take;
      if (within_ < it->total_length) break;
      old_off_ += it->total_length;
      within_ = 0;
      last_ = it;
      any_ = true;
    }
    if (n == 0) return 0;
    budget -= n;
    if (int rc = copy_range(old_.get(), from, n, out_.get())) return rc;
    written_ += n;
    // The disk starts on what is written, so the sync at the end has
    // little left to wait for.
    ::sync_file_range(out_.get(), static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                      SYNC_FILE_RANGE_WRITE);
    started_ = written_;
    return 0;
  }

  std::optional<int> fail(int rc) {
    abandon();
    log_message("Mailbox expunge failed:", box_.path + " " + error_text(rc), logfac::maildebatch);
    return rc;
  }

  void abandon() {
    if (!opened_) return;
    out_.close();
    dir_.remove(tmp_);
    old_.close();
    opened_ = false;
  }

  int finish() {
    // Whole messages appended behind the records by someone else (none
    // while the mark is held) stay; the rest of an interrupted append does
    // not, and nor does a message of ours still being written, which
    // starts again.
    struct stat st {};
    if (::fstat(old_.get(), &st) != 0) return *fail(errno);
    std::uint64_t tail = static_cast<std::uint64_t>(st.st_size) - std::min<std::uint64_t>(st.st_size, old_off_);
    FileSource old_text(old_.get());
    if (tail && (box_.tail != box_.bytes || box_.appending || !whole_messages(old_text, old_off_))) tail = 0;
    int rc = tail ? copy_range(old_.get(), old_off_, tail, out_.get()) : 0;
    if (!rc && sysio::fsync(out_.get()) != 0) rc = errno;
    if (int c = out_.close(); !rc) rc = c;
    UniqueFd cut;  // the old file, to be cut down once replaced
    if (!rc && static_cast<std::uint64_t>(st.st_size) >= 2 * cut_piece() &&
        dir_.open_file(leaf_, O_WRONLY, cut).ok()) {
      struct stat same {};
      if (::fstat(cut.get(), &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino) cut.close();
    }
    if (!rc) rc = dir_.rename(tmp_, leaf_);
    if (rc) return *fail(rc);
    opened_ = false;
    old_.close();
    retire_old_file(std::move(cut), st);
    dir_.sync();
    appends_lost(box_, EAGAIN);
    compaction_abort(box_);

    // The overview learns which messages went (and takes in a tail of
    // whole messages); it is compacted later, in the background.
    std::string text;
    std::uint64_t gone_live = 0;
    std::erase_if(box_.flags_pending, [this](const MessageRecord* m) { return going(*m); });
    for (auto it = box_.messages.begin(); it != box_.messages.end();) {
      if (!going(*it)) {
        ++it;
        continue;
      }
      strappendf(text, "#expunge %u\n", it->uid);
      gone_live += entry_size(*it);
      count_out(box_, *it);
      it = box_.messages.erase(it);
    }
    auto last = box_.messages.empty() ? box_.messages.end() : std::prev(box_.messages.end());
    if (tail) {
      UniqueFd now_fd;
      if (dir_.open_file(leaf_, O_RDONLY, now_fd).ok()) {
        FileSource in(std::move(now_fd));
        parse_all(box_, in, mailbox_size(box_));
      }
    }
    box_.tail = box_.bytes;
    box_.changed = true;
    std::uint64_t added_live = 0;
    for (auto it = last == box_.messages.end() ? box_.messages.begin() : std::next(last); it != box_.messages.end();
         ++it) {
      append_entry(text, *it);
      added_live += entry_size(*it);
    }
    append_pending_flags(text, box_);
    append_trailer(text, box_);
    box_.overview_live += added_live;
    box_.overview_live -= std::min(gone_live, box_.overview_live);
    // A small overview is written afresh at once, which costs no more than
    // the records would; a large one gets the records and is compacted later.
    if (box_.overview_live <= kSmallOverview) {
      overview_write_whole(box_);
    } else {
      overview_append(box_, text);
    }
    mailbox_notify(box_);
    return 0;
  }

  Mailbox& box_;
  std::vector<std::uint32_t> uids_;
  bool opened_ = false;
  SafeDir dir_;
  std::string leaf_, tmp_;
  UniqueFd old_, out_;
  std::uint64_t epoch_ = 0;
  std::list<MessageRecord>::iterator last_;  // the last record dealt with
  bool any_ = false;                         // whether `last_` is set
  std::uint64_t old_off_ = 0;                // where the record after it starts in the old file
  std::uint64_t within_ = 0;                 // of that record, copied already
  std::uint64_t written_ = 0, started_ = 0;  // bytes written, and handed to the disk
  std::uint64_t waited_ = 0;                 // bytes known to be on the disk
  SliceSync synced_;                         // in the background: the copy on its way to the disk
};

// A mailbox's first index: the file parsed from its start a slice at a
// time. Until it is done the mailbox is not ready: its records are not
// to be read, and nothing is written into it.
class Indexing {
 public:
  Indexing(Mailbox& box, UniqueFd fd, KeptFlags flags, std::uint32_t next)
      : box_(box), in_(std::move(fd)), flags_(std::move(flags)), next_(next) {}

  std::optional<int> step(Clock::time_point deadline) {
    std::uint64_t budget = g_slice_bytes;
    while (pos_ != kNoMessage && pos_ < in_.size() && !in_.failed()) {
      if (!parser_) parser_ = std::make_unique<MessageParser>(pos_);
      if (!parser_->step(in_, budget)) return std::nullopt;  // a slice's worth of one large message
      std::uint64_t next = kNoMessage;
      MessageRecord rec = parser_->take(next);
      parser_.reset();
      if (rec.total_length == 0) break;
      budget -= std::min(budget, std::max(rec.total_length, kMessageCost));
      add_parsed(box_, std::move(rec));
      pos_ = next;
      if (budget == 0 || Clock::now() >= deadline) return std::nullopt;
    }
    // Done: the next identifier never goes down, so a client that remembers
    // identifiers never sees one reused, and flags set by readers, which
    // live in the overview only, stay with the messages that keep their
    // identifiers.
    if (!parsed_) {
      parsed_ = true;
      box_.next_uid = std::max(box_.next_uid, next_);
      if (!flags_.empty()) {
        for (auto& m : box_.messages) {
          auto it = flags_.find(m.uid);
          if (it == flags_.end()) continue;
          m.flags = (m.flags & ~kRebuildKept) | it->second.first;
          m.keywords = it->second.second;
        }
        recount(box_);
      }
      box_.tail = box_.bytes;
      box_.recent_uid = box_.next_uid - 1;
    }
    // The overview is written a slice at a time as well: for a large box it
    // is megabytes of text. Nothing changes the box until it is ready.
    switch (mailbox_compact_step(box_, deadline)) {
      case CompactStep::working:
        return std::nullopt;
      case CompactStep::failed:
        box_.overview_size = 0;  // written whole next time
        break;
      default:
        break;
    }
    return 0;
  }

 private:
  Mailbox& box_;
  FileSource in_;
  std::unique_ptr<MessageParser> parser_;
  std::uint64_t pos_ = 0;
  KeptFlags flags_;
  std::uint32_t next_;
  bool parsed_ = false;  // every message parsed: the overview is being written
};

struct QueuedExpunge {
  std::vector<std::uint32_t> uids;
  Waiter waiter;
};

// What is under way for one mailbox.
struct BoxWork {
  std::unique_ptr<Indexing> index;
  std::unique_ptr<Expunge> expunge;
  std::list<QueuedExpunge> queued;  // expunges asked for while one runs
};
std::unordered_map<const Mailbox*, BoxWork> g_work;
BackgroundWork g_work_piece;

bool work_slice();

void join_background() {
  if (!g_work_piece.joined()) g_work_piece = BackgroundWork("mailboxes", work_slice);
}

// One slice for each mailbox's work. When the suite stops, work in hand is
// given up: the old mailbox stays as it was, and an index is built again
// at the next start.
bool work_slice() {
  std::vector<const Mailbox*> boxes;
  for (const auto& [box, w] : g_work) boxes.push_back(box);
  for (const Mailbox* key : boxes) {
    auto found = g_work.find(key);
    if (found == g_work.end()) continue;
    BoxWork& w = found->second;
    Mailbox& box = *const_cast<Mailbox*>(key);
    auto deadline = Clock::now() + kSliceTime;
    std::optional<int> done;
    std::vector<Waiter> waiters;
    if (w.index) {
      done = quit_flag ? std::optional<int>(EINTR) : w.index->step(deadline);
      if (done) {
        w.index.reset();
        if (*done == 0) mailbox_notify(box);
      }
    } else if (w.expunge) {
      done = quit_flag ? std::optional<int>(EINTR) : w.expunge->step(deadline, false, true);
      if (done) {
        waiters.swap(w.expunge->waiters);
        w.expunge.reset();
        if (!w.queued.empty() && !quit_flag) {
          w.expunge = std::make_unique<Expunge>(box, std::move(w.queued.front().uids));
          w.expunge->waiters.push_back(std::move(w.queued.front().waiter));
          w.queued.pop_front();
        }
      }
    }
    if (quit_flag) {
      for (QueuedExpunge& q : w.queued) waiters.push_back(std::move(q.waiter));
      w.queued.clear();
    }
    if (!w.index && !w.expunge) g_work.erase(key);
    if (done) tell(waiters, *done);
  }
  if (g_work.empty()) g_work_piece = BackgroundWork();  // leaves the list until there is work again
  return !g_work.empty();
}

void work_drop(const Mailbox* box) {
  if (box) {
    g_work.erase(box);
  } else {
    g_work.clear();
  }
}

BoxWork* work_of(const Mailbox& box) {
  auto it = g_work.find(&box);
  return it == g_work.end() ? nullptr : &it->second;
}

// Parses the whole mailbox file again and writes a fresh overview, in the
// background when it is large (one slice is done at once). Flags set by
// readers and the next identifier are kept.
void rebuild(Mailbox& box) {
  std::uint32_t next = std::max<std::uint32_t>(box.next_uid, 1);
  appends_lost(box, EAGAIN);
  KeptFlags flags;
  for (const auto& m : box.messages) flags.emplace(m.uid, std::make_pair(m.flags & kRebuildKept, m.keywords));
  reset(box);
  box.next_uid = 1;
  UniqueFd fd;
  open_below(box.home, box.path, O_RDONLY, fd);
  auto job = std::make_unique<Indexing>(box, std::move(fd), std::move(flags), next);
  if (job->step(Clock::time_point::max())) {
    mailbox_notify(box);
    return;
  }
  g_work[&box].index = std::move(job);
  join_background();
}

void work_forget(const Mailbox& box, std::uint64_t owner) {
  BoxWork* w = work_of(box);
  if (!w) return;
  auto forget = [owner](std::vector<Waiter>& list) {
    std::erase_if(list, [owner](const Waiter& x) { return x.owner == owner; });
  };
  if (w->expunge) forget(w->expunge->waiters);
  for (QueuedExpunge& q : w->queued) {
    if (q.waiter.owner == owner) q.waiter.done = nullptr;
  }
}

}  // namespace

bool mailbox_ready(const Mailbox& box) {
  const BoxWork* w = work_of(box);
  return !w || !w->index;
}

bool mailbox_expunging(const Mailbox& box) {
  const BoxWork* w = work_of(box);
  return w && w->expunge;
}

std::optional<int> mailbox_expunge_start(Mailbox& box, std::vector<std::uint32_t> uids, std::uint64_t owner,
                                         std::function<void(int)> done) {
  if (uids.empty()) return 0;
  if (!mailbox_ready(box)) return EAGAIN;
  BoxWork& w = g_work[&box];
  if (w.expunge) {
    w.queued.push_back({std::move(uids), {owner, std::move(done)}});
    return std::nullopt;
  }
  auto job = std::make_unique<Expunge>(box, std::move(uids));
  if (std::optional<int> rc = job->step(Clock::time_point::max(), false)) {
    job.reset();
    if (!w.index && w.queued.empty()) g_work.erase(&box);
    return rc;
  }
  job->waiters.push_back({owner, std::move(done)});
  w.expunge = std::move(job);
  join_background();
  return std::nullopt;
}

int mailbox_expunge(Mailbox& box, const std::function<bool(const MessageRecord&)>& only) {
  std::vector<std::uint32_t> uids;
  for (const auto& m : box.messages) {
    if ((m.flags & msgflag::deleted) && (!only || only(m))) uids.push_back(m.uid);
  }
  if (uids.empty()) return 0;
  // Work under way on the box is finished first.
  while (BoxWork* w = work_of(box)) {
    if (!w->index && !w->expunge) break;
    work_slice();
  }
  Expunge job(box, std::move(uids));
  for (;;) {
    if (std::optional<int> rc = job.step(Clock::time_point::max(), true)) return *rc;
  }
}

void mailbox_index_now(Mailbox& box) {
  while (!mailbox_ready(box)) work_slice();
}

void mailbox_set_slice_bytes(std::uint64_t bytes) { g_slice_bytes = bytes ? bytes : 2 * 1024 * 1024; }

}  // namespace velmor::mail
