// Any overview: the threads hold every article exactly once, a thread
// starts at depth 0, and no entry is more than one deeper than the one
// before it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "web/apps/news/threads.h"

using namespace velmor::web::news;
using velmor::news::OverviewEntry;

// Splits each input line on '|' into subject, from, message ID and References, leaving missing
// fields empty. It then runs both threading modes over the same entries.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<OverviewEntry> entries;
  std::set<std::int32_t> numbers;
  for (std::size_t pos = 0; pos < text.size();) {  // "subject|from|id|refs" lines
    std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    OverviewEntry e;
    // Entry k gets k*7%13 + k*13, so k = 0, 1, 2 give 0, 20, 27. Each value falls in its own block
    // of 13, so all numbers are distinct and rise with k.
    e.number = static_cast<std::int32_t>(entries.size() * 7 % 13 + entries.size() * 13);
    std::string fields[4];
    for (int i = 0; i < 4; ++i) {
      std::size_t bar = line.find('|');
      fields[i] = std::string(line.substr(0, bar));
      // After the last '|', line becomes empty, so the remaining fields are empty.
      line = bar == std::string_view::npos ? std::string_view() : line.substr(bar + 1);
    }
    e.subject = fields[0], e.from = fields[1], e.message_id = fields[2], e.references = fields[3];
    numbers.insert(e.number);
    entries.push_back(std::move(e));
  }
  for (ThreadBy by : {ThreadBy::subject, ThreadBy::author}) {
    std::vector<ThreadEntry> out = build_threads(entries, by);
    if (out.size() != entries.size()) std::abort();
    std::set<std::int32_t> seen;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!seen.insert(out[i].number).second) std::abort();
      // Depth 0 must go with starts, as build_threads marks roots.
      if (out[i].starts != (out[i].depth == 0)) std::abort();
      if (i > 0 && out[i].depth > out[i - 1].depth + 1) std::abort();
      if (i == 0 && out[i].depth != 0) std::abort();
    }
    // Together with the size check, this shows that each number appears exactly once.
    if (seen != numbers) std::abort();
  }
  return 0;
}
