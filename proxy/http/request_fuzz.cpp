// Arbitrary bytes as a client's request to the proxy: read, checked and
// rewritten. What goes outward must read back as one complete head with
// the same method, the URL's host and "Connection: close", and no field of
// this hop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/head.h"
#include "proxy/http/request.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  http::RequestParser parser;
  if (parser.parse(text) != http::HeadResult::complete) return 0;
  proxy::ProxyRequest request = proxy::read_request(std::move(parser.head));
  if (request.kind != proxy::RequestKind::http) return 0;
  for (bool parent : {false, true}) {
    std::string out = proxy::outward_head(request, {.client = "10.0.0.1", .server = "gate", .add = "X-A: 1", .to_parent = parent});
    // The proxy adds a few fields of its own (Host, Connection, Via, the
    // configured one), so a client head at the limit reads back past it.
    http::RequestParser again({.max_bytes = 64 * 1024, .max_fields = 200});
    if (again.parse(out) != http::HeadResult::complete || again.used() != out.size()) std::abort();
    const http::HeaderList& f = again.head.headers;
    if (again.head.method != request.head.method) std::abort();
    if (f.get("Host") != request.url.host_port() || f.count("Host") != 1) std::abort();
    if (!f.has_token("Connection", "close") || f.count("Connection") != 1) std::abort();
    if (f.has("Proxy-Authorization") || f.has("Proxy-Connection") || f.has("Transfer-Encoding")) std::abort();
    if (http::request_framing(again.head).length != request.framing.length) std::abort();
  }
  return 0;
}
