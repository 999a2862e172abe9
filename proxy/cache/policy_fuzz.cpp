// Any bytes as a request head followed by a response head (split at the
// first byte's choice): the store decision never stores what may not be
// shared or whose end is unknown, and an explicit expiry lies ahead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/head.h"
#include "proxy/cache/policy.h"

using namespace velmor;
using namespace velmor::proxy::cache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t split = text.empty() ? 0 : data[0] % text.size();
  http::RequestParser request;
  http::ResponseParser response;
  if (request.parse(text.substr(0, split)) != http::HeadResult::complete) return 0;
  if (response.parse(text.substr(split)) != http::HeadResult::complete) return 0;
  constexpr std::time_t now = 1'700'000'000;
  StorePolicy policy{data[1] & 7, (data[1] & 8) ? 1024u : 0u, (data[1] & 16) == 0};
  may_answer(request.head);
  if_modified_since(request.head, now);
  std::string url = "http://h" + request.head.target;
  Decision d = decide_store(request.head, url, response.head, policy, now);
  if (d.verdict != Verdict::store) return 0;
  const http::HeaderList& h = response.head.headers;
  if (request.head.method != "GET" || response.head.status != 200 || d.length == 0 || h.has("Transfer-Encoding") ||
      h.has("Set-Cookie") || !policy.group_may_store || (policy.max_bytes && d.length > policy.max_bytes))
    std::abort();
  if (d.expires && *d.expires <= now) std::abort();
  return 0;
}
