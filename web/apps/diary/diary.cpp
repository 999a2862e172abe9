/*
 * Keeps each home's diary, a text file of dated entries, parsed in memory, and serves it to diary
 * pages. parse_diary and format_diary convert between the file's entry heads with their
 * continuation lines and a time-ordered entry list. A per-home cache re-reads the file only when
 * its device, inode, size or modification time changes. DiaryApp takes the day to show from the
 * request and moves it with actions. It walks a six-week planner and one day's entries of a type,
 * and its update action edits through diary_for_change and then writes with diary_save.
 */
#include "web/apps/diary/diary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "core/fileio.h"
#include "core/safedir.h"
#include "core/strfmt.h"
#include "core/util.h"

namespace velmor::web::diary {

namespace {

constexpr std::string_view kFile = ".diary";
// A read fails once the text passes 4 MiB.
constexpr std::size_t kMaxFile = 4 * 1024 * 1024;
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// The bounds are checked first, so a short line fails instead of being read past its end.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Assumes digits() has already approved the same span.
int number_at(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// tm_isdst -1 lets mktime work out daylight saving. Out-of-range days roll over, so day 32 becomes
// a day of the next month; prev, next and day_range rely on this.
std::time_t local_time(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// An entry's first line: "%HH:MM DD/MM/YYYY:TYPE[,REF]:" then text. The
// entry without its text and where the text starts, or nullopt.
std::optional<Entry> entry_head(std::string_view line, std::size_t& text_at) {
  // The fixed columns are '%' at 0, hour 1-2, ':' at 3, minute 4-5, a space at 6, day 7-8, '/' at
  // 9, month 10-11, '/' at 12, year 13-16 and ':' at 17. A length of 19 covers these and one type
  // digit.
  if (line.size() < 19 || line[0] != '%' || !digits(line, 1, 2) || line[3] != ':' || !digits(line, 4, 2) ||
      line[6] != ' ' || !digits(line, 7, 2) || line[9] != '/' || !digits(line, 10, 2) || line[12] != '/' ||
      !digits(line, 13, 4) || line[17] != ':')
    return std::nullopt;
  int hour = number_at(line, 1, 2), minute = number_at(line, 4, 2), day = number_at(line, 7, 2);
  int month = number_at(line, 10, 2), year = number_at(line, 13, 4);
  if (hour > 23 || minute > 59 || day < 1 || day > 31 || month < 1 || month > 12 || year < 1901) return std::nullopt;
  // The type starts at column 18 with an optional '-' and one to six digits, so ":-3,12:" after
  // the date gives type -3 and reference 12.
  std::size_t i = 18;
  bool negative = i < line.size() && line[i] == '-';
  if (negative) ++i;
  std::size_t start = i;
  while (i < line.size() && i - start < 6 && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == start) return std::nullopt;
  Entry e;
  e.type = number_at(line, start, i - start) * (negative ? -1 : 1);
  if (i < line.size() && line[i] == ',') {
    start = ++i;
    std::uint64_t ref = 0;
    while (i < line.size() && i - start < 10 && line[i] >= '0' && line[i] <= '9') ref = ref * 10 + (line[i++] - '0');
    if (i == start || ref > 0xffffffffu) return std::nullopt;
    e.reference = static_cast<std::uint32_t>(ref);
  }
  if (i >= line.size() || line[i] != ':') return std::nullopt;
  // The text starts after the closing colon; any further colons belong to the text.
  text_at = i + 1;
  e.time = local_time(year, month, day, hour, minute);
  return e;
}

}  // namespace

// Goes before the first entry at or after its time, which keeps time order and puts the newest
// insert first among equal times.
void Diary::insert(Entry e) {
  auto at = std::find_if(entries.begin(), entries.end(), [&](const Entry& x) { return x.time >= e.time; });
  entries.insert(at, std::move(e));
}

// Removes only the first entry with that number.
bool Diary::remove(int number) {
  auto at = std::find_if(entries.begin(), entries.end(), [&](const Entry& x) { return x.number == number; });
  if (at == entries.end()) return false;
  entries.erase(at);
  return true;
}

Diary parse_diary(std::string_view text) {
  Diary d;
  // Points at the last entry added. It is re-taken after each push_back, so vector growth does not
  // leave it stale. Lines before the first head have no entry and are dropped.
  Entry* open = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    std::size_t text_at = 0;
    if (std::optional<Entry> head = entry_head(line, text_at)) {
      // Numbers follow file order, counting on from next_number, before the sort.
      head->number = d.next_number++;
      head->text = std::string(line.substr(text_at));
      d.entries.push_back(std::move(*head));
      open = &d.entries.back();
    } else if (open) {  // a text's further line
      open->text += '\n';
      open->text += line;
    }
  }
  // Kept in time order, as every later insert expects (stable: file order
  // among equal times).
  std::stable_sort(d.entries.begin(), d.entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
  return d;
}

// Writes each head back in the form entry_head reads, in local time. A zero reference is left out.
std::string format_diary(const Diary& diary) {
  std::string out;
  for (const Entry& e : diary.entries) {
    std::tm tm = local_tm(e.time);
    strappendf(out, "%%%02d:%02d %02d/%02d/%04d:%d", tm.tm_hour, tm.tm_min, tm.tm_mday, tm.tm_mon + 1,
               tm.tm_year + 1900, e.type);
    if (e.reference != 0) strappendf(out, ",%u", e.reference);
    out += ':';
    out += e.text;
    out += '\n';
  }
  return out;
}

// Drops the CR of each CRLF and all trailing newlines, so "a\r\nb\n\n" gives "a\nb". A lone CR
// stays, for text_storable to refuse.
std::string normalise_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Refuses NUL, any CR and any line starting with '%', since such a line could be read back as an
// entry head.
bool text_storable(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.find('\r') != std::string_view::npos) return false;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1))
    if (nl + 1 < text.size() && text[nl + 1] == '%') return false;
  return text.empty() || text[0] != '%';
}

// Converts metres into the unit named by `to`, regardless of case. strtod takes the leading
// number, so "100m" counts as 100, and 100 to feet prints 328.100000.
std::optional<std::string> convert(std::string_view num, std::string_view type, std::string_view to) {
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"inches", 39.37}, {"feet", 3.281},     {"yards", 1.094},    {"rods", 0.199},
      {"chains", 0.05},  {"furlongs", 0.005}, {"miles", 0.0006214}, {"nautical", 0.000539}};
  if (!str_iequals(type, "distance") || to.empty() || num.empty()) return std::nullopt;
  std::string n(num);
  char* end = nullptr;
  double metres = std::strtod(n.c_str(), &end);
  if (end == n.c_str()) return std::nullopt;
  for (const auto& [unit, factor] : kUnits)
    if (str_iequals(unit, to)) return strprintf("%f", metres * factor);
  return std::nullopt;
}

// Gives 0 for a month outside 1-12. February gains a day in Gregorian leap years, so 1900 gives 28
// and 2000 gives 29.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// ---- the diaries, re-read when their file changes ---------------------------

namespace {

// Two stamps are equal only when every member matches, so a replaced file (new inode) or a rewrite
// with a new size or time forces a re-read.
struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

struct Held {
  Diary diary;
  Stamp stamp;
  bool loaded = false;
};

// Cached diaries keyed by home path. std::map nodes stay put, so the references and pointers
// handed out remain valid until diary_forget_all.
std::map<std::string, Held>& held() {
  static std::map<std::string, Held> diaries;
  return diaries;
}

// A failed fstat gives the default stamp, with exists false.
Stamp stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The file's stamp, and its text when `want_text`; nullopt when it cannot
// be read (a missing file is an empty diary).
std::optional<std::string> read_file(const std::string& home, Stamp& stamp, bool want_text) {
  stamp = {};
  SafeDir dir;
  if (!SafeDir::open_root(home, dir).ok()) return std::nullopt;
  UniqueFd fd;
  SafeResult r = dir.open_file(kFile, O_RDONLY, fd);
  // A missing file leaves the stamp cleared and yields empty text.
  if (r.status == SafeStatus::missing) return std::string();
  if (!r.ok()) return std::nullopt;
  stamp = stamp_of(fd.get());
  std::string text;
  if (!want_text) return text;
  // Reads in 16 KiB chunks; a read error or passing kMaxFile fails the whole read.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxFile) return std::nullopt;
  }
  return text;
}

// Reads only the stamp first, and reads the text only when nothing is loaded yet or the stamp has
// changed. The second open's stamp is kept, so it matches the text parsed. A reload replaces the
// held diary, including edits that were never saved.
Held& current(const std::string& home) {
  Held& h = held()[home];
  Stamp now;
  if (!read_file(home, now, false)) return h;  // unreadable: what we hold stands
  if (h.loaded && now == h.stamp) return h;
  std::optional<std::string> text = read_file(home, now, true);
  if (!text) return h;
  h.diary = parse_diary(*text);
  h.stamp = now;
  h.loaded = true;
  return h;
}

}  // namespace

// The pointer lives as long as the cache entry.
const Diary* diary_of(const std::string& home) { return &current(home).diary; }

Diary& diary_for_change(const std::string& home) { return current(home).diary; }

// Writes the held diary rather than the file's, so it carries the changes made through
// diary_for_change. An open failure without an error code is reported as EACCES. Re-stamping after
// the write keeps the next lookup from re-reading the file just written; if that stamp fails, the
// old one stays and the next lookup reloads.
int diary_save(const std::string& home) {
  Held& h = held()[home];
  SafeDir dir;
  SafeResult r = SafeDir::open_root(home, dir);
  if (!r.ok()) return r.error ? r.error : EACCES;
  if (int err = dir.replace_file(kFile, format_diary(h.diary))) return err;
  Stamp now;
  if (read_file(home, now, false)) h.stamp = now;
  h.loaded = true;
  return 0;
}

void diary_forget_all() { held().clear(); }

// ---- the application ----------------------------------------------------------

namespace {

class DiaryApp final : public Application {
 public:
  // The shown day comes from the y, m and d fields, else today. Month is clamped to 1-12 and then
  // day to that month's length, so m=2&d=31 shows the last day of February.
  explicit DiaryApp(const PageRequest& r) : request_(r) {
    now_ = r.now ? r.now : std::time(nullptr);
    std::tm t = local_tm(now_);
    today_ = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
    year_ = number_field("y", today_[0]);
    month_ = std::clamp(number_field("m", today_[1]), 1, 12);
    day_ = std::clamp(number_field("d", today_[2]), 1, days_in_month(year_, month_));
  }

  Value variable(std::string_view name) override {
    if (str_iequals(name, "diary access")) return Value::of("1");
    if (str_iequals(name, "convert")) {
      std::optional<std::string> v = convert(field("num"), field("type"), field("to"));
      return v ? Value::of(*v) : Value::none();
    }
    if (str_iequals(name, "year")) return Value::of(std::to_string(year_));
    if (str_iequals(name, "month")) return Value::of(std::to_string(month_));
    if (str_iequals(name, "month name")) return Value::of(kMonths[month_ - 1]);
    if (str_iequals(name, "result")) return Value::of(result_);
    // During the planner loop day_ also runs over cells before and after the month, and those
    // cells have no day, today, entry or date.
    bool real_day = day_ >= 1 && day_ <= days_in_month(year_, month_);
    if (str_iequals(name, "day")) return real_day ? Value::of(std::to_string(day_)) : Value::none();
    if (str_iequals(name, "today")) {
      return real_day && year_ == today_[0] && month_ == today_[1] && day_ == today_[2] ? Value::of("1")
                                                                                         : Value::none();
    }
    if (str_iequals(name, "pn break")) {
      // Counts down on each query, answers yes on every seventh, then starts again.
      if (--pn_break_ > 0) return Value::none();
      pn_break_ = 7;
      return Value::of("1");
    }
    if (str_iequals(name, "entry")) {
      if (!real_day) return Value::none();
      // Any entry from local midnight up to the next one counts.
      auto [from, to] = day_range();
      for (const Entry& e : diary_of(request_.home)->entries)
        if (e.time >= from && e.time < to) return Value::of("1");
      return Value::none();
    }
    if (str_istarts_with(name, "date ") && real_day) {
      // Noon keeps the time inside the chosen day; date texts are cut to 62 characters.
      return Value::of(date_text(local_time(year_, month_, day_, 12, 0), name.substr(5)).substr(0, 62));
    }
    // The remaining variables need an entry set by the entries loop.
    if (!entry_) return Value::none();
    if (str_iequals(name, "entry num")) return Value::of(std::to_string(entry_->number));
    if (str_iequals(name, "entry data")) return Value::of(entry_->text);
    if (str_iequals(name, "entry type")) return Value::of(std::to_string(entry_->type));
    if (str_iequals(name, "entry rows")) {
      return Value::of(std::to_string(1 + std::count(entry_->text.begin(), entry_->text.end(), '\n')));
    }
    if (str_istarts_with(name, "entry time ")) return Value::of(date_text(entry_->time, name.substr(11)).substr(0, 62));
    return Value::none();
  }

  ActionResult action(std::string_view function, std::string_view argument, OutputSink&) override {
    // atoi gives 0 for a missing or non-numeric argument, and month inc and dec clamp it to 0..12.
    int arg = std::atoi(std::string(argument).c_str());
    if (str_iequals(function, "set month")) {
      if (arg >= 1 && arg <= 12) month_ = arg;
    } else if (str_iequals(function, "month inc")) {
      add_months(std::clamp(arg, 0, 12));
    } else if (str_iequals(function, "month dec")) {
      add_months(-std::clamp(arg, 0, 12));
    } else if (str_iequals(function, "year inc")) {
      ++year_;
    } else if (str_iequals(function, "year dec")) {
      --year_;
    } else if (str_iequals(function, "prev") || str_iequals(function, "next")) {
      // Noon plus or minus one day, normalised by mktime, crosses month and year ends, and
      // starting at noon keeps a daylight-saving hour from shifting the date.
      std::tm tm = local_tm(local_time(year_, month_, day_ + (str_iequals(function, "next") ? 1 : -1), 12, 0));
      year_ = tm.tm_year + 1900, month_ = tm.tm_mon + 1, day_ = tm.tm_mday;
    } else if (str_iequals(function, "update")) {
      update();
    }
    // After every action the year is kept within 1901-9999 and the day within the month, so moving
    // from day 31 into a 30-day month lands on day 30.
    year_ = std::clamp(year_, 1901, 9999);
    day_ = std::clamp(day_, 1, days_in_month(year_, month_));
    return ActionResult::done;
  }

  void loop_start(std::string_view name) override {
    if (str_iequals(name, "planner")) {
      // Weeks run Monday to Sunday: the first row starts with the Monday
      // on or before the 1st, and six rows hold every month.
      std::tm first = local_tm(local_time(year_, month_, 1, 12, 0));
      // Counts the days back from the 1st to Monday: a Sunday 1st (tm_wday 0) gives 6 and a
      // Wednesday (3) gives 2.
      int blanks = first.tm_wday == 0 ? 6 : first.tm_wday - 1;
      // day_ is restored when the loop ends.
      saved_day_ = day_;
      day_ = -blanks;  // loop_next steps onto the first cell
      cells_ = 0;
      pn_break_ = 7;
    } else if (str_istarts_with(name, "entries")) {
      // The type follows the seven letters "entries", so "entries 2" lists type 2 and a bare
      // "entries" lists type 0.
      int type = std::atoi(std::string(name.substr(7)).c_str());
      hits_.clear();
      hit_ = 0;
      entry_.reset();
      auto [from, to] = day_range();
      // Hits are copies, so the loop does not depend on the cache staying unchanged.
      for (const Entry& e : diary_of(request_.home)->entries)
        if (e.type == type && e.time >= from && e.time < to) hits_.push_back(e);
    }
  }

  LoopStep loop_next(std::string_view name) override {
    if (str_iequals(name, "planner")) {
      // 42 cells make six rows of seven.
      if (cells_ == 42) {
        day_ = saved_day_;
        return LoopStep::end;
      }
      ++cells_;
      ++day_;
      return LoopStep::again;
    }
    if (str_istarts_with(name, "entries")) {
      if (hit_ >= hits_.size()) {
        entry_.reset();
        return LoopStep::end;
      }
      entry_ = hits_[hit_++];
      return LoopStep::again;
    }
    return LoopStep::end;
  }

 private:
  // Returns the first field whose name matches regardless of case, from the body or the query.
  const std::string* find(std::string_view name, bool body) const {
    for (const auto& [n, v] : body ? request_.body_fields : request_.query_fields)
      if (str_iequals(n, name)) return &v;
    return nullptr;
  }
  // A form field from the body when there is one, else from the query.
  std::string field(std::string_view name) const {
    const std::string* v = request_.has_body ? find(name, true) : nullptr;
    if (!v) v = find(name, false);
    return v ? *v : std::string();
  }
  // Takes up to six characters that form a whole base-10 number, else the fallback: "12a" gives
  // the fallback and "-3" gives -3.
  int number_field(std::string_view name, int fallback) const {
    std::string v = field(name);
    if (v.empty() || v.size() > 6) return fallback;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    return *end == '\0' ? static_cast<int>(n) : fallback;
  }

  // Counts months from year zero: month 11 plus 3 gives m = year*12 + 13, which is month 2 of the
  // next year.
  void add_months(int n) {
    int m = (year_ * 12 + month_ - 1) + n;
    year_ = m / 12;
    month_ = m % 12 + 1;
  }

  // Runs from midnight to the next midnight, the second found by letting day + 1 roll over; a
  // daylight-saving day spans 23 or 25 hours.
  std::pair<std::time_t, std::time_t> day_range() const {
    return {local_time(year_, month_, day_, 0, 0), local_time(year_, month_, day_ + 1, 0, 0)};
  }

  // The edit form: fields collect an entry's number, type, time and
  // deletion; each "data" field completes one entry.
  void update() {
    // Every data field is checked before the diary is touched, so one bad text refuses the whole
    // form.
    if (!request_.may_change) {
      result_ = "refused";
      return;
    }
    for (const auto& [name, value] : request_.body_fields) {
      if (str_iequals(name, "data") && !text_storable(normalise_text(value))) {
        result_ = "bad text";
        return;
      }
    }
    Diary& d = diary_for_change(request_.home);
    // These collect until the next data field and are reset after it.
    int number = 0, type = 0, hour = 0, minute = 0;
    bool remove = false, changed = false;
    for (const auto& [name, value] : request_.body_fields) {
      int n = std::atoi(value.c_str());
      // An event field sets type 2 whatever its value, and a later type field overrides it.
      if (str_iequals(name, "enum")) number = n;
      else if (str_iequals(name, "type")) type = n;
      else if (str_iequals(name, "delete")) remove = true;
      else if (str_iequals(name, "event")) type = 2;
      else if (str_iequals(name, "hour")) hour = std::clamp(n, 0, 23);
      else if (str_iequals(name, "min")) minute = std::clamp(n, 0, 59);
      if (!str_iequals(name, "data")) continue;
      // An empty data field without delete does nothing. A numbered entry is removed first and
      // then re-added under the same number with the new text, time and type, so an edit keeps its
      // number.
      if (!value.empty() || remove) {
        if (number > 0) changed |= d.remove(number);
        if (!remove && !value.empty()) {
          Entry e;
          e.time = local_time(year_, month_, day_, hour, minute);
          e.type = type;
          e.number = number > 0 ? number : d.next_number++;
          e.text = normalise_text(value);
          d.insert(std::move(e));
          changed = true;
        }
      }
      number = type = hour = minute = 0;
      remove = false;
    }
    // When no entry changed, nothing is saved and result_ stays empty.
    if (!changed) return;
    result_ = diary_save(request_.home) == 0 ? "saved" : "unsaved";
  }

  PageRequest request_;  // a copy: the server moves its own into the renderer once this is open
  std::time_t now_ = 0;
  std::array<int, 3> today_{};
  int year_ = 0, month_ = 1, day_ = 1;
  // Counts down to the next planner row break.
  int pn_break_ = 7;
  // saved_day_ holds day_ during the planner loop, and cells_ counts the cells stepped so far.
  int saved_day_ = 1, cells_ = 0;
  std::vector<Entry> hits_;
  std::size_t hit_ = 0;
  std::optional<Entry> entry_;
  std::string result_;
};

}  // namespace

std::unique_ptr<Application> open_diary(const PageRequest& request, std::string_view) {
  // There is no diary without a user and a home, or on a user page.
  if (request.user.empty() || request.home.empty() || request.user_page) return nullptr;
  return std::make_unique<DiaryApp>(request);
}

void diary_register() { register_application("diary", open_diary); }

}  // namespace velmor::web::diary
