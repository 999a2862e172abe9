// The news store's own files, read and written as text: the active file
// (one line a group), the spool rules, and the history of message IDs
// (the article ID file). Parsing is apart from the disk, so every loader
// is fuzzed on plain text and what is written reads back the same.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::news {

namespace newsflag {
inline constexpr std::uint32_t posting = 1;  // LIST shows "y"
inline constexpr std::uint32_t local = 8;    // articles posted to it stay here
}  // namespace newsflag

struct NewsGroup {
  std::string name;
  std::int32_t low = 0, high = 0, count = 0;
  std::int32_t extra1 = 0;  // expiry age in hours, 0 = none
  std::int32_t extra2 = 0;
  std::int32_t tag = 0;
  std::uint32_t flags = 0;
};

// "tag<TAB>name<TAB or space>low high extra1 extra2 flags" lines; only
// lines starting with a digit count. A line with a name that is not a
// group name, a tag that is not positive or taken, a name already listed,
// or numbers missing or out of range, is dropped and named in `dropped`.
struct ActiveText {
  std::vector<NewsGroup> groups;
  std::vector<std::string> dropped;
};
ActiveText active_parse(std::string_view text);
std::string active_line(const NewsGroup& g);

// Spools: "number blanks number blanks folder" lines, then a "%" line, then
// rules "number blanks pattern"; rules are tried newest (last) first.
struct Spool {
  std::int32_t number = 0, middle = 0;
  std::string dir;
};
struct SpoolRule {
  std::int32_t spool = 0;
  std::string pattern;
};
struct SpoolRules {
  std::vector<Spool> spools;
  std::vector<SpoolRule> rules;  // newest first
};
SpoolRules spools_parse(std::string_view text);
// The folder of a group (dots become folders), or nullopt when no rule
// takes it or the name could leave the spool.
std::optional<std::string> spool_group_dir(const SpoolRules& rules, std::string_view group);

// History lines: "tag number <id>" for a filed copy, "0 0 <id>" for a
// refused article, and "@ yy/mm/dd hh:mm:ss" stamps opening each run (the
// year as years since 1900, the month from 0).
struct HistoryLine {
  enum class Kind { id, stamp, other } kind = Kind::other;
  std::int32_t tag = 0, number = 0;
  std::string_view id;
  std::time_t stamp = 0;
};
HistoryLine history_parse(std::string_view line);
std::string history_stamp(std::time_t t);
std::string history_id_line(std::int32_t tag, std::int32_t number, std::string_view id);

}  // namespace velmor::news
