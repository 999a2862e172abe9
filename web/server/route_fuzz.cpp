// Any request target: what it routes to never leaves the tree, and no
// Location made from it can carry a control byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/server/route.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  velmor::web::Route r = velmor::web::route_target(target);
  if (r.verdict == velmor::web::RouteVerdict::ok) {
    if (r.path.empty() || r.path.front() != '/') std::abort();
    if (r.path.find("/.") != std::string_view::npos || r.user.find('/') != std::string_view::npos) std::abort();
    for (char c : r.path + r.user)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  }
  for (char c : velmor::web::location_for(r.path + r.user, r.query, r.has_query))
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) std::abort();
  return 0;
}
