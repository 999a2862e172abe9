/*
 * Tests the proxy cache's link scanning, request queue, period text, robots rules and request-file
 * saving. Each plain TEST builds its own input and queue. The ScratchTest-based test works on the
 * suite-wide queue through a configured path in a scratch folder, and injects I/O failures with
 * sysio::fail_nth. kNow fixes the clock, so expected next-run values can be written out exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/commit.h"
#include "core/config.h"
#include "core/strfmt.h"
#include "core/test_files.h"
#include "core/test_fixture.h"
#include "proxy/cache/links.h"
#include "proxy/cache/requests.h"

namespace velmor::proxy::cache {
namespace {

using testing_files::read_file;
using testing_files::write_file;

// Requests added at this time get next_run kNow - 1.
constexpr std::time_t kNow = 1'700'000'000;

}  // namespace

// Lets gtest print a PageLink in failure messages, adding " (object)" for object links.
void PrintTo(const PageLink& l, std::ostream* os) { *os << l.url << (l.object ? " (object)" : ""); }

namespace {

// Each case pairs a page's HTML, resolved against page, with the expected links in order.
// Fragments are dropped and "&amp;" is decoded. Paths climbing above the root stop at "/".
// Non-http schemes, commented-out links, repeats, hrefs with a space, an empty host or no href
// give nothing.
TEST(CacheLinks, ResolvedFromThePageOrItsBase) {
  const std::string page = "http://site.test/a/b/c.html";
  struct Case {
    std::string html;
    std::vector<PageLink> links;
  } cases[] = {
      {R"(<a href="../x.html">)", {{"http://site.test/a/x.html"}}},
      {R"(<A HREF=/x.html>)", {{"http://site.test/x.html"}}},
      {R"(<a href="./d/../e.html?q=1&amp;r=2#top">)", {{"http://site.test/a/b/e.html?q=1&r=2"}}},
      {R"(<a href="#top">)", {{"http://site.test/a/b/c.html"}}},
      {R"(<a href="../../../../x.html">)", {{"http://site.test/x.html"}}},
      {R"(<a href="mailto:x@y"><a href="https://s.test/"><a href="ftp://f/"><a name=x>)", {}},
      {R"(<img src="i.png"><body background='bg.gif'><applet code=C.class>)",
       {{"http://site.test/a/b/i.png", true}, {"http://site.test/a/b/bg.gif", true}, {"http://site.test/a/b/C.class", true}}},
      {R"(<frame src="f.html"><iframe src="g.html"><area shape=rect href="h.html">)",
       {{"http://site.test/a/b/f.html"}, {"http://site.test/a/b/g.html"}, {"http://site.test/a/b/h.html"}}},
      {R"(<base href="http://other.test/d/"><a href="x.html"><a href="/y.html">)",
       {{"http://other.test/d/x.html"}, {"http://other.test/y.html"}}},
      {R"(<!-- <a href="hidden.html"> --><a href="x.html"><a href="x.html"><a href="HTTP://Site.Test/a/b/x.html">)",
       {{"http://site.test/a/b/x.html"}}},
      {R"(<a href="far x.html"><a href="http://:80/"><a title="a>b" href="y.html">)", {}},
  };
  // The HTML goes into the failure message, so a failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(scan_links(c.html, page), c.links) << c.html;
  std::string many;
  // 1500 links exceed kMaxPageLinks, so exactly the cap's count comes back.
  for (int i = 0; i < 1500; ++i) many += "<a href=\"/p" + std::to_string(i) + "\">";
  EXPECT_EQ(scan_links(many, page).size(), kMaxPageLinks);
  // A 3000-character href yields no link at all.
  EXPECT_TRUE(scan_links("<a href=\"" + std::string(3000, 'x') + "\">", page).empty());
}

// Adding is refused for a space, TAB, CR/LF, DEL or a missing scheme; an upper-case repeat of a
// queued URL counts as queued without a new entry.
TEST(CacheRequests, AddingAndTheListFile) {
  RequestQueue q;
  struct Case {
    std::string url;
    AddResult result;
  } cases[] = {
      {"http://site.test", AddResult::queued},  {"HTTP://SITE.TEST", AddResult::queued},
      {"http://a.test/x y", AddResult::refused}, {"http://a.test/x\ty", AddResult::refused},
      {"http://a.test/x\r\nz", AddResult::refused}, {"http://a.test/\x7f", AddResult::refused},
      {"site.test/page", AddResult::refused},    {"http://b.test/p", AddResult::queued},
  };
  for (const Case& c : cases) EXPECT_EQ(q.add(c.url, true, 2, 0, 0, kNow), c.result) << c.url;
  // Only site.test and b.test/p were stored; the upper-case site.test was merged into the first.
  ASSERT_EQ(q.requests().size(), 2u);
  EXPECT_EQ(q.requests().front().url, "http://site.test/");
  // Prepended because append is false, so it comes first in text(); kStayOnHost 0x2000 prints as
  // 8192.
  EXPECT_EQ(q.add("http://c.test/", false, -1, 3600, kStayOnHost, kNow), AddResult::queued);
  EXPECT_EQ(q.text(), strprintf("http://c.test/\t-1\t%lld\t3600\t8192\nhttp://site.test/\t2\t%lld\t0\t0\n"
                                "http://b.test/p\t2\t%lld\t0\t0\n",
                                kNow - 1LL, kNow - 1LL, kNow - 1LL));
  RequestQueue again;
  // The added text has a line with no TAB (skipped) and a two-field line (missing fields 0, next
  // run kNow - 1). It also has a line of over kMaxRequestLine bytes (skipped).
  again.parse(q.text() + "no tab here\nhttp://d.test/\t1\n" + std::string(3000, 'x') + "\t1\n", kNow);
  EXPECT_EQ(again.text(), q.text() + strprintf("http://d.test/\t1\t%lld\t0\t0\n", kNow - 1LL));
}

// Four one-offs and one hourly request; the hourly d.test request is later used to check the
// backoff.
TEST(CacheRequests, RunningFinishingAndBackingOff) {
  RequestQueue q;
  for (const char* url : {"http://a.test/1", "http://a.test/2", "http://b.test/1", "http://c.test/1"})
    q.add(url, true, 0, 0, 0, kNow);
  q.add("http://d.test/r", true, 0, 3600, 0, kNow);
  // Room 3 takes a.test/1, b.test/1 and c.test/1; a.test/2 is passed over because its host was
  // reserved earlier in this call.
  auto due = q.take_due(kNow, 3);
  ASSERT_EQ(due.size(), 3u);  // a.test once: one request a host at a time
  EXPECT_EQ(due[0].url, "http://a.test/1");
  EXPECT_EQ(due[1].url, "http://b.test/1");
  EXPECT_EQ(q.take_due(kNow, 10).size(), 1u);  // d.test; a.test/2 waits for a.test/1
  // a.test/1, b.test/1, c.test/1 and d.test/r are running.
  EXPECT_EQ(q.running(), 4u);
  q.finish("http://a.test/1", Outcome::complete, kNow);
  EXPECT_EQ(q.find("http://a.test/1"), nullptr);  // once: gone
  // The mixed-case URL matches recent_ after lower-casing, so nothing is queued.
  EXPECT_EQ(q.add_link("http://A.test/1", true, 0, 0, 0, kNow + 10), AddResult::queued);
  EXPECT_EQ(q.find("http://a.test/1"), nullptr);  // fetched a moment ago: not again
  // complete resets failures to 0 and the first failure still waits one period. The second failure
  // waits 2 periods, and killed counts as a third, giving 4 periods (14400 seconds).
  std::time_t expected[] = {3600, 3600, 7200, 14400};
  Outcome outcomes[] = {Outcome::complete, Outcome::failed, Outcome::failed, Outcome::killed};
  for (int i = 0; i < 4; ++i) {
    q.finish("http://d.test/r", outcomes[i], kNow);
    ASSERT_NE(q.find("http://d.test/r"), nullptr);
    EXPECT_EQ(q.find("http://d.test/r")->next_run, kNow + expected[i]) << i;
  }
  // Relocating the running b.test/1 returns it to waiting under the new URL. Together with the two
  // finish calls, this lowers running from 4 to 1.
  q.relocate("http://b.test/1", "http://b.test/moved", kNow);
  ASSERT_NE(q.find("http://b.test/moved"), nullptr);
  EXPECT_EQ(q.find("http://b.test/moved")->state, RequestState::waiting);
  EXPECT_EQ(q.running(), 1u);  // c.test
}

TEST(CacheRequests, PeriodText) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{0, "Once        "}, {24 * 3600, "24 hours    "}, {25 * 3600, "1 days      "},
               {8 * 86400, "1 weeks     "}, {7 * 86400, "7 days      "}};
  // The boundaries: 24 hours stays in hours, 25 hours switches to days, 7 days stays in days, and
  // 8 days switches to weeks.
  for (const Case& c : cases) EXPECT_EQ(period_text(c.seconds), c.text) << c.seconds;
}

// In the full text, the group that lists two agents wins over "*", so /private is allowed there,
// and "#" starts a comment on the Disallow line. Under "*" alone, the longer Allow beats the
// shorter Disallow. An empty Disallow allows everything, as does empty text.
TEST(CacheRobots, Rules) {
  const std::string robots =
      "User-agent: *\nDisallow: /private\nAllow: /private/open\n\n"
      "User-agent: OtherBot\nUser-agent: Velmor\nDisallow: /velmor-only # ours\n";
  struct Case {
    std::string text, path;
    bool allowed;
  } cases[] = {
      {robots, "/velmor-only/x", false}, {robots, "/private", true},  // our own group wins over "*"
      {"User-agent: *\nDisallow: /private\nAllow: /private/open\n", "/private/x", false},
      {"User-agent: *\nDisallow: /private\nAllow: /private/open\n", "/private/open/y", true},
      {"User-agent: *\nDisallow:\n", "/x", true},
      {"User-agent: *\nDisallow: /\n", "/", false},
      {"", "/x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(robots_allow(c.text, c.path), c.allowed) << c.text << c.path;
}

// The fixture gives each test a scratch folder.
class CacheRequestFile : public ScratchTest {};

// The list is saved whole or not at all: a write, sync or rename that
// fails leaves the old file and the list dirty for the next save.
TEST_F(CacheRequestFile, SaveSurvivesFailures) {
  // Points proxy.cache.request at a file in the scratch folder and seeds it with one request.
  std::string path = (scratch.path() / "requests").string();
  config_key("proxy.cache.request", path);
  write_file(path, "http://old.test/\t0\t1\t0\t0\n");
  ASSERT_EQ(requests_load(), 0);
  RequestQueue& q = suite_requests();
  ASSERT_EQ(q.requests().size(), 1u);
  q.add("http://new.test/", true, 1, 0, 0, kNow);
  // Each pass makes the first write, sync or rename fail; commit_run ends the commit, so its
  // callback has run before the checks.
  for (sysio::Op op : {sysio::Op::write, sysio::Op::sync, sysio::Op::rename}) {
    sysio::fail_nth(op, 1);
    requests_save();
    commit_run();
    EXPECT_EQ(read_file(path), "http://old.test/\t0\t1\t0\t0\n") << static_cast<int>(op);
    EXPECT_TRUE(q.dirty());
    sysio::reset();
  }
  // With no failure injected the save lands and clears dirty, and a reload finds both requests.
  requests_save();
  commit_run();
  EXPECT_FALSE(q.dirty());
  ASSERT_EQ(requests_load(), 0);
  EXPECT_EQ(suite_requests().requests().size(), 2u);
}

}  // namespace
}  // namespace velmor::proxy::cache
