#include "proxy/cache/links.h"

#include <set>

#include "core/util.h"
#include "http/url.h"

namespace velmor::proxy::cache {

namespace {

constexpr std::size_t kMaxTag = 2040;

struct LinkAttribute {
  std::string_view tag;
  std::string_view attribute;
  bool object;
};

constexpr LinkAttribute kLinks[] = {
    {"a", "href", false},     {"area", "href", false},      {"frame", "src", false},
    {"iframe", "src", false}, {"img", "src", true},         {"body", "background", true},
    {"applet", "code", true},
};

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f'; }

// The value of an attribute inside a tag's text (after its name), with the
// commonest character references undone; nullopt when it is not there.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  std::size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && (is_space(tag[i]) || tag[i] == '/')) ++i;
    std::size_t start = i;
    while (i < tag.size() && !is_space(tag[i]) && tag[i] != '=' && tag[i] != '/') ++i;
    std::string_view attr = tag.substr(start, i - start);
    if (attr.empty()) {
      ++i;
      continue;
    }
    while (i < tag.size() && is_space(tag[i])) ++i;
    std::string_view value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && is_space(tag[i])) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        char quote = tag[i++];
        std::size_t end = tag.find(quote, i);
        if (end == std::string_view::npos) end = tag.size();
        value = tag.substr(i, end - i);
        i = end + 1;
      } else {
        start = i;
        while (i < tag.size() && !is_space(tag[i])) ++i;
        value = tag.substr(start, i - start);
      }
    }
    if (!str_iequals(attr, name)) continue;
    std::string out;
    for (std::size_t k = 0; k < value.size(); ++k) {
      if (value[k] == '&' && str_istarts_with(value.substr(k), "&amp;")) {
        out += '&';
        k += 4;
      } else if (value[k] != '\r' && value[k] != '\n' && value[k] != '\t') {
        out += value[k];
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string resolve_link(std::string_view base, std::string_view reference) {
  reference = trim_blanks(reference);
  std::optional<http::Url> b = http::parse_url(base);
  std::optional<http::Url> r = http::parse_url(reference);
  if (!b || !r) return {};
  http::Url u = http::resolve(*b, *r);
  if (u.scheme != "http" || u.host.empty()) return {};
  u.has_fragment = false;
  u.fragment.clear();
  if (u.path.empty()) u.path = "/";
  return u.text();
}

std::string link_host(std::string_view url) {
  std::optional<http::Url> u = http::parse_url(url);
  return u ? u->host : std::string();
}

std::vector<PageLink> scan_links(std::string_view html, std::string_view page_url, std::size_t cap) {
  std::vector<PageLink> out;
  std::set<std::string, std::less<>> seen;
  std::string base(page_url);
  std::size_t at = 0;
  while (out.size() < cap) {
    std::size_t open = html.find('<', at);
    if (open == std::string_view::npos) break;
    if (html.substr(open, 4) == "<!--") {
      std::size_t end = html.find("-->", open + 4);
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    std::size_t close = html.find('>', open + 1);
    if (close == std::string_view::npos) break;
    at = close + 1;
    std::string_view tag = html.substr(open + 1, close - open - 1);
    if (tag.size() > kMaxTag) continue;
    std::size_t name_end = 0;
    while (name_end < tag.size() && !is_space(tag[name_end]) && tag[name_end] != '/') ++name_end;
    std::string_view name = tag.substr(0, name_end);
    std::string_view rest = tag.substr(name_end);
    if (str_iequals(name, "base")) {
      if (auto href = attribute(rest, "href")) {
        std::string resolved = resolve_link(page_url, *href);
        if (!resolved.empty()) base = std::move(resolved);
      }
      continue;
    }
    for (const LinkAttribute& l : kLinks) {
      if (!str_iequals(name, l.tag)) continue;
      auto value = attribute(rest, l.attribute);
      if (!value) break;
      std::string url = resolve_link(base, *value);
      if (!url.empty() && seen.insert(url).second) out.push_back(PageLink{std::move(url), l.object});
      break;
    }
  }
  return out;
}

}  // namespace velmor::proxy::cache
