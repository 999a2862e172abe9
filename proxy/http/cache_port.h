// Where a cache plugs into the proxy's request path. The client session
// asks it twice: before it goes upstream for a request (may the cache
// answer?), and when the upstream response's head has arrived (shall the
// body be kept?). The proxy knows nothing else about the cache; without
// one, the null cache below answers nothing and keeps nothing.
#pragma once

#include <memory>
#include <string_view>

#include "core/output.h"
#include "http/framing.h"
#include "http/head.h"
#include "proxy/http/request.h"

namespace velmor {
class Connection;
}

namespace velmor::proxy {

// The body of one response on its way into the cache. It is given the
// body's bytes as they go to the client, in order, exactly as the origin
// sent them after the head (a chunked body with its chunk lines), through
// OutputSink::send; never a file range. Then exactly one of:
// - finish(): the body reached the end its framing announced (the whole
//   Content-Length, the last chunk, or the origin's close of a body that
//   runs until the close): the entry may be served from now on;
// - abandon(): it did not (the origin closed early, the client went away,
//   a relay failed): nothing of it may ever be served.
// The session always calls one of them before it lets go of the fill.
class CacheFill : public OutputSink {
 public:
  void send_file(FileRange) override {}  // never used: the body arrives as bytes
  virtual void finish() = 0;
  virtual void abandon() = 0;
};

class ResponseCache {
 public:
  virtual ~ResponseCache() = default;

  // Before a request goes upstream (every http request without a body; the
  // cache decides on method, Pragma, Cache-Control, Authorization and the
  // client's group, which `client` carries). True: the cache has queued a
  // whole answer on `client` (a head with a Content-Length and its body, or
  // a 304), and the session goes on to the client's next request once it
  // is sent; nothing goes upstream. False: a miss, the request goes on.
  // `client` is the client's connection, or a record the session looks
  // through before it passes the answer on (a group that filters pages).
  virtual bool answer(const ProxyRequest& request, OutputSink& client) = 0;

  // The response head for `request` has arrived (its framing decided, its
  // fields as the origin sent them). A fill to keep its body, or nullptr to
  // keep nothing. Called once per response that reaches the client, never
  // for a 1xx.
  virtual std::unique_ptr<CacheFill> store(const ProxyRequest& request, const http::ResponseHead& response,
                                           const http::Framing& framing, const Connection& client) = 0;
};

// The cache the proxy asks: the null cache until one is set.
ResponseCache& response_cache();
// Sets the cache (nullptr: the null cache again). The proxy holds no fill
// or answer across the change except those already handed out.
void set_response_cache(std::unique_ptr<ResponseCache> cache);

}  // namespace velmor::proxy
