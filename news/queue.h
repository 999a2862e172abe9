// The news queues: `news/in` holds articles and batches waiting for the
// debatcher, `news/out` articles waiting to go upstream. A queue file is
// written under a hidden name reserved exclusively (a 64-bit counter from
// ten times the start time) and renamed in by the group commit, so a scan
// never sees half a file.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "core/commit.h"

namespace velmor::news {

struct NewsQueueItem {
  std::string path;
  std::string from, newsgroups;  // outgoing items: their first values (250 characters at most)
  std::time_t time = 0;
  std::int64_t size = 0;
};

// Scans both folders (hidden files a crash left are removed). 0.
int news_queue_start(std::time_t now);
void news_queue_reset();  // tests

std::deque<NewsQueueItem>& news_incoming();
std::deque<NewsQueueItem>& news_outgoing();

CommitFile news_queue_reserve(bool outgoing);
// Adds a committed file to its queue's list.
void news_queue_add(bool outgoing, const std::string& path);

// Message IDs of articles accepted and not yet filed, so a second offer of
// one is refused before it is filed.
void news_queued_id_add(std::string_view id);
void news_queued_id_drop(std::string_view id);
bool news_queued_id(std::string_view id);

// The "listnq" listing, one datagram per call of `send`.
void news_queue_list(const std::function<void(std::string_view)>& send);

}  // namespace velmor::news
