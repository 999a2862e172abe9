/*
 * Fetches a gopher item for a browser that waits on the proxy, and passes the answer on as an
 * HTTP/1.0 response. GopherSession runs the server's connection: on_open links it to the browser's
 * connection and sends the selector and the response head, on_input passes bytes on or turns menu
 * lines into HTML, and finish closes the page and hands the exchange back to the browser's
 * ClientSession. on_close reports a failed connection as an error page, or cuts the answer short
 * once it has begun.
 */
#include "proxy/gopher.h"

#include "core/config.h"
#include "core/globals.h"
#include "core/network.h"
#include "proxy/access.h"
#include "proxy/http/session.h"

namespace velmor::proxy {

namespace {

// A menu line longer than this comes back as overlong and is dropped in on_input.
constexpr std::size_t kMenuLine = 8192;

// The outward connection of one gopher fetch. The answer's head goes to
// the browser once the server is reached; the body follows as it arrives,
// with the two connections linked so a slow browser holds the server back.
class GopherSession final : public Session {
 public:
  GopherSession(ConnectionRef client, IpAddress client_address, gopher::Item item)
      : client_(client), client_address_(client_address), item_(std::move(item)) {}

  // Each address is judged against the browser's address, not the proxy's own.
  bool may_connect(const IpAddress& address) override { return target_allowed(client_address_, address); }

  Activity activity() const override {
    const ClientSession* cs = client_.session<ClientSession>();
    return {cs ? cs->request().url_text() : std::string(), opened_ ? "Reading gopher answer" : "Connecting"};
  }

  void on_open(Connection& up) override {
    // The server ends its answer by closing its side, which on_input sees through peer_finished.
    up.hear_half_close();
    up.set_line_limit(kMenuLine);
    Connection* client = client_.get();
    // The browser has gone: there is no one to pass the answer to.
    if (!client) return up.close_now();
    opened_ = true;
    client->link(up);
    up.send(item_.selector + "\r\n");
    std::string head = "HTTP/1.0 200 OK\r\nServer: Velmor Server Suite\r\nContent-Type: " +
                       gopher::content_type(item_.type, item_.selector) + "\r\nConnection: close\r\n\r\n";
    // The page's start follows the head, so each menu line can be added as it arrives.
    if (menu()) head += gopher::menu_start();
    client->send(std::move(head));
  }

  void on_input(Connection& up) override {
    Connection* client = client_.get();
    if (!client) return up.close_now();
    // A text or binary item passes through byte for byte.
    if (!menu()) {
      std::string_view data = up.buffered();
      client->send(data);
      relayed_ += data.size();
      up.consume(data.size());
    } else {
      std::string_view line;
      for (LineResult r; (r = up.read_line(line)) != LineResult::need_more;) {
        // Lines after the "." terminator are read and thrown away.
        if (r == LineResult::overlong || ended_) continue;  // a line too long to be a menu item
        // read_line may leave a CR, so both forms end the menu.
        if (line == "." || line == ".\r") {
          ended_ = true;
          continue;
        }
        std::string html = gopher::menu_line(line, text_of(config.server_name));
        relayed_ += html.size();
        client->send(std::move(html));
      }
    }
    if (up.peer_finished()) finish(up, *client);
  }

  void on_close(Connection&, CloseReason reason) override {
    // finish sets done_ before exchange_done closes this connection, so that close is no failure.
    if (done_) return;
    Connection* client = client_.get();
    ClientSession* cs = client_.session<ClientSession>();
    if (!client || !cs) return;
    // Nothing has reached the browser yet, so it still gets an error page: lookup_failed gives
    // failhttp_dns, address_refused gives forbidden, anything else failhttp.
    if (!opened_) {
      cs->upstream_failed(*client, reason == CloseReason::lookup_failed     ? ErrorPage::failhttp_dns
                                   : reason == CloseReason::address_refused ? ErrorPage::forbidden
                                                                            : ErrorPage::failhttp);
      return;
    }
    // A head has already gone out, so no error page can follow.
    client->unlink();
    client->close_after_send();  // the answer ends short
  }

 private:
  bool menu() const { return gopher::shown_as(item_.type) == gopher::Shown::menu; }

  void finish(Connection& up, Connection& client) {
    done_ = true;
    if (menu()) {
      // A last line without its line end is still an item.
      std::string_view rest = up.buffered();
      if (!rest.empty() && !ended_) client.send(gopher::menu_line(rest, text_of(config.server_name)));
      up.consume(rest.size());
      client.send(gopher::menu_end(server_now ? server_now : std::time(nullptr)));
    }
    if (ClientSession* cs = client_.session<ClientSession>()) {
      // Passing keep as false makes the browser's connection close once the answer is sent.
      cs->exchange_done(client, false, 200, relayed_);  // closes this connection too
    } else {
      up.close_now();
    }
  }

  ConnectionRef client_;
  IpAddress client_address_;
  gopher::Item item_;
  bool opened_ = false;
  bool ended_ = false;
  bool done_ = false;
  // The bytes given to the browser after the head: for a menu, the HTML lines' size, not the
  // server's.
  std::uint64_t relayed_ = 0;
};

}  // namespace

// false here makes ClientSession::fetch answer with failhttp.
bool start_gopher_fetch(Connection& client, const ProxyRequest& request) {
  auto item = gopher::item_of(request.url.path, request.url.query);
  if (!item) return false;
  return connect_to(svc::proxy_server, request.host, static_cast<std::uint16_t>(request.port),
                    std::make_unique<GopherSession>(ConnectionRef(client), client.peer().ip, std::move(*item))) !=
         nullptr;
}

}  // namespace velmor::proxy
