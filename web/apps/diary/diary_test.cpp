/*
 * Tests the diary's file reading and writing, the check on form text, the distance converter, and
 * the diary application as a page would drive it. The file tests feed text with stray lines, a bad
 * hour and a '%' in mid-line, then check that entries sort by time, keep their file-order numbers
 * and write back stably. The DiaryApp fixture gives each test a scratch home folder and clears the
 * per-home diary cache before and after, so a diary read by one test never reaches the next. Its
 * helpers walk the app's named loops and variables and collect them into short strings to compare.
 */
#include "web/apps/diary/diary.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/output.h"
#include "core/test_files.h"
#include "core/test_fixture.h"

namespace velmor::web::diary {
namespace {

using testing_files::read_file;
using testing_files::write_file;

// Reads the fields as local time through mktime; tm_isdst = -1 lets mktime choose daylight saving
// itself, so the expected times match what the diary parses.
std::time_t at(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(DiaryFile, ReadsWhatItWritesAndNoPercentInsideATextStartsAnEntry) {
  // Only the lines starting "%09:05", "%18:30" and "%08:00" are entries: the first line comes
  // before any entry, the '%' in mid-line starts nothing, and hour 99 makes its line text of the
  // entry above.
  const std::string text =
      "notes before the first entry are skipped\n"
      "%09:05 07/03/2027:2:dentist\n"
      "%18:30 07/03/2027:-1,4000000000:two lines\n"
      "100% sure, and %20:00 07/03/2027:0:is no entry here\n"
      "%99:00 07/03/2027:2:a bad hour is text too\n"
      "%08:00 01/01/2027:5:earlier, so first\n";
  Diary d = parse_diary(text);
  // The 01/01 entry is third in the file, so it keeps number 3 but sorts first; next_number is one
  // past the highest number, 4.
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.next_number, 4);
  EXPECT_EQ(d.entries[0].text, "earlier, so first");
  EXPECT_EQ(d.entries[0].number, 3);
  EXPECT_EQ(d.entries[1].time, at(2027, 3, 7, 9, 5));
  EXPECT_EQ(d.entries[1].type, 2);
  EXPECT_EQ(d.entries[2].type, -1);
  // 4000000000 does not fit a 32-bit int, so this checks that the reference is read as unsigned.
  EXPECT_EQ(d.entries[2].reference, 4000000000u);
  EXPECT_EQ(d.entries[2].text,
            "two lines\n100% sure, and %20:00 07/03/2027:0:is no entry here\n%99:00 07/03/2027:2:a bad hour is text too");
  std::string again = format_diary(d);
  // Writing again puts the entries in time order, so the earliest two come first in exactly this
  // text.
  const std::string first = "%08:00 01/01/2027:5:earlier, so first\n%09:05 07/03/2027:2:dentist\n";
  EXPECT_EQ(again.substr(0, first.size()), first);
  EXPECT_EQ(format_diary(parse_diary(again)), again);
}

TEST(DiaryFile, FormValuesThatWouldForgeAnEntryAreRefused) {
  // A '%' is refused only at the start of the text or right after a LF; a bare CR is refused
  // because only CR LF is normalised; empty text is allowed.
  const std::pair<std::string, bool> cases[] = {
      {"lunch", true},           {"100% sure", true},  {"two\nlines", true}, {"%09:00 01/01/2027:2:x", false},
      {"a\n%09:00 01/01/2027:2:x", false}, {std::string("nul\0x", 5), false}, {"bare\rcr", false}, {"", true}};
  for (const auto& [text, ok] : cases) EXPECT_EQ(text_storable(text), ok) << text;
  // Each CR LF becomes LF and the trailing line ends go: "a\r\nb\r\n\r\n" gives "a\nb".
  EXPECT_EQ(normalise_text("a\r\nb\r\n\r\n"), "a\nb");
}

TEST(DiaryConvert, OnlyDistancesToAKnownUnit) {
  const struct {
    const char *num, *type, *to;
    std::optional<std::string> want;
  } cases[] = {{"1000", "distance", "miles", "0.621400"}, {"2", "Distance", "feet", "6.562000"},
               {"1", "distance", "nautical", "0.000539"}, {"1", "distance", "parsecs", std::nullopt},
               {"1", "weight", "miles", std::nullopt},    {"", "distance", "miles", std::nullopt},
               {"x", "distance", "miles", std::nullopt},  {"1", "distance", "", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(convert(c.num, c.type, c.to), c.want) << c.num << " " << c.to;
}

class DiaryApp : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    home = root + "/home";
    std::filesystem::create_directories(home);
    diary_forget_all();
  }
  void TearDown() override {
    diary_forget_all();
    ScratchTest::TearDown();
  }
  // has_body is set only for a non-empty body; may_change = false stands for a request without the
  // form token, as the update test uses it.
  std::unique_ptr<Application> open(FormFields body, FormFields query = {}, bool may_change = true) {
    request.user = "ann";
    request.home = home;
    request.has_body = !body.empty();
    request.body_fields = std::move(body);
    request.query_fields = std::move(query);
    request.may_change = may_change;
    return open_diary(request, "");
  }
  std::string var(Application& app, std::string_view name) { return app.variable(name).text; }
  void act(Application& app, std::string_view fn, std::string_view arg = "") {
    OutputRecord out;
    app.action(fn, arg, out);
  }
  // The planner's cells: the day or "-" for a blank, a row per line.
  std::string planner(Application& app) {
    std::string out;
    app.loop_start("planner");
    while (app.loop_next("planner") == LoopStep::again) {
      std::string day = var(app, "day");
      out += day.empty() ? "-" : day;
      out += var(app, "pn break") == "1" ? "\n" : " ";
    }
    return out;
  }
  std::string entries(Application& app, int type) {
    std::string out;
    std::string loop = "entries " + std::to_string(type);
    app.loop_start(loop);
    while (app.loop_next(loop) == LoopStep::again)
      out += var(app, "entry num") + "@" + var(app, "entry time %H:%M") + "=" + var(app, "entry data") + ";";
    return out;
  }
  std::string home;
  PageRequest request;
};

TEST_F(DiaryApp, PlannerHasSixWeeksFromMonday) {
  auto app = open({}, {{"y", "2027"}, {"m", "8"}, {"d", "31"}});
  ASSERT_TRUE(app);
  EXPECT_EQ(var(*app, "month name"), "August");
  std::string august = planner(*app);
  // August 2027 starts on a Sunday, so with weeks from Monday six blank cells come first, and six
  // rows are shown even though the month needs only five.
  EXPECT_EQ(august.substr(0, 14), "- - - - - - 1\n");  // the 1st is a Sunday
  EXPECT_NE(august.find("30 31 - - - - -\n"), std::string::npos);
  EXPECT_EQ(std::count(august.begin(), august.end(), '\n'), 6);
  EXPECT_EQ(var(*app, "day"), "31");  // the shown day is back after the loop
  // Going back six months from August reaches February, where day 31 is cut to 28 because 2027 is
  // not a leap year.
  act(*app, "month dec", "6");
  EXPECT_EQ(var(*app, "month"), "2");
  EXPECT_EQ(var(*app, "day"), "28");
  EXPECT_EQ(planner(*app).substr(0, 14), "1 2 3 4 5 6 7\n");  // February 2027 starts on a Monday
  act(*app, "set month", "12");
  // A step forward from December rolls the year over: 2027-12 becomes 2028-1.
  act(*app, "month inc", "1");
  EXPECT_EQ(var(*app, "year") + "-" + var(*app, "month"), "2028-1");
  app = open({}, {{"y", "2028"}, {"m", "1"}, {"d", "1"}});
  act(*app, "prev");
  EXPECT_EQ(var(*app, "year") + "-" + var(*app, "month") + "-" + var(*app, "day"), "2027-12-31");
  // A request without the form token still opens the diary; only changes need the token.
  EXPECT_FALSE(open({}, {}, false) == nullptr);
  request.user.clear();
  EXPECT_EQ(open_diary(request, ""), nullptr);  // no user, no diary
}

TEST_F(DiaryApp, UpdatesAddChangeAndDeleteOnlyWithTheFormToken) {
  FormFields day = {{"y", "2027"}, {"m", "3"}, {"d", "7"}};
  auto with = [&](FormFields more) {
    FormFields f = day;
    f.insert(f.end(), more.begin(), more.end());
    return f;
  };
  // Repeated fields form several new entries; the expected result shows hour 30 stored as 23, a
  // missing minute as 00, the CR LF made a LF, and the empty text adding no entry.
  auto app = open(with({{"event", ""}, {"hour", "9"}, {"min", "5"}, {"data", "dentist"},
                        {"type", "2"}, {"hour", "30"}, {"data", "late\r\nsecond line"},
                        {"type", "2"}, {"data", ""}}));
  act(*app, "update");
  EXPECT_EQ(var(*app, "result"), "saved");
  EXPECT_EQ(entries(*app, 2), "1@09:05=dentist;2@23:00=late\nsecond line;");
  EXPECT_EQ(read_file(home + "/.diary"), "%09:05 07/03/2027:2:dentist\n%23:00 07/03/2027:2:late\nsecond line\n");

  // enum names the entry to change or delete; entry 2 goes even though its data field is "x".
  app = open(with({{"enum", "1"}, {"type", "2"}, {"hour", "10"}, {"data", "dentist at ten"},
                   {"enum", "2"}, {"delete", "on"}, {"data", "x"}}));
  act(*app, "update");
  EXPECT_EQ(entries(*app, 2), "1@10:00=dentist at ten;");
  EXPECT_EQ(var(*app, "entry"), "1");

  // Without the token a harmless text is "refused"; with the token a text holding a "%" line is
  // "bad text". Neither reaches the file.
  for (bool token : {false, true}) {  // no token, and a text that would forge an entry
    app = open(with({{"type", "2"}, {"data", token ? "x\n%09:00 01/01/2027:2:forged" : "fine"}}), {}, token);
    act(*app, "update");
    EXPECT_EQ(var(*app, "result"), token ? "bad text" : "refused");
  }
  EXPECT_EQ(read_file(home + "/.diary"), "%10:00 07/03/2027:2:dentist at ten\n");

  // Changed on disk by another hand: read again.
  write_file(home + "/.diary", "%07:00 07/03/2027:2:from an editor\n");
  app = open(day);
  EXPECT_EQ(entries(*app, 2), "1@07:00=from an editor;");
}

TEST_F(DiaryApp, AFailedSaveLeavesTheOldFileWhole) {
  write_file(home + "/.diary", "%07:00 07/03/2027:2:old\n");
  // Each of the write, sync and rename fails once in turn; the result is "unsaved" and the old
  // file stays whole each time.
  for (sysio::Op op : {sysio::Op::write, sysio::Op::sync, sysio::Op::rename}) {
    sysio::reset();
    sysio::fail_nth(op, 1);
    auto app = open({{"y", "2027"}, {"m", "3"}, {"d", "7"}, {"type", "2"}, {"data", "new"}});
    act(*app, "update");
    EXPECT_EQ(var(*app, "result"), "unsaved");
    EXPECT_EQ(read_file(home + "/.diary"), "%07:00 07/03/2027:2:old\n");
    // Clearing the cache makes the next round read the old file from disk rather than keep the
    // unsaved entry in memory.
    diary_forget_all();
  }
  std::filesystem::path leftovers = home;
  // No temporary file is left after any failed save: .diary is the only name in the home folder.
  for (const auto& e : std::filesystem::directory_iterator(leftovers))
    EXPECT_EQ(e.path().filename(), ".diary");
}

}  // namespace
}  // namespace velmor::web::diary
