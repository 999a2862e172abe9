// The client side of the HTTP proxy: reading requests, the checks, the
// cache's answer, and handing the exchange to the upstream side.
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/network.h"
#include "core/relay.h"
#include "core/strfmt.h"
#include "proxy/access.h"
#include "proxy/ftp/fetch.h"
#include "proxy/gopher.h"
#include "proxy/cache/stats.h"
#include "proxy/filter/filter.h"
#include "proxy/http/session.h"
#include "users/groups.h"
#include "users/login.h"
#include "users/users.h"

namespace velmor::proxy {

namespace {

constexpr std::string_view kEstablished =
    "HTTP/1.0 200 Connection established\r\nProxy-agent: Velmor Server Suite\r\n\r\n";

http::HeadLimits request_limits() {
  // A head must fit the input buffer with room to spare: one that fills it
  // is refused at once rather than left waiting for bytes that cannot come.
  http::HeadLimits limits;
  limits.max_bytes = std::min<std::size_t>(limits.max_bytes, static_cast<std::size_t>(socket_buffer_size()) - 1);
  return limits;
}

// Keeps a cache answer to look at before it goes out: its text (the head)
// and its file ranges (the body), recorded for the replay.
class HeldAnswer final : public OutputSink {
 public:
  using OutputSink::send;
  void send(std::string_view bytes) override {
    text_.append(bytes);
    record_.send(bytes);
  }
  void send_file(FileRange range) override {
    ranges_.push_back(range);
    record_.send_file(std::move(range));
  }
  // Whether the body may reach a group that filters: a page that is not
  // HTML always may, an HTML page when the scan finds no phrase in it; one
  // stored compressed (for a browser of a group that does not filter) the
  // scan cannot read.
  enum class Verdict { clean, banned, unreadable };
  Verdict check(filter::PhraseScanner& scanner) const {
    http::ResponseParser head;
    if (head.parse(text_) != http::HeadResult::complete) return Verdict::clean;  // a 304: no body
    auto type = head.head.headers.get("Content-Type");
    if (!type || !filter::is_html(*type)) return Verdict::clean;
    if (auto coding = head.head.headers.get("Content-Encoding"); coding && !str_iequals(trim_blanks(*coding), "identity"))
      return Verdict::unreadable;
    if (scanner.feed(std::string_view(text_).substr(head.used()))) return Verdict::banned;
    std::string piece(64 * 1024, '\0');
    for (const FileRange& r : ranges_) {
      for (std::uint64_t done = 0; r.file && done < r.length;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), r.length - done));
        ssize_t n = ::pread(r.file->get(), piece.data(), want, static_cast<off_t>(r.offset + done));
        if (n <= 0) break;  // the replay meets the same and ends the answer
        if (scanner.feed(std::string_view(piece.data(), static_cast<std::size_t>(n)))) return Verdict::banned;
        done += static_cast<std::uint64_t>(n);
      }
    }
    return Verdict::clean;
  }
  void replay(OutputSink& to) && { std::move(record_).replay(to); }
  std::uint64_t size() const { return record_.size(); }

 private:
  std::string text_;
  std::vector<FileRange> ranges_;
  OutputRecord record_;
};

// Passes a cache answer on, counting its bytes for the statistics.
class CountingSink final : public OutputSink {
 public:
  explicit CountingSink(OutputSink& to) : to_(to) {}
  using OutputSink::send;
  void send(std::string_view bytes) override {
    bytes_ += bytes.size();
    to_.send(bytes);
  }
  void send(std::string&& bytes) override {
    bytes_ += bytes.size();
    to_.send(std::move(bytes));
  }
  void send_file(FileRange range) override {
    bytes_ += range.length;
    to_.send_file(std::move(range));
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  OutputSink& to_;
  std::uint64_t bytes_ = 0;
};

void cache_answered(std::uint64_t bytes) {
  ++cache::proxy_stats().cache_hits;
  cache::proxy_stats().cached_data += bytes;
}

}  // namespace

Session::Activity ClientSession::activity() const {
  std::string_view state;
  switch (state_) {
    case State::reading: state = "Reading request"; break;
    case State::refusing: state = "Refusing login"; break;
    case State::connecting: state = "Connecting"; break;
    case State::body: state = "Sending request body"; break;
    case State::relaying: state = "Relaying response"; break;
    case State::tunnel: state = "Tunnel"; break;
    case State::closing: state = "Closing"; break;
    case State::web: return web_->activity();
  }
  return {state_ == State::reading ? std::string() : request_.url_text(), std::string(state)};
}

void ClientSession::on_open(Connection& c) {
  ++cache::proxy_stats().connections;
  c.hear_half_close();
  if (!must_login_) c.set_group(group_default());
}

void ClientSession::on_input(Connection& c) {
  if (web_) return web_->on_input(c);
  while (state_ == State::reading) {
    std::string_view data = c.buffered();
    if (data.empty()) {
      if (c.peer_finished()) c.close_after_send();
      return;
    }
    if (!parser_) parser_.emplace(request_limits());
    http::HeadResult r = parser_->parse(data);
    if (r == http::HeadResult::need_more) {
      if (c.input_full()) {
        request_ = ProxyRequest{};
        return fail(c, ErrorPage::bad);
      }
      if (c.peer_finished()) c.close_after_send();  // a head cut off: nothing to answer
      return;
    }
    if (r != http::HeadResult::complete) {
      request_ = ProxyRequest{};
      return fail(c, ErrorPage::bad);
    }
    const std::size_t used = parser_->used();
    ProxyRequest request = read_request(std::move(parser_->head));
    parser_.reset();
    if (request.kind == RequestKind::http && is_own_host(request.host)) return own_pages(c, std::move(request), used);
    c.consume(used);
    serve(c, std::move(request));
  }
  if (state_ == State::body) pass_body(c);
  if (state_ == State::tunnel) relay_input(c);
}

bool ClientSession::logged_in(Connection& c, const ProxyRequest& request) {
  if (!must_login_) return true;
  auto value = request.head.headers.get("Proxy-Authorization");
  if (!value) return false;
  if (!credentials_.empty() && *value == credentials_) return true;
  auto credentials = basic_credentials(*value);
  Login login = login_check(c, "Proxy", credentials ? credentials->user : std::string(),
                            credentials ? credentials->password : std::string());
  if (login.result == LoginResult::ok) {
    credentials_ = std::string(*value);
    c.set_user(login.user ? login.user->login : credentials->user);
    c.set_group(login.group);
    c.mark_established();
    return true;
  }
  // A refusal is answered later and later as failures mount.
  state_ = State::refusing;
  c.pause_input();
  c.wake_after(login.delay);
  return false;
}

void ClientSession::serve(Connection& c, ProxyRequest request) {
  request_ = std::move(request);
  ++cache::proxy_stats().http_requests;
  const ProxyRequest& r = request_;
  if (r.kind == RequestKind::bad) {
    if (log_mask & logfac::proxy) log_message("Proxy: bad request:", r.why, logfac::proxy);
    return fail(c, ErrorPage::bad);
  }
  if (!logged_in(c, r)) {
    if (state_ != State::refusing) fail(c, ErrorPage::vhcauth);
    return;
  }
  if (r.kind == RequestKind::unsupported) return fail(c, ErrorPage::unsupsrvc);
  const char* access = r.kind == RequestKind::ftp      ? "proxy.web.ftp.access"
                       : r.kind == RequestKind::gopher ? "proxy.web.gopher.access"
                                                       : "proxy.web.http.access";
  if (!group_permits(c.group(), access) || is_own_host(r.host) || port_forbidden(r.port))
    return fail(c, ErrorPage::forbidden);
  if (filter::url_refused(c.group().get(), c.user(), r.url_text())) return fail(c, ErrorPage::forbidden);
  const std::string& parent = text_of(config.proxy_external);
  // Without a parent proxy, ftp and gopher are fetched here; with one, they
  // go to it as they came, like any other request.
  if ((r.kind == RequestKind::ftp || r.kind == RequestKind::gopher) && parent.empty()) return fetch(c);
  const bool tunnel = r.kind == RequestKind::tunnel;
  if (!tunnel && r.framing.body == http::BodyKind::none && !r.private_login() && answer_from_cache(c)) {
    if (!r.framing.keep_alive) {
      state_ = State::closing;
      c.close_after_send();
    }
    return;
  }
  std::string host = r.host;
  int port = r.port;
  if (!tunnel && !parent.empty()) {
    if (!group_permits(c.group(), "proxy.external.access")) return fail(c, ErrorPage::forbidden);
    auto where = host_port_parse(parent);
    if (!where) return fail(c, ErrorPage::failhttp);
    host = where->host;
    port = where->port ? where->port : (config.proxy_external_sock_port ? config.proxy_external_sock_port : 8080);
  }
  Connection* up = connect_to(tunnel ? svc::ssl_server : svc::proxy_server, host, static_cast<std::uint16_t>(port),
                              std::make_unique<UpstreamSession>(ConnectionRef(c), c.peer().ip, tunnel));
  if (!up) return fail(c, ErrorPage::failhttp);
  state_ = State::connecting;
  c.pause_input();
}

// ftp and gopher URLs: the proxy plays the client of those protocols. Only
// an anonymous FTP file is answered from (and kept in) the cache: a login's
// files are that user's.
void ClientSession::fetch(Connection& c) {
  const ProxyRequest& r = request_;
  if (!r.is_get()) return fail(c, ErrorPage::unsupsrvc);
  const bool anonymous = r.kind == RequestKind::ftp && !r.private_login();
  if (anonymous && response_cache().answer(r, c)) {
    log_access(c, 200, 0);
    state_ = State::closing;
    c.close_after_send();
    return;
  }
  const bool started = r.kind == RequestKind::ftp ? start_ftp_fetch(c, r, anonymous) : start_gopher_fetch(c, r);
  if (!started) return fail(c, ErrorPage::failhttp);
  state_ = State::relaying;
  c.pause_input();
}

// The cache's answer goes straight out, unless the group filters pages:
// then a stored HTML page is read through the phrase scan first, so a
// filtered group never gets from the cache what it would not get from the
// origin.
bool ClientSession::answer_from_cache(Connection& c) {
  std::unique_ptr<filter::PhraseScanner> scanner = filter::phrase_scanner(c.group().get());
  if (!scanner) {
    CountingSink counted(c);
    if (!response_cache().answer(request_, counted)) return false;
    cache_answered(counted.bytes());
    log_access(c, 200, counted.bytes());
    return true;
  }
  HeldAnswer answer;
  if (!response_cache().answer(request_, answer)) return false;
  HeldAnswer::Verdict verdict = answer.check(*scanner);
  if (verdict == HeldAnswer::Verdict::unreadable) return false;  // the origin's page, unencoded
  if (verdict == HeldAnswer::Verdict::banned) {
    filter::phrase_found(c.group().get(), c.user(), request_.url_text());
    fail(c, ErrorPage::forbidden);
    return true;
  }
  const std::uint64_t bytes = answer.size();
  std::move(answer).replay(c);
  cache_answered(bytes);
  log_access(c, 200, bytes);
  return true;
}

void ClientSession::upstream_open(Connection& c, Connection& upstream) {
  c.link(upstream);
  c.resume_input();
  if (request_.kind == RequestKind::tunnel) {
    state_ = State::tunnel;
    c.send(kEstablished);
    log_access(c, 200, 0);
    return;  // resume_input offers what the client sent behind its request
  }
  Outward how{.client = c.peer().text,
              .via_long = config.proxy_add_via,
              .server = text_of(config.server_name),
              .remove = text_of(config.proxy_headers_remove),
              .add = text_of(config.proxy_headers_add),
              .to_parent = !text_of(config.proxy_external).empty(),
              .identity = filter::phrase_scanner(c.group().get()) != nullptr};
  upstream.send(outward_head(request_, how));
  body_left_ = request_.framing.body == http::BodyKind::length ? request_.framing.length : 0;
  state_ = State::body;
  pass_body(c);
}

void ClientSession::pass_body(Connection& c) {
  Connection* up = c.partner();
  std::string_view data = c.buffered();
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), body_left_));
  if (n && up) {
    up->send(data.substr(0, n));
    c.consume(n);
    body_left_ -= n;
  }
  if (body_left_ == 0) {
    // The rest is the next request: it waits until this exchange is over.
    state_ = State::relaying;
    c.pause_input();
  } else if (c.peer_finished()) {
    c.close_now();  // the body will never come whole
  }
}

void ClientSession::exchange_done(Connection& c, bool keep, int status, std::uint64_t bytes) {
  ++cache::proxy_stats().completed;
  cache::proxy_stats().link_data += bytes;
  log_access(c, status, bytes);
  // An answer that came before the whole body: the rest of it is no request.
  if (state_ == State::body) keep = false;
  if (Connection* up = c.partner()) {
    c.unlink();
    up->close_now();
  }
  if (!keep) {
    state_ = State::closing;
    c.close_after_send();
    return;
  }
  state_ = State::reading;
  c.resume_input();
}

void ClientSession::content_refused(Connection& c) {
  c.unlink();
  c.send(filter::content_filter_text());
  log_access(c, 403, 0);
  state_ = State::closing;
  c.close_after_send();
}

void ClientSession::upstream_failed(Connection& c, ErrorPage page, std::string_view detail) {
  c.unlink();
  fail(c, page, detail);
}

void ClientSession::fail(Connection& c, ErrorPage page, std::string_view detail) {
  const bool names_url = page == ErrorPage::failhttp || page == ErrorPage::failhttp_dns || page == ErrorPage::ftpwwwprob;
  c.send(error_response(page, names_url ? request_.url_text() : std::string(), detail));
  log_access(c, error_page_status(page), 0);
  state_ = State::closing;
  c.close_after_send();
}

void ClientSession::on_timer(Connection& c) {
  if (web_) return web_->on_timer(c);
  if (state_ == State::refusing) fail(c, ErrorPage::vhcauth);
}

void ClientSession::on_wake(Connection& c) {
  if (web_) web_->on_wake(c);
}

void ClientSession::on_drained(Connection& c) {
  if (web_) web_->on_drained(c);
}

// The suite's own host ("localhost", "loopback" or proxy.www.hook): the
// request goes, as it came, to the web server's session on this same
// connection. That session answers this one request and closes, so a
// browser's next request for another site opens a new proxy connection.
void ClientSession::own_pages(Connection& c, ProxyRequest request, std::size_t used) {
  request_ = std::move(request);
  ++cache::proxy_stats().http_requests;
  if (!logged_in(c, request_)) {
    c.consume(used);
    if (state_ != State::refusing) fail(c, ErrorPage::vhcauth);
    return;
  }
  // The web server's own rule for this address holds too (web.block, web.auth).
  const ServiceDescriptor* web = service_find(svc::web);
  const Admission admission = web ? service_admit(*web, c.peer().ip) : Admission::refused;
  if (!group_permits(c.group(), "proxy.web.local.access") || admission == Admission::refused || !web->make_session) {
    c.consume(used);
    return fail(c, ErrorPage::forbidden);
  }
  if (log_mask & logfac::proxy) log_message("Proxy: to the web server: ", request_.url_text(), logfac::proxy);
  web_ = web->make_session(c, admission);
  state_ = State::web;
  sent_before_web_ = c.bytes_sent();
  web_->on_open(c);
  web_->on_input(c);
}

void ClientSession::on_close(Connection& c, CloseReason reason) {
  if (web_) {
    cache::proxy_stats().local_data += c.bytes_sent() - sent_before_web_;
    return web_->on_close(c, reason);
  }
  if (Connection* up = c.partner()) {
    c.unlink();
    if (state_ == State::tunnel) {
      up->close_after_send();
    } else {
      up->close_now();
    }
  }
}

// One line per exchange: client, user, time, request line, status, bytes.
void ClientSession::log_access(Connection& c, int status, std::uint64_t bytes) {
  char when[64];
  std::time_t now = server_now ? server_now : std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &tm);
  const std::string& user = c.user();
  log_write(strprintf("%s - %s [%s] \"%s %s\" %d %llu", c.peer().text.c_str(), user.empty() ? "-" : user.c_str(), when,
                      request_.head.method.c_str(), request_.url_text().c_str(), status,
                      static_cast<unsigned long long>(bytes)),
            logchan::proxy_access);
}

}  // namespace velmor::proxy
