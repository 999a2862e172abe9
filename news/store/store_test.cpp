// The store's readings of names and files, and the debatcher and tidier on
// a scratch spool, with the file seam failing writes, syncs and renames.
#include "news/store/store.h"

#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "core/background.h"
#include "core/test_files.h"
#include "news/nntp/accept.h"
#include "news/store/names.h"
#include "news/test_fixture.h"

namespace velmor::news {
namespace {

using testing_files::read_file;
using testing_files::write_file;

// Each string goes through both checks, and none here passes both, since a group name cannot hold
// "<" and an ID must start with it.
TEST(NewsNames, GroupNamesAndIds) {
  struct Case {
    const char* name;
    bool group, id;
  } cases[] = {
      {"comp.lang.c", true, false},     {"alt.c++.x_y-z", true, false}, {"a.b.1", false, false},
      {"a.overview", false, false},     {"../x", false, false},         {"a..b", false, false},
      {".a", false, false},             {"a/b", false, false},          {"a.b\x01", false, false},
      {"", false, false},               {"<a@b>", false, true},         {"<a b@c>", false, false},
      {"<>", false, false},             {"<a@b>>", false, false},       {"a@b", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(group_name_valid(c.name), c.group) << c.name;
    EXPECT_EQ(message_id_valid(c.name), c.id) << c.name;
  }
  // The limits sit at kNameMax: 250 characters pass and 251 fail.
  EXPECT_TRUE(group_name_valid(std::string(250, 'a')));
  EXPECT_FALSE(group_name_valid(std::string(251, 'a')));
  // "<", 247 x's and "@>" make 250 characters in all, the longest ID allowed; one more x fails.
  EXPECT_TRUE(message_id_valid("<" + std::string(247, 'x') + "@>"));
  EXPECT_FALSE(message_id_valid("<" + std::string(248, 'x') + "@>"));
}

// The cases cover "!" winning in either order, an empty list, text after a blank being ignored,
// and a trailing CRLF being cut off.
TEST(NewsNames, PatternLists) {
  struct Case {
    const char* list;
    const char* group;
    bool yes;
  } cases[] = {
      {"*", "a.b", true},           {"local.*,!local.test", "local.test", false},
      {"local.*,!local.test", "local.x", true}, {"!local.test,local.*", "local.test", false},
      {"comp.*", "alt.x", false},   {"", "a", false},
      {"a.b x.y", "x.y", false},    {"a.b\r\n", "a.b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(group_patterns_match(c.list, c.group), c.yes) << c.list << " " << c.group;
}

// An active text in which only two lines survive; the rest are dropped and listed.
TEST(NewsFiles, ActiveLinesAndTheirWrittenForm) {
  ActiveText a = active_parse(
      "12\tcomp.lang.c\t0 0 0 0 1\n"
      "3\tlocal.x 5 9 24 7 9\n"
      "4\ta.b.1\t1\t1\t0\t0\t1\n"        // would meet article 1 of a.b
      "5\tlocal.x\t1\t1\t0\t0\t1\n"      // listed twice
      "3\tother\t1\t1\t0\t0\t1\n"        // tag taken
      "6\tshort\t1\t2\t3\n"              // ends before the flags
      "# a comment\n"
      "7\tbig\t1\t99999999999\t0\t0\t1\n");
  ASSERT_EQ(a.groups.size(), 2u);
  EXPECT_EQ(a.groups[0].count, 0);
  // count and extra1 are the first and third numbers after the name, read here from a line that
  // separates its fields with blanks.
  EXPECT_EQ(a.groups[1].count, 5);
  EXPECT_EQ(a.groups[1].extra1, 24);
  // The comment line is not among the five dropped: a.b.1, the second local.x, the reused tag 3,
  // the short line and the line with the number too large.
  EXPECT_EQ(a.dropped.size(), 5u);
  // Round trip: each kept group written by active_line and parsed again gives the same line.
  for (const NewsGroup& g : a.groups) {
    ActiveText back = active_parse(active_line(g));
    ASSERT_EQ(back.groups.size(), 1u);
    EXPECT_EQ(active_line(back.groups[0]), active_line(g));
  }
}

TEST(NewsFiles, SpoolRules) {
  // Lines before "%" declare spools by number, middle value and folder; lines after it map a group
  // pattern to a spool number.
  SpoolRules r = spools_parse("1 0 /s/one/\n2 5 /s/two\n3 0\n1 comp.*\n%\n1 *\n2 comp.*\n9 alt.*\n");
  ASSERT_EQ(r.spools.size(), 2u);  // "1 comp.*" before the "%" is a spool line (without its folder)
  EXPECT_EQ(r.spools[1].middle, 5);
  EXPECT_EQ(spool_group_dir(r, "comp.lang.c"), "/s/two/comp/lang/c");  // the last rule first
  EXPECT_EQ(spool_group_dir(r, "alt.x"), "/s/one/alt/x");              // rule 9 names no spool
  EXPECT_EQ(spool_group_dir(r, "../x"), std::nullopt);
  // Rules exist here but none matches alt.x, so it gets no folder even though a spool exists.
  EXPECT_EQ(spool_group_dir(spools_parse("1 0 /s\n%\n1 comp.*\n"), "alt.x"), std::nullopt);
}

TEST(NewsFiles, HistoryLines) {
  std::time_t t = 1796639507;
  HistoryLine stamp = history_parse(history_stamp(t));
  ASSERT_EQ(stamp.kind, HistoryLine::Kind::stamp);
  EXPECT_EQ(stamp.stamp, t);  // "126" read by its separators, not its columns
  // An ID of 244 characters checks that a long ID survives the line format whole.
  std::string long_id = "<" + std::string(240, 'x') + "@y>";
  std::string line = history_id_line(3, 42, long_id);
  HistoryLine id = history_parse(line);
  EXPECT_EQ(id.kind, HistoryLine::Kind::id);
  EXPECT_EQ(id.id, long_id);
  EXPECT_EQ(id.number, 42);
  // Malformed stamps, a non-numeric number, an ID without brackets and a lone word all parse as
  // other.
  for (const char* bad : {"@ 126/13/01 00:00:00", "3 x <a@b>", "3 4 no-id", "x", "@ 99/1/1 1:1"})
    EXPECT_EQ(history_parse(bad).kind, HistoryLine::Kind::other) << bad;
}

TEST(NewsArticle, OverviewEntriesStubsAndHeaders) {
  std::string text =
      "Subject: a,b\tc\r\nFrom: \"Ann\" <a@b>\r\nMessage-ID: <m@x>\r\nX-Long: one\r\n two\r\n\r\n\r\nbody\r\n..x\r\n.\r\n";
  OverviewEntry e = overview_build(text, 7, 100);
  // Commas separate the fields of the stored overview line, so the comma is removed and the tab
  // becomes a blank: "a,b\tc" turns into "ab c".
  EXPECT_EQ(e.subject, "ab c");
  EXPECT_EQ(e.lines, 3);  // the leading empty line counts, the end line not
  // bytes counts the whole text: head, body and end line.
  EXPECT_EQ(e.bytes, static_cast<std::int64_t>(text.size()));
  auto back = overview_parse(overview_line(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(overview_line(*back), overview_line(e));
  // The XOVER fields are number, subject, from, date, ID, references, bytes and lines between
  // tabs; date and references are empty because the article has neither header.
  EXPECT_EQ(xover_line(e), "7\tab c\t\"Ann\" <a@b>\t\t<m@x>\t\t" + std::to_string(text.size()) + "\t3\r\n");
  // The quotes around the name are dropped and the header name matches in any case; the next line
  // shows a folded header joined with one blank.
  EXPECT_EQ(xhdr_value(e, text, "from"), "Ann <a@b>");
  EXPECT_EQ(xhdr_value(e, text, "X-Long"), "one two");
  EXPECT_EQ(xhdr_value(e, text, "X-None"), std::nullopt);
  EXPECT_FALSE(overview_parse("1,2,3\n"));
  // A stub is a single Xref line naming group:number, and the header name matches in any case.
  auto stub = stub_target("xref: comp.lang.c:42");
  ASSERT_TRUE(stub);
  EXPECT_EQ(stub->group, "comp.lang.c");
  EXPECT_EQ(stub->number, 42);
  // Anything after the Xref line makes the text an ordinary article rather than a stub.
  EXPECT_FALSE(stub_target("Xref: a:1\r\nmore"));
  EXPECT_EQ(article_shape("A: b\r\n.\r\n").head_end, 6u);  // no body, no empty line
}

TEST(NewsDebatch, BatchesSplitIntoArticles) {
  // The leading empty line and the Relay-Version line do not become part of the first article's
  // text.
  std::string batch = "\r\nRelay-Version: x\r\nA: 1\r\n\r\nb\r\n.\r\n\r\nA: 2\r\n\r\nc\r\n";
  BatchArticle a;
  ASSERT_TRUE(batch_next(batch, 0, a));
  EXPECT_EQ(a.text, "A: 1\r\n\r\nb\r\n.\r\n");
  // a.next is where the previous article ended, so each call resumes from there.
  ASSERT_TRUE(batch_next(batch, a.next, a));
  EXPECT_EQ(a.text, "A: 2\r\n\r\nc\r\n.\r\n");  // cut short: the end line added
  // A call past the last article returns false.
  EXPECT_FALSE(batch_next(batch, a.next, a));
  // Commas, blanks and tabs all separate names, and empty names between commas are dropped.
  EXPECT_EQ(newsgroups_split("a.b, c.d\td.e,,"), (std::vector<std::string>{"a.b", "c.d", "d.e"}));
}

// One article passes with its headers rewritten; then each case checks a refusal's verdict and its
// replies for POST and for IHAVE.
TEST(NewsAccept, HeadersCheckedAndCompleted) {
  AcceptOptions o;
  o.server_name = "news.site";
  o.remove_headers = "X-Trace, NNTP-Posting-Host";
  o.add_headers = "Organization: The Site, X-Note: y";
  o.groups_post = "*,!local.secret";
  o.now = 1796639507;
  o.counter = 9;
  o.filter = "badword.worse";
  o.local = [](std::string_view g) { return g == "local.a"; };
  o.known = [](std::string_view id) { return id == "<old@x>"; };
  const std::string body = "\r\n\r\nfirst\r\n..dot\r\n.\r\n";
  Accepted a = accept_article(
      "Newsgroups: local.a\r\nRelay-Version: 1\r\nx-trace: gone\r\nPath: far\r\nFrom: a@b\r\n" + body, o);
  ASSERT_EQ(a.verdict, AcceptVerdict::ok);
  // Path gains the server name in front, Relay-Version and x-trace (matched in any case) are
  // removed, and Message-ID, Date, a default Subject and the added headers follow the existing
  // lines.
  EXPECT_EQ(a.text,
            "Newsgroups: local.a\r\nPath: news.site!far\r\nFrom: a@b\r\nMessage-ID: <1796639507.9.Velmor_News_Suite@news.site>\r\n" +
                a.text.substr(a.text.find("Date: "), a.text.find("Subject:") - a.text.find("Date: ")) +
                "Subject: None\r\nOrganization: The Site\r\nX-Note: y\r\n\r\n" + body.substr(2));  // its leading empty line kept
  // o.local counts local.a as local, so nothing is marked for upstream.
  EXPECT_FALSE(a.upstream);
  struct Case {
    std::string text;
    AcceptVerdict verdict;
    std::string post_reply, ihave_reply;
  } cases[] = {
      {"Newsgroups: local.a,../x\r\nFrom: a\r\n\r\nb\r\n.\r\n", AcceptVerdict::forbidden_group,
       "502 Posting to ../x forbidden\r\n", "437 article rejected - do not try again\r\n"},
      {"Newsgroups: local.secret\r\nFrom: a\r\n\r\n.\r\n", AcceptVerdict::forbidden_group,
       "502 Posting to local.secret forbidden\r\n", "437 article rejected - do not try again\r\n"},
      {"From: a\r\n\r\nb\r\n.\r\n", AcceptVerdict::no_groups, "441 Posting failed - no newsgroup specified\r\n",
       "437 article rejected - do not try again\r\n"},
      {"Newsgroups: local.a\r\n\r\nb\r\n.\r\n", AcceptVerdict::anonymous,
       "441 Posting failed - anonymous posting forbidden\r\n", "437 article rejected - do not try again\r\n"},
      {"Newsgroups: local.a\r\nFrom: a\r\nMessage-ID: <old@x>\r\n\r\n.\r\n", AcceptVerdict::bad_id,
       "441 Posting failed - bad or duplicate message-id\r\n", "435 article not wanted\r\n"},
      {"Newsgroups: local.a\r\nFrom: a\r\nMessage-ID: <a b>\r\n\r\n.\r\n", AcceptVerdict::bad_id,
       "441 Posting failed - bad or duplicate message-id\r\n", "435 article not wanted\r\n"},
      {"Newsgroups: local.a\r\nFrom: a\r\n\r\nsome WORSE text\r\n.\r\n", AcceptVerdict::forbidden_word,
       "502 Posting denied - article contained a forbidden word/phrase\r\n",
       "437 article rejected - do not try again\r\n"},
  };
  for (const Case& c : cases) {
    Accepted r = accept_article(c.text, o);
    EXPECT_EQ(r.verdict, c.verdict) << c.text;
    EXPECT_EQ(accept_reply(r, false), c.post_reply) << c.text;
    EXPECT_EQ(accept_reply(r, true), c.ihave_reply) << c.text;
  }
  // With anonymous posting allowed, an article without From passes, and a group that o.local does
  // not count as local marks it for upstream.
  o.anonymous = true;
  EXPECT_EQ(accept_article("Newsgroups: comp.x\r\n\r\nb\r\n.\r\n", o).upstream, true);
  // Under IHAVE the article's Message-ID must equal the offered one.
  o.ihave = true;
  o.offered_id = "<offered@x>";
  EXPECT_EQ(accept_article("Newsgroups: local.a\r\nMessage-ID: <other@x>\r\n\r\n.\r\n", o).verdict,
            AcceptVerdict::id_mismatch);
  EXPECT_EQ(accept_article("Newsgroups: local.a\r\nMessage-ID: <offered@x>\r\n\r\n.\r\n", o).verdict,
            AcceptVerdict::ok);
}

// A scratch installation: two groups, one spool, both queues.
class NewsStoreTest : public NewsFixture {
 protected:
  // Two groups, a.b with tag 1 and c.d with tag 2, both empty, plus a content filter holding one
  // phrase.
  void SetUp() override {
    set_up("1\ta.b\t0\t0\t0\t0\t9\n2\tc.d\t0\t0\t1\t0\t9\n");
    config.news_file_content = root + "/content";
    write_file(root + "/content", "forbidden phrase\n");
    load();
  }
  // The same steps serve as a restart: the store is loaded, an interrupted debatch is recovered
  // and the queues start again at server_now.
  void load() {
    ASSERT_EQ(news_store_load(), 0);
    news_debatch_recover();
    news_queue_start(server_now);
  }
  void queue(const std::string& name, const std::string& text) {
    write_file(root + "/in/" + name, text);
    news_queue_add(false, root + "/in/" + name);
  }
  // Runs slices until the debatcher reports nothing left, capped at 1000 so a run that never ends
  // still lets the test finish.
  void debatch() {
    news_debatch_start();
    for (int i = 0; i < 1000 && news_debatch_slice(); ++i) {
    }
  }
  // A minimal article: the header lines, extra header lines if given, an empty line, one body line
  // and the end line.
  static std::string art(const std::string& id, const std::string& groups, const std::string& extra = "") {
    return "Newsgroups: " + groups + "\r\nMessage-ID: " + id + "\r\nSubject: s\r\n" + extra + "\r\nbody\r\n.\r\n";
  }
  std::string spool(const std::string& rel) { return read_file(root + "/spool/" + rel); }
  bool exists(const std::string& rel) { return std::filesystem::exists(root + "/" + rel); }
};

TEST_F(NewsStoreTest, DebatchFilesCopiesStubsHistoryAndOverviews) {
  // One queue file holds an article for four groups (one unknown, one invalid), a duplicate of it,
  // a new ID, a filtered one and one with no Newsgroups.
  queue("1", art("<x@y>", "a.b, c.d, no.such, ../e") + art("<x@y>", "a.b") + art("<z@y>", "a.b") +
                 art("<ban@y>", "a.b", "X: forbidden PHRASE\r\n") + "Subject: no groups\r\n\r\n.\r\n");
  debatch();
  EXPECT_FALSE(exists("in/1"));
  EXPECT_EQ(spool("a/b/1"), art("<x@y>", "a.b, c.d, no.such, ../e"));
  // The second group gets a stub naming the full copy's group and number instead of a second copy.
  EXPECT_EQ(spool("c/d/1"), "XRef: a.b:1");
  EXPECT_EQ(spool("a/b/2"), art("<z@y>", "a.b"));  // the duplicate took no number
  EXPECT_FALSE(exists("spool/a/b/3"));
  std::string history = read_file(root + "/history");
  // History lines are tag, number and ID; the filtered article is recorded as 0 0, so it is known
  // but placed nowhere.
  EXPECT_NE(history.find("1 1 <x@y>\n2 1 <x@y>\n1 2 <z@y>\n0 0 <ban@y>\n"), std::string::npos) << history;
  EXPECT_EQ(read_file(root + "/active"), "1\ta.b\t1\t2\t0\t0\t9\n2\tc.d\t1\t1\t1\t0\t9\n");
  // The previous active file is kept as active~.
  EXPECT_EQ(read_file(root + "/active~"), "1\ta.b\t0\t0\t0\t0\t9\n2\tc.d\t0\t0\t1\t0\t9\n");
  // c.d's overview holds an entry for the stub's number.
  EXPECT_NE(read_file(root + "/spool/c/d/overview").find(",1,"), std::string::npos);
  // After a restart: the history is read back, and an offered ID is known.
  load();
  ASSERT_NE(news_history_find("<z@y>"), nullptr);
  // The reloaded history keeps each ID's number.
  EXPECT_EQ(news_history_find("<z@y>")->number, 2);
  EXPECT_EQ(news_history_find("<ban@y>")->tag, 0);
  NewsGroup* cd = news_group("C.D");
  ASSERT_TRUE(cd);
  auto a = news_article_open(*cd, 1);  // the stub followed
  ASSERT_TRUE(a);
  EXPECT_EQ(a->message_id, "<x@y>");
}

// With a fetch running, news_debatch_poll starts debatching only when news_debatch_online is true;
// once the fetch has ended it starts anyway.
TEST_F(NewsStoreTest, QueuedArticlesWaitForARunningFetchOnlyWhenToldTo) {
  const bool saved_online = config.news_debatch_online;
  const auto saved_call = config.news_debatch_call;
  queue("1", art("<w@y>", "a.b"));
  config.news_debatch_call = 0;
  status_bits |= status::news_fetch_running;
  for (bool online : {false, true}) {
    config.news_debatch_online = online;
    news_debatch_poll();
    EXPECT_EQ(news_debatch_running(), online);
  }
  news_debatch_reset();
  config.news_debatch_online = false;
  status_bits &= ~status::news_fetch_running;  // the fetch ended
  news_debatch_poll();
  EXPECT_TRUE(news_debatch_running());
  debatch();
  EXPECT_FALSE(exists("in/1"));
  // The saved config values are put back for the tests that follow.
  config.news_debatch_online = saved_online;
  config.news_debatch_call = saved_call;
}

TEST_F(NewsStoreTest, ARemovedGroupLeavesTheListAtOnceAndItsFilesAfterwardsAndItsTagIsNeverGivenAgain) {
  queue("1", art("<r1@y>", "c.d") + art("<r2@y>", "c.d") + art("<k@y>", "a.b"));
  debatch();
  ASSERT_TRUE(exists("spool/c/d/2"));
  // An unknown name answers ENOENT and leaves the store untouched.
  EXPECT_EQ(news_group_remove("no.such"), ENOENT);
  // The name matches in any case.
  ASSERT_EQ(news_group_remove("C.D"), 0);
  EXPECT_EQ(news_group("c.d"), nullptr);
  // The active file is rewritten at once and holds only a.b.
  EXPECT_EQ(read_file(root + "/active"), "1\ta.b\t1\t1\t0\t0\t9\n");
  EXPECT_TRUE(news_group_clearing("c.d"));
  // Its IDs stay known but lead nowhere.
  EXPECT_EQ(news_history_find("<r1@y>")->tag, 0);  // still seen, leads nowhere
  // Background rounds run while background_round returns true, at most 100 of them.
  for (int i = 0; i < 100 && background_round(); ++i) {
  }
  EXPECT_FALSE(news_group_clearing("c.d"));
  // With the article files and the overview gone, the folder itself was removed.
  EXPECT_FALSE(exists("spool/c/d"));
  EXPECT_TRUE(exists("spool/a/b/1"));
  // After a restart the history still names tag 2: a new group gets 3.
  load();
  // After the reload the history still names tag 2, so top_tag is at least 2 and the new group
  // gets 3.
  EXPECT_EQ(news_group_add("e.f").tag, 3);
}

TEST_F(NewsStoreTest, IdleOverviewsLeaveMemoryUnlessChangesWaitAndComeBackFromTheirFile) {
  queue("1", art("<x@y>", "a.b") + art("<w@y>", "c.d"));
  debatch();
  NewsGroup* ab = news_group("a.b");
  NewsGroup* cd = news_group("c.d");
  ASSERT_TRUE(ab && cd);
  ASSERT_EQ(news_overview_get(*ab, 1)->subject, "s");
  std::string file = root + "/spool/a/b/overview";
  std::string text = read_file(file);
  // The file on disk is edited so that a later reload can be told apart from the copy in memory.
  write_file(file, text.replace(text.find(",s,"), 3, ",read again,"));
  OverviewEntry waiting = *news_overview_get(*cd, 1);
  waiting.subject = "not yet written";
  // put marks c.d's overview changed without writing it, which keeps it from eviction.
  news_overview_put(*cd, waiting);
  server_now += 99;
  // 99 seconds since last use is under 100, so nothing leaves, and the get below renews a.b's
  // time.
  news_overview_evict(100);
  EXPECT_EQ(news_overview_get(*ab, 1)->subject, "s");  // not idle long enough; read again just now
  server_now += 60;
  // 159 seconds have passed since the start, but a.b was used 60 seconds ago, so both stay.
  news_overview_evict(100);
  EXPECT_EQ(news_overview_loaded(), 2u);
  server_now += 100;
  // a.b has now been idle 160 seconds and leaves; c.d stays because its change is unwritten.
  news_overview_evict(100);
  EXPECT_EQ(news_overview_loaded(), 1u);  // the one with changes waiting stays
  EXPECT_EQ(news_overview_get(*cd, 1)->subject, "not yet written");
  // a.b's overview is read from its file again and shows the edit.
  EXPECT_EQ(news_overview_get(*ab, 1)->subject, "read again");
}

TEST_F(NewsStoreTest, NumbersNeverGoBackAndFilesAreNeverWrittenOver) {
  // a.b claims low 5 and high 3, so its next number must not fall below 5; c.d already holds a
  // file 1 that no record knows of.
  write_file(root + "/active", "1\ta.b\t5\t3\t0\t0\t9\n2\tc.d\t0\t0\t1\t0\t9\n");
  std::filesystem::create_directories(root + "/spool/c/d");
  write_file(root + "/spool/c/d/1", "left by someone");
  load();
  queue("1", art("<n1@y>", "a.b,c.d"));
  debatch();
  EXPECT_EQ(spool("a/b/5"), art("<n1@y>", "a.b,c.d"));  // max(high + 1, low, 1)
  // The stray file is left in place, and c.d's stub takes number 2.
  EXPECT_EQ(spool("c/d/1"), "left by someone");
  EXPECT_EQ(spool("c/d/2"), "XRef: a.b:5");
}

// Each case makes the nth write, sync or rename fail during a debatch; a restart and a second
// debatch must then file the article, with its ID in the history exactly once.
TEST_F(NewsStoreTest, AFailedStepKeepsTheQueueFileAndNoIdIsRecordedEarly) {
  struct Case {
    sysio::Op op;
    std::uint64_t nth;
  } cases[] = {{sysio::Op::write, 2}, {sysio::Op::sync, 2}, {sysio::Op::write, 3}, {sysio::Op::rename, 2}};
  int round = 0;
  for (const Case& c : cases) {
    std::string id = "<f" + std::to_string(++round) + "@y>";
    queue(std::to_string(round), art(id, "a.b"));
    sysio::reset();
    sysio::fail_nth(c.op, c.nth);
    debatch();
    // The seam is reset before reloading, so the retry runs without the failure.
    sysio::reset();
    // Whatever failed, a restart and a second run file it exactly once.
    load();
    debatch();
    EXPECT_FALSE(exists("in/" + std::to_string(round))) << round;
    std::string history = read_file(root + "/history");
    std::size_t first = history.find(id);
    EXPECT_NE(first, std::string::npos) << round;
    EXPECT_EQ(history.find(id, first + 1), std::string::npos) << round << history;
  }
  // Each number was given once: files 1.. are the articles, in order.
  NewsGroup* ab = news_group("a.b");
  std::set<std::string> ids;
  // Every number from low to high is opened and its ID collected; a repeated ID would mean one
  // article was filed twice.
  for (std::int32_t n = ab->low; n <= ab->high; ++n) {
    auto a = news_article_open(*ab, n);
    if (a) {
      EXPECT_TRUE(ids.insert(a->message_id).second) << n;
    }
  }
  // Four cases give four articles, each filed once.
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(NewsStoreTest, TidyExpiresByAgeAndMissingFilesAndTrimsTheHistory) {
  queue("1", art("<t1@y>", "c.d") + art("<t2@y>", "c.d") + art("<t3@y>", "c.d,a.b"));
  debatch();
  NewsGroup* cd = news_group("c.d");
  // c.d's first article is dated two hours back so that the tidier expires it by age.
  std::time_t old = server_now - 2 * 3600;
  utimbuf times{old, old};
  ::utime((root + "/spool/c/d/1").c_str(), &times);
  std::filesystem::remove(root + "/spool/c/d/2");
  std::filesystem::remove(root + "/spool/c/d/3");  // the full copy: a.b's stub now points nowhere
  news_tidy_start();
  for (int i = 0; i < 100 && news_tidy_slice(); ++i) {
  }
  EXPECT_FALSE(exists("spool/c/d/1"));
  // a.b/1 is the stub to c.d/3, which now leads nowhere, so it is removed too.
  EXPECT_FALSE(exists("spool/a/b/1"));
  EXPECT_EQ(cd->low, 4);
  // All three of c.d's articles are gone, so low passes high: 4 and 3.
  EXPECT_EQ(cd->high, 3);
  // a.b lost its only article, number 1, so its low moves to 2.
  EXPECT_EQ(news_group("a.b")->low, 2);
  // The history keeps the runs younger than the limit.
  config.news_article_list_time = 1;
  // The run under the first stamp falls outside the one-unit limit and goes; the run under the
  // current stamp stays.
  write_file(root + "/history", "@ 100/0/1 00:00:00\n2 1 <old@y>\n" + history_stamp(server_now) + "2 9 <new@y>\n");
  load();
  ASSERT_EQ(news_history_tidy(server_now), 0);
  EXPECT_EQ(read_file(root + "/history"), history_stamp(server_now) + "2 9 <new@y>\n");
  // Trimmed IDs also leave the in-memory history.
  EXPECT_EQ(news_history_find("<old@y>"), nullptr);
  EXPECT_NE(news_history_find("<new@y>"), nullptr);
}

}  // namespace
}  // namespace velmor::news
