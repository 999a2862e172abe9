// The proxy's counters since the suite started, kept here (beside the
// store) so that the proxy pages read them without knowing the proxy's
// sessions: the proxy counts, the pages only read.
#pragma once

#include <cstdint>
#include <ctime>

namespace velmor::proxy::cache {

struct ProxyStats {
  std::time_t start = 0;
  std::uint64_t connections = 0;    // clients accepted
  std::uint64_t http_requests = 0;  // requests read
  std::uint64_t cache_hits = 0;     // answered from the store
  std::uint64_t completed = 0;      // exchanges relayed to their end
  std::uint64_t cached_data = 0;    // bytes answered from the store
  std::uint64_t link_data = 0;      // bytes relayed from origins
  std::uint64_t local_data = 0;     // bytes of the suite's own pages, handed to the web server
};

inline ProxyStats& proxy_stats() {
  static ProxyStats stats;
  return stats;
}

}  // namespace velmor::proxy::cache
