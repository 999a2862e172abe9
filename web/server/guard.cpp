/*
 * Keeps what guards changing requests: an installation secret read from or written to a file,
 * day-bound HMAC form tokens made from it, the Origin/Referer test, cookie parsing and a
 * process-wide table of login sessions. The secret loads lazily at the first token that needs it.
 * If it cannot be read or made it stays empty, which makes every token empty and so every check
 * fail. Sessions are evicted and expired only as the table is used.
 */
#include "web/server/guard.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/fileio.h"
#include "http/url.h"

namespace velmor::web {

namespace {

// Set once a load has been attempted or a secret set directly, so a missing or unwritable file is
// tried once per run, not at every token.
bool secret_tried = false;

std::string& secret() {
  static std::string s;
  // Read (or made) at the first token the running suite needs.
  if (s.empty() && !secret_tried) {
    secret_tried = true;
    load_site_secret("config/web.secret");  // the suite runs in its installation folder
  }
  return s;
}

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Fills the 64-byte buffer, so `bytes` must not exceed 64 (callers ask 32 and 24). Short reads are
// looped over, and any failure yields an empty string, which callers treat as failure.
std::string random_hex(std::size_t bytes) {
  unsigned char buf[64];
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(buf + got, bytes - got, 0);
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  return hex(buf, bytes);
}

std::string token_for_day(std::string_view user, long day) {
  if (secret().empty()) return {};
  std::string message = std::string(user) + "\n" + std::to_string(day);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret().data(), static_cast<int>(secret().size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len))
    return {};
  // Keeps the first 16 bytes of the SHA-256 MAC, giving a 32-character token.
  return hex(mac, std::min<unsigned int>(len, 16));
}

bool lower_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string load_site_secret(const std::string& path) {
  std::string text;
  if (UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)}) {
    char buf[256];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Only exactly 64 hex digits, once trailing line ends are stripped, count as a secret; anything
  // else is replaced by a new one.
  bool good = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(c); });
  if (!good) {
    text = random_hex(32);
    if (text.empty()) return {};
    ::unlink(path.c_str());
    UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    // Any failure returns empty without storing the new secret, so no token becomes valid under a
    // secret that was never saved.
    if (!fd || write_all(fd.get(), text + "\n") != 0 || sysio::fsync(fd.get()) != 0) return {};
  }
  // Set before secret() is called, so a direct call here does not make secret() start a second
  // load.
  secret_tried = true;
  secret() = text;
  return text;
}

void set_site_secret(std::string s) {
  secret_tried = true;
  secret() = std::move(s);
}

std::string form_token(std::string_view user, std::time_t now) { return token_for_day(user, now / 86400); }

bool form_token_ok(std::string_view user, std::string_view token, std::time_t now) {
  if (token.empty()) return false;
  // Checks today and yesterday: for now = 1000*86400+5 it tries days 1000 and 999, so a day-999
  // token passes on day 1000 but not on day 1001.
  for (long day : {static_cast<long>(now / 86400), static_cast<long>(now / 86400) - 1}) {
    std::string want = token_for_day(user, day);
    if (!want.empty() && want.size() == token.size() && CRYPTO_memcmp(want.data(), token.data(), want.size()) == 0)
      return true;
  }
  return false;
}

bool same_origin(const http::HeaderList& headers, bool secure) {
  std::optional<std::string_view> host = headers.get("Host");
  std::optional<std::string_view> from = headers.get("Origin");
  // A missing or "null" Origin falls back to Referer; an Origin naming another site is not rescued
  // by a matching Referer.
  if (!from || *from == "null") from = headers.get("Referer");
  if (!host || !from) return false;
  std::optional<http::Url> url = http::parse_url(*from);
  if (!url || !url->has_authority || url->scheme != (secure ? "https" : "http")) return false;
  // The Host field is made into a URL of the expected scheme, so both sides go through the same
  // parser and compare by host, case-insensitively, and by effective port.
  std::optional<http::Url> own = http::parse_url(std::string(secure ? "https://" : "http://") + std::string(*host) + "/");
  return own && lower_equal(url->host, own->host) && url->effective_port() == own->effective_port();
}

std::optional<std::string> cookie_value(const http::HeaderList& headers, std::string_view name) {
  for (const http::Field& f : headers.fields()) {
    // Field names compare case-insensitively, cookie names exactly. The first matching pair across
    // all Cookie fields wins, and pairs without '=' are skipped. For example, "a=1;
    // velmor_session=abc" gives "abc".
    if (!lower_equal(f.name, "cookie")) continue;
    std::string_view v = f.value;
    while (!v.empty()) {
      std::size_t semi = v.find(';');
      std::string_view item = v.substr(0, semi);
      v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      std::size_t eq = item.find('=');
      if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::string LoginSessions::open(std::string user, std::time_t now) {
  // At capacity the entry with the earliest expiry goes; as every session gets the same lifetime,
  // that is the one opened first.
  if (sessions_.size() >= kMax) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    sessions_.erase(oldest);
  }
  std::string id = random_hex(24);
  if (id.empty()) return {};
  sessions_[id] = {std::move(user), now + kLifetime};
  return id;
}

std::optional<std::string> LoginSessions::user_of(std::string_view id, std::time_t now) {
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  // Expiry is inclusive: a session opened at 100 is live through 100 + kLifetime - 1 and gone at
  // 100 + kLifetime. Expired entries leave only when looked up here or evicted.
  if (it->second.expires <= now) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second.user;
}

void LoginSessions::close(std::string_view id) { sessions_.erase(std::string(id)); }

LoginSessions& login_sessions() {
  static LoginSessions s;
  return s;
}

std::string session_cookie(std::string_view id, bool secure) {
  std::string out = std::string(kSessionCookie) + "=" + std::string(id) + "; Path=/; HttpOnly; SameSite=Lax";
  out += id.empty() ? "; Max-Age=0" : "; Max-Age=" + std::to_string(LoginSessions::kLifetime);
  if (secure) out += "; Secure";
  return out;
}

}  // namespace velmor::web
