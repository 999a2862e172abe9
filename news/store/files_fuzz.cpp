// The active file, spool rules, history and overview lines: whatever they
// hold, what is kept is written back to the same reading, and no group
// folder leaves its spool.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "news/store/article.h"
#include "news/store/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor; using namespace velmor::news;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ActiveText active = active_parse(text);
  std::string written;
  for (const NewsGroup& g : active.groups) {
    written += active_line(g);
    if (g.name.find('/') != std::string::npos || g.name.find("..") != std::string::npos) __builtin_trap();
  }
  ActiveText again = active_parse(written);
  if (again.groups.size() != active.groups.size() || !again.dropped.empty()) __builtin_trap();
  SpoolRules rules = spools_parse(text);
  for (const NewsGroup& g : active.groups) {
    // The group's part of its folder never climbs out of the spool.
    auto dir = spool_group_dir(rules, g.name);
    if (dir && dir->substr(dir->size() - g.name.size()).find("..") != std::string::npos) __builtin_trap();
  }
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    HistoryLine h = history_parse(line);
    if (h.kind == HistoryLine::Kind::id && history_parse(history_id_line(h.tag, h.number, h.id)).id != h.id)
      __builtin_trap();
    if (auto e = overview_parse(line)) {
      auto back = overview_parse(overview_line(*e));
      if (!back || overview_line(*back) != overview_line(*e)) __builtin_trap();
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return 0;
}
