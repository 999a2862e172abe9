// A reader's groups and read articles in the newsrc style, as kept in
// `<home>/.webnewsrc` (other readers read the same form): settings lines
// first (any line before the first that starts with a letter or digit),
// then one line a group: its name, ':' when subscribed or '!' when not,
// and the read articles as numbers and ranges ("1-40,42").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::web::news {

// Sorted, merged, non-empty ranges of article numbers.
using Ranges = std::vector<std::pair<std::int32_t, std::int32_t>>;

Ranges ranges_parse(std::string_view text);
std::string ranges_text(const Ranges& r);
bool ranges_has(const Ranges& r, std::int32_t n);
void ranges_add(Ranges& r, std::int32_t low, std::int32_t high);
void ranges_remove(Ranges& r, std::int32_t n);

struct NewsrcGroup {
  std::string name;
  bool subscribed = true;
  Ranges read;
  std::string line;  // a line that is no group line, written back as it was
};

struct Newsrc {
  std::vector<std::string> settings;
  std::vector<NewsrcGroup> groups;

  NewsrcGroup* find(std::string_view name);
  NewsrcGroup& add(std::string_view name);  // found, or a new subscribed line at the end
  std::vector<const NewsrcGroup*> subscribed() const;
};

Newsrc newsrc_parse(std::string_view text);
std::string newsrc_text(const Newsrc& rc);

// `<home>/.webnewsrc`, read and written through the home folder without
// following links: nullopt when it exists and cannot be read ("" when it
// is missing); written whole (temporary file, sync, rename), 0 or an errno
// value, the old file left as it was on failure.
std::optional<std::string> newsrc_read(const std::string& home);
// Any small file of the home (at most 4 MB) read the same way.
std::optional<std::string> home_file_read(const std::string& home, std::string_view name);
int newsrc_save(const std::string& home, const Newsrc& rc);

}  // namespace velmor::web::news
