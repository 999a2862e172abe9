/*
 * Keeps cached bodies as numbered files under the cache folder, with URL-keyed shared Entry
 * objects in StoreState and a text index of complete, synced entries. store() takes a number and
 * returns a Fill that writes the body. Fill::finish counts the entry and hands its file to a
 * commit, whose callback marks it durable so the next save lists it. answer() serves complete
 * entries while a Use keeps the number from reuse. A freed number waits until an index save that
 * omits it lands; expiry_step and trim_step remove entries a slice at a time.
 */
#include "proxy/cache/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <utility>

#include "core/commit.h"
#include "core/config.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/mime.h"
#include "core/strfmt.h"
#include "core/textfile.h"
#include "core/util.h"
#include "http/date.h"
#include "core/globals.h"
#include "http/headers.h"

namespace velmor::proxy::cache {

// Owned through a shared_ptr; uses, fills and commit callbacks hold weak_ptrs and do nothing once
// the Store is gone.
struct StoreState {
  StoreSettings settings;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
  std::uint64_t total = 0;  // bytes of the complete entries
  // Runs are inclusive: (3, 5) gives out 3, 4 and 5 in turn.
  std::deque<std::pair<std::uint32_t, std::uint32_t>> free;  // runs of numbers to give out, inclusive
  std::uint32_t next_new = 0;           // above every number ever given out
  // save moves freed into freed_saving, and only a save that lands returns those numbers to free.
  // A number that the index on disk still names is therefore never given a new body.
  std::vector<std::uint32_t> freed;     // let go since the last save began
  std::vector<std::uint32_t> freed_saving;  // let go before the save in flight
  bool dirty = false;
  bool saving = false;
  std::time_t last_save = 0;
  bool walking = false;
  std::string walk_cursor;  // the last URL the walk looked at
  // weak_ptrs, so the trim order keeps no removed entry alive.
  std::vector<std::weak_ptr<Entry>> trim_order;  // the trim's candidates, longest unused first
  std::size_t trim_next = 0;

  std::string path_of(std::uint32_t n) const { return cache_file_path(settings.dir, n); }

  // A number is let go only when its entry is removed and has no users. Both remove and
  // Use::release call this, so whichever comes last pushes it.
  void let_go(Entry& e) {
    if (e.removed && e.users == 0) freed.push_back(e.data.file);
  }

  // Takes the entry out of the store and its file off the disk; its number
  // waits for its last user.
  void remove(const std::shared_ptr<Entry>& e) {
    // A second remove does nothing, so callers need not check first.
    if (e->removed) return;
    // The map slot is erased only if it still holds this entry, so a newer entry under the same
    // URL stays.
    if (auto it = entries.find(e->data.url); it != entries.end() && it->second == e) entries.erase(it);
    ::unlink(path_of(e->data.file).c_str());
    // Only complete entries were added to total, so a filling one subtracts nothing.
    if (e->state == EntryState::complete) total -= e->data.size;
    // Only durable entries can be listed in the index, so only their removal needs a save.
    if (e->durable) dirty = true;
    e->removed = true;
    let_go(*e);
  }

  // Takes the first number of the first run in free; only when free is empty does it use next_new,
  // failing once that passes kMaxFileNumber.
  std::optional<std::uint32_t> take_number() {
    if (!free.empty()) {
      auto& run = free.front();
      std::uint32_t n = run.first;
      if (run.first == run.second) free.pop_front();
      else ++run.first;
      return n;
    }
    if (next_new > kMaxFileNumber) return std::nullopt;
    return next_new++;
  }
  // Put back at the front, so the same number is handed out next, without waiting for a save,
  // because no index named it.
  void give_back_unused(std::uint32_t n) { free.emplace_front(n, n); }
};

// ---- uses --------------------------------------------------------------------------

Use::Use(std::weak_ptr<StoreState> state, std::shared_ptr<Entry> entry)
    : state_(std::move(state)), entry_(std::move(entry)) {
  // Counts this Use on the entry; release undoes it.
  if (entry_) ++entry_->users;
}

// Releases the entry held so far before taking the other's, so its user count drops.
Use& Use::operator=(Use&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

// entry_ is emptied first, so a second release does nothing; without a live store the count still
// drops, but no number is freed.
void Use::release() {
  if (!entry_) return;
  std::shared_ptr<Entry> e = std::move(entry_);
  entry_.reset();
  --e->users;
  if (auto s = state_.lock()) s->let_go(*e);
}

// ---- filling -----------------------------------------------------------------------

Fill::Fill(Use use, UniqueFd fd, std::uint64_t length) : use_(std::move(use)), fd_(std::move(fd)), length_(length) {}

Fill::~Fill() {
  // A Fill dropped without finish removes its entry, so a partial body is never served.
  if (!done_) abandon();
}

void Fill::send(std::string_view bytes) {
  if (failed_ || done_ || bytes.empty()) return;
  // Sending more than the declared length, or a failed write, marks the fill failed; later sends
  // are ignored and finish abandons it.
  if (bytes.size() > length_ - written_ || write_all(fd_.get(), bytes) != 0) {
    failed_ = true;
    return;
  }
  written_ += bytes.size();
}

void Fill::send_file(FileRange range) {
  if (failed_ || done_ || range.length == 0) return;
  // A range with no file also counts as a failure.
  if (range.length > length_ - written_ || !range.file ||
      copy_range(range.file->get(), range.offset, range.length, fd_.get()) != 0) {
    failed_ = true;
    return;
  }
  written_ += range.length;
}

void Fill::abandon() {
  done_ = true;
  fd_.close();
  // Removing unlinks the partial file, and the release below drops the last user so the number can
  // be freed.
  if (auto s = use_.state(); s && use_.entry()) s->remove(use_.entry());
  use_.release();
}

bool Fill::finish() {
  if (done_) return false;
  std::shared_ptr<StoreState> s = use_.state();
  std::shared_ptr<Entry> e = use_.entry();
  // The body must match the length decided in store() exactly; the entry is also dropped when it
  // was removed meanwhile or the store is gone.
  if (!s || !e || e->removed || failed_ || written_ != length_) {
    log_message("Cached file is different length to that supplied by server - deleting", e ? e->data.url : "");
    abandon();
    return false;
  }
  // From here the entry is complete and counted in total, so answer can serve it before the commit
  // lands.
  done_ = true;
  e->data.size = written_;
  e->state = EntryState::complete;
  s->total += written_;
  // Served from now on; listed in the index once its body is synced.
  std::string path = s->path_of(e->data.file);
  // The callback holds e strongly and the state weakly; an entry removed by then is left alone.
  commit_later(CommitFile{std::move(fd_), path, path},
               [weak = std::weak_ptr<StoreState>(s), e](int error) {
                 auto st = weak.lock();
                 if (!st || e->removed) return;
                 if (error == 0) {
                   e->durable = true;
                   st->dirty = true;
                 } else {
                   // A failed commit drops the entry, since its body may not be on disk.
                   st->remove(e);
                 }
               });
  use_.release();
  return true;
}

// ---- settings ----------------------------------------------------------------------

StoreSettings StoreSettings::configured() {
  StoreSettings s;
  s.dir = text_of(config.proxy_cache_dir);
  s.index = text_of(config.proxy_cache_index);
  // The settings are in MiB and KiB: 100 gives 100 << 20 bytes. A negative setting becomes 0,
  // which means no limit for both.
  s.size_limit = static_cast<std::uint64_t>(std::max(config.proxy_cache_size, 0)) << 20;
  s.file_limit = static_cast<std::uint64_t>(std::max(config.proxy_cache_file_size, 0)) << 10;
  s.strict = config.proxy_cache_strict;
  s.exclude = text_of(config.proxy_cache_exclude);
  s.expiry_images = config.proxy_cache_expiry_images;
  s.expiry_html = config.proxy_cache_expiry_html;
  s.expiry_misc = config.proxy_cache_expiry_misc;
  return s;
}

// ---- the store ---------------------------------------------------------------------

namespace {

constexpr const char* kProduct = "Velmor Server Suite";

// The host of an absolute URL ("http://user@host:port/..." gives "host").
std::string_view url_host(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // rfind, so the last '@' ends any user info.
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 host keeps its brackets and loses the port after them.
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

// Matches the host against each item of the list, ignoring case.
bool excluded(std::string_view list, std::string_view host) {
  bool found = false;
  http::for_each_list_item(list, [&](std::string_view item) { found = found || str_iequals(item, host); });
  return found;
}

// What a reader of an entry holds: the descriptor its range is sent from,
// and the use that keeps the entry's number from being given out again.
struct Reading {
  UniqueFd fd;
  Use use;
};

}  // namespace

Store::Store(StoreSettings settings) : state_(std::make_shared<StoreState>()) {
  state_->settings = std::move(settings);
}

Store::~Store() = default;

bool Store::enabled() const { return !state_->settings.dir.empty(); }
bool Store::dirty() const { return state_->dirty; }
bool Store::saving() const { return state_->saving; }
std::time_t Store::last_save() const { return state_->last_save; }
std::size_t Store::count() const { return state_->entries.size(); }
std::uint64_t Store::total() const { return state_->total; }
const StoreSettings& Store::settings() const { return state_->settings; }
// A size limit of 0 is never exceeded.
bool Store::over_size() const { return state_->settings.size_limit != 0 && state_->total > state_->settings.size_limit; }

const Entry* Store::find(std::string_view url) const {
  auto it = state_->entries.find(url);
  return it == state_->entries.end() ? nullptr : it->second.get();
}

// Copies the data of complete entries only; filling ones are left out.
std::vector<IndexEntry> Store::entries() const {
  std::vector<IndexEntry> out;
  for (const auto& [url, e] : state_->entries)
    if (e->state == EntryState::complete) out.push_back(e->data);
  return out;
}

std::size_t Store::load() {
  StoreState& s = *state_;
  s.last_save = server_now;
  if (s.settings.index.empty()) return 0;
  std::optional<std::string> text = read_text_file(s.settings.index);
  if (!text) return 0;  // none yet: an empty store
  std::size_t dropped = 0;
  std::vector<std::uint32_t> used;
  for (IndexEntry& line : parse_index(*text, &dropped)) {
    auto e = std::make_shared<Entry>();
    e->data = std::move(line);
    e->state = EntryState::complete;
    e->durable = true;
    // last_use is seeded from stored times: modified for explicit-expiry entries, otherwise
    // expires, which holds the last use for those.
    e->last_use = (e->data.flags & kExplicitExpiry) ? e->data.modified : e->data.expires;
    s.total += e->data.size;
    used.push_back(e->data.file);
    std::string url = e->data.url;
    s.entries.emplace(std::move(url), std::move(e));
  }
  // Gaps between the used numbers become free runs: used {2, 3, 7} gives runs (0, 1) and (4, 6),
  // and next_new 8.
  std::sort(used.begin(), used.end());
  std::uint32_t next = 0;
  for (std::uint32_t n : used) {
    if (n > next) s.free.emplace_back(next, n - 1);
    next = n + 1;
  }
  s.next_new = next;
  if (dropped) log_message("Proxy cache index lines dropped:", std::to_string(dropped));
  return dropped;
}

bool Store::answer(const http::RequestHead& request, std::string_view url, OutputSink& client, std::time_t now,
                   std::string_view extra) {
  StoreState& s = *state_;
  // Only requests that may_answer allows are served; filling entries never are.
  if (!enabled() || !may_answer(request)) return false;
  auto it = s.entries.find(url);
  if (it == s.entries.end() || it->second->state != EntryState::complete) return false;
  std::shared_ptr<Entry> e = it->second;
  // An excluded host's entries are not served but stay in the store.
  if (!s.settings.exclude.empty() && excluded(s.settings.exclude, url_host(url))) return false;
  // An expired explicit-expiry entry is removed, unless locked; a locked one stays but is not
  // served.
  if ((e->data.flags & kExplicitExpiry) && e->data.expires <= now) {
    if (!(e->data.flags & kLocked)) s.remove(e);
    return false;
  }
  // O_NOFOLLOW refuses a symlink in place of the file.
  UniqueFd fd(::open(s.path_of(e->data.file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st{};
  // The file must be a regular file of exactly the listed size, or the entry is dropped.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != e->data.size) {
    log_message("Proxy cache file missing or changed, entry dropped:", e->data.url);
    s.remove(e);
    return false;
  }
  std::string date = http::http_date(now);
  // The answer is 304 when the store time is not after If-Modified-Since; last_use is not updated
  // then.
  if (auto since = if_modified_since(request, now); since && e->data.modified <= *since) {
    client.send(strprintf("HTTP/1.0 304 Not Modified\r\nServer: %s\r\nDate: %s\r\n%.*s\r\n", kProduct, date.c_str(),
                          static_cast<int>(extra.size()), extra.data()));
    return true;
  }
  e->last_use = now;
  // For entries without explicit expiry, expires holds the last use, from which expiry_step counts
  // its hours.
  if (!(e->data.flags & kExplicitExpiry)) e->data.expires = now;  // its last use, for the walk
  std::string type = mime_type_for_filetype(e->data.file_type);
  client.send(strprintf(
      "HTTP/1.0 200 OK\r\nServer: %s\r\nContent-Length: %llu\r\nContent-Type: %s\r\nLast-Modified: %s\r\n"
      "Date: %s\r\n%.*s\r\n",
      kProduct, static_cast<unsigned long long>(e->data.size), type.c_str(), http::http_date(e->data.modified).c_str(),
      date.c_str(), static_cast<int>(extra.size()), extra.data()));
  // The aliasing shared_ptr points at fd but owns the whole Reading, so the descriptor and the Use
  // live until the sink drops the range.
  auto reading = std::make_shared<Reading>(Reading{std::move(fd), Use(state_, e)});
  FileRange range;
  range.file = std::shared_ptr<const UniqueFd>(reading, &reading->fd);
  range.length = e->data.size;
  client.send_file(std::move(range));
  return true;
}

std::unique_ptr<Fill> Store::store(const http::RequestHead& request, std::string_view url,
                                   const http::ResponseHead& response, bool group_may_store, std::time_t now) {
  StoreState& s = *state_;
  if (!enabled()) return nullptr;
  std::shared_ptr<Entry> old;
  if (auto it = s.entries.find(url); it != s.entries.end()) old = it->second;
  bool get = request.method == "GET";
  // A fill in progress blocks both a replacement and a second fill.
  if (old && old->state == EntryState::filling) return nullptr;  // another fetch is filling it
  // For GET, any status except 304 or 500 and above replaces the old entry; for other methods
  // invalidates decides.
  if (old && (get ? response.status != 304 && response.status < 500 : invalidates(request, response))) {
    if (old->data.flags & kLocked) {
      log_message("Cache item locked, not replacing", old->data.url);
      return nullptr;
    }
    // Reset, so the check below sees no old entry and a new one may be stored.
    s.remove(old);
    old.reset();
  }
  // An old entry that stays means nothing new is stored.
  if (old) return nullptr;
  StorePolicy policy{s.settings.strict, s.settings.file_limit, group_may_store};
  Decision d = decide_store(request, url, response, policy, now);
  if (d.verdict != Verdict::store) return nullptr;
  auto number = s.take_number();
  if (!number) return nullptr;
  std::string path = s.path_of(*number);
  make_parent_dirs(path);
  ::unlink(path.c_str());  // one a crash left behind, never listed
  // O_EXCL makes creation fail rather than reuse an existing file.
  UniqueFd fd(sysio::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0640));
  if (!fd) {
    log_message("Proxy cache can't create " + path + ":", error_text(errno));
    // Returned to the front of free, since no index ever named this file.
    s.give_back_unused(*number);
    return nullptr;
  }
  auto e = std::make_shared<Entry>();
  e->data.url = std::string(url);
  e->data.file = *number;
  e->data.file_type = d.file_type;
  // The store time, later sent as Last-Modified and compared against If-Modified-Since.
  e->data.modified = now;
  e->last_use = now;
  // Without an explicit expiry, expires starts at now and acts as the last-use time.
  e->data.expires = d.expires.value_or(now);
  if (d.expires) e->data.flags |= kExplicitExpiry;
  // Listed at once in the filling state, so another store() for this URL returns null until finish
  // or abandon.
  s.entries.emplace(e->data.url, e);
  return std::make_unique<Fill>(Use(state_, e), std::move(fd), d.length);
}

bool Store::remove(std::string_view url) {
  auto it = state_->entries.find(url);
  // Locked entries cannot be removed by URL.
  if (it == state_->entries.end() || (it->second->data.flags & kLocked)) return false;
  // A copy of the pointer keeps the entry alive while StoreState::remove erases the map slot that
  // it->second refers to.
  state_->remove(std::shared_ptr<Entry>(it->second));
  return true;
}

bool Store::set_locked(std::string_view url, bool locked) {
  auto it = state_->entries.find(url);
  if (it == state_->entries.end()) return false;
  unsigned& f = it->second->data.flags;
  f = locked ? (f | kLocked) : (f & ~kLocked);
  // The lock is saved in the index, so the store is marked dirty even when the flag did not
  // change.
  state_->dirty = true;
  return true;
}

bool Store::save(std::time_t now) {
  StoreState& s = *state_;
  if (s.saving || s.settings.index.empty()) return false;
  std::string text;
  for (const auto& [url, e] : s.entries)
    if (e->state == EntryState::complete && e->durable) text += index_line(e->data);
  auto done = [weak = std::weak_ptr<StoreState>(state_), now](int err) {
    auto st = weak.lock();
    if (!st) return;
    st->saving = false;
    st->last_save = now;
    if (err == 0) {
      // The index on the disk no longer names these: they may carry new bodies.
      for (std::uint32_t n : st->freed_saving) st->free.emplace_back(n, n);
    } else {
      st->dirty = true;
      // After a failed save the numbers rejoin freed, since the old index may still name them.
      st->freed.insert(st->freed.end(), st->freed_saving.begin(), st->freed_saving.end());
    }
    st->freed_saving.clear();
  };
  // When the commit cannot be handed over, dirty and freed stay unchanged.
  if (!commit_replace(s.settings.index, text, std::move(done))) {
    log_message("Proxy cache index not saved:", error_text(errno));
    return false;
  }
  log_message("Saving proxy cache index");
  s.dirty = false;
  s.saving = true;
  // Numbers freed so far travel with this save; numbers freed while it runs stay in freed for the
  // next one.
  s.freed_saving = std::move(s.freed);
  s.freed.clear();
  return true;
}

bool Store::expiry_step(std::time_t now, std::size_t budget) {
  StoreState& s = *state_;
  if (!s.walking) {
    log_message("Starting proxy cache expiry");
    s.walking = true;
    s.walk_cursor.clear();
  }
  // Resumes after the last URL looked at; upper_bound still works if that entry has been removed
  // since.
  auto it = s.walk_cursor.empty() ? s.entries.begin() : s.entries.upper_bound(s.walk_cursor);
  // budget counts entries looked at, not entries removed.
  for (; it != s.entries.end() && budget > 0; --budget) {
    std::shared_ptr<Entry> e = it->second;
    s.walk_cursor = it->first;
    // The iterator moves on before remove can erase the current map node.
    ++it;
    if (e->state != EntryState::complete) continue;
    // An entry whose body file has vanished is dropped, even if locked.
    if (!file_is_regular(s.path_of(e->data.file))) {
      s.remove(e);
      continue;
    }
    if (e->data.flags & kLocked) continue;
    if (e->data.flags & kExplicitExpiry) {
      if (e->data.expires <= now) s.remove(e);
      continue;
    }
    // The first list of file types uses expiry_images, the second expiry_html, and any other type
    // expiry_misc; 0 hours or fewer never expires.
    int t = e->data.file_type;
    int hours = (t == 1685 || t == 3205 || t == 2912 || t == 4089)                   ? s.settings.expiry_images
                : (t == kFiletypeHtml || t == 837 || t == kFiletypeTemp) ? s.settings.expiry_html
                                                                                    : s.settings.expiry_misc;
    // With 24 hours, an entry last used at T goes once now passes T + 86400.
    if (hours > 0 && now > e->data.expires + static_cast<std::time_t>(hours) * 3600) s.remove(e);
  }
  // True while entries remain, so the caller calls again; otherwise the walk ends.
  if (it != s.entries.end()) return true;
  s.walking = false;
  return false;
}

bool Store::trim_step(std::size_t budget) {
  StoreState& s = *state_;
  if (!over_size()) {
    s.trim_order.clear();
    return false;
  }
  // A new order is built once the previous one is used up: complete, unused, unlocked entries,
  // least recently used first.
  if (s.trim_next >= s.trim_order.size()) {
    std::vector<std::shared_ptr<Entry>> candidates;
    for (const auto& [url, e] : s.entries)
      if (e->state == EntryState::complete && e->users == 0 && !(e->data.flags & kLocked)) candidates.push_back(e);
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a->last_use < b->last_use; });
    s.trim_order.assign(candidates.begin(), candidates.end());
    s.trim_next = 0;
    // With no candidate the result is false even though the store is over size; the next call
    // builds the order again.
    if (candidates.empty()) return false;  // nothing more may go
  }
  for (; budget > 0 && s.trim_next < s.trim_order.size() && over_size(); --budget) {
    auto e = s.trim_order[s.trim_next++].lock();
    // Entries may have changed since the order was built, so each is checked again; entries in use
    // or locked are skipped rather than waited for.
    if (e && !e->removed && e->users == 0 && !(e->data.flags & kLocked)) s.remove(e);
  }
  if (over_size()) return true;  // the next slice goes on, or looks again
  // Back under the limit, the order is dropped so that a later overflow ranks entries afresh.
  s.trim_order.clear();
  s.trim_next = 0;
  return false;
}

}  // namespace velmor::proxy::cache
