// Any bytes as an index file: every line kept writes back as a line that
// reads back the same, no URL or file number is kept twice, and the text
// written from what was kept reads back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "proxy/cache/index.h"

using namespace velmor::proxy::cache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t dropped = 0;
  std::vector<IndexEntry> kept = parse_index(text, &dropped);
  std::set<std::string> urls;
  std::set<std::uint32_t> files;
  std::string again;
  for (const IndexEntry& e : kept) {
    if (!urls.insert(e.url).second || !files.insert(e.file).second) std::abort();
    if (e.size == 0 || e.file > kMaxFileNumber || !url_storable(e.url)) std::abort();
    again += index_line(e);
  }
  std::size_t none = 1;
  if (parse_index(again, &none) != kept || none != 0) std::abort();
  return 0;
}
