/*
 * Keeps cache requests in a std::list in queue order. by_url_ maps each lower-cased URL to its
 * list iterator, so lookups and removals need no scan, and recent_ records when one-off requests
 * finished. add and add_link put requests in, and take_due hands out copies and marks them
 * running. finish, relocate or remove later takes each one out of the running count, so running_
 * matches the entries in the running state. Every change sets dirty_, which requests_save reads
 * before writing the whole list through commit_replace; requests_load clears the queue and parses
 * the file back.
 */
#include "proxy/cache/requests.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include "core/commit.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/strfmt.h"
#include "core/textfile.h"
#include "core/util.h"
#include "proxy/cache/links.h"

namespace velmor::proxy::cache {

namespace {

// add_link refuses a URL whose one-off request finished fewer than this many seconds ago.
constexpr std::time_t kRecentSeconds = 3600;
// Cap on recent_: when it is reached, finish empties the whole map rather than evicting single
// entries.
constexpr std::size_t kMaxRecent = 100000;

// True for a non-empty URL with no space, control byte or DEL, so it can never split a
// TAB-separated field or a line of the list file.
bool single_token(std::string_view url) {
  return !url.empty() &&
         std::none_of(url.begin(), url.end(), [](char ch) { return static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f; });
}

// Parses a leading decimal number, so "12x" gives 12. An empty, non-numeric or out-of-range field
// leaves the zero initial value, since from_chars writes nothing on failure.
template <class T>
T number(std::string_view field) {
  T value{};
  std::from_chars(field.data(), field.data() + field.size(), value);
  return value;
}

}  // namespace

AddResult RequestQueue::add(std::string_view url, bool append, int depth, std::int64_t period, std::uint32_t flags,
                            std::time_t now) {
  // The position of "://" marks where the host begins, so a URL with no path after its host can be
  // detected below.
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || !single_token(url)) return AddResult::refused;
  // The key is lower-cased, so a URL that differs only in case returns queued without adding a
  // second entry.
  std::string key = str_lower(url);
  if (by_url_.count(key)) return AddResult::queued;
  CacheRequest r;
  r.url = std::string(url);
  if (url.find('/', scheme + 3) == std::string_view::npos) r.url += '/';
  r.depth = depth;
  // One second in the past, so take_due finds it due at once.
  r.next_run = now - 1;
  // A negative period is stored as 0, which finish treats as a one-off.
  r.period = std::max<std::int64_t>(period, 0);
  r.flags = flags;
  // Prepending puts the request first for take_due. std::list iterators stay valid across other
  // insertions and erasures, which is what lets by_url_ store them.
  auto it = list_.insert(append ? list_.end() : list_.begin(), std::move(r));
  by_url_.emplace(std::move(key), it);
  dirty_ = true;
  return AddResult::queued;
}

AddResult RequestQueue::add_link(std::string_view url, bool append, int depth, std::int64_t period,
                                 std::uint32_t flags, std::time_t now) {
  // Only recent_ is checked here; a URL that is already queued is caught by add's own check.
  if (auto it = recent_.find(str_lower(url)); it != recent_.end() && now - it->second < kRecentSeconds)
    return AddResult::queued;
  return add(url, append, depth, period, flags, now);
}

// One line per request in list order, with the same five fields that parse reads back.
std::string RequestQueue::text() const {
  std::string out;
  for (const CacheRequest& r : list_)
    out += strprintf("%s\t%d\t%lld\t%lld\t%u\n", r.url.c_str(), r.depth, static_cast<long long>(r.next_run),
                     static_cast<long long>(r.period), r.flags);
  return out;
}

void RequestQueue::parse(std::string_view text, std::time_t now) {
  for_each_line(text, [&](std::string_view line) {
    // Overlong lines and lines with no TAB are ignored entirely.
    if (line.size() > kMaxRequestLine || line.find('\t') == std::string_view::npos) return;
    std::vector<std::string_view> f;
    // Splits on TABs into at most five fields, and anything after a fifth TAB is dropped. A
    // shorter line stops at its last field, and resize fills the rest with empty views, which
    // number() reads as 0.
    while (f.size() < 5) {
      std::size_t tab = line.find('\t');
      f.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    f.resize(5);
    // Appending keeps the file's order. A repeated URL also returns queued, so its next-run field
    // then overwrites the earlier entry's value.
    if (add(f[0], true, number<int>(f[1]), number<std::int64_t>(f[3]), number<std::uint32_t>(f[4]), now) !=
        AddResult::queued)
      return;
    auto it = by_url_.find(str_lower(f[0]));
    // add has already set next_run to now - 1, so an empty field leaves the request due at once.
    if (it != by_url_.end() && !f[2].empty()) it->second->next_run = number<std::time_t>(f[2]);
  });
}

CacheRequest* RequestQueue::find(std::string_view url) {
  auto it = by_url_.find(str_lower(url));
  return it == by_url_.end() ? nullptr : &*it->second;
}

// Runs in two passes. The first collects every host with a running request. The second takes
// waiting, due requests in list order while room lasts, and inserting each taken host into busy
// keeps a second request for that host out of this call. Example: a.test/1, a.test/2, b.test/1 and
// c.test/1 with room 3 give a.test/1, b.test/1 and c.test/1.
std::vector<CacheRequest> RequestQueue::take_due(std::time_t now, std::size_t room) {
  std::vector<CacheRequest> out;
  std::set<std::string> busy;
  for (const CacheRequest& r : list_)
    if (r.state == RequestState::running) busy.insert(link_host(r.url));
  for (CacheRequest& r : list_) {
    if (out.size() >= room) break;
    // A request that is running or not yet due is skipped without reserving its host.
    if (r.state != RequestState::waiting || r.next_run > now) continue;
    std::string host = link_host(r.url);
    if (!busy.insert(host).second) continue;  // one request a host at a time
    r.state = RequestState::running;
    ++running_;
    // A copy is handed out, so the caller still holds valid data if the entry is later removed or
    // relocated.
    out.push_back(r);
  }
  return out;
}

void RequestQueue::finish(std::string_view url, Outcome outcome, std::time_t now) {
  CacheRequest* found = find(url);
  if (!found) return;
  CacheRequest& r = *found;
  // The count drops only if this request was counted, so finishing one that is not running leaves
  // running_ unchanged.
  if (r.state == RequestState::running) --running_;
  r.state = RequestState::waiting;
  dirty_ = true;
  // failures counts failed or killed outcomes in a row; complete, not_modified and relocated reset
  // it to 0.
  bool failed = outcome == Outcome::failed || outcome == Outcome::killed;
  if (outcome == Outcome::complete || outcome == Outcome::not_modified) ++completed_;
  r.failures = failed ? r.failures + 1 : 0;
  if (r.period == 0) {
    // Recording the one-off in recent_ makes add_link refuse the same URL for kRecentSeconds.
    if (recent_.size() >= kMaxRecent) recent_.clear();
    recent_[str_lower(r.url)] = now;
    // remove erases the list node that r refers to, so r must not be touched after this call.
    remove(r.url);
    return;
  }
  // A request that keeps failing is tried less and less often.
  int shift = std::min(r.failures > 0 ? r.failures - 1 : 0, kMaxBackoffShift);
  r.next_run = now + (r.period << shift);
}

// The request goes back to waiting as in finish, but keeps its depth, failures and flags.
void RequestQueue::relocate(std::string_view from, std::string url, std::time_t now) {
  CacheRequest* found = find(from);
  if (!found) return;
  CacheRequest& r = *found;
  if (r.state == RequestState::running) --running_;
  r.state = RequestState::waiting;
  dirty_ = true;
  std::string key = str_lower(url);
  // The target key is also found when it is the same URL in another case, and then the request is
  // dropped instead of renamed.
  if (by_url_.count(key) || !single_token(url)) {
    remove(r.url);  // the new URL is queued already (or cannot be)
    return;
  }
  // The old key must leave by_url_ before r.url changes; the list node itself keeps its place.
  by_url_.erase(str_lower(r.url));
  // Recovers r's list iterator by comparing addresses, a linear scan of the queue.
  auto it = std::find_if(list_.begin(), list_.end(), [&](const CacheRequest& x) { return &x == &r; });
  r.url = std::move(url);
  // Due at once, so the next take_due can hand out the redirected URL.
  r.next_run = now - 1;
  by_url_.emplace(std::move(key), it);
}

// The map entry is erased before the node is, so by_url_ never holds an iterator to a freed node.
bool RequestQueue::remove(std::string_view url) {
  auto it = by_url_.find(str_lower(url));
  if (it == by_url_.end()) return false;
  auto at = it->second;
  by_url_.erase(it);
  erase(at);
  return true;
}

// Adjusts running_ when a running request is dropped, then marks the queue dirty.
void RequestQueue::erase(std::list<CacheRequest>::iterator it) {
  if (it->state == RequestState::running) --running_;
  list_.erase(it);
  dirty_ = true;
}

// completed_ is not reset here, so it keeps counting across reloads.
void RequestQueue::clear() {
  list_.clear();
  by_url_.clear();
  recent_.clear();
  running_ = 0;
  dirty_ = false;
}

// Divides down to the unit and truncates. For example, 90000 seconds (25 hours) gives "1 days",
// and 8 days gives "1 weeks". Texts shorter than 12 characters are padded with blanks.
std::string period_text(std::int64_t seconds) {
  std::string text;
  if (seconds <= 0) {
    text = "Once";
  } else if (seconds < 25 * 3600) {
    text = strprintf("%lld hours", static_cast<long long>(seconds / 3600));
  } else if (seconds < 8 * 86400) {
    text = strprintf("%lld days", static_cast<long long>(seconds / 86400));
  } else {
    text = strprintf("%lld weeks", static_cast<long long>(seconds / 604800));
  }
  if (text.size() < 12) text.append(12 - text.size(), ' ');
  return text;
}

namespace {
// True while a commit of the request file is in flight, so requests_save does not start a second
// one; the commit's callback sets it back to false.
bool g_saving = false;
}

// A function-local static, created on first use.
RequestQueue& suite_requests() {
  static RequestQueue queue;
  return queue;
}

int requests_load() {
  RequestQueue& q = suite_requests();
  // Cleared first, so an empty path or an unreadable file leaves an empty queue.
  q.clear();
  const std::string& path = text_of(config.proxy_cache_request);
  if (path.empty()) return 0;
  if (std::optional<std::string> text = read_text_file(path)) q.parse(*text, server_now);
  // The adds during parsing set dirty, but the queue now matches the file, so the flag is cleared.
  q.set_dirty(false);
  return 0;
}

void requests_save(bool force) {
  RequestQueue& q = suite_requests();
  const std::string& path = text_of(config.proxy_cache_request);
  if (path.empty() || g_saving || !(q.dirty() || force)) return;
  // Cleared before handing off, so changes made while the save runs set it again for the next
  // save; a failed commit's callback also sets it back.
  q.set_dirty(false);
  bool handed = commit_replace(path, q.text(), [](int error) {
    g_saving = false;
    if (error != 0) {
      log_message("Couldn't save request file:", error_text(error));
      suite_requests().set_dirty(true);
    }
  });
  // When the commit is not handed over, the queue is marked dirty again and g_saving stays false.
  if (!handed) {
    log_message("Couldn't open request file for saving:", text_of(config.proxy_cache_request));
    q.set_dirty(true);
    return;
  }
  // Set after the handoff; the commit's callback clears it.
  g_saving = true;
}

}  // namespace velmor::proxy::cache
