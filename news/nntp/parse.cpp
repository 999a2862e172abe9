/*
 * Parses NNTP command lines into a command word and its arguments, and article number ranges,
 * which can then be narrowed to a group's low and high marks.
 */
#include "news/nntp/parse.h"

#include <algorithm>
#include <charconv>

#include "core/util.h"

namespace velmor::news {

namespace {

constexpr std::size_t kWordMax = 12;

// Only values from 0 to INT32_MAX pass; a plus sign is refused by from_chars and a negative value
// by the range check.
bool number(std::string_view text, std::int64_t& out) {
  if (text.empty() || text.size() > 10) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0 && out <= INT32_MAX;
}

}  // namespace

// The word keeps its case; it is marked empty when the line holds only blanks and too_long past 12
// characters.
NntpCommand nntp_parse_command(std::string_view line) {
  NntpCommand c;
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  std::size_t end = line.find_first_of(" \t");
  c.word = line.substr(0, end);
  c.args = end == std::string_view::npos ? std::string_view{} : trim_blanks(line.substr(end));
  if (c.word.empty()) c.shape = NntpCommand::Shape::empty;
  else if (c.word.size() > kWordMax) c.shape = NntpCommand::Shape::too_long;
  return c;
}

// "5" gives 5-5, "5-" gives 5 up to INT32_MAX marked open, "5-9" gives 5-9; "-9" fails, and a
// first above last is not refused here.
std::optional<ArticleRange> nntp_parse_range(std::string_view text) {
  text = trim_blanks(text);
  ArticleRange r;
  std::size_t dash = text.find('-');
  if (!number(text.substr(0, dash), r.first)) return std::nullopt;
  if (dash == std::string_view::npos) {
    r.last = r.first;
  } else if (dash + 1 == text.size()) {
    r.open = true;
    r.last = INT32_MAX;
  } else if (!number(text.substr(dash + 1), r.last)) {
    return std::nullopt;
  }
  return r;
}

// A group with low 0 or high below low has no articles; a range of 1- clipped to 3..7 gives 3-7,
// while 10-12 gives nothing.
std::optional<ArticleRange> nntp_clip(ArticleRange r, std::int32_t low, std::int32_t high) {
  if (low <= 0 || high < low) return std::nullopt;
  r.first = std::max<std::int64_t>(r.first, low);
  r.last = std::min<std::int64_t>(r.last, high);
  if (r.first > r.last) return std::nullopt;
  return r;
}

}  // namespace velmor::news
