/*
 * Unit tests for auth files. They feed text through auth_apply one file at a time, top folder
 * first, then check the merged settings, the fail-closed cases, no_supersede, the limits on home
 * folders, and the date format.
 */
#include "web/server/auth_file.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

namespace velmor::web {
namespace {

// Files read from the top folder down.
AuthSettings read(std::vector<std::string_view> files, AuthPlace place = AuthPlace::web_root) {
  // All files share one AuthSettings, just as a request's path does.
  AuthSettings s;
  for (std::string_view f : files) auth_apply(f, s, place);
  return s;
}

TEST(AuthFile, SwitchesAndValues) {
  AuthSettings s = read({"Keep_Alive on\ndir_index yes\ncgi_exec ON\nexpire 3\nhomepage_dir public_html\n"
                         "# a comment\n up_dir on\nverify cmd exec\n"});
  EXPECT_TRUE(s.keep_alive);
  EXPECT_TRUE(s.dir_index);
  EXPECT_TRUE(s.cgi_exec);
  EXPECT_EQ(s.expire_hours, 3);
  EXPECT_EQ(s.homepage_dir, "public_html");
  EXPECT_FALSE(s.up_dir);  // a line not starting with a letter is ignored
  EXPECT_EQ(s.verify, Verify::cmd_exec);
  EXPECT_FALSE(s.needs_user());

  // "of..." in any case is off; a deeper file overrides.
  s = read({"keep_alive on\ndir_index on\n", "keep_alive Off\ndir_index oFFish\n"});
  EXPECT_FALSE(s.keep_alive);
  EXPECT_FALSE(s.dir_index);
}

// Each case is a single file read in the web root, checked against the real current time.
TEST(AuthFile, FailsClosed) {
  struct Case {
    std::string_view text;
    bool needs_user;
    bool blocked;  // by verify or timed_access, now
  } cases[] = {
      {"auth_realm Staff only\n", true, false},
      {"auth_file /etc/whatever\n", true, false},
      {"ident on\n", true, false},
      {"verify nonsense\n", false, true},
      {"timed_access on 26-00-01 garbage\n", false, true},
      {"timed_access off 99-00-01 00:00:00\n", false, true},   // 1999: long over
      {"timed_access on 60-00-01 00:00:00\n", false, true},    // 2060, not 1960: not yet open
      {"timed_access on 2001-00-01 00:00:00 off 2060-00-01 00:00:00\n", false, false},
  };
  for (const Case& c : cases) {
    AuthSettings s = read({c.text});
    EXPECT_EQ(s.needs_user(), c.needs_user) << c.text;
    // Counts as blocked when verify fell back to blocked or the time window excludes the current
    // time.
    EXPECT_EQ(s.verify == Verify::blocked || s.time_blocked(std::time(nullptr)), c.blocked) << c.text;
  }
  // Quotes are dropped, not escaped.
  EXPECT_EQ(read({"auth_realm Staff \"only\"\n"}).realm, "Staff only");
}

TEST(AuthFile, NoSupersedeLocksOnlyDeeperFiles) {
  // The lock comes first in its own file and still lets that file set the value.
  AuthSettings s = read({"no_supersede cgi_exec, keep_alive\ncgi_exec on\nkeep_alive on\n",
                         "cgi_exec off\nkeep_alive off\ndir_index on\n"});
  // The first file's values stand even though the second file sets both off, while dir_index,
  // which is not locked, still changes.
  EXPECT_TRUE(s.cgi_exec);
  EXPECT_TRUE(s.keep_alive);
  EXPECT_TRUE(s.dir_index);
}

TEST(AuthFile, HomesRunNoCodeAndStayInTheirFolder) {
  // "../.." fails leaf_name, so no home-page folder is set.
  AuthSettings s = read({"cgi_exec on\nexternal_task webmail\nhomepage_dir ../..\n"}, AuthPlace::home);
  EXPECT_FALSE(s.cgi_exec);
  EXPECT_TRUE(s.external_task.empty());
  EXPECT_FALSE(s.last_file);
  EXPECT_TRUE(s.homepage_dir.empty());
  // The same line in a web root binds the folder and stops deeper files from being read.
  s = read({"external_task webmail\n"});
  EXPECT_EQ(s.external_task, "webmail");
  EXPECT_TRUE(s.last_file);
}

TEST(AuthFile, Dates) {
  std::tm tm{};
  tm.tm_year = 2027 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 24;
  tm.tm_hour = 18;
  tm.tm_isdst = -1;
  // Built with mktime, as auth_date builds its result, so both sides use the same local zone.
  // tm_mon 11 matches the "11" in the strings.
  std::time_t want = std::mktime(&tm);
  EXPECT_EQ(auth_date("27-11-24 18:00:00"), want);
  EXPECT_EQ(auth_date("2027/11/24-18.00.00"), want);
  // "27-12-24" fails because months count from 0. The other strings lack a field, carry extra
  // text, hold a non-digit, or are empty.
  for (std::string_view bad : {"27-12-24 18:00:00", "27-11-24 18:00", "27-11-24 18:00:00x", "2x-11-24 18:00:00", ""})
    EXPECT_FALSE(auth_date(bad)) << bad;
}

}  // namespace
}  // namespace velmor::web
