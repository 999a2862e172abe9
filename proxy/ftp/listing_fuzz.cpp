// Arbitrary bytes as lines of a LIST answer: each becomes an entry whose
// HTML holds only the page's own tags and quotes, whatever the server sent
// (every name, size and date is escaped).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/ftp/listing.h"

using namespace velmor::proxy::ftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ListEntry e = parse_list_line(line);
    if (e.kind != ListKind::text && e.name.empty()) std::abort();
    std::string html = listing_entry(e, "gate\"<x>");
    auto tags = std::count(html.begin(), html.end(), '<');
    auto quotes = std::count(html.begin(), html.end(), '"');
    switch (e.kind) {
      case ListKind::skip:
        if (!html.empty()) std::abort();
        break;
      case ListKind::text:
        if (tags != 0 || quotes != 0) std::abort();
        break;
      default:
        if (tags != 5 || quotes != 8) std::abort();
    }
  }
  return 0;
}
