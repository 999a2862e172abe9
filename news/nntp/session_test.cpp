// The NNTP session through the test driver: what real clients cannot
// easily show (bytes split anywhere, a peer on a public address, a reader
// that stops reading in the middle of a listing), and the parsers.
#include "news/nntp/session.h"

#include <arpa/inet.h>

#include <filesystem>

#include "core/test_files.h"
#include "core/test_link.h"
#include "news/nntp/parse.h"
#include "news/test_fixture.h"
#include "users/groups.h"

namespace velmor::news {
namespace {

using testing_files::read_file;
using testing_files::write_file;

// Blanks are trimmed around the word and from both ends of the arguments. A 13-letter word is too
// long. "5-" runs to INT32_MAX, and an end past INT32_MAX, a leading '-', a non-number or an empty
// text gives nullopt.
TEST(NntpParse, CommandLinesAndRanges) {
  NntpCommand c = nntp_parse_command("  xover   1-5 ");
  EXPECT_EQ(c.word, "xover");
  EXPECT_EQ(c.args, "1-5");
  EXPECT_EQ(nntp_parse_command("   ").shape, NntpCommand::Shape::empty);
  EXPECT_EQ(nntp_parse_command("ABCDEFGHIJKLM").shape, NntpCommand::Shape::too_long);
  struct Case {
    const char* text;
    bool ok;
    std::int64_t first, last;
  } cases[] = {{"5", true, 5, 5},         {"5-", true, 5, INT32_MAX}, {"5-9", true, 5, 9},
               {"1-4294967295", false, 0, 0}, {"-5", false, 0, 0},  {"5-x", false, 0, 0},
               {"99999999999999999999", false, 0, 0}, {"", false, 0, 0}};
  for (const Case& k : cases) {
    auto r = nntp_parse_range(k.text);
    EXPECT_EQ(r.has_value(), k.ok) << k.text;
    if (r) {
      EXPECT_EQ(r->first, k.first) << k.text;
      EXPECT_EQ(r->last, k.last) << k.text;
    }
  }
  auto clipped = nntp_clip(ArticleRange{1, INT32_MAX, true}, 10, 20);
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->first, 10);
  EXPECT_EQ(clipped->last, 20);
  // Clipping gives nothing for a reversed range and for an empty group, 0..0.
  EXPECT_FALSE(nntp_clip(ArticleRange{20, 10, false}, 1, 30));
  EXPECT_FALSE(nntp_clip(ArticleRange{1, 5, false}, 0, 0));
}

class NntpSessionTest : public NewsFixture {
 protected:
  void SetUp() override {
    // The default group may read and post, and every group name matches both its read and its post
    // patterns.
    set_up("1\ta.b\t0\t0\t0\t0\t9\n");
    config.server_name = "news.site";
    groups_parse("#0\n%news.nntp.read: yes\n%news.nntp.post: yes\n%news.groups.read: *\n%news.groups.post: *\n");
    hooks.default_group = [] { return group_default(); };
    ASSERT_EQ(news_store_load(), 0);
    news_queue_start(server_now);
    nntp_register();
  }
  static Peer peer(const char* address) { return peer_at(address, 40000); }
  std::unique_ptr<TestLink> open(Peer p = peer("127.0.0.1")) {
    auto link = std::make_unique<TestLink>(svc::nntp, p);
    // The greeting is 200 because the default group may post.
    EXPECT_TRUE(link->take().starts_with("200 news.site, Velmor NNTP Server (2.0.49) ready at "));
    return link;
  }
};

TEST_F(NntpSessionTest, AnEndLineSplitAnywhereEndsThePostAndWhatFollowsIsACommand) {
  const std::string post =
      "POST\r\nNewsgroups: a.b\r\nFrom: a@b\r\nMessage-ID: <s@x>\r\n\r\n\r\n..lead\r\n.\r\nDATE\r\n";
  // The same post is fed in pieces of 1, 2, 3 and 7 bytes, so the end line is split across reads
  // in different places. DATE must still be answered after 240.
  for (std::size_t piece : {1u, 2u, 3u, 7u}) {
    // The queue is restarted and the file and ID removed each round, so the same Message-ID is
    // accepted afresh and exactly one incoming file is expected.
    news_queue_reset();
    news_queue_start(server_now + piece);
    auto link = open();
    link->feed(post, piece);
    std::string out = link->take();
    ASSERT_TRUE(out.starts_with("340 Send article to be posted, end with <crlf>.<crlf>\r\n240 Article posted OK\r\n111 "))
        << piece << out;
    ASSERT_EQ(news_incoming().size(), 1u);
    std::string queued = read_file(news_incoming().front().path);
    EXPECT_TRUE(queued.ends_with("\r\n\r\n\r\n..lead\r\n.\r\n")) << queued;  // kept as sent
    std::filesystem::remove(news_incoming().front().path);
    news_queued_id_drop("<s@x>");
  }
}

// Public IPv4 and IPv6 peers get 480 without a login, private and unique-local ones may post, and
// an allow list covering the public address lets it through.
TEST_F(NntpSessionTest, StrangersPostOnlyAfterLoggingInUnlessAllowed) {
  struct Case {
    const char* peer;
    bool allow_list;
    const char* post, *ihave;
  } cases[] = {
      {"198.51.100.7", false, "480 Authentication required\r\n", "480 Authentication required\r\n"},
      {"192.168.1.9", false, "340 ", "335 "},
      {"2001:db8::7", false, "480 Authentication required\r\n", "480 Authentication required\r\n"},
      {"fd00::7", false, "340 ", "335 "},
      {"198.51.100.7", true, "340 ", "335 "},
  };
  for (const Case& c : cases) {
    config.nntp_allow.clear();
    if (c.allow_list) config.nntp_allow = address_list_parse("198.51.100.0/24");
    auto link = open(peer(c.peer));
    link->feed("POST\r\n");
    EXPECT_TRUE(link->take().starts_with(c.post)) << c.peer;
    // A new link per command, because an accepted POST leaves the session reading article text.
    link = open(peer(c.peer));
    link->feed("IHAVE <r@x>\r\n");
    EXPECT_TRUE(link->take().starts_with(c.ihave)) << c.peer;
  }
}

TEST_F(NntpSessionTest, ListingsWaitForASlowReaderAndCommandsWaitForListings) {
  std::string batch;
  for (int i = 1; i <= 400; ++i)
    batch += "Newsgroups: a.b\r\nMessage-ID: <l" + std::to_string(i) + "@x>\r\nSubject: " + std::string(200, 's') +
             "\r\n\r\nb\r\n.\r\n";
  write_file(root + "/in/1", batch);
  news_queue_add(false, root + "/in/1");
  config.news_debatch_batch = 1000;
  news_debatch_start();
  while (news_debatch_slice()) {
  }
  auto link = open();
  link->feed("GROUP a.b\r\n");
  EXPECT_EQ(link->take(), "211 400 1 400 a.b group selected\r\n");
  // A 1000-byte peer window fills the output during XOVER, pausing both the listing and the
  // LISTGROUP and DATE queued behind it. Widening the window and turning lets everything drain.
  link->peer_window(1000);
  link->feed("XOVER 1-\r\nLISTGROUP\r\nDATE\r\n");
  link->peer_window(std::numeric_limits<std::size_t>::max() / 2);
  link->turn();
  std::string out = link->take();
  ASSERT_TRUE(out.starts_with("224 overview info follows\r\n1\t")) << out.substr(0, 100);
  std::size_t end = out.find("\r\n.\r\n");
  ASSERT_NE(end, std::string::npos);
  // Up to the end line there are the 224 line plus 399 overview lines whose CR LF lies before it,
  // since the 400th line's CR LF starts the end line: 400 LFs.
  EXPECT_EQ(std::count(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(end), '\n'), 400);
  std::string rest = out.substr(end + 5);
  EXPECT_TRUE(rest.starts_with("211 List of articles in a.b follows\r\n1\r\n2\r\n")) << rest.substr(0, 60);
  EXPECT_NE(rest.find("400\r\n.\r\n111 "), std::string::npos);
}

}  // namespace
}  // namespace velmor::news
