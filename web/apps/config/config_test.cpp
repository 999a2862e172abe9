/*
 * Tests the list-form walker on its own, then drives the configuration application through whole
 * requests and checks both the result code of each form and the files and in-memory state it
 * leaves. The fixture writes a groups file with two sets and a users file with an administrator
 * (set 1) and an ordinary user (set 0), and points the scheduler at a file holding one task. Each
 * test builds requests with run() and reads lists back with loop(). Across the cases, 0 means
 * done, 5 not permitted and 4 a field that cannot be stored; what 1, 2 and 6 mean depends on the
 * function. The task list and the news store are process-wide, so each is emptied when its test
 * ends.
 */
#include "web/apps/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.h"
#include "core/output.h"
#include "core/scheduler.h"
#include "core/test_files.h"
#include "core/test_fixture.h"
#include "mail/queue/alias.h"
#include "mail/queue/queue.h"
#include "news/store/store.h"
#include "users/groups.h"
#include "users/users.h"
#include "web/apps/config/listform.h"

namespace velmor::web::config {
namespace {

using testing_files::read_file;
using testing_files::write_file;

// Splits a body on '&' and then on the first '=', with no percent decoding, so values keep the
// literal spaces, tabs and newlines the cases need. A pair without '=' gets an empty value, and a
// final '&' adds no empty pair: "a=1&b=2" gives (a,1),(b,2).
FormFields form(std::string_view body) {  // "a=1&b=2", undecoded
  FormFields out;
  for (std::string_view rest = body; !rest.empty();) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    std::size_t eq = pair.find('=');
    out.emplace_back(std::string(pair.substr(0, eq)), eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    rest = pair.size() < rest.size() ? rest.substr(pair.size() + 1) : std::string_view();
  }
  return out;
}

// Renders items as key(name=value ...) in their order, so a whole list compares as one string;
// staff holding entry ann gives "staff(entry=ann )".
std::string keys(const std::vector<ListItem>& items) {
  std::string out;
  for (const ListItem& i : items) {
    out += i.key + "(";
    for (const auto& [n, v] : i.fields) out += n + "=" + v + " ";
    out += ")";
  }
  return out;
}

// Each body runs on a fresh copy of the same two-item list. The form appends entries, clears
// fields on a rename, keeps "type" only right after "entry", and refuses values holding a comma,
// space or tab. In the first case STAFF matches staff regardless of case, team replaces it with
// its fields cleared, and the last type=l is dropped because it follows another type.
TEST(ListForm, FieldsActInTheOrderTheyStand) {
  ListForm alias{"alias", {"entry", "type"}, true, true, "entry",
                 [](std::string_view, std::string_view v) { return plain_value(v, ", \t"); }};
  const std::vector<ListItem> start = {{"staff", {{"entry", "ann"}}}, {"sales", {{"entry", "bob"}}}};
  const struct {
    const char* body;
    ListEdit result;
    const char* want;
  } cases[] = {
      {"old=STAFF&alias=team&entry=cy&type=a&entry=di&type=x&type=l", ListEdit::changed,
       "team(entry=cy type=a entry=di type=x )sales(entry=bob )"},
      {"delete=on&old=staff&alias=staff&entry=ignored", ListEdit::changed, "sales(entry=bob )"},
      {"alias=new&entry=e1&old=nobody&alias=x&entry=e2", ListEdit::changed,
       "new(entry=e1 )staff(entry=ann )sales(entry=bob )"},
      {"delete=on&alias=staff", ListEdit::unchanged, ""},  // deleting needs the old name
      {"alias=&entry=lost", ListEdit::unchanged, ""},
      {"alias=x&entry=a,b", ListEdit::refused, ""},
      {"old=sales&alias=x y", ListEdit::refused, ""},
  };
  for (const auto& c : cases) {
    std::vector<ListItem> items = start;
    FormFields fields = form(c.body);
    EXPECT_EQ(walk_list_form(fields, alias, items), c.result) << c.body;
    // An empty want means only the result, and for a failed form the untouched list, are checked.
    if (*c.want) {
      EXPECT_EQ(keys(items), c.want) << c.body;
    }
    // A refused or unchanged form must leave the list exactly as it started, because the walker
    // edits a copy.
    if (c.result != ListEdit::changed) {
      EXPECT_EQ(keys(items), keys(start)) << c.body;
    }
  }
}

class ConfigApp : public ScratchTest {
 protected:
  // Only set 1 grants misc.config, so boss, in set 1, may administer and joe, in set 0, may not.
  // The schedule starts with one task, so the test can see a new task placed ahead of it.
  void SetUp() override {
    ScratchTest::SetUp();
    paths.root = root;
    write_file(root + "/groups", "#0\n%group.name: Everyone\n%misc.config: no\n#1\n%group.name: Admins\n%misc.config: yes\n");
    ASSERT_EQ(groups_load(root + "/groups"), 0);
    write_file(root + "/users", "");
    ASSERT_EQ(user_load(root + "/users"), 0);
    ASSERT_EQ(user_add("boss", "boss-pw", "The Boss", root + "/home/boss", 1), UserChange::done);
    ASSERT_EQ(user_add("joe", "joe-pw", "Joe", root + "/home/joe", 0), UserChange::done);
    config_key("file.schedule", root + "/schedule");
    schedule_tasks() = {{"0", "3", "*", "*", "*", "mailtransfer"}};
  }
  // The task list is process-wide, so it is emptied for the next test.
  void TearDown() override {
    schedule_tasks().clear();
    ScratchTest::TearDown();
  }
  // Runs `function` as `user` with the form `body`; the result.
  int run(std::string_view user, std::string_view function, std::string_view body, bool may_change = true) {
    PageRequest r;
    r.user = user;
    r.has_body = true;
    r.body_fields = form(body);
    r.may_change = may_change;
    // The app reads its form from the copied request. "result" is read back as text and parsed, so
    // a non-numeric result would make std::stoi throw.
    auto app = open_config(r, "");
    OutputRecord out;
    app->action(function, "", out);
    return std::stoi(app->variable("result").text);
  }
  // Runs the named loop as `user` with no form and joins `var` at each step with ';'. A loop with
  // no items gives an empty string.
  std::string loop(std::string_view user, std::string_view name, std::string_view var) {
    PageRequest r;
    r.user = user;
    auto app = open_config(r, "");
    std::string out;
    app->loop_start(name);
    while (app->loop_next(name) == LoopStep::again) out += app->variable(var).text + ";";
    return out;
  }
};

// The create cases run in order against the same users. Forged, mismatched, incomplete, escaping
// or separator-carrying forms all fail before cy exists; dir=joe then creates cy, and a second cy
// is a duplicate (2).
TEST_F(ConfigApp, UsersAreCreatedChangedAndRemovedByAdministratorsOnly) {
  const std::string full = "login=cy&password=pw1&password_vfy=pw1&real=Cy Young&group=0&dir=";
  const struct {
    std::string user, body;
    bool may_change;
    int result;
  } cases[] = {
      {"boss", full + "cy", false, 5},                    // not from the site's own form
      {"joe", full + "cy", true, 5},                      // not an administrator
      {"boss", "login=cy&password=pw1&password_vfy=pw2&real=C&dir=cy", true, 1},
      {"boss", "login=cy&password=pw1&password_vfy=pw1&dir=cy", true, 4},
      {"boss", full + "../boss", true, 4},
      {"boss", full + "/etc", true, 4},
      {"boss", "login=cy,x&password=p&password_vfy=p&real=C&dir=c", true, 4},
      {"boss", "login=cy&password=p&password_vfy=p&real=C,1,/,0&dir=c", true, 4},
      {"boss", "login=cy&password=p&password_vfy=p&real=C\nevil,x,Evil,/,1&dir=c", true, 4},
      {"boss", "login=cy&password=p&password_vfy=p&real=C&dir=c&group=7", true, 4},  // no such group
      {"boss", full + "joe", true, 0},
      {"boss", full + "again", true, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.user, "create user", c.body, c.may_change), c.result) << c.body;
  EXPECT_EQ(user_check_password("cy", "pw1"), 0);
  // A relative dir lands under root/home, and that directory exists after the create.
  EXPECT_EQ(user_home("cy"), root + "/home/joe");
  EXPECT_TRUE(std::filesystem::is_directory(root + "/home/joe"));
  // Logins come out sorted, although cy was added after joe.
  EXPECT_EQ(loop("boss", "user list", "user list login"), "boss;cy;joe;");
  EXPECT_EQ(loop("joe", "user list", "user list login"), "");  // no items without the right

  // One update form moves cy to set 1, renames it and changes its password.
  EXPECT_EQ(run("boss", "user manage update", "login=cy&real=Cy&group=1&passupdate=1&password=n&password_vfy=n"), 0);
  EXPECT_EQ(user_group("cy")->number, 1);
  EXPECT_EQ(user_full_name("cy"), "Cy");
  EXPECT_EQ(user_check_password("cy", "n"), 0);
  EXPECT_EQ(run("boss", "user manage update", "remove=boss"), 5);  // never oneself
  EXPECT_EQ(run("boss", "user manage update", "remove=cy&remove=joe"), 0);
  EXPECT_FALSE(user_exists("cy") || user_exists("joe"));

  // A save that fails changes nothing.
  sysio::fail_nth(sysio::Op::rename, 1);
  // The save fails because the first rename is made to fail, and the create reports 6.
  EXPECT_EQ(run("boss", "create user", full + "dee"), 6);
  EXPECT_FALSE(user_exists("dee"));
  EXPECT_EQ(read_file(root + "/users").find("dee,"), std::string::npos);
}

// Run as joe. Naming another user is refused (5), a wrong current password gives 1, unequal new
// passwords 2 and empty ones 4, and joe's own name in another case is accepted.
TEST_F(ConfigApp, EveryUserChangesOnlyTheirOwnPasswordWithTheCurrentOne) {
  const struct {
    std::string body;
    int result;
  } cases[] = {{"username=boss&password=joe-pw&newpass=x&newpass_vfy=x", 5},
               {"password=wrong&newpass=x&newpass_vfy=x", 1},
               {"password=joe-pw&newpass=x&newpass_vfy=y", 2},
               {"password=joe-pw&newpass=&newpass_vfy=", 4},
               {"username=JOE&password=joe-pw&newpass=new&newpass_vfy=new", 0}};
  for (const auto& c : cases) EXPECT_EQ(run("joe", "update user", c.body), c.result) << c.body;
  EXPECT_EQ(user_check_password("joe", "new"), 0);
  // Boss's password is untouched by joe's attempt on it.
  EXPECT_EQ(user_check_password("boss", "boss-pw"), 0);
}

TEST_F(ConfigApp, GroupSetsAndTasks) {
  // Set 1 already exists, so creating it again gives 2.
  EXPECT_EQ(run("boss", "create group", "number=1&name=x"), 2);
  EXPECT_EQ(run("boss", "create group", "number=4&init=1&name=Staff&mail.msg.size=99&web.cgi=yes"), 0);
  std::shared_ptr<const GroupOptions> staff = group_find(4);
  ASSERT_TRUE(staff);
  EXPECT_TRUE(staff->flag("misc.config"));  // copied from set 1
  EXPECT_EQ(staff->text("group.name"), "Staff");
  // A name with a newline would break the groups file's line format, so it is refused (4).
  EXPECT_EQ(run("boss", "update group", "number=4&name=a\nb"), 4);
  EXPECT_EQ(run("boss", "manage group", "name_4=Crew"), 0);
  // After the rename, set 4 is listed as Crew.
  EXPECT_EQ(loop("boss", "all groups", "group name"), "Everyone;Admins;Crew;");
  EXPECT_EQ(run("boss", "manage group", "remove_1=on"), 2);  // boss belongs to it
  EXPECT_EQ(run("boss", "manage group", "remove_4=on"), 0);
  // The groups file keeps set 1 and loses set 4.
  EXPECT_NE(read_file(root + "/groups").find("#1\n"), std::string::npos);
  EXPECT_EQ(read_file(root + "/groups").find("#4\n"), std::string::npos);

  // An empty old adds a new task, which is written ahead of the existing one.
  EXPECT_EQ(run("boss", "config schedule", "old=&command=newskick&mins=*/5&hours=*&wdays=*&mdays=*&months=*"), 0);
  EXPECT_EQ(read_file(root + "/schedule"), "*/5 * * * * newskick\n0 3 * * * mailtransfer\n");
  // The forged bodies carry a space inside a field, a newline that would add a line, missing
  // fields, or a command starting with '|'. Each is refused (4).
  const char* forged[] = {"command=x&mins=1 2&hours=*&wdays=*&mdays=*&months=*",
                          "command=x\n* * * * * rm&mins=1&hours=*&wdays=*&mdays=*&months=*",
                          "command=half&mins=1", "old=mailtransfer&command=|comment"};
  for (const char* body : forged) EXPECT_EQ(run("boss", "config schedule", body), 4) << body;
  EXPECT_EQ(run("joe", "config schedule", "command=x&mins=1&hours=*&wdays=*&mdays=*&months=*"), 5);
  // Deleting matches the old command regardless of case.
  EXPECT_EQ(run("boss", "config schedule", "delete=1&old=NEWSKICK&command=newskick"), 0);
  EXPECT_EQ(loop("boss", "scheduler", "scheduler command"), "mailtransfer;");
}

TEST_F(ConfigApp, AliasesAreRenamedRefilledAndRemoved) {
  velmor::config.mail_file_alias = root + "/aliases";
  // Each line holds an alias name followed by its comma-separated targets.
  write_file(root + "/aliases", "staff,ann,bob\nsales,cy@example.org\n");
  ASSERT_EQ(velmor::mail::alias_load(), 0);
  const struct {
    std::string body;
    int result;
  } cases[] = {
      {"old=Staff&alias=team&entry=dee&entry=ext@example.org&type=a&entry=lists/all&type=l&entry=archive&type=t", 0},
      {"delete=1&old=sales&alias=sales&entry=ignored", 0},
      {"alias=new&entry=a,b", 4},          // would add a target
      {"alias=new&entry=x\nevil,root", 4},  // would add a line
      {"alias=#new&entry=x", 4},           // would become a comment
      {"alias=lonely", 4},                 // stands for nothing
  };
  for (const auto& c : cases) EXPECT_EQ(run("boss", "config alias", c.body), c.result) << c.body;
  // The expected file shows a type l target written with a leading '$' and a type t target with a
  // leading '#', while untyped and type a targets are written bare. Sales is gone, and the refused
  // cases left no trace.
  EXPECT_EQ(read_file(root + "/aliases"), "team,dee,ext@example.org,$lists/all,#archive\n");
  // Only team remains, and the archive target reads back with its '#' prefix.
  EXPECT_EQ(loop("boss", "mail alias", "alias entry 4"), "#archive;");
  EXPECT_EQ(run("joe", "config alias", "alias=x&entry=y"), 5);
}

// A store holding the single group local.general is loaded from the two files.
TEST_F(ConfigApp, NewsGroupsAreMadeAndChanged) {
  velmor::config.news_file_active = root + "/active";
  velmor::config.news_file_spools = root + "/spools";
  write_file(root + "/spools", "1 0 " + root + "/spool\n%\n1 *\n");
  write_file(root + "/active", "1\tlocal.general\t0\t0\t0\t0\t9\n");
  ASSERT_EQ(velmor::news::news_store_load(), 0);
  const struct {
    std::string user, body;
    int result;
  } cases[] = {
      {"joe", "action=make&group=local.joe", 5},
      {"boss", "action=make&group=local.staff&expiry=7&local=1&post=1", 0},
      {"boss", "action=make&group=LOCAL.STAFF", 2},
      {"boss", "action=make&group=local.a\tb", 4},
      {"boss", "action=make&group=local.a\n2\tforged\t0\t0\t0\t0\t9", 4},
      {"boss", "action=make&group=local.x&expiry=-1", 4},
      {"boss", "action=alter&selected=local.general&expiry=3", 0},
  };
  // Names compare regardless of case, so LOCAL.STAFF is a duplicate (2). A tab or newline in a
  // name, which would split or add an active line, and a negative expiry are refused (4).
  for (const auto& c : cases) EXPECT_EQ(run(c.user, "update active groups", c.body), c.result) << c.body;
  EXPECT_EQ(loop("boss", "active", "group name"), "local.general;local.staff;");
  EXPECT_EQ(loop("boss", "active", "group local"), ";checked;");
  EXPECT_EQ(loop("boss", "active", "group expiry"), "3;7;");
  // Expiry days are written as hours: 3 gives 72 and 7 gives 168. local.general, altered without
  // local or post fields, ends with 0 in its last column and an empty "group local", while
  // local.staff, made with both, holds 9.
  EXPECT_EQ(read_file(root + "/active"), "1\tlocal.general\t0\t0\t72\t0\t0\n2\tlocal.staff\t0\t0\t168\t0\t9\n");
  // The store is process-wide, so it is emptied for later tests.
  velmor::news::news_store_reset();
}

}  // namespace
}  // namespace velmor::web::config
