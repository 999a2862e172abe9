// The suite's store behind the proxy's cache seam: the client session asks
// it before going upstream, and the upstream session hands it each response
// head and tees the body of a stored one into the fill it gets back.
#pragma once

#include <memory>

#include "proxy/http/cache_port.h"

namespace velmor::proxy::cache {

std::unique_ptr<ResponseCache> make_response_cache();

}  // namespace velmor::proxy::cache
