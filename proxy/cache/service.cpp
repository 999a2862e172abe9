/*
 * Holds the suite's one Store and its background work in a function-local Service. cache_start
 * builds the store from the configuration, loads its index, registers commits and starts
 * cache_background. Each background call saves a dirty index once the save interval has passed,
 * advances the expiry walk a slice at a time, and trims while the store is over size.
 * cache_shutdown stops the work, lets in-flight commits land, saves once more and drops the store.
 */
#include "proxy/cache/service.h"
#include "proxy/cache/stats.h"

#include <memory>

#include "core/background.h"
#include "core/commit.h"
#include "core/config.h"
#include "core/fileio.h"
#include "core/globals.h"
#include "core/log.h"

namespace velmor::proxy::cache {

namespace {

constexpr std::size_t kSliceEntries = 64;  // entries one slice of the walk or the trim looks at
// Used when proxy.cache.index.save is 0 or less.
constexpr std::time_t kDefaultSaveSeconds = 60;

struct Service {
  std::unique_ptr<Store> store;
  BackgroundWork work;
  std::time_t last_walk = 0;
  bool walking = false;
};

Service& service() {
  static Service s;
  return s;
}

}  // namespace

Store& suite_store() {
  // Default settings have an empty dir, so this store reports itself disabled.
  static Store disabled{StoreSettings{}};
  Service& s = service();
  return s.store ? *s.store : disabled;
}

bool cache_background() {
  Service& s = service();
  if (!s.store || quit_flag) return false;
  Store& store = *s.store;
  std::time_t now = server_now;
  std::time_t every = config.proxy_cache_index_save > 0 ? config.proxy_cache_index_save : kDefaultSaveSeconds;
  if (store.dirty() && !store.saving() && now - store.last_save() >= every) store.save(now);
  bool more = false;
  // A walk starts once expiry_time minutes have passed since the last one ended; with 0 none ever
  // starts.
  if (!s.walking && config.proxy_cache_expiry_time > 0 &&
      now - s.last_walk >= static_cast<std::time_t>(config.proxy_cache_expiry_time) * 60)
    s.walking = true;
  if (s.walking) {
    // expiry_step returns true while entries remain, so the walk resumes on the next call;
    // last_walk is stamped when it ends.
    s.walking = store.expiry_step(now, kSliceEntries);
    if (!s.walking) s.last_walk = now;
    more = s.walking;
  }
  // A true return asks the loop for another call, because a walk or trim still has work.
  if (store.over_size()) more = store.trim_step(kSliceEntries) || more;
  return more;
}

int cache_start() {
  Service& s = service();
  proxy_stats() = ProxyStats{};
  proxy_stats().start = server_now;
  StoreSettings settings = StoreSettings::configured();
  if (!settings.dir.empty()) {
    make_path(settings.dir);
    // A make_path failure is caught by checking that the path is now a directory.
    if (!file_is_directory(settings.dir)) return 1;
  }
  s.store = std::make_unique<Store>(std::move(settings));
  if (s.store->enabled()) log_message("Loading proxy cache index");
  s.store->load();
  s.last_walk = server_now;
  s.walking = false;
  commit_register();
  s.work = BackgroundWork("proxy cache", cache_background);
  return 0;
}

void cache_shutdown() {
  Service& s = service();
  if (!s.store) return;
  s.work = BackgroundWork();
  commit_run();  // a save in flight lands first
  s.store->save(server_now);
  // Lets the final save land too, before the store goes away.
  commit_run();
  s.store.reset();
}

}  // namespace velmor::proxy::cache
