// The links of an HTML page, for cache requests that fill the cache ahead
// of demand: page links (a, area, frame and iframe) to follow further, and
// objects (img, a body's background, an applet's code) to fetch alone.
// Every link is resolved against the page (or its base href) by the rules
// of RFC 3986, and only http:// links come out, without fragments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::proxy::cache {

// No more links than this are taken from one page.
inline constexpr std::size_t kMaxPageLinks = 1000;

struct PageLink {
  std::string url;
  bool object = false;  // fetched, never read for links
  bool operator==(const PageLink&) const = default;
};

// The links of `html`, a page fetched from `page_url`, in page order, each
// once. A tag longer than 2040 bytes is passed over.
std::vector<PageLink> scan_links(std::string_view html, std::string_view page_url,
                                 std::size_t cap = kMaxPageLinks);

// `reference` read against `base`: the absolute http:// URL without its
// fragment, or "" when it is no http:// URL with a host.
std::string resolve_link(std::string_view base, std::string_view reference);

// The user agent the suite's own fetches name.
inline constexpr std::string_view kFetchAgent = "Velmor Server Suite";

// Whether a robots.txt text lets kFetchAgent have `path`: the rules of the
// group naming the agent, else those of "*"; the longest matching prefix
// decides, Allow winning a tie.
bool robots_allow(std::string_view robots, std::string_view path);

// The host of an absolute URL, lower-cased ("" when it has none).
std::string link_host(std::string_view url);

}  // namespace velmor::proxy::cache
