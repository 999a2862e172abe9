#include "web/server/route.h"

#include "http/url.h"
#include "web/lang/page.h"

namespace velmor::web {

Route route_target(std::string_view target) {
  Route r;
  std::optional<http::Url> url = http::parse_target(target, "GET");
  if (!url || url->path.empty() || url->path.front() != '/') {
    r.verdict = RouteVerdict::bad;
    return r;
  }
  r.query = url->query;
  r.has_query = url->has_query;
  std::string path = url->path;
  if (http::url_decode(path, false) == http::DecodeResult::nul) {
    r.verdict = RouteVerdict::forbidden;
    return r;
  }
  // Steps, decoded: a ".." (whatever escaped it), a control byte or a NUL
  // leaves the tree or hides what is meant; a step starting with "." is a
  // file nobody publishes.
  std::string clean;
  bool hidden = false;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view step = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (step.empty()) continue;
    for (char c : step) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        r.verdict = RouteVerdict::forbidden;
        return r;
      }
      if (c == '^') r.has_caret = true;
    }
    if (step == "..") {
      r.verdict = RouteVerdict::forbidden;
      return r;
    }
    if (step.front() == '.') hidden = true;
    clean += '/';
    clean += step;
  }
  if (clean.empty() || path.back() == '/') clean += '/';
  if (hidden) r.verdict = RouteVerdict::hidden;
  // "/~ann" and "/~ann/...": a user's pages, the rest of the path below them.
  if (clean.size() > 2 && clean[1] == '~') {
    std::size_t slash = clean.find('/', 2);
    r.user = clean.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    r.user_slash = slash != std::string::npos;
    clean = r.user_slash ? clean.substr(slash) : std::string("/");
  }
  r.path = std::move(clean);
  return r;
}

std::string location_for(std::string_view path, std::string_view query, bool has_query) {
  return clean_location(http::path_escape(path) + (has_query ? "?" + std::string(query) : std::string()));
}

}  // namespace velmor::web
