/*
 * Expires old news articles group by group as background work, in slices, and trims the leading
 * old part of the article history file. news_tidy_start trims the history, copies the group tags
 * into the one shared Tidy record and registers news_tidy_slice. Each slice walks the groups in
 * that order, looking at a bounded number of article numbers per call, and keeps its place in next
 * and number between calls. expire tests each article and unlinks it when it is too old or is a
 * stub with no article behind it. The slice then drops that article's overview entry and raises
 * the group's low mark, and at the end of each group it rewrites the overview and active files.
 */
#include "news/tidy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/background.h"
#include "core/config.h"
#include "core/filecache.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/textfile.h"
#include "core/util.h"
#include "news/store/store.h"

namespace velmor::news {

namespace {

// Article numbers looked at per slice, counted over every group the slice reaches; groups that are
// skipped cost nothing.
constexpr int kNumbersPerSlice = 256;

struct Tidy {
  bool active = false;
  std::vector<std::int32_t> tags;  // the groups still to do
  std::size_t next = 0;
  std::int32_t number = 0;  // in the current group; 0 = not started
  BackgroundWork work;
};

// One record is shared by start, slice and running; news_tidy_reset replaces it whole, including
// the work.
Tidy& tidy() {
  static Tidy t;
  return t;
}

// Whether article n of g is gone or due to go (and then removes it).
bool expire(NewsGroup& g, std::int32_t n) {
  auto path = news_article_path(g, n);
  // A number with no path, or with no file behind it, counts as already gone, so the caller still
  // drops its overview entry.
  if (!path) return true;
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return true;
  // extra1 is an age limit in hours and is off when not above 0: with extra1 48, a file 49 hours
  // old (176400 s > 172800 s) is unlinked.
  if (g.extra1 > 0 && server_now - st.st_mtime > static_cast<std::time_t>(g.extra1) * 3600) {
    ::unlink(path->c_str());
    return true;
  }
  // Only files under 300 bytes are read as possible stubs; one that stub_target accepts while
  // news_article_text yields nothing is unlinked.
  if (st.st_size < 300) {
    auto text = news_read_file(*path);
    if (text && stub_target(*text) && !news_article_text(g, n)) {
      ::unlink(path->c_str());
      return true;
    }
  }
  return false;
}

void finish_group(NewsGroup& g) {
  news_overview_trim(g);
  news_overview_write_changed();
  news_active_write();
}

}  // namespace

int news_history_tidy(std::time_t now) {
  if (config.news_article_list_time <= 0) return 0;
  // For example, 7 days with now at 1,000,000 gives a limit of 395,200.
  const std::time_t limit = now - static_cast<std::time_t>(config.news_article_list_time) * 86400;
  const std::string path = news_paths().history;
  auto text = news_read_file(path);
  if (!text) return 0;
  log_message("Tidying news article list");
  std::string_view rest = *text;
  std::size_t passed = 0;
  bool old = false;
  // Only a leading run under old stamps is dropped. A line before any stamp, or the first stamp at
  // or after the limit, ends the walk, and everything from there on stays even if older. The id
  // lines inside the run are also erased in memory.
  while (passed < rest.size()) {
    std::size_t nl = rest.find('\n', passed);
    std::size_t next = nl == std::string_view::npos ? rest.size() : nl + 1;
    HistoryLine h = history_parse(rest.substr(passed, next - passed));
    if (h.kind == HistoryLine::Kind::stamp) {
      old = h.stamp < limit;
      if (!old) break;
    } else if (!old) {
      break;
    } else if (h.kind == HistoryLine::Kind::id) {
      news_history_erase(h.id);
    }
    passed = next;
  }
  // Nothing to drop, so the file is left untouched.
  if (passed == 0) return 0;
  return file_write_atomic(path, rest.substr(passed), true, 0640);
}

void news_tidy_start() {
  Tidy& t = tidy();
  if (t.active) return;
  news_history_tidy(server_now);
  log_message("Starting newsgroup tidying");
  t.active = true;
  t.tags.clear();
  // Tags are kept rather than pointers; a group gone by its turn gets null from news_group_by_tag
  // and is skipped.
  for (NewsGroup* g : news_groups()) t.tags.push_back(g->tag);
  t.next = 0;
  t.number = 0;
  if (!t.work.joined()) t.work = BackgroundWork("news tidy", news_tidy_slice);
}

bool news_tidy_running() { return tidy().active; }
void news_tidy_reset() { tidy() = Tidy{}; }

bool news_tidy_slice() {
  Tidy& t = tidy();
  // Stopping for quit leaves active set, so news_tidy_running still reports a run.
  if (!t.active || quit_flag) return false;
  for (int done = 0; done < kNumbersPerSlice;) {
    if (t.next >= t.tags.size()) {
      news_active_write();
      log_message("Newsgroup tidying complete");
      t.active = false;
      return false;
    }
    NewsGroup* g = news_group_by_tag(t.tags[t.next]);
    if (!g || g->low <= 0) {
      ++t.next;
      continue;
    }
    // On the first visit count restarts at 0 and is rebuilt from the articles that survive.
    if (t.number == 0) {
      log_message("Tidying newsgroup: ", g->name);
      t.number = g->low;
      g->count = 0;
    }
    // Stops at the slice quota mid-group; number keeps the place, so the next call resumes there
    // and runs up to high as it stands then.
    for (; t.number <= g->high && done < kNumbersPerSlice; ++t.number, ++done) {
      if (!expire(*g, t.number)) {
        ++g->count;
        continue;
      }
      news_overview_drop(*g, t.number);
      // For example, with low 10 and article 10 expired, low becomes 11 and the active file is
      // marked changed.
      if (g->low <= t.number) {
        g->low = t.number + 1;
        news_active_changed();
      }
    }
    // Group finished: overview and active are written, and number goes back to 0 so the next group
    // starts from its own low.
    if (t.number > g->high) {
      if (g->low > g->high) {
        // Empty now: the next article takes the next number all the same.
        g->count = 0;
        news_active_changed();
      }
      finish_group(*g);
      ++t.next;
      t.number = 0;
    }
  }
  return true;
}

}  // namespace velmor::news
