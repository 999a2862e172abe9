/*
 * Finds the links of an HTML page by a light scan of its tags, and decides what robots.txt allows
 * for the suite's own agent. scan_links walks from '<' to '>' and skips comments. A base tag
 * changes the base for later tags. For each known tag, attribute() reads one attribute, and
 * resolve_link turns its value into an absolute http URL, with each URL kept once up to the cap.
 * robots_allow collects the rules of the matching group and lets the longest prefix decide.
 */
#include "proxy/cache/links.h"

#include <set>

#include "core/textfile.h"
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
    // An empty name means the scan stopped on '=' (as in a stray "=x"); stepping one byte on keeps
    // the loop from standing still there.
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
        // An unclosed quote takes the rest of the tag; i then passes the end and the outer loop
        // stops.
        if (end == std::string_view::npos) end = tag.size();
        value = tag.substr(i, end - i);
        i = end + 1;
      } else {
        start = i;
        while (i < tag.size() && !is_space(tag[i])) ++i;
        value = tag.substr(start, i - start);
      }
    }
    // Values of other attributes are consumed before this test, so text such as title="href=x" is
    // never taken for the attribute.
    if (!str_iequals(attr, name)) continue;
    std::string out;
    for (std::size_t k = 0; k < value.size(); ++k) {
      // Only "&amp;" (in any case) is decoded, so "a?x=1&amp;y=2" gives "a?x=1&y=2"; CR, LF and
      // TAB inside the value are dropped.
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
  // Anything but http, such as https or mailto, and any URL without a host give "", which callers
  // take as no link.
  if (u.scheme != "http" || u.host.empty()) return {};
  u.has_fragment = false;
  u.fragment.clear();
  // A reference of a fragment alone keeps the base's path as it was written.
  u.path = http::remove_dot_segments(u.path);
  if (u.path.empty()) u.path.push_back('/');  // (assigning "/" trips a false -Wrestrict of gcc 12 at -O2)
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
    // An unclosed comment ends the scan, so no link inside or after it is taken.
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
        // A base href is read against the page URL, not an earlier base, and a later base tag
        // replaces an earlier one. Links before the tag keep the page URL.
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
      // Duplicates are found after resolution, so "b.html" and "./b.html" count once, and the
      // first one's object flag is kept.
      if (!url.empty() && seen.insert(url).second) out.push_back(PageLink{std::move(url), l.object});
      break;
    }
  }
  return out;
}

bool robots_allow(std::string_view robots, std::string_view path) {
  // The group for this agent when there is one, else the one for "*".
  enum class Group { none, ours, any } current = Group::none;
  bool in_agents = false;  // the lines before were User-agent lines
  std::vector<std::pair<std::string, bool>> ours, any;
  bool have_ours = false;
  for_each_line(robots, [&](std::string_view line) {
    line = trim_blanks(line.substr(0, line.find('#')));
    std::size_t colon = line.find(':');
    // Lines without a colon, blank lines among them, are ignored, so they do not end a group.
    if (colon == std::string_view::npos) return;
    std::string_view key = trim_blanks(line.substr(0, colon));
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (str_iequals(key, "user-agent")) {
      // A User-agent line after rules starts a new group; consecutive User-agent lines share one.
      if (!in_agents) current = Group::none;
      in_agents = true;
      if (value == "*") {
        if (current == Group::none) current = Group::any;
      } else if (!value.empty() && str_casestr(kFetchAgent, value.substr(0, value.find('/')))) {
        current = Group::ours;
        have_ours = true;
      }
      return;
    }
    in_agents = false;
    bool allow = str_iequals(key, "allow");
    if (!allow && !str_iequals(key, "disallow")) return;
    if (current == Group::ours) ours.emplace_back(std::string(value), allow);
    if (current == Group::any) any.emplace_back(std::string(value), allow);
  });
  // When any group names our agent, only its rules count, even when it has none.
  const auto& rules = have_ours ? ours : any;
  std::size_t best = 0;
  bool allowed = true;
  for (const auto& [prefix, allow] : rules) {
    // An empty Disallow matches nothing. Example: with Disallow /a and Allow /a/b, path /a/b/c is
    // allowed because /a/b is longer, and /a/x is refused. When no rule matches, the path is
    // allowed.
    if (prefix.empty() || !path.starts_with(prefix)) continue;
    if (prefix.size() > best || (prefix.size() == best && allow)) {
      best = prefix.size();
      allowed = allow;
    }
  }
  return allowed;
}

}  // namespace velmor::proxy::cache
