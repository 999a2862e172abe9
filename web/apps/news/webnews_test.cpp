/*
 * Tests the news reader's helpers. It checks how the read-marks file is parsed and written back,
 * how number ranges are kept, and that a failed save leaves the old file unchanged. It checks how
 * overview entries are laid out as threads, how `article_html` escapes an article and applies its
 * display options, and the text forms used to post.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/test_files.h"
#include "core/test_fixture.h"

#include "web/apps/news/newsrc.h"
#include "web/apps/news/threads.h"
#include "web/apps/news/webnews.h"

namespace velmor::web::news {
namespace {

TEST(Newsrc, ReadsAndWritesTheNewsrcForm) {
  const std::string text =
      "%user.templates: mine\n"
      "misc.test: 1-3,5 7-9\n"
      "comp.lang! 10,2-4, 3 ,11-12\n"
      "no group line here\n"
      "misc.test: 100\n";
  Newsrc rc = newsrc_parse(text);
  EXPECT_EQ(rc.settings, std::vector<std::string>{"%user.templates: mine"});
  ASSERT_EQ(rc.groups.size(), 3u);
  // The second "misc.test" line is left out, the space in "5 7-9" acts as a comma, "10,2-4, 3
  // ,11-12" is sorted and merged to "2-4,10-12", and the line with no ':' or '!' comes back
  // unchanged after the groups.
  EXPECT_EQ(newsrc_text(rc), "%user.templates: mine\nmisc.test: 1-3,5,7-9\ncomp.lang! 2-4,10-12\nno group line here\n");
  // The lookup ignores case, and the '!' after the name marks the group as not subscribed.
  NewsrcGroup* g = rc.find("COMP.LANG");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->subscribed);
  const struct {
    std::int32_t n;
    bool has;
  } marks[] = {{1, false}, {2, true}, {4, true}, {5, false}, {12, true}, {13, false}};
  for (const auto& m : marks) EXPECT_EQ(ranges_has(g->read, m.n), m.has) << m.n;
  // Removing 3 from 2-4,10-12 leaves 2,4,10-12, and adding 5-9 then joins 4 to 12 into one range.
  ranges_remove(g->read, 3);
  ranges_add(g->read, 5, 9);
  EXPECT_EQ(ranges_text(g->read), "2,4-12");
  // Only 7 survives: the word, the reversed range 5-3 and the number too large for 32 bits are
  // dropped.
  rc.add("new.group").read = ranges_parse("x,5-3,99999999999,7");
  // A new group is written after the others.
  EXPECT_EQ(newsrc_text(rc).substr(newsrc_text(rc).rfind("new")), "new.group: 7\n");
}

class NewsrcFile : public ScratchTest {};

TEST_F(NewsrcFile, ASaveThatFailsLeavesTheOldFileWhole) {
  testing_files::write_file(root + "/.webnewsrc", "misc.test: 1-3\n");
  Newsrc rc = newsrc_parse(*newsrc_read(root));
  rc.add("comp.new");
  // Each of the write, sync and rename steps is made to fail once in turn, and each failure must
  // leave the file exactly as it was.
  for (sysio::Op op : {sysio::Op::write, sysio::Op::sync, sysio::Op::rename}) {
    sysio::reset();
    sysio::fail_nth(op, 1);
    EXPECT_NE(newsrc_save(root, rc), 0);
    EXPECT_EQ(testing_files::read_file(root + "/.webnewsrc"), "misc.test: 1-3\n");
  }
  sysio::reset();
  EXPECT_EQ(newsrc_save(root, rc), 0);
  // A group with no read marks is written as its name and ':' alone.
  EXPECT_EQ(*newsrc_read(root), "misc.test: 1-3\ncomp.new:\n");
  std::filesystem::remove(root + "/.webnewsrc");
  // The file is replaced by a symbolic link to check that reading refuses it.
  std::filesystem::create_symlink(root + "/elsewhere", root + "/.webnewsrc");
  EXPECT_EQ(newsrc_read(root), std::nullopt);  // a planted link is never read
}

TEST(Threads, RepliesHangBelowWhatTheyAnswer) {
  std::vector<velmor::news::OverviewEntry> e(5);
  const char* rows[][4] = {{"Plans", "ann", "<1@x>", ""},
                           {"Re: plans", "bob", "<2@x>", "<1@x>"},
                           {"Other", "ann", "<3@x>", ""},
                           {"Re: Plans", "cy", "<4@x>", "<1@x> <2@x>"},
                           {"RE: re: plans", "dee", "<5@x>", "<gone@x>"}};
  for (int i = 0; i < 5; ++i) {
    e[static_cast<std::size_t>(i)].number = i + 1;
    e[static_cast<std::size_t>(i)].subject = rows[i][0];
    e[static_cast<std::size_t>(i)].from = rows[i][1];
    e[static_cast<std::size_t>(i)].message_id = rows[i][2];
    e[static_cast<std::size_t>(i)].references = rows[i][3];
  }
  auto shape = [&](ThreadBy by) {
    std::string out;
    for (const ThreadEntry& t : build_threads(e, by)) out += std::string(static_cast<std::size_t>(t.depth), '.') + std::to_string(t.number) + " ";
    return out;
  };
  // Article 4 hangs below 2, the last id in its references. Article 5 refers to a missing article,
  // so it hangs below 1 because its subject matches once the "Re:" prefixes are stripped
  // regardless of case.
  EXPECT_EQ(shape(ThreadBy::subject), "1 .2 ..4 .5 3 ");
  // By author, ann's two articles form one thread, and every other author's article stands alone.
  EXPECT_EQ(shape(ThreadBy::author), "1 .3 2 4 5 ");
}

TEST(ArticleHtml, NothingAnArticleHoldsRunsInThePage) {
  const std::string article =
      "From: <script>x</script> <a@b>\r\nSubject: hi\r\nX-Other: no\r\n\r\n"
      "See http://ok.example/?a=1&b=<2> and javascript:alert(1)\r\n"
      "> quoted <b>\r\n..dot\r\n-- \r\nsig\r\n";
  const struct {
    const char* options;
    bool full;
    std::vector<std::string> in, out;
  } cases[] = {
      {"", false, {"See http://ok.example/?a=1&amp;b=&lt;2&gt; and javascript:alert(1)<br>", "&gt; quoted &lt;b&gt;<br>", ".dot<br>", "sig"},
       {"<a ", "From:"}},
      {"headers hyperlinks strip_sigs quotes", false,
       {"From: &lt;script&gt;x&lt;/script&gt; &lt;a@b&gt;<br>", "<a href=\"http://ok.example/?a=1&amp;b=&lt;2\">",
        "<span class=\"quote1\">&gt; quoted &lt;b&gt;</span>"},
       {"X-Other", "sig", "href=\"javascript"}},
      {"headers", true, {"X-Other: no<br>"}, {}},
  };
  for (const auto& c : cases) {
    std::string html = article_html(article, c.options, c.full);
    for (const std::string& s : c.in) EXPECT_NE(html.find(s), std::string::npos) << c.options << ": " << s << "\n" << html;
    for (const std::string& s : c.out) EXPECT_EQ(html.find(s), std::string::npos) << c.options << ": " << s;
  }
}

TEST(ArticleHtml, LayoutOptions) {
  const std::string article = "Subject: s\r\n\r\none two three\r\n> a\r\n> > b\r\nx\r\n";
  const struct {
    const char* options;
    const char* want;
  } cases[] = {
      {"", "one two three<br>\n&gt; a<br>\n&gt; &gt; b<br>\nx<br>\n"},
      {"line_break=7", "one two<br>\nthree<br>\n&gt; a<br>\n&gt; &gt; b<br>\nx<br>\n"},
      {"line_break=4 nobreak", "one\ntwo\nthre\ne\n&gt; a\n&gt; &gt;\nb\nx\n"},
      {"colours", "one two three<br>\n<font color=#cc0000>&gt; a<br>\n</font><font color=#008000>&gt; &gt; b<br>\n"
                  "</font>x<br>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(article_html(article, c.options, false), c.want) << c.options;
}

TEST(PostText, HeadersAndBodiesTravelWhole) {
  EXPECT_EQ(header_text("plain"), "plain");
  EXPECT_EQ(header_text("caf\xc3\xa9"), "=?UTF-8?B?Y2Fmw6k=?=");
  std::string long_one(44, 'a');
  long_one += "\xc3\xa9";
  // The 44 bytes of 'a' fill the first encoded word, so the fold falls before the two-byte
  // character, which goes whole into its own word.
  EXPECT_EQ(header_text(long_one).find("\r\n =?UTF-8?B?w6k=?="), 72u);  // split, never inside a character
  // CR LF and bare LF lines both end in CR LF, each line starting with '.' gets one more dot, and
  // the lone "." line becomes "..", followed by the terminator.
  EXPECT_EQ(transmission_body("a\r\n.b\n..\n."), "a\r\n..b\r\n...\r\n..\r\n.\r\n");
  // An empty body still sends one empty line before the terminator.
  EXPECT_EQ(transmission_body(""), "\r\n.\r\n");
}

}  // namespace
}  // namespace velmor::web::news
