// Reading, querying and writing back the master configuration.
//
// The master file is read line by line with no length limit: a "%key:" line
// starts a key, and every following line that is not a comment is a
// continuation whose text is joined to the value with a ",". So a list may be
// written one item per line.
#include "core/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "core/filecache.h"
#include "core/globals.h"
#include "core/strfmt.h"
#include "core/util.h"

namespace velmor {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  return s.substr(i);
}

// atoi without its undefined behaviour on overflow: leading white space, a
// sign and the digits that follow; anything else ends the number. The result
// saturates at the limits of a 32-bit integer.
std::int64_t leading_number(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (is_blank(s[i]) || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + (s[i] - '0');
    // Pinning at INT32_MAX + 1 rather than INT32_MAX keeps the int64 from ever overflowing,
    // because each later digit starts again from at most 2^31. It also lets a negative run reach
    // INT32_MIN exactly: "-99999999999" gives -2^31 and "3000000000" clamps to INT32_MAX.
    if (n > INT32_MAX) n = std::int64_t{INT32_MAX} + 1;
  }
  n = negative ? -n : n;
  return std::clamp<std::int64_t>(n, INT32_MIN, INT32_MAX);
}

const ConfigKeyInfo* find_key(std::string_view key) {
  // The index is built once, on the first call, from the lower-cased key names, so lookups ignore
  // case. If two names were equal once lower-cased, emplace would keep the first in table order.
  static const std::unordered_map<std::string, const ConfigKeyInfo*> index = [] {
    std::unordered_map<std::string, const ConfigKeyInfo*> m;
    for (const auto& k : config_keys()) m.emplace(str_lower(k.name), &k);
    return m;
  }();
  auto it = index.find(str_lower(key));
  return it == index.end() ? nullptr : it->second;
}

bool parse_boolean(std::string_view value) {
  // Trailing blanks are not part of the word ("no " is still no).
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  // Any word other than the four false ones counts as true, including "" and a slip such as
  // "nope". Leading blanks are removed by the caller, config_key.
  return !(str_iequals(value, "0") || str_iequals(value, "no") || str_iequals(value, "false") ||
           str_iequals(value, "off"));
}

// Separators are tried in the order ':', ',', ';', ' ', and the minutes come from the text after
// the first one found. For example, "7 30" gives 7 and 30, packed as 7*256+30 = 1822. Each part is
// masked to its low byte so neither spills into the other's byte.
std::int32_t parse_time_of_day(std::string_view value) {
  std::int64_t hour = leading_number(value);
  std::int64_t minute = 0;
  for (char sep : {':', ',', ';', ' '}) {
    auto at = value.find(sep);
    if (at != std::string_view::npos) {
      minute = leading_number(value.substr(at + 1));
      break;
    }
  }
  return time_of_day(static_cast<int>(hour & 0xff), static_cast<int>(minute & 0xff));
}

std::string integer_text(const ConfigKeyInfo& k) {
  // Dividing by the multiplier gives back the file's units: a kilobyte key stored as 2048 reads as
  // "2".
  return strprintf("%d", *static_cast<std::int32_t*>(k.value) / k.multiplier);
}

// Takes the next line (up to LF) off the front of `text`.
std::string_view next_line(std::string_view& text) {
  // Without an LF, find gives npos and the whole rest is the line. The min() keeps remove_prefix
  // in bounds. A final "\n" yields no extra empty line, and CRs are left for the caller.
  std::string_view line = text.substr(0, text.find('\n'));
  text.remove_prefix(std::min(line.size() + 1, text.size()));
  return line;
}

std::string_view trim_trailing_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The range of an integer key, as written in the file. Keys not named here
// take any number from 0 up.
struct IntegerRange {
  std::string_view key;  // a whole key, or a family when it starts with "."
  std::int64_t min, max;
};
// ".sock.port" covers every listener's port key, e.g. smtp.sock.port is limited to 1..65535. The
// cache limits stop at INT32_MAX/1024 so that the value, once multiplied by 1024, still fits in 32
// bits.
constexpr IntegerRange kRanges[] = {
    {".sock.port", 1, 65535},   {".sock.max", 1, 100000},     {"sock.buffer", 0, 16 << 20},
    {"cache.big", 0, INT32_MAX / 1024}, {"cache.max", 0, INT32_MAX / 1024}, {"smtp.time", -1, INT32_MAX},
};

// The first entry that matches wins, so a whole key listed here would need to come before any
// family that also ends it.
IntegerRange range_of(std::string_view key) {
  for (const IntegerRange& r : kRanges)
    if (r.key[0] == '.' ? key.ends_with(r.key) : key == r.key) return r;
  return {key, 0, INT32_MAX};
}

// "12", "-1", "+3": a whole number and nothing else.
std::optional<std::int64_t> whole_number(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  // Twelve digits are below 10^12 and cannot overflow the loop below. Longer input gets a value
  // far outside every range in kRanges, so it is reported as out of range rather than as not a
  // number. A lone sign or an empty string fails all_digits.
  if (s.size() > 12) return negative ? INT64_MIN / 2 : INT64_MAX / 2;  // out of every range
  std::int64_t n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return negative ? -n : n;
}

// "7:05", "7,30", "7;30", "7 30", "9": hours and minutes of a day.
bool time_of_day_ok(std::string_view value) {
  std::size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
  std::string_view hour = value.substr(0, digits), rest = value.substr(digits);
  // The hour takes one or two digits and at most 23. "24" and "123" are refused here, although
  // parse_time_of_day would still store them.
  if (hour.empty() || hour.size() > 2 || leading_number(hour) > 23) return false;
  if (rest.empty()) return true;
  if (rest[0] != ':' && rest[0] != ',' && rest[0] != ';' && rest[0] != ' ') return false;
  std::string_view minute = skip_blanks(rest.substr(1));
  // A separator with nothing after it, such as "7:", leaves the minutes empty and fails
  // all_digits.
  return all_digits(minute) && minute.size() <= 2 && leading_number(minute) <= 59;
}

// What is wrong with `value` for key `k`, or "" when nothing is.
std::string value_problem(const ConfigKeyInfo& k, std::string_view value) {
  // The value is judged with blanks trimmed at both ends. quoted() shows at most 60 characters of
  // it, with "..." inside the quotes when it is cut.
  value = trim_trailing_blanks(skip_blanks(value));
  auto quoted = [&] { return "\"" + std::string(value.substr(0, 60)) + (value.size() > 60 ? "...\"" : "\""); };
  switch (k.kind) {
    case ConfigKind::integer: {
      // The range is checked on the number as written, before the multiplier. "12k" is reported
      // here, yet config_key would still store 12 from its leading digits.
      std::optional<std::int64_t> n = whole_number(value);
      if (!n) return quoted() + " is not a whole number";
      IntegerRange r = range_of(k.name);
      if (*n < r.min || *n > r.max)
        return strprintf("%s is out of range (%lld to %lld)", std::string(value).c_str(),
                         static_cast<long long>(r.min), static_cast<long long>(r.max));
      return {};
    }
    case ConfigKind::boolean:
      // An empty value is accepted, and parse_boolean reads it as yes.
      for (std::string_view word : {"", "yes", "no", "true", "false", "on", "off", "1", "0"})
        if (str_iequals(value, word)) return {};
      return quoted() + " is not yes or no";
    case ConfigKind::time_of_day:
      return time_of_day_ok(value) ? std::string() : quoted() + " is not a time of day (hours:minutes)";
    case ConfigKind::address_list:
      for (std::string_view rest = value; !rest.empty();) {
        std::size_t comma = rest.find(',');
        std::string_view item = trim_trailing_blanks(skip_blanks(rest.substr(0, comma)));
        // Empty items are skipped, so "a,,b" and a trailing comma pass. Each other item must parse
        // under the strict syntax, while address_list_parse later drops failing items without a
        // word.
        if (!item.empty() && !address_rule_parse(item, RuleSyntax::strict))
          return "\"" + std::string(item.substr(0, 60)) +
                 "\" is not an address, a network (10.0.0.0/8, 10.0.0.0 255.0.0.0, 2001:db8::/32), all or none";
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      return {};
    case ConfigKind::string:
      return {};
  }
  return {};
}

// Edits (insert, delete, replace, swap two neighbours) that turn a into b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // The distance matrix has one more row and column than the two lengths. A swap of two neighbours
  // costs 1, so "smtp.prot" is distance 1 from "smtp.port".
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string unknown_key_problem(std::string_view key) {
  // The key is cut to 200 characters, which bounds each matrix at 201 rows however long the bad
  // key is.
  std::string lower = str_lower(key.substr(0, 200));
  const char* nearest = nullptr;
  std::size_t best = SIZE_MAX;
  for (const auto& k : config_keys()) {
    std::size_t d = edit_distance(lower, k.name);
    // The strict < keeps the earliest key in table order when two are equally near.
    if (d < best) best = d, nearest = k.name;
  }
  std::string text = "unknown key \"" + std::string(key.substr(0, 60)) + "\"";
  // A guess only when it is close: a third of the name may be wrong.
  if (nearest && best <= std::max<std::size_t>(2, lower.size() / 3)) text += strprintf(" (did you mean %s?)", nearest);
  return text;
}

// Applies one key of the master file; an unknown key is only reported.
void apply_key(std::string_view key, std::string_view value, int line, std::vector<ConfigProblem>& problems) {
  const ConfigKeyInfo* k = find_key(key);
  if (!k) {
    problems.push_back({line, unknown_key_problem(key)});
    return;
  }
  // A value with a problem is still applied through config_key; the problem is only recorded.
  // config_reload is what undoes the whole file when any problem is found.
  if (std::string why = value_problem(*k, value); !why.empty()) problems.push_back({line, std::string(k->name) + ": " + why});
  config_key(key, value);
}

}  // namespace

// An empty value gives an empty list. Items that do not parse are dropped, and the order of the
// rest is kept.
AddressList address_list_parse(std::string_view value) {
  AddressList list;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    if (auto rule = address_rule_parse(item)) list.push_back(*rule);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return list;
}

// The ", " separator is what config_text splits on to write one item per continuation line.
std::string address_list_text(const AddressList& list) {
  std::string out;
  for (const auto& rule : list) {
    if (!out.empty()) out += ", ";
    out += address_rule_text(rule);
  }
  return out;
}

bool address_list_match(const AddressList& list, const IpAddress& peer) {
  return std::any_of(list.begin(), list.end(), [&](const AddressRule& rule) { return rule.matches(peer); });
}

int yes_no_word(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (is_blank(text[i]) || text[i] == '\r' || text[i] == '\n')) ++i;
  text.remove_prefix(i);
  if (text.empty()) return 1;
  // Only the first letter or two count: "nope" and "of" give 0, while "o" and "on" give 1.
  if (text[0] == 'n' || text[0] == 'N') return 0;
  if ((text[0] == 'o' || text[0] == 'O') && text.size() > 1 && (text[1] == 'f' || text[1] == 'F')) return 0;
  return 1;
}

// sock.buffer defaults to 0, which gives 1024 here.
int socket_buffer_size() { return std::max(config.sock_buffer, 1024); }

std::string primary_mail_domain() {
  std::string_view d = text_of(config.mail_domains);
  // Leading blanks and commas are dropped, then the first word is taken. " ,example.org other.org"
  // gives "example.org". The min() covers a value made only of separators, which leaves it empty.
  d.remove_prefix(std::min(d.find_first_not_of(" \t,"), d.size()));
  d = d.substr(0, d.find_first_of(" \t,\r\n"));
  if (d.empty()) return text_of(config.server_name);
  return std::string(d.substr(0, 120));
}

std::string admin_address() {
  std::string address = text_of(config.admin_email);
  // An empty address, or one that already has an '@', is returned unchanged. Otherwise
  // "postmaster" becomes "postmaster@" plus the domain, or stays bare when there is no domain.
  if (address.empty() || address.find('@') != std::string::npos) return address;
  std::string domain = primary_mail_domain();
  if (!domain.empty()) address += "@" + domain;
  return address;
}

void config_reset() { config = Config{}; }

int config_key(std::string_view key, std::string_view value) {
  const ConfigKeyInfo* k = find_key(key);
  if (!k) return 0;
  value = skip_blanks(value);
  switch (k->kind) {
    case ConfigKind::integer: {
      // A kilobyte key given "2" stores 2048. leading_number is capped at 32 bits, so the product
      // is clamped again after the multiply.
      std::int64_t n = leading_number(value) * k->multiplier;
      *static_cast<std::int32_t*>(k->value) = static_cast<std::int32_t>(std::clamp<std::int64_t>(n, INT32_MIN, INT32_MAX));
      break;
    }
    case ConfigKind::string:
      *static_cast<ConfigText*>(k->value) = std::string(value);
      break;
    case ConfigKind::boolean:
      *static_cast<bool*>(k->value) = parse_boolean(value);
      break;
    case ConfigKind::time_of_day:
      *static_cast<std::int32_t*>(k->value) = parse_time_of_day(value);
      break;
    case ConfigKind::address_list:
      *static_cast<AddressList*>(k->value) = address_list_parse(value);
      break;
  }
  return 0;
}

std::optional<std::string> config_key(std::string_view key) {
  const ConfigKeyInfo* k = find_key(key);
  if (!k) return std::nullopt;
  switch (k->kind) {
    case ConfigKind::integer:
      return integer_text(*k);
    case ConfigKind::string:
      return *static_cast<ConfigText*>(k->value);
    case ConfigKind::boolean:
      return std::string(*static_cast<bool*>(k->value) ? "yes" : "no");
    case ConfigKind::time_of_day: {
      std::int32_t t = *static_cast<std::int32_t*>(k->value);
      // Each part is padded to two places with spaces: 7:05 is written " 7: 5". The parse, which
      // skips blanks, reads this back as the same value.
      return strprintf("%2d:%2d", (t >> 8) & 0xff, t & 0xff);
    }
    case ConfigKind::address_list:
      return address_list_text(*static_cast<AddressList*>(k->value));
  }
  return std::nullopt;
}

int config_load(std::vector<std::string>* mistakes) { return config_load_file(paths.master(), mistakes); }

int config_load_file(const std::string& path, std::vector<std::string>* mistakes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::printf("Couldn't open config file:%s\n", path.c_str());
    std::fflush(stdout);
    return 1;
  }
  // The whole file is read in binary and its keys are applied whether or not `mistakes` is given.
  // Problems are only reported when it is.
  std::vector<ConfigProblem> problems = config_parse(std::string(std::istreambuf_iterator<char>(in), {}));
  if (mistakes)
    for (const ConfigProblem& p : problems) mistakes->push_back(strprintf("%s:%d: %s", path.c_str(), p.line, p.text.c_str()));
  return 0;
}

std::vector<std::string> config_reload() {
  const std::string path = paths.master();
  std::ifstream in(path, std::ios::binary);
  if (!in) return {strprintf("%s: cannot be read: %s", path.c_str(), std::strerror(errno))};
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return {strprintf("%s: cannot be read: %s", path.c_str(), std::strerror(errno))};
  // config_parse writes each key into the global config as it goes, so this snapshot is the only
  // way to restore the whole of it. Keys absent from the file keep their current values either
  // way.
  Config running = config;
  std::vector<std::string> mistakes;
  for (const ConfigProblem& p : config_parse(text)) mistakes.push_back(strprintf("%s:%d: %s", path.c_str(), p.line, p.text.c_str()));
  if (!mistakes.empty()) config = std::move(running);
  return mistakes;
}

std::vector<ConfigProblem> config_parse(std::string_view text) {
  std::vector<ConfigProblem> problems;
  std::string key;
  std::string value;
  bool in_key = false, key_ok = false;
  int key_line = 0, number = 0;
  while (!text.empty()) {
    std::string_view line = next_line(text);
    ++number;
    // Empty lines, '|' comments and lines starting with CR are skipped entirely. They neither end
    // the current key nor add to its value.
    if (line.empty() || line[0] == '|' || line[0] == '\r') continue;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = line;
    if (rest[0] == '%') {
      // A new key line applies the previous key, once its continuations are complete.
      if (in_key && key_ok) apply_key(key, value, key_line, problems);
      rest.remove_prefix(1);
      auto colon = rest.find(':');
      key = std::string(trim_trailing_blanks(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      value.clear();
      in_key = true;
      key_line = number;
      // A key line without a name or colon still collects its value, but that value is never
      // applied.
      key_ok = colon != std::string_view::npos && !key.empty();
      if (!key_ok)
        problems.push_back({number, colon == std::string_view::npos ? "no \":\" after the key name (write %key: value)"
                                                                    : "no key name before the \":\""});
    } else if (!is_blank(rest[0])) {
      // Read as part of the value above, as ever, but most likely a slip:
      // a key without its "%", or a comment that does not start with "|".
      problems.push_back({number, rest[0] == '#' ? "comments start with \"|\", not \"#\""
                                                 : "neither a key (%key: value), a comment (|) nor an indented "
                                                   "continuation of the value above"});
    } else if (!in_key && !skip_blanks(rest).empty()) {
      // Such text still builds a value, but the next key line clears it.
      problems.push_back({number, "text before the first key"});
    }
    rest = skip_blanks(rest);
    // Parts are joined with a comma only when both sides have text. "%k: a" followed by "\tb"
    // gives "a,b", and an empty first line gives just "b".
    if (!value.empty() && !rest.empty()) value += ',';
    value += rest;
  }
  // Value problems carry the key's line, so they can be recorded after slips from lower lines. The
  // stable sort restores file order and keeps same-line problems in the order they were found.
  if (in_key && key_ok) apply_key(key, value, key_line, problems);
  // A key's value is judged when the key ends, after the lines below it.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
  return problems;
}

int config_save() { return config_save_files(paths.master_template(), paths.master()); }

int config_save_files(const std::string& template_path, const std::string& master_path) {
  std::ifstream in(template_path, std::ios::binary);
  // An unopenable template gives ENOENT and a failed read gives EIO. Either way the master file is
  // not touched.
  if (!in) return ENOENT;
  std::string template_text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return EIO;
  return file_write_atomic(master_path, config_text(template_text), /*backup=*/true, 0640);
}

std::string config_text(std::string_view template_text) {
  std::string out;
  while (!template_text.empty()) {
    std::string_view line = next_line(template_text);
    // Blank lines and any template line that is neither a comment nor a key are dropped. Key
    // values come from the running config, not from the template's text.
    if (line.empty()) continue;
    if (line[0] == '|') {
      out += line;
      out += '\n';
      continue;
    }
    if (line[0] != '%') continue;
    std::string_view name(line);
    name.remove_prefix(1);
    name = name.substr(0, name.find(':'));
    while (!name.empty() && (name.back() == '\r' || is_blank(name.back()))) name.remove_suffix(1);
    const ConfigKeyInfo* k = find_key(name);
    std::optional<std::string> v = k ? config_key(name) : std::nullopt;
    // For an unknown key, or a string key never set, the template line is copied verbatim, value
    // and all.
    if (!v) {
      out += line;
      out += '\n';
      continue;
    }
    out += '%';
    // The key is written with the table's spelling, whatever case the template used.
    out += k->name;
    out += ": ";
    if (k->kind == ConfigKind::address_list) {
      // One list item per continuation line.
      std::string_view items = *v;
      for (std::size_t at; (at = items.find(", ")) != std::string_view::npos;) {
        out += items.substr(0, at);
        out += "\n\t";
        items.remove_prefix(at + 2);
      }
      out += items;
    } else {
      out += *v;
    }
    out += '\n';
  }
  return out;
}

}  // namespace velmor
