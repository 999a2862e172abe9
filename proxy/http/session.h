// The HTTP proxy's two sessions. A ClientSession reads a browser's requests
// one at a time, checks them (login, the group's options, the proxy's
// rules), asks the cache, and opens an UpstreamSession to the origin, the
// parent proxy, or a CONNECT tunnel's target; the two connections are then
// linked, so either side's reading waits while the other is backlogged.
//
// One request, one exchange: while an exchange runs, the client's later
// bytes wait unread; when the response ended where its framing said, the
// upstream connection is closed and the next request is read; a response
// without a known end (or a client that asked to close) ends the client's
// connection after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/connection.h"
#include "http/chunked.h"
#include "http/head.h"
#include "proxy/http/cache_port.h"
#include "proxy/http/error_page.h"
#include "proxy/http/request.h"
#include "proxy/filter/filter.h"

namespace velmor::proxy {

class ClientSession final : public Session {
 public:
  // `must_login`: the client logs in (Proxy-Authorization) before anything
  // is relayed for it.
  explicit ClientSession(bool must_login) : must_login_(must_login) {}
  void on_open(Connection& c) override;
  void on_input(Connection& c) override;
  void on_timer(Connection& c) override;
  void on_wake(Connection& c) override;
  void on_drained(Connection& c) override;
  void on_close(Connection& c, CloseReason reason) override;
  Activity activity() const override;
  Session* handed_to() const override { return web_.get(); }

  // From the upstream side.
  const ProxyRequest& request() const { return request_; }
  void upstream_open(Connection& c, Connection& upstream);
  // The exchange cannot go on before anything of the answer reached the
  // client; `detail` (what a server said) is shown on the page.
  void upstream_failed(Connection& c, ErrorPage page, std::string_view detail = {});
  // The response was relayed: with `keep`, the next request may follow.
  void exchange_done(Connection& c, bool keep, int status, std::uint64_t bytes);
  // A banned phrase turned up after the page began: the browser gets the
  // filter's text after what it has, and the connection ends.
  void content_refused(Connection& c);

 private:
  enum class State {
    reading,     // waiting for a request's head
    refusing,    // a refused login is answered a while later
    connecting,  // the upstream connection is being made
    body,        // passing the request's declared body on
    relaying,    // the response is on its way; later bytes wait
    tunnel,      // CONNECT: bytes pass both ways
    closing,
    web,         // handed to the web server's session, which hears all from now on
  };
  void serve(Connection& c, ProxyRequest request);
  // A request for the suite's own pages, whose head (`used` bytes) is still
  // unread: handed to the web server when the user may, else refused.
  void own_pages(Connection& c, ProxyRequest request, std::size_t used);
  bool logged_in(Connection& c, const ProxyRequest& request);
  void fail(Connection& c, ErrorPage page, std::string_view detail = {});
  void fetch(Connection& c);
  void pass_body(Connection& c);
  bool answer_from_cache(Connection& c);
  void log_access(Connection& c, int status, std::uint64_t bytes);

  bool must_login_;
  State state_ = State::reading;
  std::optional<http::RequestParser> parser_;
  ProxyRequest request_;
  std::string credentials_;  // the Proxy-Authorization value that logged in
  std::uint64_t body_left_ = 0;
  std::unique_ptr<Session> web_;  // the web server's session, once handed over
  std::uint64_t sent_before_web_ = 0;
};

class UpstreamSession final : public Session {
 public:
  UpstreamSession(ConnectionRef client, IpAddress client_address, bool tunnel)
      : client_(client), client_address_(client_address), tunnel_(tunnel) {}
  void on_open(Connection& up) override;
  void on_input(Connection& up) override;
  void on_close(Connection& up, CloseReason reason) override;
  bool may_connect(const IpAddress& address) override;
  Activity activity() const override;

 private:
  enum class State { head, body, raw, done };
  void read_head(Connection& up, Connection& client, ClientSession& cs);
  void read_body(Connection& up, Connection& client, ClientSession& cs);
  // False when the filter stopped the page (this connection is closing).
  // `text` is what the phrase scan reads: the bytes themselves, or for a
  // chunked body their data without the framing.
  bool deliver(Connection& up, Connection& client, ClientSession& cs, std::size_t n,
               std::optional<std::string_view> text = std::nullopt);
  void send_held_head(Connection& client);
  void refuse_page(Connection& up, Connection& client, ClientSession& cs);
  void complete(Connection& up, ClientSession& cs);

  ConnectionRef client_;
  IpAddress client_address_;
  bool tunnel_;
  bool opened_ = false;
  State state_ = State::head;
  std::optional<http::ResponseParser> parser_;
  http::Framing framing_;
  http::ChunkedDecoder chunks_;
  std::uint64_t left_ = 0;
  std::uint64_t relayed_ = 0;
  int status_ = 0;
  bool keep_ = false;
  std::unique_ptr<CacheFill> fill_;
  std::unique_ptr<filter::PhraseScanner> scanner_;  // the group's banned phrases, for an HTML page
  std::string held_head_;  // the response head, until the scan saw the body's first piece
};

}  // namespace velmor::proxy
