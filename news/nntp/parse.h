// What an NNTP client sends, read without a socket: the command line and
// article ranges. Fuzzed as fuzz_nntp_command.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::news {

struct NntpCommand {
  enum class Shape { ok, empty, too_long } shape = Shape::ok;
  std::string_view word;  // the command word
  std::string_view args;  // the rest, blanks after the word skipped
};
NntpCommand nntp_parse_command(std::string_view line);

// "n", "n-" (to the group's top) or "n-m", numbers checked for overflow.
struct ArticleRange {
  std::int64_t first = 0, last = 0;
  bool open = false;  // "n-"
};
std::optional<ArticleRange> nntp_parse_range(std::string_view text);
// The range cut to low..high; nullopt when nothing is left.
std::optional<ArticleRange> nntp_clip(ArticleRange r, std::int32_t low, std::int32_t high);

}  // namespace velmor::news
