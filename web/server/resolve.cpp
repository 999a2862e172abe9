// From a request to its answer: the folder tree it lies in, the auth files
// along its path, then the file, the index, the listing or the script.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/mime.h"
#include "core/strfmt.h"
#include "http/date.h"
#include "http/html.h"
#include "http/url.h"
#include "users/groups.h"
#include "users/users.h"
#include "web/lang/apps.h"
#include "web/server/host.h"
#include "web/server/pages.h"
#include "web/server/session.h"

namespace velmor::web {

namespace {

// Case-blind substring test, done byte by byte. Each char is cast to unsigned char before
// std::tolower, because a negative char lies outside its defined range. So "/CGI-BIN/" contains
// "cgi".
bool contains_nocase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

// The tail compared has exactly the length of `end`, so containing it means equalling it.
// "page.SHTML" ends with ".shtml" but "x.shtml.bak" does not, and a text shorter than `end` gives
// false.
bool ends_nocase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && contains_nocase(text.substr(text.size() - end.size()), end);
}

// "a/b/c" -> "", "a", "a/b", "a/b/c": the folders from the top down.
std::vector<std::string> folders_down(std::string_view dir) {
  std::vector<std::string> out{""};
  std::string so_far;
  while (!dir.empty()) {
    std::size_t slash = dir.find('/');
    std::string_view step = dir.substr(0, slash);
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(slash + 1);
    // Empty steps from doubled or trailing slashes are skipped, so "a//b/" gives "", "a", "a/b".
    // The leading "" stands for the tree's top folder.
    if (step.empty()) continue;
    so_far += so_far.empty() ? "" : "/";
    so_far += step;
    out.push_back(so_far);
  }
  return out;
}

// Joins without a leading slash at the top: ("", "auth") gives "auth", and ("a/b", "auth") gives
// "a/b/auth".
std::string in_folder(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

}  // namespace

// Reads the "auth" file of each folder from the tree's top down to `dir` and feeds each to
// auth_apply in that order, so deeper files act last on tree.auth. A missing file is skipped. Any
// other read failure answers 403 and returns false, and the caller must then stop.
bool WebSession::apply_auth(Connection& c, Tree& tree, std::string_view dir) {
  for (const std::string& folder : folders_down(dir)) {
    // Tested before each read: the file that set last_file has already been applied, and no folder
    // below it is consulted.
    if (tree.auth.last_file) break;
    SafeResult why;
    std::optional<std::string> text = read_small(tree.dir, in_folder(folder, "auth"), &why);
    if (!text) {
      if (why.status == SafeStatus::missing) continue;
      // There, but not readable: what it says is unknown, so nothing is served.
      log_message("Web: unreadable auth file ", tree.disk + "/" + in_folder(folder, "auth"), logfac::web);
      error(c, 403, "forbidden");
      return false;
    }
    // A tree with an owner is a user's home, so its files are applied as home files; otherwise
    // they are applied as web-root files.
    auth_apply(*text, tree.auth, tree.owner.empty() ? AuthPlace::web_root : AuthPlace::home);
  }
  return true;
}

// Sets up `tree` as the web root, or for "/~user/" as that user's page folder, built in steps.
// First the web root's top auth file is applied as a web-root file, supplying homepage_dir among
// other settings. Then the tree moves to the user's home and its top auth file is applied as a
// home file. Finally homepage_dir inside the home becomes tree.dir. Returns false once it has
// answered.
bool WebSession::open_tree(Connection& c, Tree& tree) {
  Request& rq = *req_;
  std::string root = web_root();
  if (!SafeDir::open_root(root, tree.dir).ok()) {
    log_message("Web: cannot open the web root ", root, logfac::web);
    error(c, 404, "webunknown");
    return false;
  }
  tree.disk = root;
  if (rq.route.user.empty()) return true;
  // "/~ann" without a slash is redirected to "/~ann/" with the query kept, so the user's pages are
  // always addressed as a folder.
  if (!rq.route.user_slash) {
    relocate(c, "/~" + rq.route.user + "/");
    return false;
  }
  const UserRecord* owner = user_find(rq.route.user);
  // The record must carry exactly the name as sent and a non-empty home; anything else gets the
  // same 404 as an unknown user.
  if (!owner || owner->login != rq.route.user || owner->home.empty()) {
    error(c, 404, "webunknown");
    return false;
  }
  // The site's own top auth file says where users keep their pages and
  // what is on by default; in a home nothing may run code.
  if (!apply_auth(c, tree, "")) return false;
  // Cleared between the two apply_auth calls, so script running and an application binding granted
  // by the web root do not carry into the home. last_file is reset because apply_auth stops at
  // once while it is set, which would skip the home's own file.
  tree.auth.cgi_exec = false;
  tree.auth.external_task.clear();
  tree.auth.last_file = false;
  tree.owner = owner->login;
  SafeDir home;
  if (!SafeDir::open_root(owner->home, home).ok()) {
    error(c, 404, "webunknown");
    return false;
  }
  tree.dir = std::move(home);
  tree.disk = owner->home;
  if (!apply_auth(c, tree, "")) return false;
  // Without a homepage_dir from the auth files this user has no page folder.
  if (tree.auth.homepage_dir.empty()) {
    error(c, 404, "webunknown");
    return false;
  }
  SafeDir pages;
  if (!tree.dir.open_dir(tree.auth.homepage_dir, false, pages).ok()) {
    error(c, 404, "webunknown");
    return false;
  }
  tree.dir = std::move(pages);
  // tree.disk follows tree.dir so that logged paths and page names point at the real folder. For
  // example, home "/home/ann" with homepage_dir "www" gives "/home/ann/www".
  tree.disk += "/" + tree.auth.homepage_dir;
  return true;
}

// A missing user is asked for first, with 401 and a Basic realm (the folder's, else the suite's
// name). That happens when the folder needs a user, is private in a home, or the session must
// identify; only then come the 403 cases. A private folder outside a home is always refused, and a
// private home folder admits only its owner, so "bob" in "ann"'s private folder gets 403.
bool WebSession::check_access(Connection& c, const Tree& tree) {
  Request& rq = *req_;
  const AuthSettings& a = tree.auth;
  bool owner_only = a.private_ && !tree.owner.empty();
  if ((a.needs_user() || owner_only || admission_ == Admission::identify) && rq.user.empty()) {
    std::string realm = a.realm.empty() ? std::string("Velmor Server Suite") : a.realm;
    error(c, 401, "auth", "WWW-Authenticate: Basic realm=\"" + realm + "\"\r\n");
    return false;
  }
  bool blocked = a.access_blocked || a.time_blocked(std::time(nullptr)) || (a.private_ && tree.owner.empty()) ||
                 (owner_only && rq.user != tree.owner) || (rq.route.has_caret && !a.up_dir);
  // verify adds a group flag test: config needs the group's "misc.config" flag and cmd_exec needs
  // "misc.execcmds". A request without a group fails either test, and blocked refuses everyone.
  switch (a.verify) {
    case Verify::off: break;
    case Verify::config: blocked = blocked || !rq.group || !rq.group->flag("misc.config"); break;
    case Verify::cmd_exec: blocked = blocked || !rq.group || !rq.group->flag("misc.execcmds"); break;
    case Verify::blocked: blocked = true; break;
  }
  if (blocked) {
    error(c, 403, "forbidden");
    return false;
  }
  return true;
}

// Runs after authentication. The login endpoint answers its own requests first. A refusal marked
// "forbidden", or a group without "web.access", is refused before any file is opened. A "plain"
// refusal leaves rq.user empty and goes on, so only folders that need a user answer it, with 401.
void WebSession::resolve(Connection& c) {
  Request& rq = *req_;
  if (login_endpoint(c)) return;
  if (rq.login_refusal == "forbidden" || !group_permits(rq.group, "web.access")) {
    error(c, 403, "forbidden");
    return;
  }
  // The verdict set when the head was read becomes its status here: bad is 400, forbidden 403 and
  // hidden 404.
  switch (rq.route.verdict) {
    case RouteVerdict::ok: break;
    case RouteVerdict::bad: error(c, 400, "error"); return;
    case RouteVerdict::forbidden: error(c, 403, "forbidden"); return;
    case RouteVerdict::hidden: error(c, 404, "webunknown"); return;
  }
  Tree tree;
  if (!open_tree(c, tree)) return;
  serve(c, tree);
}

// rel is the path without its leading slash, and a final slash marks a folder and is dropped:
// "/pics/" gives folder "pics" and "/" gives "". Auth files are applied down to the folder itself,
// or for a file down to its folder, and then access is checked.
void WebSession::serve(Connection& c, Tree& tree) {
  Request& rq = *req_;
  std::string rel = rq.route.path.substr(1);
  bool folder = rel.empty() || rel.back() == '/';
  if (folder && !rel.empty()) rel.pop_back();
  if (!apply_auth(c, tree, folder ? std::string_view(rel) : path_dir(rel))) return;
  if (!check_access(c, tree)) return;
  if (!tree.auth.external_task.empty()) {
    // A folder bound to an application: its pages are that application's
    // templates, a folder's own being "index".
    if (!find_application(tree.auth.external_task)) {
      error(c, 404, "webunknown");
      return;
    }
    if (folder) {
      rel = in_folder(rel, "index");
      folder = false;
    }
  }
  // Any path containing "cgi" anywhere, case-blind, needs cgi_exec even when it is not run, so
  // "/docs/CGI-guide.html" gets 403 in a folder without it. Only paths under "/cgi-bin/" or ending
  // ".cgi" run as scripts; the others fall through and are sent as files.
  if (contains_nocase(rq.route.path, "cgi")) {
    if (!tree.auth.cgi_exec) {
      error(c, 403, "nocgiexec");
      return;
    }
    if (contains_nocase(rq.route.path, "/cgi-bin/") || ends_nocase(rq.route.path, ".cgi")) {
      // The probe only shows that the script opens below the tree; its descriptor is dropped
      // before run_script.
      UniqueFd probe;
      if (!tree.dir.open_file(rel, O_RDONLY, probe).ok()) {
        error(c, 404, "webunknown");
        return;
      }
      run_script(c, tree, rel);
      return;
    }
  }
  UniqueFd fd;
  std::string name;
  // Opens a candidate below the tree and on success keeps its descriptor and name. The empty name
  // and any file whose leaf is "auth" are refused, so auth files are never sent.
  auto try_open = [&](const std::string& candidate) {
    if (candidate.empty() || path_leaf(candidate) == "auth") return false;
    UniqueFd f;
    if (!tree.dir.open_file(candidate, O_RDONLY, f).ok()) return false;
    fd = std::move(f);
    name = candidate;
    return true;
  };
  // A folder tries itself, then index.html, then index.shtml. If all fail it gets a listing when
  // dir_index allows, else 404.
  if (folder) {
    if (!try_open(rel) && !try_open(in_folder(rel, "index.html")) && !try_open(in_folder(rel, "index.shtml"))) {
      if (tree.auth.dir_index) {
        serve_listing(c, tree, rel);
      } else {
        error(c, 404, "webunknown");
      }
      return;
    }
  } else if (!try_open(rel)) {
    SafeDir sub;
    if (tree.dir.open_dir(rel, false, sub).ok()) {
      relocate(c, "/" + (tree.owner.empty() ? std::string() : "~" + tree.owner + "/") + rel + "/");
      return;
    }
    if (!try_open(rel + ".html") && !try_open(rel + ".shtml") && !try_open(rel + ".gif") &&
        !try_open(rel + ".jpeg")) {
      error(c, 404, "webunknown");
      return;
    }
  }
  // Size and modification time come from the opened descriptor, so they describe the very file
  // that is sent.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    error(c, 404, "webunknown");
    return;
  }
  // An .shtml page is read and rendered instead of sent. The size test runs after each read, so a
  // chunk read once more than 1 MB is held is dropped. The text stays at most 1 MB plus one 8 KB
  // buffer.
  if (ends_nocase(name, ".shtml")) {
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0 && text.size() <= 1024 * 1024;)
      text.append(buf, static_cast<std::size_t>(n));
    render_page(c, tree, std::move(text), tree.disk + "/" + name, std::make_unique<SuiteHost>(rq.group),
                rq.keep_alive && tree.auth.keep_alive);
    return;
  }
  serve_file(c, tree, std::move(fd), st, name);
}

// For a versioned request, an If-Modified-Since date at or after the file's time gets 304 with no
// body; this is tested before the method. Any method other than GET or HEAD then gets 405. Expires
// is set from expire_hours: 2 gives now plus 7200 seconds, and 0 or less gives "Expires: 0". An
// unversioned request gets the bare body, and the connection closes.
void WebSession::serve_file(Connection& c, const Tree& tree, UniqueFd fd, const struct stat& st,
                            const std::string& rel) {
  Request& rq = *req_;
  bool keep = rq.keep_alive && tree.auth.keep_alive;
  if (rq.versioned()) {
    if (std::optional<std::string_view> since = rq.head.headers.get("If-Modified-Since")) {
      // A date that does not parse is no condition at all.
      std::optional<std::time_t> t = http::parse_http_date(*since, std::time(nullptr));
      if (t && *t >= st.st_mtime) {
        c.send(head_text(304, "Not Modified", keep) + "\r\n");
        access_log(c, 304, 0);
        finish(c, keep);
        return;
      }
    }
    if (rq.head.method != "GET" && rq.head.method != "HEAD") {
      error(c, 405, "badmethod", "Allow: GET, HEAD\r\n");
      return;
    }
    std::time_t now = std::time(nullptr);
    std::string head = strprintf(
        "HTTP/1.1 200 OK\r\nServer: Velmor Server Suite (%s)\r\nContent-Type: %s\r\nContent-Length: %lld\r\n"
        "Connection: %s\r\nDate: %s\r\n",
        kVersion, mime_type_for_extension(path_extension(rel)).c_str(), static_cast<long long>(st.st_size),
        keep ? "Keep-Alive" : "Close", http::http_date(now).c_str());
    head += tree.auth.expire_hours > 0
                ? "Expires: " + http::http_date(now + std::time_t{3600} * tree.auth.expire_hours) + "\r\n"
                : std::string("Expires: 0\r\n");
    head += "Last-Modified: " + http::http_date(st.st_mtime) + "\r\n\r\n";
    c.send(std::move(head));
  } else {
    keep = false;
  }
  // HEAD requests and empty files send no body; for HEAD the log also counts 0 bytes.
  if (!rq.head_only() && st.st_size > 0) {
    c.send_file({.file = std::make_shared<const UniqueFd>(std::move(fd)),
                 .offset = 0,
                 .length = static_cast<std::uint64_t>(st.st_size)});
  }
  access_log(c, 200, rq.head_only() ? 0 : static_cast<std::uint64_t>(st.st_size));
  finish(c, keep);
}

// Always renders the "dirindex" template from the web root's error folder, even for user folders,
// and entries named "auth" are left out. The request's own query is replaced by dir and parent:
// for "/~ann/pics/", dir is "/~ann/pics/" and parent is the folder part of "/~ann/pics" plus a
// slash, both URL-escaped. Rendering uses a fresh tree on the web root, so only keep-alive comes
// from the listed folder's settings.
void WebSession::serve_listing(Connection& c, const Tree& tree, const std::string& rel) {
  Request& rq = *req_;
  SafeDir sub;
  SafeDir root;
  std::string template_rel = error_folder() + "/dirindex";
  std::optional<std::string> text;
  if (SafeDir::open_root(web_root(), root).ok()) text = read_small(root, template_rel);
  if (!text || !tree.dir.open_dir(rel, false, sub).ok()) {
    error(c, 404, "webunknown");
    return;
  }
  std::vector<ListingEntry> entries = folder_entries(sub.fd(), false);
  std::erase_if(entries, [](const ListingEntry& e) { return e.name == "auth"; });
  // The listing template learns the folder and its parent from the query.
  std::string shown = (tree.owner.empty() ? std::string() : "/~" + tree.owner) + rq.route.path;
  // shown always ends in "/" here, since only folder paths reach a listing. Dropping that slash
  // first makes the parent the folder above.
  std::string parent(path_dir(std::string_view(shown).substr(0, shown.size() - 1)));
  rq.route.query = "dir=" + http::url_escape(shown) + "&parent=" + http::url_escape(parent + "/");
  rq.route.has_query = true;
  Tree listing_tree;
  listing_tree.disk = web_root();
  render_page(c, listing_tree, std::move(*text), web_root() + "/" + template_rel,
              std::make_unique<ListingHost>(std::move(entries), rq.group), rq.keep_alive && tree.auth.keep_alive);
}

// The request's query is kept, and location_for escapes the whole target for the Location field.
void WebSession::relocate(Connection& c, const std::string& path) {
  Request& rq = *req_;
  relocate_to(c, location_for(path, rq.route.query, rq.route.has_query), false);
}

}  // namespace velmor::web
