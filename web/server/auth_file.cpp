/*
 * Parses the text of one auth file into AuthSettings, and reads the date format that timed_access
 * lines use. auth_apply splits the text into lines, finds each line's keyword by a
 * case-insensitive prefix match against kKeywords, and hands the trimmed rest of the line to that
 * setting's own rule. The caller passes one AuthSettings through every file on a path, top folder
 * first, so values accumulate and the locked bits carry no_supersede from one call to the next.
 * AuthSettings::time_blocked later compares the bounds stored by timed_access with a given time.
 */
#include "web/server/auth_file.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace velmor::web {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Also strips CR, so a file with CR LF line ends gives the same values as one with LF.
std::string_view trim(std::string_view v) {
  while (!v.empty() && (blank(v.front()) || v.front() == '\r')) v.remove_prefix(1);
  while (!v.empty() && (blank(v.back()) || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// Lowercases only the text, so `word` must be lowercase, as every word passed here is. Only the
// first word.size() characters are compared, so "Offish" starts with "of".
bool starts_nocase(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

// "off" when the value begins with "of", in any case; on otherwise.
bool switch_on(std::string_view v) { return !starts_nocase(v, "of"); }

enum class Key {
  access_blocked, auth_realm, auth_file, cgi_exec, case_sensitive, dir_index, external_task, expire,
  homepage_dir, ident, keep_alive, no_supersede, private_, timed_access, up_dir, verify
};

struct Keyword {
  std::string_view word;
  Key key;
  std::uint32_t bit;
};

// Lines are matched against these words by prefix, and no word is a prefix of another, so at most
// one entry fits a line. no_supersede has bit 0, so it cannot lock itself.
constexpr Keyword kKeywords[] = {
    {"access_blocked", Key::access_blocked, auth_bit::access_blocked},
    {"auth_realm", Key::auth_realm, auth_bit::auth_realm},
    {"auth_file", Key::auth_file, auth_bit::auth_file},
    {"cgi_exec", Key::cgi_exec, auth_bit::cgi_exec},
    {"case_sensitive", Key::case_sensitive, auth_bit::case_sensitive},
    {"dir_index", Key::dir_index, auth_bit::dir_index},
    {"external_task", Key::external_task, auth_bit::external_task},
    {"expire", Key::expire, auth_bit::expire},
    {"homepage_dir", Key::homepage_dir, auth_bit::homepage_dir},
    {"ident", Key::ident, auth_bit::ident},
    {"keep_alive", Key::keep_alive, auth_bit::keep_alive},
    {"no_supersede", Key::no_supersede, 0},
    {"private", Key::private_, auth_bit::private_},
    {"timed_access", Key::timed_access, auth_bit::timed_access},
    {"up_dir", Key::up_dir, auth_bit::up_dir},
    {"verify", Key::verify, auth_bit::verify},
};

// The value starts right after the matched word, so "keep_aliveon" reads as keep_alive with the
// value "on".
const Keyword* keyword_of(std::string_view line) {
  for (const Keyword& k : kKeywords)
    if (starts_nocase(line, k.word)) return &k;
  return nullptr;
}

// The bits of the keywords a no_supersede line names.
std::uint32_t named_bits(std::string_view list) {
  std::uint32_t bits = 0;
  // Splits at blanks and commas and skips the empty words that runs such as ", " leave. A word
  // must match a keyword's full length, and unknown words add nothing: "cgi_exec, Keep_Alive"
  // gives 0x8 | 0x4000.
  while (!list.empty()) {
    std::size_t end = list.find_first_of(" \t,");
    std::string_view word = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (word.empty()) continue;
    for (const Keyword& k : kKeywords)
      if (word.size() == k.word.size() && starts_nocase(word, k.word)) bits |= k.bit;
  }
  return bits;
}

// A folder name a home page may live in: one step, not hidden.
bool leaf_name(std::string_view v) {
  // The leading-dot test rejects ".", ".." and hidden names, and having no '/' keeps the name one
  // step deep.
  if (v.empty() || v.size() > 124 || v.front() == '.') return false;
  for (char c : v)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

void timed_access(std::string_view v, AuthSettings& s) {
  s.open_from.reset();
  s.open_until.reset();
  // Every applied timed_access line starts from no bounds, so only the last one applied counts.
  s.bad_timed_access = false;
  // Words: "on" and a date, or "off" (any other word) and a date. A date
  // holds one blank, between the day and the hour.
  while (!(v = trim(v)).empty()) {
    // Takes one word, then a date made of two blank-separated parts. "on 26-00-01 00:00:00 off
    // ..." gives "on" and "26-00-01 00:00:00", and leaves "off ..." for the next round.
    std::size_t end = v.find_first_of(" \t");
    std::string_view word = v.substr(0, end);
    v = end == std::string_view::npos ? std::string_view() : trim(v.substr(end));
    std::size_t day_end = v.find_first_of(" \t");
    std::size_t date_end = day_end == std::string_view::npos ? day_end : v.find_first_of(" \t", day_end + 1);
    std::string_view date = v.substr(0, date_end);
    v = date_end == std::string_view::npos ? std::string_view() : v.substr(date_end);
    std::optional<std::time_t> t = auth_date(date);
    // One unreadable date marks the whole setting bad, which time_blocked treats as blocked.
    if (!t) {
      s.bad_timed_access = true;
      return;
    }
    (starts_nocase(word, "on") && !starts_nocase(word, "of") ? s.open_from : s.open_until) = t;
  }
}

}  // namespace

// With open_from in 2001 and open_until in 2060, only times between the two pass. Either bound may
// be absent.
bool AuthSettings::time_blocked(std::time_t now) const {
  if (bad_timed_access) return true;
  if (open_from && now < *open_from) return true;
  if (open_until && now > *open_until) return true;
  return false;
}

std::optional<std::time_t> auth_date(std::string_view text) {
  int n[6];
  std::size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    // Any single character separates the numbers; the code checks only that one is there.
    if (i > 0) {
      if (at >= text.size()) return std::nullopt;
      ++at;  // the one separator
    }
    // The year takes four digits when the third and fourth characters are both digits, as in
    // "2027/11/24". In "27-11-24" the third character is '-', so the year takes two.
    std::size_t digits = i == 0 && text.size() >= 4 && std::isdigit(static_cast<unsigned char>(text[2])) &&
                                 std::isdigit(static_cast<unsigned char>(text[3]))
                             ? 4
                             : 2;
    if (at + digits > text.size()) return std::nullopt;
    for (std::size_t k = 0; k < digits; ++k)
      if (!std::isdigit(static_cast<unsigned char>(text[at + k]))) return std::nullopt;
    std::from_chars(text.data() + at, text.data() + at + digits, n[i]);
    // "69" becomes 2069 and "70" becomes 1970.
    if (i == 0 && digits == 2) n[0] += n[0] < 70 ? 2000 : 1900;
    at += digits;
  }
  // Text left over, as in "27-11-24 18:00:00x", rejects the date.
  if (at != text.size()) return std::nullopt;
  // The fields hold only digits, so none is negative. The month runs 0-11, as tm_mon stores it.
  if (n[1] > 11 || n[2] < 1 || n[2] > 31 || n[3] > 23 || n[4] > 59 || n[5] > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = n[0] - 1900;
  tm.tm_mon = n[1];
  tm.tm_mday = n[2];
  tm.tm_hour = n[3];
  tm.tm_min = n[4];
  tm.tm_sec = n[5];
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime returns -1 when it cannot represent the time.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

void auth_apply(std::string_view text, AuthSettings& s, AuthPlace place) {
  // Read before the loop so that this file's own no_supersede lines, which only gather into
  // `locks`, do not stop its later lines. Their locks take effect from the next file on.
  const std::uint32_t locked = s.locked;  // what shallower files locked
  std::uint32_t locks = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Skips empty lines, comments and indented lines, which do not start with a letter.
    if (line.empty() || !std::isalpha(static_cast<unsigned char>(line.front()))) continue;
    const Keyword* k = keyword_of(line);
    if (!k) continue;
    std::string_view v = trim(line.substr(k->word.size()));
    if (k->key == Key::no_supersede) {
      locks |= named_bits(v);
      continue;
    }
    if (locked & k->bit) continue;
    switch (k->key) {
      case Key::access_blocked: s.access_blocked = switch_on(v); break;
      case Key::auth_realm: {
        std::string realm;
        // Reads at most 250 bytes and drops control characters, quotes and backslashes, so `Staff
        // "only"` becomes "Staff only". An empty result falls back to the suite's name, so the
        // realm stays non-empty and a user is still required.
        for (char c : v.substr(0, 250))
          if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '"' && c != '\\') realm += c;
        s.realm = realm.empty() ? "Velmor Server Suite" : realm;
        break;
      }
      case Key::auth_file: s.auth_file = true; break;
      case Key::cgi_exec:
        // In a home the line is ignored, so the value a web-root file set stays.
        if (place == AuthPlace::web_root) s.cgi_exec = switch_on(v);
        break;
      case Key::case_sensitive: s.case_sensitive = switch_on(v); break;
      case Key::dir_index: s.dir_index = switch_on(v); break;
      case Key::external_task:
        if (place == AuthPlace::web_root && !v.empty()) {
          s.external_task = std::string(v);
          s.last_file = true;
        }
        break;
      case Key::expire: {
        int hours = 0;
        // Reads the leading digits and ignores the rest, so "3h" gives 3. A failed parse, or a
        // value outside 1 to 87599, gives 0.
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), hours);
        s.expire_hours = ec == std::errc() && hours > 0 && hours < 24 * 365 * 10 ? hours : 0;
        (void)end;
        break;
      }
      case Key::homepage_dir:
        // A value that is no plain folder name leaves none: no home pages.
        s.homepage_dir = leaf_name(v) ? std::string(v) : std::string();
        break;
      case Key::ident: s.ident = switch_on(v); break;
      case Key::keep_alive: s.keep_alive = switch_on(v); break;
      case Key::private_: s.private_ = true; break;
      case Key::timed_access: timed_access(v, s); break;
      case Key::up_dir: s.up_dir = switch_on(v); break;
      case Key::verify:
        // Matches by prefix, so "configured" counts as config, and "cmd exec" needs exactly one
        // space between its words. Anything else, including an empty value, blocks.
        if (starts_nocase(v, "config")) {
          s.verify = Verify::config;
        } else if (starts_nocase(v, "cmd exec")) {
          s.verify = Verify::cmd_exec;
        } else if (starts_nocase(v, "off")) {
          s.verify = Verify::off;
        } else {
          s.verify = Verify::blocked;
        }
        break;
      case Key::no_supersede: break;
    }
  }
  // Locks only grow: a deeper file cannot unlock what a shallower one locked.
  s.locked |= locks;
}

}  // namespace velmor::web
