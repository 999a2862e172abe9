// The suite's proxy store: made from the configuration at start-up (its
// index loaded), kept by background work (index saves while dirty, the
// expiry walk, the size limit) and saved at shutdown.
#pragma once

#include "proxy/cache/store.h"

namespace velmor::proxy::cache {

// The store the proxy answers from and fills; a disabled one before
// cache_start and after cache_shutdown.
Store& suite_store();
// Loads the index. 0, or 1 when the cache folder cannot be made.
int cache_start();
// The background piece's slice (the loop calls it; tests may too).
bool cache_background();
void cache_shutdown();

}  // namespace velmor::proxy::cache
