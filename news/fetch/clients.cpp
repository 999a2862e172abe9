/*
 * Reads and writes the clients file that lists upstream news servers, one entry per line with
 * login, host and port, four numbers, the last run time and a folder. Lines that are not entries,
 * and entries that fail to parse, are kept as text before the next good entry or at the end, so
 * clients_format writes them back in place. It also reads and writes the fetch list of group names
 * with their high numbers. It parses server reply lines too: the three-digit code, the 211 group
 * reply, the 111 date reply and a message ID in a listing line. RunTime holds a time in struct tm
 * terms, with years since 1900 and months from 0.
 */
#include "news/fetch/clients.h"

#include <charconv>
#include <limits>

#include "core/strfmt.h"
#include "core/textfile.h"
#include "core/util.h"
#include "news/store/names.h"

namespace velmor::news {

namespace {

// Only space and tab separate words; CR and every other byte belong to a word.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated word of `rest` (which moves past it).
std::string_view next_word(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size() && is_blank(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  std::string_view word = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return word;
}

template <class T>
bool whole_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end;
}

// "a<sep>b<sep>c" as three numbers of at most `width` digits.
bool three_numbers(std::string_view text, std::string_view seps, int (&out)[3]) {
  for (int i = 0; i < 3; ++i) {
    std::size_t end = i < 2 ? text.find(seps[static_cast<std::size_t>(i)]) : text.size();
    if (end == std::string_view::npos || end == 0 || end > 4 || !whole_number(text.substr(0, end), out[i]) ||
        out[i] < 0)
      return false;
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return true;
}

// The date is year/month/day in RunTime terms (years since 1900, months 0 to 11) and the time is
// hour:minute.second. A time for which never() holds skips the range checks, and a second of 60
// passes.
bool run_time_parse(std::string_view date, std::string_view time, RunTime& out) {
  int d[3], t[3];
  if (!three_numbers(date, "//", d) || !three_numbers(time, ":.", t)) return false;
  RunTime r{d[0], d[1], d[2], t[0], t[1], t[2]};
  if (!r.never() && (r.month > 11 || r.day < 1 || r.day > 31 || r.hour > 23 || r.minute > 59 || r.second > 60))
    return false;
  out = r;
  return true;
}

// 1 to 255 bytes, each an ASCII letter or digit, '.', '-', '_' or ':'.
bool host_valid(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// False for any control byte, space or DEL; bytes of 0x80 and above pass, and so does the empty
// string.
bool plain_text(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
  }
  return true;
}

std::optional<NewsClient> client_parse(std::string_view line) {
  NewsClient c;
  std::string_view rest = line;
  std::string_view where = next_word(rest);
  // The last '@' splits off the login, so a password may contain '@'; the user ends at the first
  // ':' and must not be empty.
  std::size_t at = where.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view who = where.substr(0, at);
    std::size_t colon = who.find(':');
    c.user = std::string(who.substr(0, colon));
    if (colon != std::string_view::npos) c.password = std::string(who.substr(colon + 1));
    if (c.user.empty()) return std::nullopt;
    where.remove_prefix(at + 1);
  }
  std::size_t semi = where.find(';');
  if (semi != std::string_view::npos) {
    // A port for which port_number gives 0 rejects the line.
    c.port = port_number(where.substr(semi + 1));
    if (c.port == 0) return std::nullopt;
    where = where.substr(0, semi);
  }
  if (!host_valid(where)) return std::nullopt;
  c.host = std::string(where);
  // "host;119 3 60 0 0 124/2/15 10:30.05 /spool" gives port 119, flags 3 masked by
  // kClientFileFlags, interval 60, a last run of 15 March 2024 at 10:30:05 and folder "/spool".
  if (!whole_number(next_word(rest), c.flags) || !whole_number(next_word(rest), c.interval) ||
      !whole_number(next_word(rest), c.number3) || !whole_number(next_word(rest), c.number4) || c.interval < 0)
    return std::nullopt;
  c.flags &= kClientFileFlags;
  std::string_view date = next_word(rest);
  // With no date the entry ends here, keeping the default last run and an empty folder; a date
  // without a valid time fails.
  if (date.empty()) return c;
  std::string_view time = next_word(rest);
  if (!run_time_parse(date, time, c.last_run)) return std::nullopt;
  // The folder is the rest of the line without outer blanks, so it cannot hold a space.
  std::string_view dir = trim_blanks(rest);
  if (!plain_text(dir)) return std::nullopt;
  c.directory = std::string(dir);
  return c;
}

}  // namespace

// Stores the tm fields as they are: years since 1900 and months 0 to 11.
RunTime run_time_utc(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Adds 1900 and 1 back, so year 124, month 2 and day 15 give "20240315 hhmmss GMT"; a never time
// gives the epoch text.
std::string run_time_command_text(const RunTime& t) {
  if (t.never()) return "19700101 000000 GMT";
  return strprintf("%04d%02d%02d %02d%02d%02d GMT", t.year + 1900, t.month + 1, t.day, t.hour, t.minute, t.second);
}

// Each line, the last one even without a newline, is an entry when it starts with an ASCII letter
// or digit; other lines gather in pending.
ClientsFile clients_parse(std::string_view text) {
  ClientsFile file;
  std::string pending;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(raw.size());
    std::string_view line = line_cut(raw);
    const char first = line.empty() ? '\0' : line.front();
    bool upstream = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9');
    if (!upstream) {
      pending += line;
      pending += '\n';
      continue;
    }
    // A parsed entry takes the gathered lines as its before text.
    if (auto c = client_parse(line)) {
      c->before = std::move(pending);
      pending.clear();
      file.clients.push_back(std::move(*c));
    } else {
      // Kept as it was written, so a slip of the pen is shown, not lost.
      file.bad.emplace_back(line);
      pending += line;
      pending += '\n';
    }
  }
  // Whatever follows the last good entry.
  file.after = std::move(pending);
  return file;
}

// Fields are separated by tabs, with the date and time written as year/month/day
// hour:minute.second, the form client_parse reads; the ";port" part is always written.
std::string client_line(const NewsClient& c) {
  std::string out;
  if (!c.user.empty()) {
    out += c.user;
    if (!c.password.empty()) out += ":" + c.password;
    out += "@";
  }
  const RunTime& r = c.last_run;
  out += strprintf("%s;%d\t%u\t%d\t%d\t%d\t%02d/%02d/%02d %02d:%02d.%02d\t%s\n", c.host.c_str(), c.port,
                   c.flags & kClientFileFlags, c.interval, c.number3, c.number4, r.year, r.month, r.day, r.hour,
                   r.minute, r.second, c.directory.c_str());
  return out;
}

std::string clients_format(const ClientsFile& file) {
  std::string out;
  // Bad lines are not written separately, because they already sit in some before or after text.
  for (const NewsClient& c : file.clients) out += c.before + client_line(c);
  return out + file.after;
}

// Lines that are empty, start with '|' or a blank, or whose first word is not a valid group name
// are skipped. "misc.test 1234" gives high 1234, and a missing, non-numeric or negative number
// gives 0.
std::vector<FetchGroup> fetchlist_parse(std::string_view text) {
  std::vector<FetchGroup> groups;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '|' || is_blank(line.front())) return;
    std::string_view rest = line;
    std::string_view name = next_word(rest);
    if (!group_name_valid(name)) return;
    FetchGroup g{std::string(name), 0};
    if (!whole_number(next_word(rest), g.high) || g.high < 0) g.high = 0;
    groups.push_back(std::move(g));
  });
  return groups;
}

// Skipped lines are not kept, so the output holds only each group's name, a tab and its high.
std::string fetchlist_format(const std::vector<FetchGroup>& groups) {
  std::string out;
  for (const FetchGroup& g : groups) out += g.name + "\t" + std::to_string(g.high) + "\n";
  return out;
}

// The first three bytes must be digits, followed by the end or a blank: "211 5" gives 211, while
// "2110" and "21" give -1.
int reply_code(std::string_view line) {
  if (line.size() < 3) return -1;
  for (int i = 0; i < 3; ++i) {
    if (line[static_cast<std::size_t>(i)] < '0' || line[static_cast<std::size_t>(i)] > '9') return -1;
  }
  if (line.size() > 3 && !is_blank(line[3])) return -1;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Only a 211 reply is accepted: count, low and high must be non-negative numbers, and words after
// them are ignored. "211 10 100 109 misc.test" gives count 10, low 100 and high 109.
std::optional<GroupReply> group_reply_parse(std::string_view line) {
  if (reply_code(line) != 211) return std::nullopt;
  std::string_view rest = line.substr(3);
  GroupReply g;
  if (!whole_number(next_word(rest), g.count) || !whole_number(next_word(rest), g.low) ||
      !whole_number(next_word(rest), g.high) || g.count < 0 || g.low < 0 || g.high < 0)
    return std::nullopt;
  return g;
}

// Only a 111 reply whose first word is a 14-digit yyyymmddhhmmss stamp is accepted. "111
// 20240315103005" gives year 124, month 2, day 15 and 10:30:05, and years before 1970 fail.
std::optional<RunTime> date_reply_parse(std::string_view line) {
  if (reply_code(line) != 111) return std::nullopt;
  std::string_view rest = line.substr(3);
  std::string_view stamp = next_word(rest);
  if (stamp.size() != 14) return std::nullopt;
  int v[6];
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  std::size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    if (!whole_number(stamp.substr(pos, static_cast<std::size_t>(widths[i])), v[i]) || v[i] < 0)
      return std::nullopt;
    pos += static_cast<std::size_t>(widths[i]);
  }
  RunTime r{v[0] - 1900, v[1] - 1, v[2], v[3], v[4], v[5]};
  if (v[0] < 1970 || r.month < 0 || r.month > 11 || r.day < 1 || r.day > 31 || r.hour > 23 || r.minute > 59 ||
      r.second > 60)
    return std::nullopt;
  return r;
}

// Takes the text from the first '<' to the end, less trailing blanks, and returns it only if that
// whole text is a valid ID; otherwise it returns an empty view.
std::string_view listed_id(std::string_view line) {
  std::size_t lt = line.find('<');
  if (lt == std::string_view::npos) return {};
  std::string_view id = line.substr(lt);
  while (!id.empty() && is_blank(id.back())) id.remove_suffix(1);
  return message_id_valid(id) ? id : std::string_view();
}

}  // namespace velmor::news
