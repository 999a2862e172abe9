#include "mail/imap/args.h"

#include <algorithm>
#include <charconv>

#include "core/strfmt.h"
#include "core/util.h"
#include "mail/imap/render.h"

namespace velmor::mail::imap {

// What may be echoed of a client's word in a reply. A closing brace at its
// end goes too: a reply line ending in "{5}" has the client wait for five
// bytes of a literal that never come.
std::string printable(std::string_view s) {
  std::string out(s.substr(0, 64));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) > '~') c = '?';
  }
  if (!out.empty() && out.back() == '}') out.back() = '?';
  return out;
}

std::string quoted(std::string_view s) {
  std::string o;
  imap_append_string(o, s);
  return o;
}

// A sequence set, "*" standing for `star`; the ranges sorted and joined.
// nullopt when malformed.
std::optional<std::vector<Range>> parse_set(std::string_view text, std::uint32_t star) {
  std::vector<Range> out;
  if (text.empty()) return std::nullopt;
  auto number = [&](std::string_view s) -> std::optional<std::uint32_t> {
    if (s == "*") return star;
    std::uint32_t n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || n == 0) return std::nullopt;
    return n;
  };
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t comma = text.find(',', from);
    std::string_view item = text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    std::size_t colon = item.find(':');
    auto a = number(item.substr(0, colon));
    auto b = colon == std::string_view::npos ? a : number(item.substr(colon + 1));
    if (!a || !b) return std::nullopt;
    out.push_back({std::min(*a, *b), std::max(*a, *b)});
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  std::sort(out.begin(), out.end(), [](const Range& x, const Range& y) { return x.low < y.low; });
  std::vector<Range> joined;
  for (const Range& r : out) {
    if (!joined.empty() && r.low <= joined.back().high + 1ULL) {
      joined.back().high = std::max(joined.back().high, r.high);
    } else {
      joined.push_back(r);
    }
  }
  return joined;
}
bool in_set(const std::vector<Range>& set, std::uint32_t n) {
  auto it = std::upper_bound(set.begin(), set.end(), n, [](std::uint32_t v, const Range& r) { return v < r.low; });
  return it != set.begin() && std::prev(it)->high >= n;
}
// Identifiers as a set, in the order given: runs of consecutive ones as
// "low:high" (COPYUID pairs the source's with the target's by position).
std::string uid_text(const std::vector<std::uint32_t>& uids) {
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += j == i ? std::to_string(uids[i]) : strprintf("%u:%u", uids[i], uids[j]);
    i = j + 1;
  }
  return out;
}

// ---- dates ----------------------------------------------------------------------------

// "1-Feb-2026" as a day number (days since 1970 of that calendar date).
std::optional<std::int64_t> parse_day(std::string_view s) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  std::size_t d1 = s.find('-'), d2 = s.find('-', d1 == std::string_view::npos ? s.size() : d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos) return std::nullopt;
  int day = 0, year = 0;
  auto r1 = std::from_chars(s.data(), s.data() + d1, day);
  auto r2 = std::from_chars(s.data() + d2 + 1, s.data() + s.size(), year);
  if (r1.ec != std::errc() || r1.ptr != s.data() + d1 || r2.ec != std::errc() || r2.ptr != s.data() + s.size())
    return std::nullopt;
  std::string_view mon = s.substr(d1 + 1, d2 - d1 - 1);
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    if (str_iequals(mon, kMonths[m])) month = m;
  }
  if (month < 0 || day < 1 || day > 31 || year < 1900 || year > 9999) return std::nullopt;
  return imap_day_number(year, month, day);
}

// An APPEND date-time "dd-Mon-yyyy hh:mm:ss +zzzz"; nullopt when malformed.
std::optional<std::time_t> parse_date_time(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  std::size_t blank = s.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto day = parse_day(s.substr(0, blank));
  std::string_view rest = s.substr(blank + 1);
  int hh = 0, mm = 0, ss = 0, zone = 0;
  if (!day || rest.size() != 14 || rest[2] != ':' || rest[5] != ':' || rest[8] != ' ' ||
      (rest[9] != '+' && rest[9] != '-'))
    return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n, int& v) {
    auto r = std::from_chars(rest.data() + at, rest.data() + at + n, v);
    return r.ec == std::errc() && r.ptr == rest.data() + at + n;
  };
  if (!num(0, 2, hh) || !num(3, 2, mm) || !num(6, 2, ss) || !num(10, 4, zone) || hh > 23 || mm > 59 || ss > 60)
    return std::nullopt;
  std::int64_t offset = (zone / 100) * 3600 + (zone % 100) * 60;
  if (rest[9] == '-') offset = -offset;
  return static_cast<std::time_t>(*day * 86400 + hh * 3600 + mm * 60 + ss - offset);
}

}  // namespace velmor::mail::imap
