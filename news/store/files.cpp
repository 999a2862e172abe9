/*
 * Parses and writes the news store's text files: the active file of groups, the spool rules that
 * map a group to a folder, and the history lines of message IDs and run stamps. Each parser reads
 * its text line by line through for_each_line or a single line. Numbers are read by take_number,
 * which accepts only unsigned decimal digits that fit an int32. Every writer here produces text
 * that its parser accepts again.
 */
#include "news/store/files.h"

#include <charconv>
#include <set>

#include "core/strfmt.h"
#include "core/textfile.h"
#include "core/util.h"
#include "news/store/names.h"

namespace velmor::news {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at the front of `text`, taken off it.
bool take_number(std::string_view& text, std::int32_t& out) {
  // No sign is taken. On an int32 overflow it returns false with text unchanged. "12\tx" gives 12
  // and leaves "\tx".
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n == 0) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + n, out);
  if (ec != std::errc() || end != text.data() + n) return false;
  text.remove_prefix(n);
  return true;
}

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

}  // namespace

ActiveText active_parse(std::string_view text) {
  ActiveText out;
  std::set<std::string> names;
  std::set<std::int32_t> tags;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || !is_digit(line.front())) return;
    NewsGroup g;
    std::string_view rest = line;
    // The tag must be followed by a tab. The name runs to the next space or tab.
    bool ok = take_number(rest, g.tag) && !rest.empty() && rest.front() == '\t';
    if (ok) {
      rest.remove_prefix(1);
      std::size_t end = rest.find_first_of(" \t");
      g.name = std::string(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      std::int32_t* fields[] = {&g.low, &g.high, &g.extra1, &g.extra2};
      for (std::int32_t* f : fields) {
        // After each of the four numbers one character is skipped, whatever it is. The flags must
        // end the line.
        ok = ok && take_number(rest, *f) && !rest.empty();
        if (ok) rest.remove_prefix(1);
      }
      std::int32_t flags = 0;
      ok = ok && take_number(rest, flags) && rest.empty();
      g.flags = static_cast<std::uint32_t>(flags);
    }
    // Name and tag must each be new: names are compared in lower case, so "Comp.X" repeats
    // "comp.x".
    ok = ok && g.tag > 0 && group_name_valid(g.name) && names.insert(str_lower(g.name)).second &&
         tags.insert(g.tag).second;
    if (!ok) {
      out.dropped.emplace_back(line);
      return;
    }
    // low is at least 1 here, so high - low + 1 cannot overflow. Low 5 and high 9 give 5.
    g.count = g.low == 0 || g.high < g.low ? 0 : g.high - g.low + 1;
    out.groups.push_back(std::move(g));
  });
  return out;
}

std::string active_line(const NewsGroup& g) {
  return strprintf("%d\t%s\t%d\t%d\t%d\t%d\t%u\n", g.tag, g.name.c_str(), g.low, g.high, g.extra1, g.extra2, g.flags);
}

SpoolRules spools_parse(std::string_view text) {
  SpoolRules out;
  bool rules = false;
  for_each_line(text, [&](std::string_view line) {
    // Only the first "%" line switches from spool lines to rules; a later one is skipped as a
    // non-digit line.
    if (!rules && !line.empty() && line.front() == '%') {
      rules = true;
      return;
    }
    if (line.empty() || !is_digit(line.front())) return;
    std::int32_t number = 0;
    if (!take_number(line, number)) return;
    line = skip_blanks(line);
    if (!rules) {
      Spool s;
      s.number = number;
      if (!take_number(line, s.middle)) return;
      s.dir = std::string(trim_blanks(line));
      if (s.dir.empty()) return;
      while (s.dir.size() > 1 && s.dir.back() == '/') s.dir.pop_back();
      out.spools.push_back(std::move(s));
      return;
    }
    std::string_view pattern = trim_blanks(line);
    bool known = false;
    for (const Spool& s : out.spools) known = known || s.number == number;
    if (!known || pattern.empty()) return;
    // A rule naming an unlisted spool or with an empty pattern is ignored. Kept rules go to the
    // front, so the last one written is tried first.
    out.rules.insert(out.rules.begin(), SpoolRule{number, std::string(pattern)});
  });
  return out;
}

std::optional<std::string> spool_group_dir(const SpoolRules& rules, std::string_view group) {
  if (!group_name_valid(group)) return std::nullopt;
  for (const SpoolRule& r : rules.rules) {
    if (!wildcard_match(group, r.pattern)) continue;
    for (const Spool& s : rules.spools) {
      if (s.number != r.spool) continue;
      std::string dir = s.dir + "/";
      // The first matching rule with a listed spool decides. Spool "/s" and group "comp.lang.c"
      // give "/s/comp/lang/c".
      for (char c : group) dir += c == '.' ? '/' : c;
      return dir;
    }
  }
  return std::nullopt;
}

HistoryLine history_parse(std::string_view line) {
  HistoryLine h;
  line = line_cut(line);
  if (line.size() > 1 && line[0] == '@' && line[1] == ' ') {
    // Read by its separators, whatever the width of each field: the year is
    // written as years since 1900 ("126").
    std::string_view rest = line.substr(2);
    std::int32_t v[6];
    const char seps[] = {'/', '/', ' ', ':', ':', '\0'};
    // The six numbers must be separated by '/', '/', ' ', ':', ':' in that order, and only blanks
    // may follow the last one.
    for (int i = 0; i < 6; ++i) {
      if (!take_number(rest, v[i])) return h;
      if (seps[i] != '\0') {
        if (rest.empty() || rest.front() != seps[i]) return h;
        rest.remove_prefix(1);
      }
    }
    if (!trim_blanks(rest).empty()) return h;
    std::tm t{};
    t.tm_year = v[0];
    t.tm_mon = v[1];
    t.tm_mday = v[2];
    t.tm_hour = v[3];
    t.tm_min = v[4];
    t.tm_sec = v[5];
    // mktime reads the fields as local time and works out daylight saving itself. A seconds value
    // up to 61 passes the range check.
    t.tm_isdst = -1;
    if (v[1] > 11 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 61) return h;
    h.stamp = std::mktime(&t);
    h.kind = HistoryLine::Kind::stamp;
    return h;
  }
  if (line.empty() || !is_digit(line.front())) return h;
  // An ID line needs the tag, one space, and the number. The ID runs to the first '>' and must
  // pass message_id_valid. h.id points into the given line, so it is valid only while that text
  // lives.
  if (!take_number(line, h.tag) || line.empty() || line.front() != ' ') return h;
  line.remove_prefix(1);
  if (!take_number(line, h.number)) return h;
  line = skip_blanks(line);
  std::size_t end = line.find('>');
  if (end == std::string_view::npos) return h;
  h.id = line.substr(0, end + 1);
  if (!message_id_valid(h.id)) return h;
  h.kind = HistoryLine::Kind::id;
  return h;
}

std::string history_stamp(std::time_t t) {
  std::tm lt{};
  localtime_r(&t, &lt);
  // %02d sets a minimum width and never cuts, so a three-digit year is written whole, and the
  // separator-based parser reads it back.
  return strprintf("@ %02d/%02d/%02d %02d:%02d:%02d\n", lt.tm_year, lt.tm_mon, lt.tm_mday, lt.tm_hour, lt.tm_min,
                   lt.tm_sec);
}

std::string history_id_line(std::int32_t tag, std::int32_t number, std::string_view id) {
  return strprintf("%d %d %.*s\n", tag, number, static_cast<int>(id.size()), id.data());
}

}  // namespace velmor::news
