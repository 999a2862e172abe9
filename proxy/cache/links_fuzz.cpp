// Any bytes as a fetched page (the first line its URL) and as a robots.txt:
// every link found is an absolute http:// URL with a host and no fragment,
// none twice, no more than the cap; resolving one again against itself
// gives it back; robots rules never crash on any path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "proxy/cache/links.h"

using namespace velmor::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t eol = text.find('\n');
  std::string_view page = eol == std::string_view::npos ? "http://fuzz.test/a/b.html" : text.substr(0, eol);
  std::string_view html = eol == std::string_view::npos ? text : text.substr(eol + 1);
  std::vector<cache::PageLink> links = cache::scan_links(html, page, 50);
  if (links.size() > 50) std::abort();
  std::set<std::string> seen;
  for (const cache::PageLink& l : links) {
    if (!l.url.starts_with("http://") || l.url.find('#') != std::string::npos) std::abort();
    if (cache::link_host(l.url).empty() || !seen.insert(l.url).second) std::abort();
    if (cache::resolve_link(l.url, l.url) != l.url) std::abort();
  }
  cache::robots_allow(html, page);
  return 0;
}
