/*
 * Holds the one cache the proxy consults, replaceable at run time, with a cache that never answers
 * or stores as the fallback.
 */
#include "proxy/http/cache_port.h"

namespace velmor::proxy {

namespace {

class NullCache final : public ResponseCache {
 public:
  bool answer(const ProxyRequest&, OutputSink&) override { return false; }
  std::unique_ptr<CacheFill> store(const ProxyRequest&, const http::ResponseHead&, const http::Framing&,
                                   const Connection&) override {
    return nullptr;
  }
};

// Created on first use, so response_cache works before any cache is set.
std::unique_ptr<ResponseCache>& current() {
  static std::unique_ptr<ResponseCache> cache = std::make_unique<NullCache>();
  return cache;
}

}  // namespace

ResponseCache& response_cache() { return *current(); }

void set_response_cache(std::unique_ptr<ResponseCache> cache) {
  // A null argument brings the null cache back, so response_cache never dereferences an empty
  // pointer.
  current() = cache ? std::move(cache) : std::make_unique<NullCache>();
}

}  // namespace velmor::proxy
