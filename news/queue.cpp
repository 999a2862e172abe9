/*
 * Holds the queue files of the incoming and outgoing folders as two lists, with the Message-IDs of
 * incoming articles still waiting, all in one function-local static that every function here
 * shares. news_queue_start clears that state, seeds each folder's NumberedNames from the start
 * time, and scans both folders so the files already there join their lists in number order. After
 * that, callers reserve a file with news_queue_reserve, list it with news_queue_add, and keep the
 * ID set through the add, drop and test calls. news_queue_list reports the outgoing list.
 */
#include "news/queue.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "core/strfmt.h"
#include "core/util.h"
#include "news/store/article.h"
#include "news/store/store.h"

namespace velmor::news {

namespace {

struct Queues {
  NumberedNames in, out;
  std::deque<NewsQueueItem> incoming, outgoing;
  std::unordered_set<std::string> queued_ids;
};

Queues& queues() {
  static Queues q;
  return q;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Time and size stay 0 when stat fails. For outgoing items, From and Newsgroups are read from the
// head only and cut to 250 characters; an unreadable file leaves both empty.
NewsQueueItem make_item(bool outgoing, const std::string& path) {
  NewsQueueItem item;
  item.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    item.time = st.st_mtime;
    item.size = st.st_size;
  }
  if (outgoing) {
    if (auto text = news_read_file(path)) {
      std::string_view head = std::string_view(*text).substr(0, article_shape(*text).head_end);
      item.from = header_value(head, "From").value_or("").substr(0, 250);
      item.newsgroups = header_value(head, "Newsgroups").value_or("").substr(0, 250);
    }
  }
  return item;
}

void scan(bool outgoing, const std::string& dir) {
  Queues& q = queues();
  NumberedNames& names = outgoing ? q.out : q.in;
  names.remove_unfinished();
  std::vector<std::pair<std::uint64_t, std::string>> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      // Only digit names of at most 19 characters are taken. The largest, 9999999999999999999, is
      // below 2^64, so stoull cannot overflow.
      if (all_digits(n) && n.size() < 20) found.emplace_back(std::stoull(std::string(n)), std::string(n));
    }
    closedir(d);
  }
  // Pairs sort by number first, so "9" comes before "10", although as text it would come after.
  std::sort(found.begin(), found.end());
  for (auto& [number, leaf] : found) {
    NewsQueueItem item = make_item(outgoing, path_join(dir, leaf));
    if (!outgoing) {
      // An article accepted before a stop is refused again while it waits.
      if (auto text = news_read_file(item.path)) {
        std::string_view head = std::string_view(*text).substr(0, article_shape(*text).head_end);
        if (auto id = header_value(head, "Message-ID")) q.queued_ids.insert(*id);
      }
    }
    (outgoing ? q.outgoing : q.incoming).push_back(std::move(item));
  }
}

}  // namespace

int news_queue_start(std::time_t now) {
  Queues& q = queues();
  q = Queues{};
  NewsPaths paths = news_paths();
  make_path(paths.incoming);
  make_path(paths.outgoing);
  // Both counters start at ten times the start time: a start at now = 1000 gives 10000.
  q.in = NumberedNames(paths.incoming, static_cast<std::uint64_t>(now) * 10);
  q.out = NumberedNames(paths.outgoing, static_cast<std::uint64_t>(now) * 10);
  // Only the incoming scan fills the ID set, so the order of the two scans does not change it.
  scan(true, paths.outgoing);
  scan(false, paths.incoming);
  return 0;
}

void news_queue_reset() { queues() = Queues{}; }

std::deque<NewsQueueItem>& news_incoming() { return queues().incoming; }
std::deque<NewsQueueItem>& news_outgoing() { return queues().outgoing; }

CommitFile news_queue_reserve(bool outgoing) { return (outgoing ? queues().out : queues().in).reserve(); }

void news_queue_add(bool outgoing, const std::string& path) {
  (outgoing ? queues().outgoing : queues().incoming).push_back(make_item(outgoing, path));
}

void news_queued_id_add(std::string_view id) { queues().queued_ids.insert(std::string(id)); }
void news_queued_id_drop(std::string_view id) { queues().queued_ids.erase(std::string(id)); }
bool news_queued_id(std::string_view id) { return queues().queued_ids.count(std::string(id)) > 0; }

void news_queue_list(const std::function<void(std::string_view)>& send) {
  send("start mq\n");
  for (const NewsQueueItem& e : queues().outgoing) {
    // Each outgoing item takes three sends: a fixed-width line of time, size and From, then the
    // newsgroups, then a newline. A negative size is shown as 0.
    send(strprintf("%-16s %-6s %-30s", time_text(e.time).c_str(),
                   size_text(static_cast<std::uint64_t>(std::max<std::int64_t>(e.size, 0))).c_str(), e.from.c_str()));
    send(e.newsgroups);
    send("\n");
  }
  send("end nq\n");
}

}  // namespace velmor::news
