// What guards requests that change things: login sessions (a random id in a
// cookie, beside Basic logins), the per-user form token every POST form of a
// page carries, and the same-origin test of a request's Origin or Referer.
// A changing request runs only as a POST with the user's token from a page
// of this site, so another site cannot make a logged-in browser act.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/headers.h"

namespace velmor::web {

// The name of the login session's cookie.
inline constexpr std::string_view kSessionCookie = "velmor_session";

// The installation's secret for form tokens: 32 random bytes kept as hex in
// `path` (made, mode 0600, when missing or unreadable as such). Empty when
// it cannot be had: then no token is ever valid.
std::string load_site_secret(const std::string& path);
void set_site_secret(std::string secret);  // tests

// The user's form token for the day of `now`: an HMAC of the user and the
// day under the site's secret.
std::string form_token(std::string_view user, std::time_t now);
// `token` is the user's of today or of yesterday (a page loaded before
// midnight still posts after it); compared in constant time.
bool form_token_ok(std::string_view user, std::string_view token, std::time_t now);

// The request comes from a page of this site: its Origin, or without one
// its Referer, names the scheme, host and port of its Host field. A request
// with neither is not taken as same-origin.
bool same_origin(const http::HeaderList& headers, bool secure);

// A cookie's value from the request's Cookie fields (nullopt: none).
std::optional<std::string> cookie_value(const http::HeaderList& headers, std::string_view name);

// Login sessions: random ids, each for one user, for kLifetime seconds from
// the login; at most kMax at once (the oldest go first).
class LoginSessions {
 public:
  static constexpr std::time_t kLifetime = 8 * 3600;
  static constexpr std::size_t kMax = 10000;
  std::string open(std::string user, std::time_t now);
  // The user of a live session; nullopt for an unknown or expired id.
  std::optional<std::string> user_of(std::string_view id, std::time_t now);
  void close(std::string_view id);
  void clear() { sessions_.clear(); }

 private:
  struct Entry {
    std::string user;
    std::time_t expires = 0;
  };
  std::unordered_map<std::string, Entry> sessions_;
};
LoginSessions& login_sessions();

// The Set-Cookie value that opens (`id` given) or ends (empty) a session.
std::string session_cookie(std::string_view id, bool secure);

}  // namespace velmor::web
