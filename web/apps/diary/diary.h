// The diary and planner: each user's dated entries in `<home>/.diary`,
// shown as a month calendar with the entries of each day and edited
// through a form, and a small distance converter beside it.
//
// The file holds one entry after another, each starting on a line of its
// own with "%HH:MM DD/MM/YYYY:" then the type, "," and a reference number
// when that is not zero, ":" and the text to the end of the entry. A text
// may run over several lines; a line that looks like an entry's start
// ends it, so a text line may never begin with '%' (the form refuses one).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/lang/apps.h"

namespace velmor::web::diary {

struct Entry {
  std::time_t time = 0;
  int type = 0;
  std::uint32_t reference = 0;
  int number = 0;
  std::string text;
};

struct Diary {
  std::vector<Entry> entries;  // by time, earliest first
  int next_number = 1;

  // Puts `e` before every entry of the same or a later time.
  void insert(Entry e);
  // Takes out the entry numbered `number`; whether there was one.
  bool remove(int number);
};

// The entries of a .diary file, numbered in file order (local time).
Diary parse_diary(std::string_view text);
std::string format_diary(const Diary& diary);

// Whether `text` may become an entry's text: no NUL, no line that starts
// with '%'. CR LF line ends are to be made LF first (normalise_text).
bool text_storable(std::string_view text);
std::string normalise_text(std::string_view text);

// The converter: `num` metres in `to` ("inches" ... "nautical"), "%f";
// nullopt for any other unit or kind.
std::optional<std::string> convert(std::string_view num, std::string_view type, std::string_view to);

// The days of `month` (1-12) of `year`.
int days_in_month(int year, int month);

// Reads the user's diary (again only when its file changed since) and
// writes it back whole; per user, keyed by the home folder.
const Diary* diary_of(const std::string& home);
Diary& diary_for_change(const std::string& home);
// 0, or an errno value (the diary then stays only in memory).
int diary_save(const std::string& home);
void diary_forget_all();  // tests

// The application "diary" for one request (nullptr without a user).
std::unique_ptr<Application> open_diary(const PageRequest& request, std::string_view path);
void diary_register();

}  // namespace velmor::web::diary
