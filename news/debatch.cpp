/*
 * Files queued news batches into the group spool in slices run as background work, keeping all
 * progress in one process-wide Run. news_debatch_poll or news_debatch_start marks a run active;
 * each news_debatch_slice loads the front queue file, cuts up to a batch of articles from the
 * saved offset with batch_next, and hands them to file_slice. file_slice takes numbers, writes the
 * filing journal, creates and syncs the files, then appends the history and updates the in-memory
 * history, overviews and active file, removing the journal last. The offset advances only after a
 * slice succeeds; a fully read queue file is deleted and the next one loaded. news_debatch_recover
 * reads a leftover journal at start-up and records the files created before a stop.
 */
#include "news/debatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "core/background.h"
#include "core/config.h"
#include "core/filecache.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/strfmt.h"
#include "core/textfile.h"
#include "core/util.h"
#include "news/queue.h"
#include "news/store/names.h"
#include "news/store/store.h"

namespace velmor::news {

namespace {

constexpr int kDefaultBatch = 100;

// filed, rejected, bytes and started restart with each queue file; offset is where the next slice
// begins in text.
struct Run {
  bool active = false;
  bool stamped = false;  // the run's "@" line is written
  // last_step is the time of the last slice, which the poll compares with
  // config.news_debatch_call.
  std::time_t started = 0, last_step = 0;
  int filed = 0, rejected = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> text;  // the current queue file
  std::size_t offset = 0;
  BackgroundWork work;
};

// One Run for the whole process, built on first use.
Run& run() {
  static Run r;
  return r;
}

std::string journal_path() { return news_paths().history + ".filing"; }

// The ID of a stored file (a stub's from its full copy).
std::optional<std::string> stored_id(const NewsGroup& g, std::int32_t n) {
  // Empty when the file cannot be read, or its Message-ID is missing or invalid.
  auto text = news_article_text(g, n);
  if (!text) return std::nullopt;
  auto id = header_value(std::string_view(*text).substr(0, article_shape(*text).head_end), "Message-ID");
  if (!id || !message_id_valid(*id)) return std::nullopt;
  return id;
}

// Appends the lines and fsyncs them, creating the file (mode 0640) and its parent folders when
// needed; empty input writes nothing. Returns 0 or an errno value.
int append_history(const std::string& lines) {
  if (lines.empty()) return 0;
  const std::string path = news_paths().history;
  make_parent_dirs(path);
  UniqueFd fd(sysio::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd) return errno;
  if (int rc = write_all(fd.get(), lines)) return rc;
  if (sysio::fsync(fd.get()) != 0) return errno;
  return 0;
}

// A file created by the current slice, kept so a failure can unlink it.
struct Made {
  std::string path;
  UniqueFd fd;
};

// One group number given to an article; an article named in several groups gets one Filing per
// group.
struct Filing {
  NewsGroup* group = nullptr;
  std::int32_t number = 0;
  std::size_t article = 0;  // index into the slice's articles
};

struct SliceArticle {
  std::string text;
  std::string id;
};

// Files the articles of `batch`; false when it failed (nothing of it kept).
bool file_slice(std::vector<SliceArticle>& articles, std::string& history_lines) {
  Run& r = run();
  std::vector<Filing> filings;
  std::map<std::int32_t, std::int32_t> first;  // tag -> first number taken
  std::vector<std::string> dirs;
  std::vector<Made> made;
  std::unordered_set<std::string> seen;
  std::vector<std::size_t> refused;
  // First pass: classifies each article and takes numbers without touching the disk.
  for (std::size_t i = 0; i < articles.size(); ++i) {
    SliceArticle& a = articles[i];
    std::string_view head = std::string_view(a.text).substr(0, article_shape(a.text).head_end);
    auto groups = header_value(head, "Newsgroups");
    auto id = header_value(head, "Message-ID");
    bool banned = !news_banned(a.text).empty();
    if (id && message_id_valid(*id)) a.id = *id;
    // An ID already in the history, or seen earlier in this slice, is refused and gets no history
    // line.
    bool duplicate = !a.id.empty() && (news_history_find(a.id) || !seen.insert(a.id).second);
    if (duplicate) {
      ++r.rejected;
      log_message("Duplicate article refused: ", a.id, logfac::newsdebatch);
      continue;
    }
    // A banned article, or one without Newsgroups or a valid ID, is refused; one with an ID still
    // gets a history line with place 0 0, so a later copy counts as a duplicate.
    if (banned || !groups || a.id.empty()) {
      ++r.rejected;
      log_message(strprintf("Rejecting: ban:%d group:%d msg:%d", banned ? 1 : 0, groups ? 1 : 0, a.id.empty() ? 0 : 1),
                  {}, logfac::newsdebatch);
      if (!a.id.empty()) refused.push_back(i);
      continue;
    }
    // Counted as filed before its groups are checked, so an article naming none of ours still
    // counts.
    ++r.filed;
    r.bytes += a.text.size();
    bool taken = false;
    std::set<std::int32_t> tags;
    for (const std::string& name : newsgroups_split(*groups)) {
      if (!group_name_valid(name)) continue;
      NewsGroup* g = news_group(name);
      if (!g && config.news_active_build) g = &news_group_add(name);
      // Unknown groups, groups without a folder and a group already taken for this article are
      // skipped; the tag set keeps one number per group.
      if (!g || !news_group_dir(*g) || !tags.insert(g->tag).second) continue;
      // The next number is past high and at least low and 1: high 41 and low 10 give 42, and a new
      // group with both at 0 gives 1.
      std::int32_t n = std::max({g->high + 1, g->low, 1});
      // first keeps each group's lowest number in this slice, which is what the journal records.
      if (first.find(g->tag) == first.end()) first[g->tag] = n;
      g->high = n;  // taken now, whatever becomes of the file
      news_active_changed();
      filings.push_back(Filing{g, n, i});
      taken = true;
    }
    if (!taken) log_message("Article not for one of our groups", {}, logfac::newsdebatch);
  }
  // The journal names where this slice's numbers start: a crash between the
  // files and the history is settled from it at the next start.
  if (!filings.empty()) {
    std::string journal;
    // One "tag number" line per group, written atomically before any article file exists.
    for (auto [tag, n] : first) journal += strprintf("%d %d\n", tag, n);
    make_parent_dirs(journal_path());
    if (int rc = file_write_atomic(journal_path(), journal, false, 0640)) {
      log_write("News debatch: cannot write the filing journal: " + error_text(rc), logchan::errors);
      return false;
    }
  }
  // undo removes the files made so far and writes the active file, so the numbers taken are not
  // given out again; the journal is left in place.
  auto undo = [&](const char* what, int error) {
    for (Made& m : made) ::unlink(m.path.c_str());
    news_active_write();  // the numbers stay taken
    log_write(strprintf("News debatch: %s: %s", what, error_text(error).c_str()), logchan::errors, kLogUnbuffered);
    return false;
  };
  std::map<std::size_t, std::pair<const NewsGroup*, std::int32_t>> full;  // article -> its full copy
  for (Filing& f : filings) {
    std::string dir = *news_group_dir(*f.group);
    make_path(dir);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    auto copy = full.find(f.article);
    for (;;) {
      std::string path = path_join(dir, std::to_string(f.number));
      // O_EXCL means an existing file is never written over; the number and the group's high move
      // on until a free name is found, so if 42 is taken the article gets 43.
      int fd = sysio::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0640);
      if (fd < 0 && errno == EEXIST) {  // left by an earlier run: never written over
        f.group->high = ++f.number;
        continue;
      }
      if (fd < 0) return undo("cannot create an article file", errno);
      made.push_back(Made{path, UniqueFd(fd)});
      break;
    }
    // An article's first filing gets its whole text; later ones get a stub naming that first group
    // and number.
    std::string stub = copy == full.end() ? std::string() : stub_text(copy->second.first->name, copy->second.second);
    std::string_view data = copy == full.end() ? std::string_view(articles[f.article].text) : std::string_view(stub);
    if (int rc = write_all(made.back().fd.get(), data)) return undo("cannot write an article file", rc);
    if (copy == full.end()) full[f.article] = {f.group, f.number};
  }
  // Every file is data-synced, then each folder once, before any ID is recorded.
  std::vector<int> fds, errors(made.size(), 0);
  for (Made& m : made) fds.push_back(m.fd.get());
  sysio::fdatasync_all(fds, errors);
  for (int e : errors)
    if (e) return undo("cannot sync an article file", e);
  for (const std::string& dir : dirs) {
    if (int rc = sync_dir(dir)) return undo("cannot sync a group folder", rc);
  }
  // Only now, with the files on disk, are their IDs recorded.
  std::string lines = history_lines;
  // The pending lines (the run's "@" stamp while it is unwritten) go first, then one line per
  // filing and one per refused ID.
  for (const Filing& f : filings) lines += history_id_line(f.group->tag, f.number, articles[f.article].id);
  for (std::size_t i : refused) lines += history_id_line(0, 0, articles[i].id);
  if (int rc = append_history(lines)) return undo("cannot write the history", rc);
  // Cleared only after a successful write, so the stamp is written once.
  history_lines.clear();
  for (std::size_t i : refused) news_history_add(articles[i].id, IdPlace{});
  for (const Filing& f : filings) {
    NewsGroup& g = *f.group;
    news_history_add(articles[f.article].id, IdPlace{g.tag, f.number});
    // low is set by the first article a group receives; count is high - low + 1, so low 1 and high
    // 42 give 42.
    if (g.low <= 0) g.low = f.number;
    g.count = g.high - g.low + 1;
    news_overview_put(g, overview_build(articles[f.article].text, f.number, static_cast<std::uint32_t>(server_now)));
  }
  // The history already holds these IDs, so a later run over the same queue file refuses them as
  // duplicates.
  if (int rc = news_active_write()) {
    log_write("News debatch: cannot write the active file: " + error_text(rc), logchan::errors, kLogUnbuffered);
    return false;  // the journal stays: start-up settles it
  }
  if (!filings.empty()) ::unlink(journal_path().c_str());
  return true;
}

// Writes the changed overviews and clears the run; offset stays, but is reset when the next file
// is read.
void end_run() {
  Run& r = run();
  news_overview_write_changed();
  r.active = false;
  r.stamped = false;
  r.text.reset();
}

}  // namespace

// For "Relay x\r\nA\r\n.\r\nB", the first call yields "A\r\n.\r\n" with next just past it, and the
// second yields "B" closed as "B\r\n.\r\n". Only one Relay line is skipped, and a leading ".\r\n"
// is a whole empty article. The result is false once only CR and LF bytes remain.
bool batch_next(std::string_view batch, std::size_t from, BatchArticle& out) {
  std::size_t at = from;
  while (at < batch.size() && (batch[at] == '\r' || batch[at] == '\n')) ++at;
  if (at < batch.size() && batch.substr(at).starts_with("Relay")) {
    std::size_t nl = batch.find('\n', at);
    at = nl == std::string_view::npos ? batch.size() : nl + 1;
  }
  if (at >= batch.size()) return false;
  std::size_t end;
  if (batch.substr(at).starts_with(".\r\n")) {
    end = at + 3;  // an empty article
  } else {
    std::size_t term = batch.find("\r\n.\r\n", at);
    end = term == std::string_view::npos ? batch.size() : term + 5;
  }
  out.text.assign(batch.substr(at, end - at));
  if (!out.text.ends_with("\r\n.\r\n")) {
    if (!out.text.ends_with("\r\n")) out.text += "\r\n";
    out.text += ".\r\n";
  }
  out.next = end;
  return true;
}

// For each journal line it walks the group's files from the recorded number while they exist,
// stretching high, low and count to cover them. It writes a history line for each ID not yet
// recorded in that group, and adds to the in-memory history only the IDs it lacked.
int news_debatch_recover() {
  auto journal = news_read_file(journal_path());
  if (!journal) return 0;
  std::string lines;
  for_each_line(*journal, [&](std::string_view line) {
    std::int32_t tag = 0, n = 0;
    // Lines without two numbers, with a number that is not positive, or naming an unknown tag are
    // ignored.
    if (std::sscanf(std::string(line).c_str(), "%d %d", &tag, &n) != 2 || n <= 0) return;
    NewsGroup* g = news_group_by_tag(tag);
    if (!g) return;
    for (; n < INT32_MAX; ++n) {
      auto path = news_article_path(*g, n);
      if (!path || file_size(*path) < 0) break;
      g->high = std::max(g->high, n);
      if (g->low <= 0) g->low = n;
      g->count = g->high - g->low + 1;
      news_active_changed();
      auto id = stored_id(*g, n);
      if (!id) continue;
      const IdPlace* known = news_history_find(*id);
      if (known && known->tag == tag) continue;
      // An ID recorded under a group that no longer exists gets no line.
      if (known && known->tag != 0 && !news_group_by_tag(known->tag)) continue;
      lines += history_id_line(tag, n, *id);
      if (!known) news_history_add(*id, IdPlace{tag, n});
    }
  });
  // The result is 0 whether or not the writes succeed.
  if (append_history(lines) != 0 || news_active_write() != 0) return 0;  // tried again at the next start
  ::unlink(journal_path().c_str());
  if (!lines.empty()) log_message("News debatch: recorded articles filed before a stop");
  return 0;
}

bool news_debatch_running() { return run().active; }

// The start time is set only when no run is active, so a second call keeps the current run's.
void news_debatch_start() {
  Run& r = run();
  if (!r.work.joined()) r.work = BackgroundWork("news debatch", news_debatch_slice);
  if (!r.active) {
    r.active = true;
    r.started = server_now;
  }
}

void news_debatch_poll() {
  Run& r = run();
  // With news.debatch.online off, filing waits while a fetch is connected,
  // so a slow link is not shared with the disk's work; it starts once the
  // fetch ends. "newsdebatch" starts it all the same.
  const bool fetching = (status_bits & status::news_fetch_running) != 0;
  // For example, with config.news_debatch_call at 300, a run begins no sooner than 300 seconds
  // after the last slice, whether that slice failed or not.
  if (!r.active && !news_incoming().empty() && server_now - r.last_step >= config.news_debatch_call &&
      (config.news_debatch_online || !fetching))
    news_debatch_start();
}

// Replaces all run state, the background work included, with a fresh Run.
void news_debatch_reset() { run() = Run{}; }

// Returns false when the run ends, fails or is not active, or on quit.
bool news_debatch_slice() {
  Run& r = run();
  if (!r.active || quit_flag) return false;
  auto& incoming = news_incoming();
  if (!r.text) {
    if (incoming.empty()) {
      end_run();
      return false;
    }
    r.text = news_read_file(incoming.front().path);
    // A new queue file restarts the per-file counts and reading at offset 0.
    r.offset = 0;
    r.filed = r.rejected = 0;
    r.bytes = 0;
    r.started = server_now;
    // An unreadable queue file leaves the queue without being deleted, and the slice reports more
    // work.
    if (!r.text) {
      log_message("News debatch: cannot read ", incoming.front().path);
      incoming.pop_front();
      return true;
    }
  }
  int batch = config.news_debatch_batch > 0 ? config.news_debatch_batch : kDefaultBatch;
  std::vector<SliceArticle> articles;
  BatchArticle a;
  // Articles are cut from a local offset. After a failure the file is reread from its start, where
  // IDs already in the history count as duplicates.
  std::size_t offset = r.offset;
  while (static_cast<int>(articles.size()) < batch && batch_next(*r.text, offset, a)) {
    articles.push_back(SliceArticle{std::move(a.text), {}});
    offset = a.next;
  }
  // The "@" stamp goes only with the first successful slice of a run.
  std::string stamp = r.stamped ? std::string() : history_stamp(server_now);
  // Set before filing, so a failed slice also makes the poll wait.
  r.last_step = server_now;
  if (!file_slice(articles, stamp)) {
    // Kept for a later run: the queue file stays.
    r.text.reset();
    r.active = false;
    return false;
  }
  r.stamped = true;
  r.offset = offset;
  // Every article of the slice, whether filed or refused, leaves the set of queued IDs.
  for (const SliceArticle& s : articles) news_queued_id_drop(s.id);
  // If more remains, the same file continues at the next slice. A file that is empty or fully read
  // is deleted, its folder synced and its totals logged.
  if (batch_next(*r.text, r.offset, a)) return true;
  NewsQueueItem done = incoming.front();
  incoming.pop_front();
  ::unlink(done.path.c_str());
  sync_dir(std::string(path_dir(done.path)));
  // Kbytes are bytes / 1024, rounded down.
  log_message(strprintf("Debatched %d articles (+ %d rejected), totalling %d Kbytes, in %d seconds", r.filed,
                        r.rejected, static_cast<int>(r.bytes / 1024), static_cast<int>(server_now - r.started)),
              {}, logfac::house);
  r.text.reset();
  // The run ends with the queue; otherwise the next slice loads the next file.
  if (incoming.empty()) {
    end_run();
    return false;
  }
  return true;
}

}  // namespace velmor::news
