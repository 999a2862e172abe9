/*
 * Parses and writes the newsrc-style text of a reader's groups and read-article marks, and reads
 * and replaces that file in a home folder. Read marks are Ranges that ranges_parse keeps sorted
 * and merged. ranges_add restores that form by writing the list out and parsing it again, so each
 * addition goes back through the same parser. newsrc_parse splits the text into leading settings
 * and then group entries, keeping unparsable lines whole so that newsrc_text writes them back
 * unchanged. Reading goes through SafeDir with a size cap, and saving hands the whole text to
 * replace_file.
 */
#include "web/apps/news/newsrc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/fileio.h"
#include "core/safedir.h"
#include "core/util.h"

namespace velmor::web::news {

namespace {

// Items past this count are dropped without an error, so the result is the first kMaxRanges items,
// sorted and merged.
constexpr std::size_t kMaxRanges = 100000;  // a hostile file cannot take all memory

// Only ASCII letters and digits count, without regard to locale; newsrc_parse uses this to find
// the first group line.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A number of at most 10 digits that fits; false otherwise.
bool number(std::string_view s, std::int32_t& out) {
  // Ten digits are enough for any value up to INT32_MAX, and this cap keeps the 64-bit sum from
  // overflowing. No sign is accepted, so negative numbers never parse.
  if (s.empty() || s.size() > 10) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // For example "2147483648" has ten digits but is above INT32_MAX, so it is refused and its whole
  // item is skipped.
  if (v > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace

// Items are separated by commas, spaces or tabs, and each is N or N-M. An item whose sides fail
// number(), or whose low is above its high, is dropped silently. For "5,1-3, 4 x 9-7" the items
// (5,5), (1,3) and (4,4) are kept, and they sort and merge to (1,5).
Ranges ranges_parse(std::string_view text) {
  Ranges r;
  std::size_t i = 0;
  while (i < text.size() && r.size() < kMaxRanges) {
    while (i < text.size() && (text[i] == ',' || text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < text.size() && text[end] != ',' && text[end] != ' ' && text[end] != '\t') ++end;
    std::string_view item = text.substr(i, end - i);
    i = end;
    // This only happens when skipping separators reached the end of the text.
    if (item.empty()) continue;
    // Only the first dash splits, so "1-2-3" leaves "2-3" as the high side, which is not a number,
    // and the item is dropped; "-5" fails the same way on its empty low side.
    std::size_t dash = item.find('-');
    std::int32_t low = 0, high = 0;
    // A lone number N becomes the range (N, N).
    if (dash == std::string_view::npos ? number(item, low) && number(item, high)
                                       : number(item.substr(0, dash), low) && number(item.substr(dash + 1), high)) {
      if (low <= high) r.emplace_back(low, high);
    }
  }
  Ranges merged;
  // Pairs sort by low and then by high, so the merge only has to compare each range with the last
  // merged one.
  std::sort(r.begin(), r.end());
  for (const auto& p : r) {
    // Adjacent ranges merge too, so (1,3) followed by (4,6) becomes (1,6). The 64-bit widening
    // keeps the +1 from overflowing when the last high is INT32_MAX.
    if (!merged.empty() && static_cast<std::int64_t>(p.first) <= static_cast<std::int64_t>(merged.back().second) + 1)
      merged.back().second = std::max(merged.back().second, p.second);
    else
      merged.push_back(p);
  }
  return merged;
}

// Does the reverse of ranges_parse: (1,40),(42,42) gives "1-40,42", and an empty list gives an
// empty string.
std::string ranges_text(const Ranges& r) {
  std::string out;
  for (const auto& [low, high] : r) {
    if (!out.empty()) out += ',';
    out += std::to_string(low);
    if (high != low) out += "-" + std::to_string(high);
  }
  return out;
}

// Relies on the sorted, merged form. upper_bound with (n, INT32_MAX) finds the first range whose
// low is above n, so only the range before it can hold n. For (1,5),(8,9) and n=7 it stops at
// (8,9), and (1,5) ends below 7, so the result is false.
bool ranges_has(const Ranges& r, std::int32_t n) {
  auto at = std::upper_bound(r.begin(), r.end(), std::make_pair(n, std::numeric_limits<std::int32_t>::max()));
  return at != r.begin() && std::prev(at)->second >= n;
}

// Appends the range and then rebuilds the whole list through ranges_text and ranges_parse, so it
// ends up sorted and merged again. When low is above high, r is left as it was.
void ranges_add(Ranges& r, std::int32_t low, std::int32_t high) {
  if (low > high) return;
  r.emplace_back(low, high);
  r = ranges_parse(ranges_text(r));
}

// Splits the range that holds n into the parts below and above n. Removing 5 from (1,9) gives
// (1,4),(6,9), and removing 3 from (3,3) gives nothing. Order is kept, so the list stays sorted
// and merged.
void ranges_remove(Ranges& r, std::int32_t n) {
  Ranges out;
  for (const auto& [low, high] : r) {
    if (n < low || n > high) {
      out.emplace_back(low, high);
      continue;
    }
    if (low < n) out.emplace_back(low, n - 1);
    if (n < high) out.emplace_back(n + 1, high);
  }
  r = std::move(out);
}

// Names compare without case. Kept lines have a non-empty line and an empty name, so they are
// skipped. The pointer points into groups and stops being valid when groups grows.
NewsrcGroup* Newsrc::find(std::string_view name) {
  for (NewsrcGroup& g : groups)
    if (g.line.empty() && str_iequals(g.name, name)) return &g;
  return nullptr;
}

// A new entry goes at the end, subscribed and with no marks. An existing entry is returned with
// its state unchanged.
NewsrcGroup& Newsrc::add(std::string_view name) {
  if (NewsrcGroup* g = find(name)) return *g;
  groups.push_back({std::string(name), true, {}, {}});
  return groups.back();
}

// Returns pointers into groups in file order; they are only valid until groups changes.
std::vector<const NewsrcGroup*> Newsrc::subscribed() const {
  std::vector<const NewsrcGroup*> out;
  for (const NewsrcGroup& g : groups)
    if (g.line.empty() && g.subscribed) out.push_back(&g);
  return out;
}

// Every line before the first one that starts with an ASCII letter or digit is kept as a setting.
// After that, empty lines are dropped and every other line becomes a group entry or a kept line.
Newsrc newsrc_parse(std::string_view text) {
  Newsrc rc;
  bool in_groups = false;
  for (std::size_t pos = 0; pos < text.size();) {
    // find gives npos when there is no newline left, and min clamps that to the end, so the last
    // line needs no newline.
    std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    // After the last line pos becomes size()+1, which ends the loop.
    pos = end + 1;
    // Empty lines before the first group line count as settings, so they are written back.
    if (!in_groups && (line.empty() || !alnum(line[0]))) {
      rc.settings.emplace_back(line);
      continue;
    }
    in_groups = true;
    if (line.empty()) continue;
    std::size_t mark = line.find_first_of(":!");
    NewsrcGroup g;
    // A line is kept whole in line when it has no ':' or '!', starts with one of them, or has a
    // blank in its name, so that newsrc_text writes it back as it was.
    if (mark == std::string_view::npos || mark == 0 || line.substr(0, mark).find_first_of(" \t") != std::string_view::npos) {
      g.line = std::string(line);
    } else {
      // The name ends at the first ':' or '!', so "a.b! 1-3" is an unsubscribed group with
      // articles 1 to 3 read.
      g.name = std::string(line.substr(0, mark));
      g.subscribed = line[mark] == ':';
      std::string_view marks = line.substr(mark + 1);
      // Only group lines lose the CR; settings and kept lines are written back with theirs.
      if (!marks.empty() && marks.back() == '\r') marks.remove_suffix(1);  // a file written elsewhere
      g.read = ranges_parse(marks);
      // find is checked before the push, so it only sees earlier entries. The later duplicate is
      // dropped and does not appear on the next save.
      if (rc.find(g.name)) continue;  // a second line of a group: the first stands
    }
    rc.groups.push_back(std::move(g));
  }
  return rc;
}

// Writes settings first and then groups in their order, ending each line with "\n" even when the
// input line had none. A group with no marks is written as just "name:" or "name!".
std::string newsrc_text(const Newsrc& rc) {
  std::string out;
  for (const std::string& s : rc.settings) out += s + "\n";
  for (const NewsrcGroup& g : rc.groups) {
    if (!g.line.empty()) {
      out += g.line + "\n";
      continue;
    }
    out += g.name;
    out += g.subscribed ? ':' : '!';
    // ranges_parse treats the space as a separator when the file is read again.
    if (!g.read.empty()) out += " " + ranges_text(g.read);
    out += '\n';
  }
  return out;
}

namespace {
constexpr std::string_view kFile = ".webnewsrc";
// This cap applies to every home_file_read, not just to the newsrc.
constexpr std::size_t kMaxFile = 4 * 1024 * 1024;
}  // namespace

// A missing file gives an empty string, which parses to an empty Newsrc.
std::optional<std::string> newsrc_read(const std::string& home) { return home_file_read(home, kFile); }

// Returns nullopt when open_root fails, an empty string when the file is missing, and nullopt for
// any other open error.
std::optional<std::string> home_file_read(const std::string& home, std::string_view name) {
  SafeDir dir;
  if (!SafeDir::open_root(home, dir).ok()) return std::nullopt;
  UniqueFd fd;
  SafeResult r = dir.open_file(name, O_RDONLY, fd);
  if (r.status == SafeStatus::missing) return std::string();
  if (!r.ok()) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read error, or text already past kMaxFile, gives nullopt. The size test comes before the n
    // == 0 test, so an oversized file is refused even on its last read.
    if (n < 0 || text.size() > kMaxFile) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Returns 0 or an errno value; when open_root fails without an error code, EACCES is returned.
int newsrc_save(const std::string& home, const Newsrc& rc) {
  SafeDir dir;
  SafeResult r = SafeDir::open_root(home, dir);
  if (!r.ok()) return r.error ? r.error : EACCES;
  // The whole Newsrc is written out, including settings and kept lines.
  return dir.replace_file(kFile, newsrc_text(rc));
}

}  // namespace velmor::web::news
