// Any .webnewsrc: reading ends, and what is written back reads as the same
// groups, marks and settings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/apps/news/newsrc.h"

using namespace velmor::web::news;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Newsrc rc = newsrc_parse(text);
  std::string once = newsrc_text(rc);
  if (newsrc_text(newsrc_parse(once)) != once) std::abort();
  for (const NewsrcGroup& g : rc.groups) {
    for (std::size_t i = 0; i < g.read.size(); ++i) {
      if (g.read[i].first > g.read[i].second) std::abort();
      if (i > 0 && g.read[i].first <= g.read[i - 1].second + 1) std::abort();  // merged and sorted
    }
  }
  return 0;
}
