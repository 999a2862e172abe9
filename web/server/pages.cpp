/*
 * Serves the web server's own pages. It reads small files through a SafeDir, renders error pages
 * from the configured folder, and gives WebSession its page, redirect and login handling. A
 * request's body is parsed into fields and files first. page_request then builds the PageRequest,
 * with may_change set only for a same-origin POST carrying a valid form token. render_page starts
 * a PageRender, and continue_page runs it, pausing input while the render is pending and sending
 * the 200 response when it finishes. login_endpoint handles POST /login and /logout with session
 * cookies.
 */
#include "web/server/pages.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/safedir.h"
#include "core/strfmt.h"
#include "http/date.h"
#include "http/form.h"
#include "http/html.h"
#include "http/url.h"
#include "users/groups.h"
#include "users/login.h"
#include "users/users.h"
#include "web/lang/apps.h"
#include "web/server/guard.h"
#include "web/server/host.h"
#include "web/server/session.h"

namespace velmor::web {

std::optional<std::string> read_small(const SafeDir& dir, const std::string& rel, SafeResult* why) {
  UniqueFd fd;
  // The open result is reported through `why` even on failure, so callers can tell a missing file
  // from a refused path.
  SafeResult r = dir.open_file(rel, O_RDONLY, fd);
  if (why) *why = r;
  if (!r.ok()) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The check runs after each append, so a file of exactly 1 MiB passes and one byte more fails.
    if (text.size() > 1024 * 1024) return std::nullopt;
  }
  return text;
}

std::string web_root() {
  const std::string& dir = text_of(config.web_dir);
  return dir.empty() ? std::string("wwwpages") : dir;
}

std::string error_folder() {
  std::string rel = text_of(config.web_error_path);
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  // Slashes are stripped at both ends, so "/errs/" becomes "errs"; an empty setting falls back to
  // "errors".
  return rel.empty() ? std::string("errors") : rel;
}

std::optional<std::string> render_error_page(PageRequest request, std::string_view page) {
  SafeDir root;
  if (!SafeDir::open_root(web_root(), root).ok()) return std::nullopt;
  // Tries the bare name, then .html, then .shtml; the first readable file is rendered and the
  // others are not tried.
  for (const char* ext : {"", ".html", ".shtml"}) {
    std::string rel = error_folder() + "/" + std::string(page) + ext;
    std::optional<std::string> text = read_small(root, rel);
    if (!text) continue;
    SuiteHost host;
    request.page_root = request.doc_root = web_root();
    request.user_page = false;
    PageRender render(std::move(request), host);
    render.start(*text, web_root() + "/" + rel);
    // Pending, relocating or login results give no page, since an error page must render in one
    // run.
    if (render.run() != PageStatus::done) return std::nullopt;
    return std::move(render.output()).flatten();
  }
  return std::nullopt;
}

// ---- the session's pages ---------------------------------------------------

void WebSession::read_form_body() {
  Request& rq = *req_;
  std::string_view type = rq.head.headers.get("Content-Type").value_or("");
  // 33 characters is the exact length of "application/x-www-form-urlencoded", so parameters after
  // it, such as a charset, are ignored.
  bool urlencoded = type.substr(0, 33) == "application/x-www-form-urlencoded";
  std::optional<std::string> boundary = http::multipart_boundary(type);
  // A multipart body brings files (mail attachments): it is read up to the
  // server's ceiling on bodies; a form of fields alone is small.
  if ((!urlencoded && !boundary) || rq.body_length > (urlencoded ? 1024 * 1024 : kMaxBody)) return;
  // Reached only for a recognised type within its limit: 1 MiB for url-encoded forms, kMaxBody for
  // multipart.
  std::string body(rq.body_length, '\0');
  // The whole spooled body is read from offset 0; a short read leaves the request without fields.
  if (::pread(rq.body.fd.get(), body.data(), body.size(), 0) != static_cast<ssize_t>(body.size())) return;
  if (urlencoded) {
    rq.body_fields = http::form_fields(body);
  } else if (auto parts = http::parse_multipart(body, *boundary)) {
    for (const http::FormPart& part : *parts)
      if (!part.filename) {
        rq.body_fields.emplace_back(part.name, std::string(part.data));
      } else if (!part.filename->empty()) {
        rq.body_files.push_back({part.name, *part.filename,
                                 std::string(part.headers.get("Content-Type").value_or("")), std::string(part.data)});
      }
  }
}

PageRequest WebSession::page_request(Connection& c, const Tree* tree) {
  PageRequest p;
  p.peer = c.peer().text;
  p.doc_root = web_root();
  p.page_root = tree ? tree->disk : p.doc_root;
  if (!req_) return p;
  Request& rq = *req_;
  // Pages under a user's tree get "/~user" in front, so the URL matches what the browser asked
  // for.
  p.url = (rq.route.user.empty() ? std::string() : "/~" + rq.route.user) + rq.route.path;
  p.query = rq.route.query;
  p.query_fields = http::form_fields(rq.route.query);
  p.has_body = rq.has_body;
  p.body_path = rq.body.path;
  p.body_fields = rq.body_fields;
  p.body_files = rq.body_files;
  p.user_agent = std::string(rq.head.headers.get("User-Agent").value_or("")).substr(0, 127);
  p.boundary = http::multipart_boundary(rq.head.headers.get("Content-Type").value_or("")).value_or("");
  p.user = rq.user;
  p.home = rq.home;
  if (const UserRecord* u = rq.user.empty() ? nullptr : user_find(rq.user)) p.real_name = u->full_name;
  if (rq.group) {
    p.group = std::to_string(rq.group->number);
    p.group_name = rq.group->text("group.name");
    p.default_pref_dir = rq.group->text("misc.default.dir");
  }
  // A tree with an owner is a user's page, which later denies administrator functions.
  p.user_page = tree && !tree->owner.empty();
  std::time_t now = std::time(nullptr);
  p.form_token = form_token(rq.user, now);
  // A request may change things only as a POST carrying the user's token
  // from a page of this very site.
  const std::string* token = nullptr;
  // If the token field appears more than once, the last one is checked.
  for (const auto& [name, value] : rq.body_fields)
    if (name == kFormTokenField) token = &value;
  p.may_change = rq.head.method == "POST" && token && form_token_ok(rq.user, *token, now) &&
                 same_origin(rq.head.headers, c.secure());
  ConnectionRef ref(c);
  // The callback holds a ConnectionRef, not the connection, and wakes it only if ref.get() still
  // yields one.
  p.wake = [ref] {
    if (Connection* conn = ref.get()) conn->wake();
  };
  return p;
}

void WebSession::render_page(Connection& c, const Tree& tree, std::string text, const std::string& path,
                             std::unique_ptr<SuiteHost> host, bool keep) {
  // The host is kept in the session because the render holds a reference to it across pending
  // runs.
  host_ = std::move(host);
  PageRequest request = page_request(c, &tree);
  // The application a folder is bound to opens for the page (nullptr when
  // it cannot serve this request: the page renders without it).
  std::unique_ptr<Application> app;
  if (!tree.auth.external_task.empty()) app = open_application(tree.auth.external_task, request, path);
  page_ = std::make_unique<PageRender>(std::move(request), *host_, std::move(app));
  page_keep_ = keep;
  page_->start(text, path);
  continue_page(c);
}

void WebSession::continue_page(Connection& c) {
  Request& rq = *req_;
  PageStatus status = page_->run();
  // A pending render stops reading further requests until it is continued.
  if (status == PageStatus::pending) {
    state_ = State::page;
    c.pause_input();
    return;
  }
  // Input is resumed only if an earlier run paused it.
  if (state_ == State::page) {
    state_ = State::head;
    c.resume_input();
  }
  std::unique_ptr<PageRender> page = std::move(page_);
  host_.reset();
  switch (status) {
    case PageStatus::pending: break;
    case PageStatus::relocate: relocate_to(c, page->location(), page_keep_); return;
    case PageStatus::login:
      error(c, 401, "auth", "WWW-Authenticate: Basic realm=\"Velmor Server Suite\"\r\n");
      return;
    case PageStatus::done: break;
  }
  // A page whose length is known only once it is sent (a file decoded on
  // the way) ends with the connection.
  const bool exact = page->output().exact();
  // Keep-alive needs the page to ask for it, an HTTP/1.x request and a length known in advance;
  // otherwise the connection closes after the body.
  bool keep = page_keep_ && rq.versioned() && exact;
  // Unversioned requests get the body alone, with no status line or header.
  if (rq.versioned()) {
    std::string length =
        exact ? strprintf("Content-Length: %llu\r\n", static_cast<unsigned long long>(page->output().size())) : "";
    c.send(strprintf("HTTP/1.1 200 OK\r\nServer: Velmor Server Suite (%s)\r\nContent-Type: %s\r\n%s"
                     "Expires: %lld\r\nConnection: %s\r\nDate: %s\r\n%s\r\n",
                     kVersion, page->content_type().c_str(), length.c_str(), static_cast<long long>(page->expires()),
                     keep ? "Keep-Alive" : "Close", http::http_date(std::time(nullptr)).c_str(),
                     page->header_fields().c_str()));
  }
  // The size is taken before replay moves the output away; HEAD requests log 0 bytes.
  std::uint64_t size = page->output().size();
  if (!rq.head_only()) std::move(page->output()).replay(c);
  access_log(c, 200, rq.head_only() ? 0 : size);
  finish(c, keep);
}

void WebSession::relocate_to(Connection& c, const std::string& location, bool keep, std::string_view extra_field) {
  Request& rq = *req_;
  keep = keep && rq.versioned();
  std::string body = "<html><title>Resource has moved</title><body bgcolor=white>This resource has moved <a href=\"" +
                     http::html_escape(location) + "\">here</a></html>";
  if (rq.versioned()) {
    std::string head = strprintf(
        "HTTP/1.1 302 Resource has moved\r\nServer: Velmor Server Suite (%s)\r\nLocation: %s\r\n", kVersion,
        location.c_str());
    // extra_field must end with CRLF itself, as callers' Set-Cookie lines do.
    head += extra_field;
    head += strprintf("Content-Length: %zu\r\nContent-Type: text/html\r\nConnection: %s\r\nDate: %s\r\n\r\n",
                      body.size(), keep ? "Keep-Alive" : "Close", http::http_date(std::time(nullptr)).c_str());
    c.send(std::move(head));
  }
  if (!rq.head_only()) c.send(std::move(body));
  access_log(c, 302, body.size());
  finish(c, keep);
}

// POST /login (fields "user", "password", "reloc") opens a login session;
// POST /logout (with the form token) ends it. A login from another site's
// page is refused, and so is a password in the clear from outside while
// HTTPS is there.
bool WebSession::login_endpoint(Connection& c) {
  Request& rq = *req_;
  bool login = rq.route.path == "/login", logout = rq.route.path == "/logout";
  // Anything but a POST to /login or /logout outside a user tree returns false and is handled
  // elsewhere.
  if (rq.head.method != "POST" || !rq.route.user.empty() || (!login && !logout)) return false;
  auto field = [&](std::string_view name) -> std::string {
    for (const auto& [n, v] : rq.body_fields)
      if (n == name) return v;
    return {};
  };
  std::time_t now = std::time(nullptr);
  if (logout) {
    // Logout needs the same token and origin checks as any changing form; otherwise the answer is
    // 403.
    if (!form_token_ok(rq.user, field(kFormTokenField), now) || !same_origin(rq.head.headers, c.secure())) {
      error(c, 403, "forbidden");
      return true;
    }
    if (!rq.session.empty()) login_sessions().close(rq.session);
    relocate_to(c, "/", false, "Set-Cookie: " + session_cookie("", c.secure()) + "\r\n");
    return true;
  }
  // Outside means plain HTTP from a non-private address while HTTPS is available.
  bool outside = !c.secure() && !c.peer().ip.is_private() && https_on();
  if (outside || !same_origin(rq.head.headers, c.secure())) {
    log_message(outside ? "WEB login refused: password in the clear from " : "WEB login refused: from another site, ",
                c.peer().text, logfac::web);
    error(c, 403, "forbidden");
    return true;
  }
  std::string reloc = field("reloc");
  // Only a non-empty local location starting with '/' is kept; anything else sends the user to
  // "/".
  if (reloc.empty() || !local_location(reloc) || reloc.front() != '/') reloc = "/";
  Login result = login_check(c, "WEB", field("user").substr(0, 64), field("password"), "web.access");
  if (result.result != LoginResult::ok) {
    std::string back = "/login?failed=1&reloc=" + http::url_escape(reloc);
    // With a delay, the redirect is held in pending_relocation_, input is paused and the
    // connection woken after the delay.
    if (result.delay.count() > 0) {
      pending_relocation_ = back;
      state_ = State::waiting;
      c.pause_input();
      c.wake_after(result.delay);
    } else {
      relocate_to(c, back, false);
    }
    return true;
  }
  // If open yields an empty id, session_cookie writes the clearing cookie, so the browser ends up
  // without a session.
  std::string id = login_sessions().open(result.user->login, now);
  relocate_to(c, clean_location(reloc), false, "Set-Cookie: " + session_cookie(id, c.secure()) + "\r\n");
  return true;
}

}  // namespace velmor::web
