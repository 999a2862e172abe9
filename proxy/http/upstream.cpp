// The upstream side of the HTTP proxy: the origin's (or the parent's)
// response is read head first, its framing decided once, and its body
// passed to the client (and a cache fill) up to the end it announced; a
// tunnel just relays.
#include <algorithm>

#include "core/relay.h"
#include "http/framing.h"
#include "http/response.h"
#include "proxy/access.h"
#include "proxy/filter/filter.h"
#include "proxy/http/session.h"

namespace velmor::proxy {

bool UpstreamSession::may_connect(const IpAddress& address) { return target_allowed(client_address_, address); }

Session::Activity UpstreamSession::activity() const {
  const ClientSession* cs = client_.session<ClientSession>();
  std::string_view state = tunnel_ ? "Tunnel"
                           : !opened_ ? "Connecting"
                           : state_ == State::head ? "Reading response head"
                           : state_ == State::done ? "Done"
                                                   : "Reading response body";
  return {cs ? cs->request().url_text() : std::string(), std::string(state)};
}

void UpstreamSession::on_open(Connection& up) {
  up.hear_half_close();
  opened_ = true;
  Connection* client = client_.get();
  ClientSession* cs = client_.session<ClientSession>();
  if (!client || !cs) return up.close_now();
  cs->upstream_open(*client, up);
}

void UpstreamSession::on_input(Connection& up) {
  if (tunnel_) return relay_input(up);
  Connection* client = client_.get();
  ClientSession* cs = client_.session<ClientSession>();
  if (!client || !cs) return up.close_now();
  if (state_ == State::head) read_head(up, *client, *cs);
  if (state_ == State::body || state_ == State::raw) read_body(up, *client, *cs);
}

void UpstreamSession::read_head(Connection& up, Connection& client, ClientSession& cs) {
  for (;;) {
    if (!parser_) parser_.emplace();
    http::HeadResult r = parser_->parse(up.buffered());
    if (r == http::HeadResult::need_more && up.input_full()) {
      // A head larger than the buffer: passed on as it is, to the close.
      state_ = State::raw;
      keep_ = false;
      status_ = 200;
      return;
    }
    if (r == http::HeadResult::need_more) {
      if (up.peer_finished()) up.close_now(CloseReason::peer_closed);  // errhttp, from on_close
      return;
    }
    if (r != http::HeadResult::complete) return up.close_now(CloseReason::failed);
    up.consume(parser_->used());
    http::ResponseHead head = std::move(parser_->head);
    parser_.reset();
    if (head.status >= 100 && head.status < 200) {
      if (head.status == 100) client.send(http::write_head(head));  // the client may be waiting to send its body
      continue;
    }
    const ProxyRequest& request = cs.request();
    framing_ = http::response_framing(head, request.head.method);
    if (!framing_.ok()) return up.close_now(CloseReason::failed);
    status_ = head.status;
    keep_ = request.framing.keep_alive && framing_.body != http::BodyKind::until_close;
    fill_ = response_cache().store(request, head, framing_, client);
    http::ResponseHead out = std::move(head);
    out.headers.remove_hop_by_hop();
    out.version = 11;
    if (!keep_) {
      out.headers.add("Connection", "close");
    } else if (request.head.version < 11) {
      out.headers.add("Connection", "keep-alive");
    }
    // A page a filtering group asked for is scanned on its way; its head
    // waits for the first piece of the body, so a phrase there still gets
    // the whole refusal page instead of a page cut short.
    if (auto type = out.headers.get("Content-Type"); type && filter::is_html(*type))
      scanner_ = filter::phrase_scanner(client.group().get());
    if (scanner_) {
      held_head_ = http::write_head(out);
    } else {
      client.send(http::write_head(out));
    }
    left_ = framing_.length;
    state_ = State::body;
    return;
  }
}

bool UpstreamSession::deliver(Connection& up, Connection& client, ClientSession& cs, std::size_t n,
                              std::optional<std::string_view> text) {
  if (!n) return true;
  std::string_view bytes = up.buffered().substr(0, n);
  if (scanner_ && scanner_->feed(text.value_or(bytes))) {
    refuse_page(up, client, cs);
    return false;
  }
  send_held_head(client);
  client.send(bytes);
  if (fill_) fill_->send(bytes);
  relayed_ += n;
  up.consume(n);
  return true;
}

void UpstreamSession::send_held_head(Connection& client) {
  if (held_head_.empty()) return;
  client.send(std::move(held_head_));
  held_head_.clear();
}

// A banned phrase: nothing more of the page goes on, and none of it is kept.
void UpstreamSession::refuse_page(Connection& up, Connection& client, ClientSession& cs) {
  if (fill_) {
    fill_->abandon();
    fill_.reset();
  }
  state_ = State::done;
  filter::phrase_found(client.group().get(), client.user(), cs.request().url_text());
  if (!held_head_.empty()) {
    held_head_.clear();
    cs.upstream_failed(client, ErrorPage::forbidden);
  } else {
    cs.content_refused(client);
  }
  up.close_now();
}

void UpstreamSession::read_body(Connection& up, Connection& client, ClientSession& cs) {
  std::string_view data = up.buffered();
  switch (state_ == State::raw ? http::BodyKind::until_close : framing_.body) {
    case http::BodyKind::none:
      return complete(up, cs);
    case http::BodyKind::length: {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size()));
      if (!deliver(up, client, cs, n)) return;
      left_ -= n;
      if (left_ == 0) return complete(up, cs);
      break;
    }
    case http::BodyKind::chunked: {
      // Passed on as framed; the scan reads the data alone, so a phrase
      // that a chunk's size line cuts in two is still seen whole.
      std::string text;
      http::ChunkStep step = chunks_.feed(data, scanner_ ? &text : nullptr);
      if (!deliver(up, client, cs, step.used, std::string_view(text))) return;
      if (step.result == http::ChunkResult::done) return complete(up, cs);
      if (step.result != http::ChunkResult::need_more) return up.close_now(CloseReason::failed);
      break;
    }
    case http::BodyKind::until_close:
      if (!deliver(up, client, cs, data.size())) return;
      if (up.peer_finished()) return complete(up, cs);
      return;
  }
  if (up.peer_finished()) up.close_now(CloseReason::peer_closed);  // short: on_close abandons it
}

void UpstreamSession::complete(Connection& up, ClientSession& cs) {
  state_ = State::done;
  if (fill_) {
    fill_->finish();
    fill_.reset();
  }
  if (Connection* client = client_.get()) {
    send_held_head(*client);
    cs.exchange_done(*client, keep_, status_, relayed_);  // closes this connection
  } else {
    up.close_now();
  }
}

void UpstreamSession::on_close(Connection& up, CloseReason reason) {
  if (fill_) {
    fill_->abandon();
    fill_.reset();
  }
  Connection* client = client_.get();
  ClientSession* cs = client_.session<ClientSession>();
  if (!client || state_ == State::done) return;
  if (tunnel_ && opened_) {
    if (client->partner() == &up) client->unlink();
    client->close_after_send();
    return;
  }
  if (state_ == State::head && !opened_) {
    ErrorPage page = reason == CloseReason::lookup_failed     ? ErrorPage::failhttp_dns
                     : reason == CloseReason::address_refused ? ErrorPage::forbidden
                                                              : ErrorPage::failhttp;
    if (cs) cs->upstream_failed(*client, page);
    return;
  }
  if (state_ == State::head) {
    if (cs) cs->upstream_failed(*client, ErrorPage::errhttp);
    return;
  }
  // The answer is half way to the client: it ends short, and so does its connection.
  send_held_head(*client);
  if (client->partner() == &up) client->unlink();
  client->close_after_send();
}

}  // namespace velmor::proxy
