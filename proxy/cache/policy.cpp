/*
 * Decides from the request and response heads whether a stored answer may be served and whether a
 * response may be stored, reading Cache-Control through small helpers. decide_store checks in a
 * fixed order and reports the first reason to refuse. It fills in the length, an explicit expiry
 * and the file type as it goes. The helpers only read headers and keep no state.
 */
#include "proxy/cache/policy.h"

#include <charconv>

#include "core/mime.h"
#include "core/util.h"
#include "http/date.h"
#include "proxy/cache/index.h"

namespace velmor::proxy::cache {

namespace {

// The seconds of a "name=N" directive among the Cache-Control items.
std::optional<std::int64_t> seconds_directive(const http::HeaderList& h, std::string_view name) {
  std::optional<std::int64_t> found;
  for (const http::Field& f : h.fields()) {
    if (!str_iequals(f.name, "Cache-Control")) continue;
    http::for_each_list_item(f.value, [&](std::string_view item) {
      // The first valid "name=N" across every Cache-Control field wins. The name must be followed
      // at once by '=' and at least one byte, so "max-ages=5" and "max-age=" never match. Example:
      // "max-age=abc, max-age=60" gives 60, because the bad item is passed over.
      if (found || item.size() <= name.size() + 1 || !str_istarts_with(item, name) || item[name.size()] != '=')
        return;
      std::string_view digits = item.substr(name.size() + 1);
      if (digits.size() >= 2 && digits.front() == '"' && digits.back() == '"') digits = digits.substr(1, digits.size() - 2);
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // A value too large for int64 counts as 2^40 seconds instead of being dropped.
      if (ec == std::errc{} && end == digits.data() + digits.size() && v >= 0) found = v;
      else if (ec == std::errc::result_out_of_range) found = std::int64_t{1} << 40;
    });
  }
  return found;
}

// Whether a Cache-Control item is the directive, alone or with a value
// ("no-cache" and "no-cache=\"Set-Cookie\"" both).
bool has_directive(const http::HeaderList& h, std::string_view name) {
  bool found = false;
  for (const http::Field& f : h.fields()) {
    if (!str_iequals(f.name, "Cache-Control")) continue;
    http::for_each_list_item(f.value, [&](std::string_view item) {
      if (str_iequals(item.substr(0, item.find('=')), name)) found = true;
    });
  }
  return found;
}

// The one Content-Length of a head (every field agreeing), or nullopt.
std::optional<std::uint64_t> content_length(const http::HeaderList& h) {
  std::optional<std::uint64_t> length;
  for (const http::Field& f : h.fields()) {
    if (!str_iequals(f.name, "Content-Length")) continue;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), v);
    // Every Content-Length field must be all digits, and all must agree: "10" twice gives 10,
    // while "10" with "11" gives nullopt, as does a head with no such field.
    if (ec != std::errc{} || end != f.value.data() + f.value.size() || f.value.empty()) return std::nullopt;
    if (length && *length != v) return std::nullopt;
    length = v;
  }
  return length;
}

bool only_accept_encoding(std::string_view vary) {
  bool other = false;
  // An empty Vary counts as only Accept-Encoding.
  http::for_each_list_item(vary, [&](std::string_view item) { other = other || !str_iequals(item, "Accept-Encoding"); });
  return !other;
}

}  // namespace

bool may_answer(const http::RequestHead& request) {
  const http::HeaderList& h = request.headers;
  if (request.method != "GET" || h.has("Authorization")) return false;
  if (h.has_token("Pragma", "no-cache") || has_directive(h, "no-cache") || has_directive(h, "no-store")) return false;
  auto max_age = seconds_directive(h, "max-age");
  // Only max-age=0 forces a fresh copy; a larger or unreadable max-age still lets the store
  // answer.
  return !(max_age && *max_age == 0);
}

std::optional<std::time_t> if_modified_since(const http::RequestHead& request, std::time_t now) {
  auto v = request.headers.get("If-Modified-Since");
  if (!v) return std::nullopt;
  return http::parse_http_date(*v, now);
}

bool invalidates(const http::RequestHead& request, const http::ResponseHead& response) {
  const std::string& m = request.method;
  bool safe = m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
  // Example: a POST answered 204 or 302 makes the URL stale; one answered 404 or 500 does not.
  return !safe && response.status >= 200 && response.status < 400;
}

Decision decide_store(const http::RequestHead& request, std::string_view url, const http::ResponseHead& response,
                      const StorePolicy& policy, std::time_t now) {
  Decision d;
  const http::HeaderList& h = response.headers;
  // Each refusal returns the Decision as filled so far, so a too_large verdict still carries the
  // length.
  auto verdict = [&](Verdict v) {
    d.verdict = v;
    return d;
  };
  if (request.method != "GET") return verdict(Verdict::not_get);
  if (response.status != 200) return verdict(Verdict::status);
  if (!url_storable(url)) return verdict(Verdict::url);
  if (!policy.group_may_store) return verdict(Verdict::group);
  if (h.has("Transfer-Encoding")) return verdict(Verdict::transfer_encoding);
  for (const http::Field& f : h.fields())
    if (str_iequals(f.name, "Content-Encoding") && !str_iequals(f.value, "identity"))
      return verdict(Verdict::content_encoding);
  auto length = content_length(h);
  if (!length || *length == 0) return verdict(Verdict::no_length);
  d.length = *length;
  if (policy.max_bytes != 0 && d.length > policy.max_bytes) return verdict(Verdict::too_large);
  if (has_directive(h, "no-store") || has_directive(h, "private") || has_directive(h, "no-cache") ||
      h.has("Set-Cookie") || h.has("Set-Cookie2") || h.has_token("Pragma", "no-cache"))
    return verdict(Verdict::not_shared);
  if (auto vary = h.get("Vary"); vary && !only_accept_encoding(h.joined("Vary"))) return verdict(Verdict::not_shared);
  if ((!(policy.strict & 2)) && (request.headers.has("Authorization") || h.has("WWW-Authenticate")))
    return verdict(Verdict::authorization);

  // Bit 4 skips every expiry header, which leaves expires empty and so refuses query URLs unless
  // bit 1 is also set.
  if (!(policy.strict & 4)) {
    auto age = seconds_directive(h, "s-maxage");
    if (!age) age = seconds_directive(h, "max-age");
    if (age) {
      if (*age == 0) return verdict(Verdict::expired);
      d.expires = now + static_cast<std::time_t>(*age);
    } else if (auto expires = h.get("Expires")) {
      auto when = http::parse_http_date(*expires, now);
      std::time_t sent = now;
      if (auto date = h.get("Date"))
        if (auto t = http::parse_http_date(*date, now)) sent = *t;
      // Expires must parse and lie at least 60 seconds past Date, or past now when there is no
      // Date. Example: Date 1000, Expires 1600 and now 1010 give expires 1610; Expires 1050 is
      // refused.
      if (!when || *when < sent + 60) return verdict(Verdict::expired);
      d.expires = now + (*when - sent);  // the origin's lifetime, on our clock
    }
  }
  if (!d.expires && url.find('?') != std::string_view::npos && !(policy.strict & 1))
    return verdict(Verdict::query_no_expiry);

  std::string_view type = h.get("Content-Type").value_or("");
  type = trim_blanks(type.substr(0, type.find(';')));
  // Parameters after ';' are cut off, so "text/html; charset=utf-8" looks up "text/html".
  d.file_type = type.empty() ? kFiletypeTemp : filetype_for_mime_type(type);
  return d;
}

}  // namespace velmor::proxy::cache
