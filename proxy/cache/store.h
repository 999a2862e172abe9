// The proxy's store: entries by URL, each the body of one response in its
// own numbered file under the cache folder, listed in the index once it is
// complete and its body is on the disk for good.
//
// Uses: an entry counts its users, the fill that writes it and each answer
// still sending it. An answer's use lives in the file range queued on the
// client's connection, so it is given back exactly once, when the range has
// been sent or the connection dropped it. A removed entry loses its name at
// once (its readers keep their descriptors); its file number is given out
// again only after its last user let go and an index without it is saved,
// so a crash never pairs an old index line with a new body.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/output.h"
#include "http/head.h"
#include "proxy/cache/index.h"
#include "proxy/cache/policy.h"

namespace velmor::proxy::cache {

enum class EntryState { filling, complete };

struct Entry {
  IndexEntry data;
  EntryState state = EntryState::filling;
  bool durable = false;  // its body was synced: the index may list it
  bool removed = false;
  int users = 0;
  std::time_t last_use = 0;  // filled or last answered (the size limit goes by it)
};

struct StoreState;

// One use of an entry, given back when it goes.
class Use {
 public:
  Use() = default;
  Use(std::weak_ptr<StoreState> state, std::shared_ptr<Entry> entry);
  Use(Use&& other) noexcept = default;
  Use& operator=(Use&& other) noexcept;
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() { release(); }
  void release();
  const std::shared_ptr<Entry>& entry() const { return entry_; }
  std::shared_ptr<StoreState> state() const { return state_.lock(); }

 private:
  std::weak_ptr<StoreState> state_;
  std::shared_ptr<Entry> entry_;
};

// The body of a response on its way into the store: the relay's tee. It
// keeps the entry when the body ended at exactly its announced length
// (finish), and removes it otherwise or when dropped unfinished.
class Fill final : public OutputSink {
 public:
  Fill(Use use, UniqueFd fd, std::uint64_t length);
  ~Fill() override;
  Fill(const Fill&) = delete;
  Fill& operator=(const Fill&) = delete;
  using OutputSink::send;
  void send(std::string_view bytes) override;
  void send_file(FileRange range) override;
  // The body has ended. True when the entry was kept.
  bool finish();
  std::uint64_t written() const { return written_; }

 private:
  void abandon();
  Use use_;
  UniqueFd fd_;
  std::uint64_t length_;
  std::uint64_t written_ = 0;
  bool failed_ = false;
  bool done_ = false;
};

struct StoreSettings {
  std::string dir;    // where the bodies live; empty: no store
  std::string index;  // the index file; empty: not kept across restarts
  std::uint64_t size_limit = 0;  // bytes; 0 no limit
  std::uint64_t file_limit = 0;  // bytes of one body; 0 no limit
  int strict = 0;
  std::string exclude;  // hosts never answered from the store, comma-separated
  int expiry_images = 0, expiry_html = 0, expiry_misc = 0;  // hours; 0 never by age
  // From the configuration.
  static StoreSettings configured();
};

class Store {
 public:
  explicit Store(StoreSettings settings);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool enabled() const;
  // Reads the index; lines that cannot be used are dropped (counted).
  std::size_t load();

  // Answers a request from the store when it may: a 304 when the entry is
  // not newer than the request's If-Modified-Since, else a 200 with the
  // body. `extra` (whole header lines) goes before the blank line. False
  // when the request must go on to the origin.
  bool answer(const http::RequestHead& request, std::string_view url, OutputSink& client, std::time_t now,
              std::string_view extra = {});
  // On a response head: what the answer does to the stored entry of its
  // URL, and a fill to tee the body into when it is to be stored.
  std::unique_ptr<Fill> store(const http::RequestHead& request, std::string_view url,
                              const http::ResponseHead& response, bool group_may_store, std::time_t now);
  // Removes an unlocked entry. False when there is none or it is locked.
  bool remove(std::string_view url);
  bool set_locked(std::string_view url, bool locked);

  // The index: saved whole through the commit, one save at a time.
  bool dirty() const;
  bool saving() const;
  std::time_t last_save() const;
  // Hands the index to the commit; false when nothing was handed over.
  bool save(std::time_t now);

  // One slice of the expiry walk over at most `budget` entries; the walk
  // begins when none is under way. True while it has more to do.
  bool expiry_step(std::time_t now, std::size_t budget);
  // One slice of the size limit: removes up to `budget` of the entries
  // unused longest (none in use, none locked, deadlines or not) while the
  // store is over its size. True while it has more.
  bool trim_step(std::size_t budget);
  bool over_size() const;

  std::size_t count() const;
  std::uint64_t total() const;
  const Entry* find(std::string_view url) const;
  // Copies of the complete entries, in URL order (for the proxy pages).
  std::vector<IndexEntry> entries() const;
  const StoreSettings& settings() const;

 private:
  std::shared_ptr<StoreState> state_;
};

}  // namespace velmor::proxy::cache
