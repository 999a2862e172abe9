// Any bytes as a list file: every pattern kept is one lower-case line of at
// most the pattern limit, never a comment, and the patterns written back one
// a line read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy/filter/filter.h"
#include "proxy/filter/lists.h"

using namespace velmor::proxy::filter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> kept = parse_list(text);
  std::string again;
  for (const std::string& p : kept) {
    if (p.empty() || p.size() > kMaxPatternBytes || p.front() == '|') std::abort();
    for (char ch : p)
      if (ch == '\r' || ch == '\n' || (ch >= 'A' && ch <= 'Z')) std::abort();
    again += p + "\n";
  }
  if (parse_list(again) != kept) std::abort();
  // Every pattern is found in a text that holds it, whatever its case.
  if (!kept.empty()) {
    PhraseScanner scanner(kept);
    std::string upper = kept.back();
    for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    std::size_t half = upper.size() / 2;
    scanner.feed(std::string_view(upper).substr(0, half));
    if (!scanner.feed(std::string_view(upper).substr(half)) && !upper.empty()) std::abort();
  }
  return 0;
}
