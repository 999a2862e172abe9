// The mail queues: file names, the incoming and outgoing lists, scans, the
// mail poll, error mails and the oddments folder.
#include "mail/queue/queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "core/address.h"
#include "core/commit.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/link.h"
#include "core/log.h"
#include "core/network.h"
#include "core/strfmt.h"
#include "core/textfile.h"
#include "core/transfer.h"
#include "core/util.h"
#include "mail/queue/internal.h"
#include "mail/queue/text.h"

namespace velmor::mail {

namespace {

// Paths waiting for debatch, taken from the front by queue_pop_incoming and appended by
// queue_add_incoming without a duplicate check; queue_scan_incoming rebuilds it from the folder in
// numeric order.
std::list<std::string> g_incoming;
// One entry per outgoing file, unique by path; an entry whose `holder` is not negative is kept by
// a rescan even after its file has gone.
std::list<OutgoingEntry> g_outgoing;
// Counters for each folder, rebuilt by names() whenever the configured folder differs from the one
// they were made for.
NumberedNames g_incoming_names;
NumberedNames g_outgoing_names;
// Both counter sets start from this time multiplied by ten, so queue_init and a later rebuild
// after a reload share one base.
std::time_t g_started = 0;  // the names count from this clock
// Filled by smtp_reject_load; every entry is non-empty and starts above a space, so
// smtp_reject_match may read its first character.
std::vector<std::string> g_reject;  // sender patterns in file order

// An unset or empty setting falls back to the built-in folder, so the queues always have a folder.
std::string dir_of(const ConfigText& key, const char* fallback) {
  return key && !key->empty() ? *key : std::string(fallback);
}
std::string incoming_dir() { return dir_of(config.mail_dir_incoming, "mail/in"); }
std::string outgoing_dir() { return dir_of(config.mail_dir_outgoing, "mail/out"); }
std::string oddments_dir() { return dir_of(config.mail_dir_oddments, "mail/odd"); }

// Queue file names are decimal numbers; anything else in the folders (the
// hidden names files are written under, editor leftovers) is not mail.
bool is_queue_name(std::string_view name) {
  // "0042" is accepted, ".0042.new" and "0042~" are not, so scans never pick up a file still being
  // written.
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// An unreadable folder gives an empty list, and queue_scan_incoming then empties the incoming
// list.
std::vector<std::string> queue_files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (is_queue_name(e->d_name)) names.emplace_back(e->d_name);
  }
  closedir(d);
  // Shorter names sort first, so decimal names come out in numeric order without parsing: "9"
  // before "10", "10" before "11".
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::vector<std::string> paths;
  for (const std::string& n : names) {
    std::string p = path_join(dir, n);
    // Entries with a number name that are not regular files (a folder, say) are dropped after
    // sorting.
    if (file_is_regular(p)) paths.push_back(std::move(p));
  }
  return paths;
}

// The names of a queue folder, following its configured path (a reload may
// move it).
NumberedNames& names(NumberedNames& set, const std::string& dir) {
  // A moved folder starts a fresh counter set from the same clock base, e.g. a start at time 1000
  // counts from 10000.
  if (set.dir() != dir) set = NumberedNames(dir, static_cast<std::uint64_t>(g_started) * 10);
  return set;
}

// Takes the next free number: the hidden name the file is written under is
// made exclusively, so no name that holds mail, or is being written, is
// ever handed out twice.
std::string new_name(NumberedNames& set, const std::string& dir) {
  // An empty path means no name could be reserved; callers test for it before opening anything.
  CommitFile f = names(set, dir).reserve();
  return f ? f.path : std::string();
}

// The hidden name a queue file is written under before it takes its name.
std::string hidden_name(const std::string& path) {
  // "mail/in/123" becomes "mail/in/.123.new"; the leading dot keeps it out of is_queue_name and so
  // out of every scan.
  return path_join(path_dir(path), "." + std::string(path_leaf(path)) + ".new");
}

// Deleting the hidden file gives the number back; an unlink error is ignored.
void unreserve(const std::string& path) { unlink(hidden_name(path).c_str()); }

// Builds the list entry from the file's envelope; if the file cannot be opened the entry keeps
// only path, time, size and the default route.
OutgoingEntry outgoing_entry(const std::string& path) {
  OutgoingEntry e;
  e.path = path;
  e.route = "default";
  e.mtime = file_mtime(path);
  e.size = file_size(path);
  CacheFile f = filecache_open(path, FileMode::read);
  if (!f) return e;
  QueueEnvelope env = queue_read_envelope(f);
  filecache_close(f);
  e.sender = env.sender;
  // Recipients are joined as one text with ", " for the listing.
  for (const std::string& r : env.recipients) {
    if (!e.recipients.empty()) e.recipients += ", ";
    e.recipients += r;
  }
  if (!env.recipients.empty()) {
    std::string_view domain = address_domain(env.recipients.front());
    if (!domain.empty() && config.smtp_direct && wildcard_match(domain, *config.smtp_direct))
      e.route = std::string(domain);
  }
  return e;
}

// The changed bit is always set; a send is requested only when auto-send is above zero, the list
// has reached it (e.g. 5 entries for a setting of 5), no transfer runs and the link is down.
void note_outgoing_count() {
  status_bits |= status::mail_queue_changed;
  if (config.mail_auto_send > 0 && g_outgoing.size() >= static_cast<std::size_t>(config.mail_auto_send) &&
      transfer_phase() == TransferPhase::idle && !link_is_up())
    transfer_event(TransferEvent::request);
}

}  // namespace

// Each entry costs three datagrams: fixed-width time, size and sender columns, then the
// recipients, then the line end.
void queue_list(const std::function<void(std::string_view)>& send) {
  send("start mq\n");
  for (const OutgoingEntry& e : g_outgoing) {
    // A negative size is shown as 0.
    send(strprintf("%-16s %-6s %-30s", time_text(e.mtime).c_str(),
                   size_text(static_cast<std::uint64_t>(std::max<std::int64_t>(e.size, 0))).c_str(),
                   e.sender.c_str()));
    send(e.recipients);
    send("\n");
  }
  send("end mq\n");
}

// ---- names and lists --------------------------------------------------------

std::string queue_new_incoming_name() { return new_name(g_incoming_names, incoming_dir()); }
std::string queue_new_outgoing_name() { return new_name(g_outgoing_names, outgoing_dir()); }

// The number is reserved before the file is opened; if opening fails the reservation is dropped so
// the name does not stay taken.
CacheFile queue_create_incoming() {
  std::string path = queue_new_incoming_name();
  if (path.empty()) return {};
  CacheFile f = filecache_open(path, FileMode::write);
  if (!f) unreserve(path);
  return f;
}

std::string queue_incoming_dir() { return incoming_dir(); }

// Unlike queue_create_incoming, the caller gets the reserved file itself and writes it directly,
// as queue_submit does.
CommitFile queue_reserve_incoming() { return names(g_incoming_names, incoming_dir()).reserve(); }

void queue_commit_incoming(CommitFile file, std::function<void(int error)> done) {
  // The path is copied first because the file is moved into the commit and its fields are not read
  // again.
  std::string path = file.path;
  commit_later(std::move(file), [path, done = std::move(done)](int error) {
    // A file joins the incoming list only after a commit without error, so debatch never reads a
    // file that is not yet durable.
    if (error == 0) queue_add_incoming(path);
    if (done) done(error);
  });
}

int queue_rewrite_envelope(CacheFile& file, const QueueEnvelope& env, std::string_view first_line,
                           const std::vector<std::string>& recipients) {
  std::string path = filecache_path(file);
  std::string hidden = hidden_name(path);
  // Removing the leftover first lets the exclusive create below succeed.
  unlink(hidden.c_str());  // a leftover of a rewrite that crashed
  // O_EXCL and O_NOFOLLOW make the open fail rather than write through a file or link that
  // appeared under the hidden name.
  int fd = open(hidden.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) return errno;
  // The descriptor only proves the name was created fresh; the writing goes through the file cache
  // in append mode.
  close(fd);
  CacheFile out = filecache_open(hidden, FileMode::append);
  if (!out) {
    unlink(hidden.c_str());
    return EIO;
  }
  std::string head = std::string(first_line) + "\r\n";
  // Only the recipients passed in are written, each as its own RCPT TO line, whatever the old
  // envelope held.
  for (const std::string& r : recipients) head += "RCPT TO:<" + r + ">\r\n";
  int rc = filecache_write(out, head);
  // Copying from data_offset carries the DATA line and everything after it into the new file.
  if (rc == 0 && filecache_copy(file, env.data_offset, out, kToEnd) != 0) rc = EIO;
  if (rc == 0) rc = filecache_sync(out);
  // The cache handle is always released, even after an earlier error; its own error counts only
  // when everything before succeeded.
  int close_rc = filecache_purge(out);
  if (rc == 0) rc = close_rc;
  if (rc == 0 && sysio::rename(hidden.c_str(), path.c_str()) != 0) rc = errno;
  // Any failure before the rename removes the hidden file and leaves the old queue file as it was.
  if (rc != 0) {
    unlink(hidden.c_str());
    return rc;
  }
  // Should the folder sync fail, a crash may bring the old file back: its
  // recipients then get the message twice, and nobody loses it.
  return sync_parent_dir(path);
}

// An empty handle is ignored; otherwise the file is removed through the cache and its reserved
// hidden name deleted too.
void queue_file_discard(CacheFile& file) {
  if (!file) return;
  std::string path = filecache_path(file);
  filecache_destroy(file);
  unreserve(path);
}

void queue_add_incoming(const std::string& path) { g_incoming.push_back(path); }

// A path already listed is ignored, and the count check runs only when an entry is actually added.
void queue_add_outgoing(const std::string& path) {
  for (const OutgoingEntry& e : g_outgoing)
    if (e.path == path) return;
  g_outgoing.push_back(outgoing_entry(path));
  note_outgoing_count();
}

void queue_scan_incoming() {
  g_incoming.clear();
  for (std::string& p : queue_files(incoming_dir())) g_incoming.push_back(std::move(p));
}

// Merges the folder into the list: new files are added, entries whose file
// has gone are dropped, unless a connection is sending them right now.
void queue_scan_outgoing() {
  // Entries whose file has gone are erased unless a connection holds them (`holder` not negative);
  // then files not yet listed are appended.
  std::vector<std::string> files = queue_files(outgoing_dir());
  for (auto it = g_outgoing.begin(); it != g_outgoing.end();) {
    bool present = std::find(files.begin(), files.end(), it->path) != files.end();
    if (!present && it->holder < 0) {
      it = g_outgoing.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& p : files) {
    bool listed = std::any_of(g_outgoing.begin(), g_outgoing.end(),
                              [&](const OutgoingEntry& e) { return e.path == p; });
    if (!listed) g_outgoing.push_back(outgoing_entry(p));
  }
  // Runs after every scan, so a scan alone can trigger an automatic send.
  note_outgoing_count();
}

const std::list<std::string>& queue_incoming() { return g_incoming; }
const std::list<OutgoingEntry>& queue_outgoing() { return g_outgoing; }
// The mutable list lets the SMTP client set `holder` on entries it claims.
std::list<OutgoingEntry>& queue_outgoing_entries() { return g_outgoing; }

void queue_drop_outgoing(const std::string& path) {
  // The changed bit is set only when an entry was actually removed.
  auto before = g_outgoing.size();
  g_outgoing.remove_if([&](const OutgoingEntry& e) { return e.path == path; });
  if (g_outgoing.size() != before) status_bits |= status::mail_queue_changed;
}

// A message half written when the suite stopped was never acknowledged;
// the counters start from the clock.
void queue_init(std::time_t now) {
  g_started = now;
  g_incoming_names = NumberedNames(incoming_dir(), static_cast<std::uint64_t>(now) * 10);
  g_outgoing_names = NumberedNames(outgoing_dir(), static_cast<std::uint64_t>(now) * 10);
  // Leftover hidden files are removed from both folders at start-up.
  g_incoming_names.remove_unfinished();
  g_outgoing_names.remove_unfinished();
  // While a batch's data syncs (the thread would only wait), the files of
  // the next batch are made: a message then costs no file creation while
  // its client waits. An empty hidden file is a name reserved ahead.
  commit_meanwhile("mail incoming", [](std::size_t batch) {
    // While a batch syncs, up to 64 names are made ahead; a batch of 100 still prepares 64.
    names(g_incoming_names, incoming_dir()).prepare(std::min<std::size_t>(batch, 64));
  });
}

std::optional<std::string> queue_pop_incoming() {
  // An empty list gives nullopt; otherwise the oldest path is taken out.
  if (g_incoming.empty()) return std::nullopt;
  std::string path = std::move(g_incoming.front());
  g_incoming.pop_front();
  return path;
}

// ---- addresses ------------------------------------------------------------------

std::optional<std::string> mail_local_user(std::string_view address) {
  // Leading '<' and ':' are dropped, so ":<alice>" and "<alice>" both give "alice".
  address = line_cut(address);
  while (!address.empty() && (address.front() == '<' || address.front() == ':')) address.remove_prefix(1);
  // The local part ends at '>', '@', '_', a space or a tab.
  std::size_t end = address.find_first_of(">@_ \t");
  std::string name(address.substr(0, end));
  if (name.empty()) return std::nullopt;
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : address.substr(end);
  // A '_' suffix is skipped up to the domain: "<bob_ext@host>" gives "bob", judged by "host".
  if (!rest.empty() && rest.front() == '_') {
    std::size_t at = rest.find_first_of("@> \t");
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at);
  }
  // With no '@' the address is local; with one, the domain must be a literal of this host or match
  // mail_domains, and "alice@" with no domain is refused.
  if (!rest.empty() && rest.front() == '@') {
    std::string_view domain = rest.substr(1);
    domain = domain.substr(0, domain.find_first_of("> \t"));
    if (domain.empty()) return std::nullopt;
    // An address literal is this host's when it names one of its own addresses.
    if (auto literal = address_literal(domain)) return address_is_own(*literal) ? std::optional(name) : std::nullopt;
    if (!wildcard_match(domain, text_of(config.mail_domains))) return std::nullopt;
  }
  return name;
}

std::string mail_primary_domain() { return primary_mail_domain(); }

std::string mail_message_id(std::string_view header_name) {
  // With the same time and the same clock reading, the rising sequence still makes two ids differ.
  static unsigned long sequence = 0;
  // An empty header name gives a "Message-ID:" line; the result is a whole header line ending in
  // CR LF.
  std::string name = header_name.empty() ? std::string("Message-ID:") : std::string(header_name);
  return strprintf("%s <Velmor-%s-%ld.%ld@%s>\r\n", name.c_str(), kVersion, static_cast<long>(std::time(nullptr)),
                   static_cast<long>(std::clock()) + static_cast<long>(++sequence), mail_primary_domain().c_str());
}

// ---- the reject list -------------------------------------------------------------

int smtp_reject_load() {
  // The list is emptied first, so a missing or unreadable file leaves no patterns and returns 1; 0
  // means loaded.
  g_reject.clear();
  std::optional<std::string> text;
  if (!config.mail_file_smtpreject || !(text = read_text_file(*config.mail_file_smtpreject))) return 1;
  for_each_line(*text, [](std::string_view line) {
    // Lines starting with a space, a tab or a control character are skipped; a pattern ends at the
    // first blank, so text after it is ignored.
    if (!line.empty() && static_cast<unsigned char>(line.front()) > ' ')
      g_reject.emplace_back(line.substr(0, line.find_first_of(" \t")));
  });
  return 0;
}

// The first line of the file that matches decides: a pattern marked with
// '!' lets the sender through, any other refuses it.
bool smtp_reject_match(std::string_view sender) {
  // With the list "!boss@*" then "*", "boss@x" passes and every other sender is refused, since the
  // first match returns.
  for (const std::string& p : g_reject) {
    bool exception = p.front() == '!';
    std::string_view pattern = exception ? std::string_view(p).substr(1) : std::string_view(p);
    // A lone "!" leaves an empty pattern, which never matches, so the next line decides.
    if (!pattern.empty() && wildcard_match(sender, pattern)) return !exception;
  }
  return false;
}

// ---- files ------------------------------------------------------------------------

std::string_view CacheSource::view(std::uint64_t offset, std::size_t want) {
  std::string_view v = filecache_view(file_, offset);
  // A window that covers `want`, or an empty one at the end of the file, is returned as it stands
  // without copying.
  if (v.size() >= want || v.empty()) return v;
  // The window ends early: join the next ones (each view lasts only until
  // the next call on the file).
  joined_.assign(v);
  while (joined_.size() < want) {
    std::string_view more = filecache_view(file_, offset + joined_.size());
    if (more.empty()) break;
    joined_ += more;
  }
  // The joined view lives in joined_ and is overwritten by the next call.
  return joined_;
}

LineRead queue_read_line(ByteSource& in, std::uint64_t& offset, std::string& line, std::size_t max) {
  // A line whose text is shorter than its length was cut by the limit, so `offset` still moves
  // past all of it.
  Line l = read_line(in, offset, max + 2);  // room for the CR LF
  line.clear();
  if (l.length == 0) return LineRead::end;
  offset += l.length;
  // Only a whole line loses its line end; a cut one keeps the bytes it has.
  std::string_view body = l.text.size() == l.length ? line_body(l.text) : l.text;
  line.assign(body.substr(0, max));
  // With max 1, "\r\n" reads ok as an empty line, ".\r\n" reads ok as ".", and "ab\r\n" reads as
  // cut holding "a".
  return l.text.size() == l.length && body.size() <= max ? LineRead::ok : LineRead::cut;
}

QueueEnvelope queue_read_envelope(ByteSource& in) {
  QueueEnvelope env;
  std::uint64_t offset = 0;
  LineRead got = queue_read_line(in, offset, env.first_line, kMaxEnvelopeLine);
  // An empty file gives a default envelope: not damaged, no recipients and no DATA.
  if (got == LineRead::end) return env;
  env.damaged = got == LineRead::cut;
  env.fetched = env.first_line.compare(0, 3, "POP") == 0;
  env.has_sender_bracket = env.first_line.find('<') != std::string::npos;
  // The JUNK mark is ignored on fetched messages.
  env.junk = !env.fetched && env.first_line.ends_with("> JUNK");
  std::string_view sender = envelope_address(env.first_line);
  // An overlong sender marks the file damaged and is kept only up to kMaxAddress.
  if (sender.size() > kMaxAddress) env.damaged = true;
  env.sender = std::string(sender.substr(0, kMaxAddress));
  std::string line;
  for (;;) {
    std::uint64_t start = offset;
    got = queue_read_line(in, offset, line, kMaxEnvelopeLine);
    if (got == LineRead::end) break;
    if (!line.empty() && (line.front() == 'r' || line.front() == 'R')) {
      std::string_view address = envelope_address(line);
      // A cut recipient line or an overlong address is dropped but marks the file damaged, so it
      // is never delivered as if whole.
      if (got == LineRead::cut || address.size() > kMaxAddress) {
        env.damaged = true;
        continue;
      }
      env.recipients.emplace_back(address);
      continue;
    }
    // A line starting with 'd' ends the envelope at a DATA line: data_offset is its start,
    // body_offset the byte after it.
    if (!line.empty() && (line.front() == 'd' || line.front() == 'D')) {
      env.has_data = true;
      env.data_offset = start;
      env.body_offset = offset;
    } else {
      // Any other line ends the envelope without DATA, and both offsets point at that line.
      env.data_offset = env.body_offset = start;
    }
    break;
  }
  return env;
}

QueueEnvelope queue_read_envelope(CacheFile& file) {
  CacheSource in(file);
  return queue_read_envelope(in);
}

bool file_contains(CacheFile& file, const std::vector<std::string>& needles) {
  std::size_t longest = 0;
  // The longest needle sets how much of each block is carried over; with no needle, or only empty
  // ones, the result is false.
  for (const std::string& n : needles) longest = std::max(longest, n.size());
  if (longest == 0) return false;
  std::string window;  // the tail of the previous block, so a match across blocks is found
  std::uint64_t offset = 0;
  for (;;) {
    std::string_view v = filecache_view(file, offset);
    if (v.empty()) return false;
    window += v;
    for (const std::string& n : needles)
      if (!n.empty() && str_casestr(window, n)) return true;
    offset += v.size();
    // The window keeps its last longest-1 bytes: with "\nX-Loop:" (8 bytes) a match split across
    // two blocks is still found, while any match wholly inside the kept tail was already tested.
    if (window.size() >= longest) window.erase(0, window.size() - (longest - 1));
  }
}

// No phrases or an unopenable file count as no match.
bool mail_filter_match(std::string_view filter, const std::string& path) {
  std::vector<std::string> phrases = filter_phrases(filter);
  if (phrases.empty()) return false;
  CacheFile f = filecache_open(path, FileMode::read);
  if (!f) return false;
  bool found = file_contains(f, phrases);
  filecache_close(f);
  return found;
}

void mail_log(std::string_view line) { log_write(line, logchan::mail); }

void mail_move_to_oddments(const std::string& path, std::string_view reason) {
  std::string dir = oddments_dir();
  make_path(dir);
  // The start number is the time shifted left by three plus the clock's low three bits, kept
  // positive: at time 1000 it lies from 8000 to 8007.
  long m = ((static_cast<long>(std::time(nullptr)) << 3) + (std::clock() & 7)) & 0x7fffffff;
  std::string target = path_join(dir, std::to_string(m));
  // Two moves in the same second must not overwrite each other.
  while (access(target.c_str(), F_OK) == 0) target = path_join(dir, std::to_string(++m));
  // The move is logged before the rename; on failure the file stays where it was, and only a move
  // that succeeded reaches the mail log.
  log_write(strprintf("%.*s: %s moved to %s", static_cast<int>(reason.size()), reason.data(), path.c_str(),
                      target.c_str()),
            logchan::errors);
  if (file_rename(path, target) != 0) {
    log_write("Mail queue: can't move " + path + " to oddments", logchan::errors);
    return;
  }
  mail_log(strprintf("Oddment: %s moved to %s: %.*s", path.c_str(), target.c_str(), static_cast<int>(reason.size()),
                     reason.data()));
}

// ---- error mails --------------------------------------------------------------------

std::string mail_body_lines(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A CR followed by LF is skipped so the pair gives a single line end; a lone CR or LF also
    // becomes CR LF.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      out += "\r\n";
      line_start = true;
      continue;
    }
    // A dot at a line start is doubled: "a\n.b" becomes "a\r\n..b". No final line end is added;
    // callers add it.
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  return out;
}

namespace {

// The reason an error mail gives, as one line for the mail log.
std::string first_text_line(std::string_view text) {
  // Only the first line of the text is used; an empty one becomes "(no reason given)".
  std::string_view line = text.substr(0, text.find_first_of("\r\n"));
  return std::string(line.empty() ? std::string_view("(no reason given)") : line);
}

std::string about(const std::string& file) { return file.empty() ? std::string() : " about " + file; }

}  // namespace

ErrorMail send_error_mail(std::string_view text, std::string_view to, const std::string& file, bool headers_only) {
  std::string recipient(to);
  CacheFile source;
  QueueEnvelope env;
  // The envelope is read only when a file is named and can be opened; otherwise env stays default.
  if (!file.empty()) {
    source = filecache_open(file, FileMode::read);
    if (source) env = queue_read_envelope(source);
  }
  // Without an explicit address the failed message's sender is used, and a first line without '<'
  // counts as having no sender.
  if (recipient.empty()) {
    if (file.empty()) {
      log_message("mail send_error: No 'to' address and no file", {}, logfac::house);
      return ErrorMail::skipped;
    }
    if (!source || !env.has_sender_bracket) {
      log_write("mail send_error: Invalid message file", logchan::errors);
      return ErrorMail::skipped;
    }
    recipient = env.sender;
  }
  // Never answer the null sender: that is how mail loops and backscatter start.
  if (recipient.empty() || recipient == "<>") {
    log_message("mail send_error: no error mail to the null sender", {}, logfac::maildebatch);
    mail_log("No error mail to the null sender" + about(file) + ": " + first_text_line(text));
    return ErrorMail::skipped;
  }
  // The error mail below carries X-Loop, so a bounce of it lands here and is moved aside instead
  // of answered.
  if (source && (str_istarts_with(env.first_line, "X-Loop:") || file_contains(source, {"\nX-Loop:"}))) {
    filecache_close(source);
    mail_move_to_oddments(file, "mail send_error: Loop condition caught");
    return ErrorMail::moved;
  }
  // Without a new incoming file the message is moved to oddments when there is one; with no
  // message the call just fails.
  CacheFile out = queue_create_incoming();
  if (!out) {
    if (source) {
      filecache_close(source);
      mail_move_to_oddments(file, "mail send_error: Can't open new incoming file");
      return ErrorMail::moved;
    }
    return ErrorMail::failed;
  }
  std::string admin = admin_address();
  std::string head;
  // From the null sender: a report about a report is never sent, so two
  // sites can never bounce mail to each other for ever.
  head += "MAIL FROM:<>\r\n";
  head += "RCPT TO:<" + recipient + ">\r\n";
  head += "DATA\r\n";
  head += "Date: " + mail_date_text(std::time(nullptr)) + "\r\n";
  head += "From: " + admin + "\r\n";
  head += "To: " + recipient + "\r\n";
  head += "Subject: Mail failure\r\n";
  head += mail_message_id();
  head += "Content-Type: text/plain\r\n";
  head += strprintf("X-Mailer: Velmor Server Suite v%s %s\r\n", kVersion, platform());
  head += "X-Loop: 0\r\n\r\n";
  head += "An error occured whilst trying to send this mail.\r\n";
  head += mail_body_lines(text);
  int rc = 0;
  // The message is attached only when there was a DATA line and something follows it.
  bool attached = source && env.has_data && !filecache_at_end(source, env.body_offset);
  if (attached) {
    head += "\r\n\r\n    ----- Unsent Message Follows -----\r\n\r\n";
    if (headers_only) {
      // The header lines as they are, however long, up to the empty line.
      CacheSource in(source);
      std::uint64_t end = env.body_offset, next = end;
      std::string line;
      // Reading with max 1 ignores line content beyond the first byte but still steps over whole
      // lines; `end` stops at the start of the empty line or a lone ".".
      for (LineRead got; (got = queue_read_line(in, next, line, 1)) != LineRead::end; end = next)
        if (line.empty() || (got == LineRead::ok && line == ".")) break;
      rc = filecache_write(out, head);
      // With a body "Subject: x\r\n\r\nhi\r\n.\r\n" only "Subject: x\r\n" is copied, then ".\r\n"
      // ends the mail.
      if (rc == 0) rc = filecache_copy(source, env.body_offset, out, end - env.body_offset);
      if (rc == 0) rc = filecache_write(out, ".\r\n");
    } else {
      rc = filecache_write(out, head);
      if (rc == 0) rc = filecache_copy(source, env.body_offset, out, kToEnd);
      // A damaged file may lack its terminator; the error mail never does.
      std::uint64_t length = filecache_length(source);
      char tail[5] = {};
      if (rc == 0 && (length < env.body_offset + 5 || filecache_read(source, tail, length - 5, 5) != 5 ||
                      std::string_view(tail, 5) != "\r\n.\r\n"))
        rc = filecache_write(out, "\r\n.\r\n");
    }
  } else {
    // The text may not end in a line end, so one is added before the terminating dot.
    if (head.size() < 2 || head.compare(head.size() - 2, 2, "\r\n") != 0) head += "\r\n";
    head += ".\r\n";
    rc = filecache_write(out, head);
  }
  if (source) filecache_close(source);
  // The path is taken before destroying the file, so its hidden name can still be removed.
  std::string path = filecache_path(out);
  if (rc != 0) {
    filecache_destroy(out);
    unreserve(path);
    log_write("Mail queue: error mail could not be written: " + error_text(rc), logchan::errors);
    return ErrorMail::failed;
  }
  // A failing close also counts as a failed write and releases the reservation.
  if ((rc = filecache_close(out)) != 0) {
    unreserve(path);
    log_write("Mail queue: error mail could not be written: " + error_text(rc), logchan::errors);
    return ErrorMail::failed;
  }
  // The error mail is added straight to the incoming list, without the group commit.
  queue_add_incoming(path);
  mail_log("Error mail to " + recipient + about(file) + ": " + first_text_line(text));
  return ErrorMail::sent;
}

void queue_submit(std::string text, std::function<void(int error)> done) {
  CommitFile f = queue_reserve_incoming();
  if (!f) {
    // A failed reservation reports errno, or EIO when errno is 0.
    int error = errno ? errno : EIO;
    if (done) done(error);
    return;
  }
  // A failed write discards the reserved file and reports its error through `done`.
  if (int rc = write_all(f.fd.get(), text)) {
    commit_discard(f);
    if (done) done(rc);
    return;
  }
  commit_register();
  queue_commit_incoming(std::move(f), std::move(done));
}

void queue_admin_report(std::string message, std::function<void(int error)> done) {
  // A report from the null sender to the admin address, its text dot-stuffed.
  std::string text = "MAIL FROM:<>\r\nRCPT TO:<" + admin_address() + ">\r\nDATA\r\n" + mail_body_lines(message);
  // The text may not end in CR LF, so one is added before the terminating dot.
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) text += "\r\n";
  text += ".\r\n";
  queue_submit(std::move(text), std::move(done));
}

void mail_send_error(std::string_view text, std::string_view to, const std::string& file) {
  send_error_mail(text, to, file);
}

// Refusals attach only the header of the refused message, as send_error_mail's `headers_only`
// does.
void mail_send_refusal(std::string_view text, std::string_view to, const std::string& file) {
  send_error_mail(text, to, file, true);
}

}  // namespace velmor::mail
