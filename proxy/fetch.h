// The proxy's own fetches for cache requests: what the request queue says
// is due is fetched (a few at a time, one per origin host, while the link
// is up and inside the run window), answered into the cache like any
// response, and an HTML page read for the links to queue next.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::proxy {

// Loads the request list and starts polling it.
void cache_requests_start();
// Saves the list (at shutdown).
void cache_requests_stop();
// One look at the queue: starts what is due. The poll calls it every few
// seconds; tests may call it too.
void cache_requests_poll();

}  // namespace velmor::proxy
