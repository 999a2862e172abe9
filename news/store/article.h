// Reading a stored article: where its head ends, its header values, the
// cross-post stub, and the overview entry that sums it up. Pure functions
// over the article's text, so the readers, the debatcher and web news
// share one reading and the fuzzer drives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::news {

inline constexpr std::size_t kXhdrValueMax = 250;

struct ArticleShape {
  std::size_t head_end = 0;    // just past the last header line's line end
  std::size_t body_start = 0;  // just past the empty line (= head_end without one)
};
ArticleShape article_shape(std::string_view text);

// The value of the first header line called `name` (any case) in `head`,
// leading blanks skipped, continuation lines joined with a space; nullopt
// when there is none.
std::optional<std::string> header_value(std::string_view head, std::string_view name);

// A cross-post stub: "XRef: group:number" with no line end. Nullopt for a
// whole article.
struct StubTarget {
  std::string group;
  std::int32_t number = 0;
};
std::optional<StubTarget> stub_target(std::string_view text);
std::string stub_text(std::string_view group, std::int32_t number);

// The lines of a body in transmission form, without its end line.
std::int32_t body_lines(std::string_view body);

struct OverviewEntry {
  std::uint32_t time = 0;  // the article file's time
  std::int32_t number = 0;
  std::int64_t bytes = 0;
  std::int32_t lines = 0;
  std::string subject, from, date, message_id, references;
};

// An overview text field: commas dropped (the file's separator), TAB, CR
// and LF turned into spaces (the XOVER separators), leading blanks skipped.
std::string overview_text(std::string_view value);
// The entry of an article's text: its values, `lines` from "Lines:" or
// counted, `bytes` the text's size.
OverviewEntry overview_build(std::string_view text, std::int32_t number, std::uint32_t time);
// One line of a group's overview file, with its "\n"; and back.
std::string overview_line(const OverviewEntry& e);
std::optional<OverviewEntry> overview_parse(std::string_view line);
// The XOVER line, with its "\r\n".
std::string xover_line(const OverviewEntry& e);

// XHDR's value of header `name` for an article: subject, from (without
// double quotes), date, message-id and references from the overview entry,
// any other from the article's head (up to 250 characters). Web news
// shares it.
std::optional<std::string> xhdr_value(const OverviewEntry& e, std::string_view head, std::string_view name);

// The group names of a Newsgroups value (commas, blanks and tabs separate).
std::vector<std::string> newsgroups_split(std::string_view value);

}  // namespace velmor::news
