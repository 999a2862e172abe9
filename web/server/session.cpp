/*
 * Runs the HTTP exchange on one web connection as a state machine held in state_. read_head parses
 * a head into req_. start_body checks its framing and either spools a counted body to a temporary
 * file through read_body or goes straight to authenticate, which sets the user fields and calls
 * resolve. An answer ends in finish, which keeps the connection for the next head, or in error and
 * end_connection, which move to done. A refused password parks the session in waiting until
 * on_timer resumes it, and the last Basic credentials accepted on the connection are remembered so
 * a repeated header is not checked again.
 */
#include "web/server/session.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <ctime>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/network.h"
#include "core/strfmt.h"
#include "core/tls.h"
#include "core/util.h"
#include "http/date.h"
#include "http/framing.h"
#include "users/groups.h"
#include "users/login.h"
#include "users/users.h"
#include "web/server/guard.h"
#include "web/server/pages.h"

namespace velmor::web {

namespace {

// Requests answered in one pass before the others get their turn.
constexpr int kRequestsPerPass = 32;

// Reason phrases for status lines and the fallback error page; any other status is just "Error".
std::string_view reason_of(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Authentication Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace

// HTTPS counts as on only when its socket is enabled and TLS can be used.
bool https_on() { return config.webs_sock_enabled && tls_available(); }

// Removes a spooled request body when its request is dropped; an empty path means no file was
// made.
BodyFile::~BodyFile() {
  if (!path.empty()) ::unlink(path.c_str());
}

void WebSession::on_open(Connection&) {}

void WebSession::on_input(Connection& c) {
  // Each input event starts a new count for read_head's per-pass request limit.
  served_this_pass_ = 0;
  // Each handler returns true to go on, or false when it must wait for input or has handed the
  // request on. The waiting, page and script states read nothing, so the loop ends there.
  while (!c.closed() && !c.output_full() && !c.input_paused()) {
    bool more = false;
    switch (state_) {
      case State::head: more = read_head(c); break;
      case State::body: more = read_body(c); break;
      case State::done:
        // What a client sends after the last answer is dropped unread.
        c.consume(c.buffered().size());
        break;
      case State::waiting:
      case State::page:
      case State::script: break;
    }
    if (!more) return;
  }
}

// Runs when a login delay ends. Input resumes and the held request is answered, either with a
// pending redirect or through resolve with the user fields authenticate left. If that answer kept
// the connection, requests already buffered are read at once.
void WebSession::on_timer(Connection& c) {
  if (state_ != State::waiting) return;
  c.resume_input();
  state_ = State::head;
  if (!pending_relocation_.empty()) {
    relocate_to(c, std::exchange(pending_relocation_, {}), false);
  } else {
    resolve(c);
  }
  if (state_ == State::head) on_input(c);
}

// Continues a page that was waiting. As in on_timer, reading resumes when the page left the
// connection ready for another head.
void WebSession::on_wake(Connection& c) {
  if (state_ != State::page || !page_) return;
  continue_page(c);
  if (state_ == State::head) on_input(c);
}

bool WebSession::read_head(Connection& c) {
  std::string_view in = c.buffered();
  // With no bytes buffered and the client's side closed, the connection ends once its output is
  // sent.
  if (in.empty()) {
    if (c.peer_finished()) c.close_after_send();
    return false;
  }
  // After 32 heads in one pass the turn goes to other connections: a client pipelining 40 requests
  // gets 32 handled now and the rest on a later pass.
  if (++served_this_pass_ > kRequestsPerPass) {
    c.yield_turn();
    return false;
  }
  // The parser stays in parser_ between calls until a head completes, and is then dropped so the
  // next request starts a fresh one.
  if (!parser_) parser_ = std::make_unique<http::RequestParser>();
  http::HeadResult r = parser_->parse(in);
  if (r == http::HeadResult::need_more) {
    // A head that fills the whole input buffer cannot end: refused now
    // rather than after the time-out.
    if (c.input_full()) {
      error(c, 400, "error");
    } else if (c.peer_finished()) {
      c.close_after_send();
    }
    return false;
  }
  if (r != http::HeadResult::complete) {
    // Only the first 30 bytes of a bad head are logged.
    log_message("Bad web request headers: ", std::string(in.substr(0, std::min<std::size_t>(in.size(), 30))),
                logfac::web);
    error(c, 400, "error");
    return false;
  }
  // Only the head's bytes are consumed; what follows may be a body or the next request.
  c.consume(parser_->used());
  req_.emplace();
  req_->head = std::move(parser_->head);
  parser_.reset();
  return start_body(c);
}

// Checks the framing and routes the target before any body is read. Returns true to keep reading,
// both while a body is expected and when the answer already left the connection ready for the next
// head.
bool WebSession::start_body(Connection& c) {
  Request& rq = *req_;
  http::Framing framing = http::request_framing(rq.head);
  if (!framing.ok()) {
    log_message("Bad web request: ", std::string(framing.error), logfac::web);
    error(c, 400, "error");
    return false;
  }
  // A request the proxy handed over is the only one: the browser's next may
  // be for another site, which is the proxy's to serve.
  rq.keep_alive = framing.keep_alive && rq.versioned() && c.service() != svc::proxy;
  rq.route = route_target(rq.head.target);
  bool post = rq.head.method == "POST";
  // Chunked bodies, and POST with a length of 0, get 411 with a fixed text, and the connection
  // ends without an error page.
  if (framing.body == http::BodyKind::chunked || (post && framing.length == 0)) {
    // Only a counted body is taken: the answer says so and the connection ends.
    c.send(strprintf("HTTP/1.1 411 Content length required\r\nServer: Velmor Server Suite (%s)\r\n"
                     "Content-Type: text/html\r\nConnection: Close\r\n\r\n"
                     "Bad POST request - content length required\r\n",
                     kVersion));
    access_log(c, 411, 0);
    end_connection(c);
    return false;
  }
  // A counted body over kMaxBody gets 413. Otherwise it is spooled to a mkostemp file in tmp_dir,
  // or in /tmp when none is set. If that fails, the folder is created and one more attempt
  // follows; a second failure gives 500.
  if (framing.body == http::BodyKind::length && framing.length > 0) {
    if (framing.length > kMaxBody) {
      error(c, 413, "error");
      return false;
    }
    std::string tmp = paths.tmp_dir.empty() ? std::string("/tmp") : paths.tmp_dir;
    std::string name = tmp + "/web-XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      make_path(tmp);
      fd = ::mkostemp(name.data(), O_CLOEXEC);
    }
    if (fd >= 0) {
      rq.body.fd = UniqueFd(fd);
      rq.body.path = name;
    }
    if (!rq.body.fd) {
      log_message("Web: no temporary file for a request body in ", tmp, logfac::web);
      error(c, 500, "error");
      return false;
    }
    rq.has_body = true;
    body_left_ = framing.length;
    // 100 Continue goes only to HTTP/1.1 or later clients that asked for it, and before any body
    // byte is read.
    if (rq.head.version >= 11 && rq.head.headers.has_token("Expect", "100-continue")) {
      c.send("HTTP/1.1 100 Continue\r\n\r\n");
    }
    state_ = State::body;
    return true;
  }
  // Without a body, the request goes on at once.
  authenticate(c);
  return state_ == State::head;
}

// Never writes more than body_left_: with 10 bytes left and 25 buffered, 10 are written and 15
// stay for the next head. A failed write still consumes its bytes and answers 500.
bool WebSession::read_body(Connection& c) {
  std::string_view in = c.buffered();
  if (in.empty()) {
    if (c.peer_finished()) c.close_after_send();
    return false;
  }
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, in.size()));
  if (write_all(req_->body.fd.get(), in.substr(0, n)) != 0) {
    c.consume(n);
    error(c, 500, "error");
    return false;
  }
  c.consume(n);
  body_left_ -= n;
  req_->body_length += n;
  if (body_left_ > 0) return true;
  ::lseek(req_->body.fd.get(), 0, SEEK_SET);
  read_form_body();
  state_ = State::head;
  authenticate(c);
  return state_ == State::head;
}

// Sets rq.user, rq.home and rq.group, starting from the connection's group, then resolves. A
// session cookie is looked up only when no Authorization header is sent, and its user must still
// exist under exactly that name. A failed login without a delay, or a refusal, still goes on to
// resolve with no user.
void WebSession::authenticate(Connection& c) {
  Request& rq = *req_;
  rq.group = c.group();
  std::optional<std::string_view> auth = rq.head.headers.get("Authorization");
  std::optional<std::string> session = cookie_value(rq.head.headers, kSessionCookie);
  std::optional<std::string> session_user =
      session && !auth ? login_sessions().user_of(*session, std::time(nullptr)) : std::nullopt;
  if (session_user) {
    if (const UserRecord* u = user_find(*session_user); u && u->login == *session_user) {
      rq.user = u->login;
      rq.home = u->home;
      rq.group = group_find(u->group);
      rq.session = *session;
    }
  } else if (auth && auth->size() > 6 && strncasecmp(auth->data(), "basic ", 6) == 0) {
    if (!verified_credentials_.empty() && *auth == verified_credentials_) {
      if (const UserRecord* u = user_find(verified_user_)) {
        rq.user = u->login;
        rq.home = u->home;
        rq.group = group_find(u->group);
      }
    } else if (!c.secure() && !c.peer().ip.is_private() && https_on()) {
      // A password in the clear from outside while HTTPS is there: not taken.
      rq.login_refusal = "plain";
      log_message("WEB login refused: password in the clear from ", c.peer().text, logfac::web);
    } else {
      // At most 256 characters after "Basic " are decoded and the name is cut to 64. A pair
      // without a colon is a name with an empty password.
      std::string pair = base64_decode(auth->substr(6, 256));
      std::size_t colon = pair.find(':');
      std::string name = pair.substr(0, colon);
      std::string password = colon == std::string::npos ? std::string() : pair.substr(colon + 1);
      Login login = login_check(c, "WEB", name.substr(0, 64), password, "web.access");
      if (login.result == LoginResult::ok) {
        rq.user = login.user->login;
        rq.home = login.user->home;
        rq.group = login.group;
        // The header is stored as sent, so only a byte-identical header on this connection skips
        // login_check.
        verified_credentials_ = std::string(*auth);
        verified_user_ = rq.user;
        c.set_user(rq.user);
        c.mark_established();
      } else if (login.result == LoginResult::forbidden) {
        rq.login_refusal = "forbidden";
      } else if (login.delay.count() > 0) {
        // A refused password is answered late; other clients are served meanwhile.
        state_ = State::waiting;
        // The request stays in req_ with input paused, and on_timer answers it when the delay
        // ends.
        c.pause_input();
        c.wake_after(login.delay);
        return;
      }
    }
  }
  resolve(c);
}

// Returns the status line plus Server, Connection and Date, without the blank line that ends a
// head; callers add it.
std::string WebSession::head_text(int status, std::string_view reason, bool keep) const {
  return strprintf("HTTP/1.1 %d %.*s\r\nServer: Velmor Server Suite (%s)\r\nConnection: %s\r\nDate: %s\r\n", status,
                   static_cast<int>(reason.size()), reason.data(), kVersion, keep ? "Keep-Alive" : "Close",
                   http::http_date(std::time(nullptr)).c_str());
}

// Always ends the connection, whatever keep-alive said. The body is the error template `page`; if
// none renders, an inline page names the status and the template. Without a request, or for an
// unversioned one, only the body goes out. extra_field follows the status line and must end in
// CRLF. For HEAD, Content-Length still counts the unsent body.
void WebSession::error(Connection& c, int status, std::string_view page, std::string_view extra_field) {
  bool versioned = !req_ || req_->versioned();
  bool head_only = req_ && req_->head_only();
  std::string body;
  if (std::optional<std::string> text = render_error_page(page_request(c, nullptr), page)) {
    body = std::move(*text);
  } else {
    log_message(strprintf("Problem returning web error page [%.*s]- check paths are correct: ",
                          static_cast<int>(page.size()), page.data()),
                web_root() + "/" + error_folder(), logfac::web);
    body = strprintf(
        "<html><title>Internal Server Error (%d)</title><body bgcolour=white><center><h1>Internal Server "
        "Error</h1></center>An error occured whilst trying to generate the original error page.<br>The orginal "
        "error was:<pre>(%d) %.*s\nSecondary error occured whilst trying to parse `%.*s'\n</pre><p>Please inform "
        "the system administrator of this error.",
        status, status, static_cast<int>(reason_of(status).size()), reason_of(status).data(),
        static_cast<int>(page.size()), page.data());
  }
  if (versioned) {
    std::string head = strprintf("HTTP/1.1 %d %.*s\r\n", status, static_cast<int>(reason_of(status).size()),
                                 reason_of(status).data());
    head += extra_field;
    head += strprintf(
        "Server: Velmor Server Suite (%s)\r\nExpires: 0\r\nContent-Type: text/html\r\nContent-Length: %zu\r\n"
        "Connection: Close\r\nDate: %s\r\n\r\n",
        kVersion, body.size(), http::http_date(std::time(nullptr)).c_str());
    c.send(std::move(head));
  }
  if (!head_only) c.send(std::move(body));
  // The logged size is the body's even when HEAD sent none.
  access_log(c, status, body.size());
  end_connection(c);
}

// Keeping the connection drops the finished request and waits for the next head; otherwise the
// connection ends.
void WebSession::finish(Connection& c, bool keep) {
  if (keep) {
    state_ = State::head;
    req_.reset();
    return;
  }
  end_connection(c);
}

void WebSession::end_connection(Connection& c) {
  // The answer goes out, then this side's end; the close waits for the
  // client's, so a client still sending reads its answer rather than a reset.
  state_ = State::done;
  c.finish_sending();
}

// Writes one access line in UTC: peer, user or "-", time, method and target, status and bytes.
// Control bytes and quotes in the target become '?', so no target can break the line or its
// quoting.
void WebSession::access_log(Connection& c, int status, std::uint64_t bytes) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char when[40];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &tm);
  std::string what = req_ ? req_->head.method + " " + req_->head.target : std::string("-");
  for (char& ch : what)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == '"') ch = '?';
  std::string user = req_ && !req_->user.empty() ? req_->user : std::string("-");
  log_write(strprintf("%s - %s [%s] \"%s\" %d %llu", c.peer().text.c_str(), user.c_str(), when, what.c_str(), status,
                      static_cast<unsigned long long>(bytes)),
            logchan::web_access);
}

// However the connection closes, a running script is killed, and its pipe connection is closed if
// it still exists.
void WebSession::on_close(Connection&, CloseReason) {
  if (script_pid_ > 0) ::kill(script_pid_, SIGKILL);
  if (pipe_id_) {
    if (Connection* p = ConnectionRef(pipe_id_).get()) p->close_now();
  }
}

}  // namespace velmor::web
