// Cache requests: URLs the site wants in its cache before anyone asks,
// each fetched by the proxy itself, its page's links followed to a depth,
// repeated by a period. This is the queue and its list file; the proxy
// runs what it says is due (proxy/fetch) and reports back here.
//
// The list file has one request a line, five TAB-separated fields: URL,
// depth, next run, period (seconds), flags. It is saved whole through the
// commit (hidden name, sync, rename), so a crash leaves the old list or the
// new one.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::proxy::cache {

inline constexpr std::uint32_t kStayOnHost = 0x2000;  // links to other hosts are not followed
inline constexpr std::uint32_t kRefresh = 0x1000;     // fetched without If-Modified-Since
inline constexpr std::size_t kMaxRequestLine = 2048;
inline constexpr std::size_t kMaxRunning = 5;  // at once, unless proxy.cache.request.maxrun says
// A request that keeps failing waits this many periods at most (1, 2, 4 ...).
inline constexpr int kMaxBackoffShift = 5;

enum class RequestState { waiting, running };

struct CacheRequest {
  std::string url;
  int depth = 0;             // link levels still to follow; -1 an object
  std::time_t next_run = 0;  // due at or after
  std::int64_t period = 0;   // seconds; 0 once
  std::uint32_t flags = 0;
  RequestState state = RequestState::waiting;
  int failures = 0;  // in a row, for the backoff
};

enum class AddResult { queued = 1, no_memory = 2, refused = 3 };

enum class Outcome { complete, not_modified, relocated, killed, failed };

class RequestQueue {
 public:
  // Queues a URL (a "/" added after a bare host) unless it is queued
  // already (compared without regard to case). Refused: no "://", or a
  // byte at or below 0x20 or 0x7F anywhere, which would break the list.
  // `append`: at the end of the queue, else at its head.
  AddResult add(std::string_view url, bool append, int depth, std::int64_t period, std::uint32_t flags,
                std::time_t now);

  // A link found on a fetched page: queued as add() does, unless a one-off
  // request fetched it within the last hour (pages that link each other
  // are fetched once each).
  AddResult add_link(std::string_view url, bool append, int depth, std::int64_t period, std::uint32_t flags,
                     std::time_t now);

  // The list file's text, and reading one (lines of up to kMaxRequestLine,
  // one without a TAB skipped, missing fields 0); what is read joins the queue.
  std::string text() const;
  void parse(std::string_view text, std::time_t now);

  // Requests due at `now`, at most `room` of them, never two for one host
  // nor one for a host that has a request running; each is marked running
  // and handed out as a copy (the queue may change while it runs).
  std::vector<CacheRequest> take_due(std::time_t now, std::size_t room);
  // The running request of that URL ended (nothing happens when it was
  // removed meanwhile). Repeating ones are due again a period later (later
  // still after failures in a row), one-offs leave the queue.
  void finish(std::string_view url, Outcome outcome, std::time_t now);
  // A redirection: the request takes the new URL and is due at once.
  void relocate(std::string_view url, std::string to, std::time_t now);
  bool remove(std::string_view url);
  CacheRequest* find(std::string_view url);

  const std::list<CacheRequest>& requests() const { return list_; }
  std::size_t running() const { return running_; }
  std::size_t completed() const { return completed_; }
  bool dirty() const { return dirty_; }
  void set_dirty(bool dirty) { dirty_ = dirty; }
  void clear();

 private:
  void erase(std::list<CacheRequest>::iterator it);
  std::list<CacheRequest> list_;
  std::map<std::string, std::list<CacheRequest>::iterator, std::less<>> by_url_;  // lower-cased
  std::map<std::string, std::time_t, std::less<>> recent_;  // lower-cased one-offs done, and when
  std::size_t running_ = 0;
  std::size_t completed_ = 0;
  bool dirty_ = false;
};

// "Once" for 0; else whole hours below 25 hours, whole days below 8 days,
// whole weeks; padded with blanks to 12 characters.
std::string period_text(std::int64_t seconds);

// The suite's queue, loaded from proxy.cache.request at start-up.
RequestQueue& suite_requests();
int requests_load();
// Saves the queue when it is dirty (or `force`) and no save is under way.
void requests_save(bool force = false);

}  // namespace velmor::proxy::cache
