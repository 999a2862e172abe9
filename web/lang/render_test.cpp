/*
 * Drives PageRender through the render helper, which calls run again after each pending answer and
 * counts the pauses, then reports the status, flattened output and location. StubApp answers
 * variables, actions and loops from maps and can answer pending a set number of times.
 * RecordingHost stands in for the suite and records each function it runs. The tests cover
 * escaping, conditions, loops that wait, header-field cleaning, relocation and login, inlining
 * within the root, preference files and the lookup of applications by name.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/test_files.h"
#include "web/lang/apps.h"
#include "web/lang/page.h"
#include "web/lang/prefs.h"

namespace velmor::web {
namespace {

using testing_files::read_file;
using testing_files::ScratchDir;
using testing_files::write_file;

// An application with fixed variables and loops; a name in `slow` answers
// pending that many times before it answers.
class StubApp : public Application {
 public:
  std::map<std::string, std::string> vars;
  std::map<std::string, int> loops;  // iterations each loop runs
  // Keys are variable names, function names, or "next " followed by a loop name; each pending
  // answer uses up one count.
  std::map<std::string, int> slow;
  // Each call is recorded before the pending check, so a retried call appears once per attempt.
  std::vector<std::string> calls;
  std::string fields;  // what header_fields gives

  Value variable(std::string_view name) override {
    calls.push_back("var " + std::string(name));
    if (wait(name)) return Value::wait();
    auto found = vars.find(std::string(name));
    return found == vars.end() ? Value::none() : Value::of(found->second);
  }
  ActionResult action(std::string_view function, std::string_view argument, OutputSink& out) override {
    calls.push_back("action " + std::string(function));
    if (wait(function)) return ActionResult::pending;
    out.send("[" + std::string(argument) + "]");
    return ActionResult::done;
  }
  // A loop missing from loops gets 0 through operator[] and ends on its first question.
  void loop_start(std::string_view name) override { left_[std::string(name)] = loops[std::string(name)]; }
  LoopStep loop_next(std::string_view name) override {
    if (wait("next " + std::string(name))) return LoopStep::pending;
    int& left = left_[std::string(name)];
    // Post-decrement after the comparison: a count of 2 answers again, again, then end.
    return left-- > 0 ? LoopStep::again : LoopStep::end;
  }
  std::string header_fields() override { return fields; }

 private:
  bool wait(std::string_view name) {
    auto found = slow.find(std::string(name));
    // A count of 2 answers pending twice and then answers.
    return found != slow.end() && found->second-- > 0;
  }
  std::map<std::string, int> left_;
};

struct Rendered {
  PageStatus status;
  std::string output;
  std::string location;
  // How many times run returned pending before the render finished.
  int pauses = 0;
};

// One default host shared by every render call.
PageHost plain_host;

Rendered render(std::string_view text, PageRequest request = {}, std::unique_ptr<Application> app = nullptr,
                std::string path = "/page.shtml") {
  PageRender page(std::move(request), plain_host, std::move(app));
  page.start(text, std::move(path));
  Rendered out;
  while ((out.status = page.run()) == PageStatus::pending && out.pauses < 100) ++out.pauses;
  // "?" marks output that could not be flattened.
  out.output = page.output().flatten().value_or("?");
  out.location = page.location();
  return out;
}

PageRequest sample_request() {
  PageRequest request;
  request.url = "/page.shtml";
  request.query = "q=%3Cscript%3E&n=0";
  // The parsed fields are set directly and need not match the raw query: "n" is "0" to make a
  // false condition, and the token holds a quote to test escaping.
  request.query_fields = {{"q", "<script>alert('x')</script>"}, {"n", "0"}, {"yes", "Yes"}, {"esc", "a b/c&d"}};
  request.form_token = "tok\"en";
  return request;
}

TEST(PageLanguage, RendersTemplatesWithoutAnApplication) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain <b>bold</b> <!-- note --> a < b", "plain <b>bold</b> <!-- note --> a < b"},
      // Values are HTML-escaped unless raw; escape URL-encodes.
      {"<velmor-variable var=\"query q\">", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"<velmor-variable var=\"query q\" raw>", "<script>alert('x')</script>"},
      {"<!vv v=\"query esc\" escape>", "a+b/c%26d"},
      {"<velmor-macro function=\"query\" value=\"q\">", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"<velmor-variable var=\"whole query\">", "q=%3Cscript%3E&amp;n=0"},
      {"<velmor-macro f=\"content type\" v=\"text/plain\"><velmor-variable var=\"query q\">",
       "<script>alert('x')</script>"},
      {"<velmor-macro f=\"content type\" v=\"image/svg+xml\"><velmor-variable var=\"query q\">",
       "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"<velmor-variable var=\"user login\">|<velmor-variable var=\"nothing\">|", "None||"},
      {"<a href=\"/x?<velmor-variable var=\"query q\">\">", "<a href=\"/x?&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;\">"},
      // Conditions: nested, negated, numbers, "*", else parts with ifs inside.
      {"<velmor-if q=\"query q\">A<velmor-if q=\"query n\">B<velmor-else>C<velmor-endif>D<velmor-else>E<velmor-endif>",
       "ACD"},
      {"<velmor-if q=\"query n\">A<velmor-else>B<velmor-if q=\"query q\">C<velmor-endif>D<velmor-endif>", "BCD"},
      {"<velmor-if q=\"query q\">A<velmor-else><velmor-if q=\"query q\">B<velmor-else>C<velmor-endif>D<velmor-endif>E",
       "AE"},
      {"<!vi q!=\"query n\">not<!vo>is<!ve>", "not"},
      {"<velmor-if q=\"query yes\" v=\"yes\">same<velmor-endif>", "same"},
      {"<velmor-if q=\"query yes\" v=\"*\">any<velmor-endif><velmor-if q=\"query none\" v=\"*\">none<velmor-endif>", "any"},
      {"<velmor-if q=\"query yes\">A<velmor-else>B<velmor-else>C<velmor-endif>", "A"},
      {"<velmor-if q=\"query n\">A<velmor-else>B<velmor-else>C<velmor-endif>", "B"},
      {"<velmor-macro function=\"checked\" value=\"query yes\">|<velmor-macro f=\"checked\" v=\"query n\">", " checked|"},
      // Stray and unterminated constructs.
      {"a<velmor-endif>b<velmor-else>c<velmor-endloop>d", "abcd"},
      {"a<velmor-if q=\"query n\">b", "a"},
      {"a<velmor-if q=\"query q\">b", "ab"},
      {"a<velmor-variable var=\"query q\"", "a"},
      {"<velmor-loop loop=\"x\">once<velmor-endloop>", "once"},
      // POST forms carry the form token; GET forms do not.
      {"<form method=\"post\" action=\"/x\">f</form><FORM METHOD=get>g</form>",
       "<form method=\"post\" action=\"/x\"><input type=\"hidden\" name=\"form_token\" value=\"tok&quot;en\">f</form>"
       "<FORM METHOD=get>g</form>"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh sample request, so a content type set by one case does not carry into
    // the next.
    Rendered r = render(c.text, sample_request());
    EXPECT_EQ(r.status, PageStatus::done) << c.text;
    EXPECT_EQ(r.output, c.expected) << c.text;
  }
}

TEST(PageLanguage, RequestBodiesAreEscapedUnlessRaw) {
  ScratchDir dir;
  // The file and body_fields hold the same data: "post data" and "whole query" read the file,
  // while the query macro and variable read the fields.
  write_file(dir.path() / "body", "a=<i>&b=2");
  PageRequest request = sample_request();
  request.has_body = true;
  request.body_path = (dir.path() / "body").string();
  request.body_fields = {{"a", "<i>"}, {"b", "2"}};
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"<velmor-macro function=\"post data\">", "a=&lt;i&gt;&amp;b=2"},
      {"<velmor-macro function=\"post data\" raw>", "a=<i>&b=2"},
      {"<velmor-variable var=\"whole query\">", "a=&lt;i&gt;&amp;b=2"},
      // With a body the macro reads only the body's fields; the variable falls back to the query's.
      {"<velmor-macro function=\"query\" value=\"a\">|<velmor-macro f=\"query\" v=\"n\">|<!vv v=\"query n\">",
       "&lt;i&gt;||0"},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.text, request).output, c.expected) << c.text;
}

TEST(PageLanguage, ApplicationLoopsAndPendingAnswers) {
  struct Case {
    const char* text;
    std::map<std::string, int> slow;
    const char* expected;
    int pauses;
  } cases[] = {
      {"<velmor-loop loop=\"none\">body<velmor-loop loop=\"three\">x<velmor-endloop><velmor-endloop>end", {}, "end", 0},
      {"<velmor-loop loop=\"two\">[<velmor-loop loop=\"three\"><velmor-variable var=\"loops taken\"><velmor-endloop>"
       "<velmor-variable var=\"loops taken\">]<velmor-endloop>",
       {}, "[1231][1232]", 0},
      {"a<velmor-variable var=\"name\">b", {{"name", 2}}, "a&lt;Ann&gt;b", 2},
      {"<velmor-if q=\"name\">yes<velmor-endif>", {{"name", 1}}, "yes", 1},
      {"<velmor-macro function=\"fetch\" value=\"v\">!", {{"fetch", 3}}, "[v]!", 3},
      {"<velmor-loop loop=\"two\">x<velmor-endloop>", {{"next two", 2}}, "xx", 2},
  };
  for (const Case& c : cases) {
    auto app = std::make_unique<StubApp>();
    app->vars = {{"name", "<Ann>"}};
    app->loops = {{"none", 0}, {"two", 2}, {"three", 3}};
    app->slow = c.slow;
    // An empty request with the application as the only source of names.
    Rendered r = render(c.text, {}, std::move(app));
    EXPECT_EQ(r.status, PageStatus::done) << c.text;
    EXPECT_EQ(r.output, c.expected) << c.text;
    EXPECT_EQ(r.pauses, c.pauses) << c.text;
  }
}

TEST(PageLanguage, AnApplicationsHeaderFieldsKeepOnlyWholeCleanLines) {
  auto app = std::make_unique<StubApp>();
  // Only "X-A" and "X-C" survive: "X-B" carries a lone CR and takes the following Set-Cookie with
  // it, "No colon", ": empty" and "Bad Name" fail the name rules, and "X-D: cut" lacks a final CR
  // LF.
  app->fields = "X-A: 1\r\nX-B: 2\rSet-Cookie: x\r\nNo colon\r\n: empty\r\nBad Name: 3\r\nX-C: 4\r\nX-D: cut";
  PageRender page({}, plain_host, std::move(app));
  page.start("x", "/p.shtml");
  // header_fields is only filled once run has finished.
  ASSERT_EQ(page.run(), PageStatus::done);
  EXPECT_EQ(page.header_fields(), "X-A: 1\r\nX-C: 4\r\n");
}

// A suite that answers "host name", runs "cmd" and the filer, lists two
// entries in "filer list" and opens the application "stub".
class RecordingHost : public PageHost {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> variable(std::string_view name, const PageRequest&) override {
    // Answered so it can be shown inside the filer loop.
    if (name == "filer leaf") return "f";
    if (name != "host name") return std::nullopt;
    return "<host>";
  }
  bool function(std::string_view name, std::string_view argument, const PageRequest&, OutputSink& out) override {
    calls.push_back(std::string(name) + "(" + std::string(argument) + ")");
    out.send("<ran>");
    return true;
  }
  std::optional<LoopStep> loop_next(std::string_view name, bool first, const PageRequest&) override {
    // The first question resets the countdown to 2, so each listing runs twice.
    if (first) left_ = 2;
    return left_-- > 0 ? LoopStep::again : LoopStep::end;
  }
  std::unique_ptr<Application> open_application(std::string_view name, const PageRequest&, std::string_view) override {
    if (name != "stub") return nullptr;
    auto app = std::make_unique<StubApp>();
    app->vars = {{"name", "Ann"}};
    return app;
  }

 private:
  int left_ = 0;
};

TEST(PageLanguage, TheSuiteAnswersItsOwnNamesAndUserPagesLoseTheDangerousOnes) {
  const char* page =
      "<!vv v=\"host name\">|<!vm f=\"cmd\">|<!vm f=\"filer delete\" v=\"x\">|"
      "<!vl l=\"filer list\"><!vv v=\"loops taken\"><!vv v=\"filer leaf\"><!vt>|<!vm f=\"external task\" v=\"stub\"><!vv v=\"name\">";
  for (bool user_page : {false, true}) {
    RecordingHost host;
    PageRequest request;
    request.user_page = user_page;
    PageRender render_page(request, host);
    render_page.start(page, "/p.shtml");
    EXPECT_EQ(render_page.run(), PageStatus::done);
    // For a user page, "host name" still shows. The functions and filer list write nothing, and
    // "external task" is refused, so "name" is unknown and renders empty. Otherwise "1f2f" is the
    // loop count and leaf for each iteration.
    EXPECT_EQ(render_page.output().flatten(), user_page ? "&lt;host&gt;||||" : "&lt;host&gt;|<ran>|<ran>|1f2f|Ann");
    std::vector<std::string> ran = {"cmd()", "filer delete(x)"};
    // An empty list shows the refusals happen before the host is called.
    EXPECT_EQ(host.calls, user_page ? std::vector<std::string>{} : ran);
  }
}

TEST(PageLanguage, RelocationsAndLogins) {
  struct Case {
    const char* text;
    const char* query;
    FormFields fields;
    PageStatus status;
    const char* location;
  } cases[] = {
      {"x<velmor-macro function=\"relocate\" value=\"index\">y", "a=1", {}, PageStatus::relocate, "index?a=1"},
      {"<velmor-macro f=\"relocate\" v=\"index?b=2\">", "a=1", {}, PageStatus::relocate, "index?b=2&a=1"},
      {"<velmor-macro f=\"relocate\">", "", {{"relocate", "/next\r\nSet-Cookie: x"}}, PageStatus::relocate,
       "/"},
      {"<velmor-macro f=\"relocate\">", "", {{"relocate", "/a page"}}, PageStatus::relocate, "/a%20page"},
      {"<velmor-macro f=\"relocate\">", "", {{"relocate", "//evil.example/"}}, PageStatus::relocate, "/"},
      {"<velmor-macro f=\"relocate\">", "", {{"relocate", "http://evil.example/"}}, PageStatus::relocate, "/"},
      {"<velmor-macro f=\"relocate\" v=\"/x\r\ny\">", "", {}, PageStatus::relocate, "/x%0D%0Ay"},
      {"<velmor-macro f=\"login\">", "", {{"old", "bob"}, {"reloc", "mail"}}, PageStatus::relocate, "mail"},
      {"<velmor-macro f=\"login\">", "", {{"old", "bob"}, {"reloc", "/\\evil"}}, PageStatus::relocate, "index"},
      {"<velmor-macro f=\"login\">", "", {{"old", "ann"}}, PageStatus::login, ""},
      {"<velmor-macro f=\"login\">ok", "", {}, PageStatus::done, ""},
  };
  for (const Case& c : cases) {
    PageRequest request;
    request.user = "ann";
    request.query = c.query;
    // The fields go in as query fields, where "relocate", "old" and "reloc" are looked for.
    request.query_fields = c.fields;
    Rendered r = render(c.text, request);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.location, c.location) << c.text;
    // Any ending other than done leaves no output, since run discards it.
    EXPECT_EQ(r.output, c.status == PageStatus::done ? "ok" : "") << c.text;
  }
}

TEST(PageLanguage, InlineStaysInsideItsRootAndEnds) {
  ScratchDir dir;
  auto root = dir.path() / "www";
  std::filesystem::create_directories(root / "sub");
  write_file(root / "self.shtml", "(<velmor-macro function=\"inline\" value=\"self.shtml\">)");
  write_file(root / "sub" / "part.html", "part");
  write_file(root / "sub" / "page.shtml", "<velmor-macro f=\"inline\" v=\"part\">|<!vm f=\"inline\" v=\"../top\">|"
                                          "<!vm f=\"inline\" v=\"../../secret\">|<!vm f=\"inline\" v=\"/sub/part.html\">");
  write_file(root / "top.html", "top");
  write_file(dir.path() / "secret", "secret");
  // link.html sits inside the root but points at a file outside it.
  std::filesystem::create_symlink(dir.path() / "secret", root / "sub" / "link.html");

  PageRequest request;
  request.doc_root = root.string();
  Rendered nested = render(read_file(root / "sub" / "page.shtml"), request, nullptr, (root / "sub" / "page.shtml").string());
  // "part" finds part.html by extension, "../top" resolves to top.html, "../../secret" climbs past
  // the root and writes nothing, and "/sub/part.html" is taken from the root.
  EXPECT_EQ(nested.output, "part|top||part");
  EXPECT_EQ(render("<velmor-macro f=\"inline\" v=\"sub/link\">", request, nullptr, (root / "x").string()).output, "");

  // An inlined template that waits goes on where it stopped, and so does the page around it.
  write_file(root / "slow.html", "[<velmor-variable var=\"name\">]");
  auto app = std::make_unique<StubApp>();
  app->vars = {{"name", "Ann"}};
  // Two pending answers inside the inlined template give two pauses, and the page around it still
  // ends with "b".
  app->slow = {{"name", 2}};
  Rendered paused = render("a<velmor-macro f=\"inline\" v=\"slow\">b", request, std::move(app), (root / "x").string());
  EXPECT_EQ(paused.output, "a[Ann]b");
  EXPECT_EQ(paused.pauses, 2);

  Rendered self = render(read_file(root / "self.shtml"), request, nullptr, (root / "self.shtml").string());
  EXPECT_EQ(self.status, PageStatus::done);
  // The self-inlining template stops at the depth limit and still finishes normally.
  EXPECT_EQ(self.output, std::string(8, '(') + std::string(8, ')'));
}

TEST(PageLanguage, PreferencesWrittenOnlyForAChangingUserRequest) {
  ScratchDir dir;
  auto home = dir.path() / "home";
  auto defaults = dir.path() / "defaults";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(defaults);
  // Defaults found only here, such as size, show the fallback; the value comes back as "12".
  write_file(defaults / ".prefs", "%colour: blue\n%size:\t 12\n");
  PageRequest request;
  request.user = "ann";
  request.home = home.string();
  request.default_pref_dir = defaults.string();
  request.may_change = true;
  request.has_body = true;
  // CR and LF are dropped from "#name", so its value stays on one line and no "admin" preference
  // is created. "other" lacks '#' and is not written; "file" names the target.
  request.body_fields = {{"file", ".prefs"}, {"#name", "Ann\r\n%admin: yes"}, {"other", "x"}, {"#colour", "red"}};
  const char* page = "<velmor-macro function=\"set pref\"><!vv v=\"pref .prefs name\">/<!vv v=\"pref .prefs colour\">/"
                     "<!vv v=\"pref .prefs size\">/<!vv v=\"pref .prefs admin\">";
  EXPECT_EQ(render(page, request).output, "Ann%admin: yes/red/12/");
  EXPECT_EQ(read_file(home / ".prefs"), "%name: Ann%admin: yes\n%colour: red\n");

  struct Refused {
    const char* why;
    std::function<void(PageRequest&)> change;
  } refused[] = {
      {"no user", [](PageRequest& r) { r.user.clear(); }},
      {"no token", [](PageRequest& r) { r.may_change = false; }},
      {"user page", [](PageRequest& r) { r.user_page = true; }},
      {"path", [](PageRequest& r) { r.body_fields[0].second = "../x"; }},
  };
  // Each case changes one thing and sets the name to Bob; the file must stay exactly as written
  // above.
  for (const Refused& c : refused) {
    PageRequest again = request;
    again.body_fields[1].second = "Bob";
    c.change(again);
    render("<velmor-macro function=\"set pref\">", again);
    EXPECT_EQ(read_file(home / ".prefs"), "%name: Ann%admin: yes\n%colour: red\n") << c.why;
  }
  // The refused "../x" left no file outside the home.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
}

TEST(PageLanguage, ApplicationsAreFoundByTheirNameOrItsBeginning) {
  // Cleared before and after, so registrations do not leak into other tests.
  clear_applications();
  std::vector<std::string> opened;
  for (const char* name : {"webmail", "webnews", "Diary"}) {
    register_application(name, [&opened, name](const PageRequest&, std::string_view) {
      opened.push_back(name);
      return std::make_unique<StubApp>();
    });
  }
  struct Case {
    const char* asked;
    const char* opens;  // nullptr: none
  } cases[] = {{"webnews", "webnews"}, {"WEBMAIL", "webmail"}, {"web", "webmail"}, {"webn", "webnews"},
               {"diary", "Diary"},     {"d", "Diary"},         {"", nullptr},      {"webmailx", nullptr}};
  for (const Case& c : cases) {
    opened.clear();
    std::unique_ptr<Application> app = open_application(c.asked, PageRequest{}, "/x.shtml");
    EXPECT_EQ(app != nullptr, c.opens != nullptr) << c.asked;
    EXPECT_EQ(opened, c.opens ? std::vector<std::string>{c.opens} : std::vector<std::string>{}) << c.asked;
  }
  clear_applications();
}

}  // namespace
}  // namespace velmor::web
