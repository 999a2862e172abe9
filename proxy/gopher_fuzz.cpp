// Arbitrary bytes as a gopher menu, and as a URL's path: each menu line
// becomes text or one link holding only the page's own tags and quotes,
// and a selector sent on never carries a line end or NUL.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/gopher.h"

using namespace velmor::proxy::gopher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto item = item_of(text.substr(0, 200), text.substr(std::min<std::size_t>(200, text.size()), 50))) {
    if (item->selector.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
  }
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::string html = menu_line(line, "gate\"<x>");
    auto tags = std::count(html.begin(), html.end(), '<');
    auto quotes = std::count(html.begin(), html.end(), '"');
    if (!(tags == 0 && quotes == 0) && !(tags == 4 && quotes == 6)) std::abort();
  }
  return 0;
}
