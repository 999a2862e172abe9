/*
 * Plugs the suite's store into the proxy's cache seam. StoreCache answers requests from the store.
 * For each response it asks the store for a fill and wraps it in StoreFill, so the upstream side
 * can send the body and then finish or abandon it.
 */
#include "proxy/cache/plug.h"

#include "core/connection.h"
#include "core/globals.h"
#include "proxy/cache/service.h"
#include "users/groups.h"

namespace velmor::proxy::cache {

namespace {

class StoreFill final : public CacheFill {
 public:
  explicit StoreFill(std::unique_ptr<Fill> fill) : fill_(std::move(fill)) {}
  using OutputSink::send;
  void send(std::string_view bytes) override {
    if (fill_) fill_->send(bytes);
  }
  void finish() override {
    if (fill_) fill_->finish();
    // Resetting after finish turns later send calls into no-ops and keeps abandon from dropping a
    // finished fill.
    fill_.reset();
  }
  void abandon() override { fill_.reset(); }  // a fill let go unfinished takes its entry along

 private:
  std::unique_ptr<Fill> fill_;
};

class StoreCache final : public ResponseCache {
 public:
  bool answer(const ProxyRequest& request, OutputSink& client) override {
    // The answer has a known end, so a client that keeps its connection may.
    return suite_store().answer(request.head, request.url_text(), client, server_now,
                                request.framing.keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
  }

  std::unique_ptr<CacheFill> store(const ProxyRequest& request, const http::ResponseHead& response,
                                   const http::Framing&, const Connection& client) override {
    if (request.private_login()) return nullptr;  // one user's files
    // A client without a group, or whose group lacks the proxy.cache flag, stores nothing.
    bool group_may = client.group() && client.group()->flag("proxy.cache");
    auto fill = suite_store().store(request.head, request.url_text(), response, group_may, server_now);
    if (!fill) return nullptr;
    return std::make_unique<StoreFill>(std::move(fill));
  }
};

}  // namespace

std::unique_ptr<ResponseCache> make_response_cache() { return std::make_unique<StoreCache>(); }

}  // namespace velmor::proxy::cache
