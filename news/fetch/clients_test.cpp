// The fetch client's readings: clients-file lines, fetch lists and the
// numbers in an upstream's replies.
#include "news/fetch/clients.h"

#include <gtest/gtest.h>

namespace velmor::news {
namespace {

// Each line is read alone and its fields are checked; the parsed file is then formatted and read
// again, and the reread upstream must format to the same line, the round trip the fuzzer also
// requires.
TEST(NewsClients, LinesReadAsWritten) {
  struct Case {
    const char* line;
    const char* user;
    const char* password;
    const char* host;
    int port;
    std::uint32_t flags;
    int interval;
    // Year and month are kept as the line writes them (126, 10), with no shift from 1900 or from a
    // 1-12 month.
    RunTime last_run;
    const char* directory;
  } cases[] = {
      {"news.example 0 0 0 0", "", "", "news.example", 119, 0, 0, {}, ""},
      {"news.example;1119 16 3600 -1 7", "", "", "news.example", 1119, 16, 3600, {}, ""},
      // a password with "@" and ":" (the host follows the last "@")
      {"bob:p@ss:w@news.example;563 1 60 0 0 126/10/06 12:00.00 news/up", "bob", "p@ss:w", "news.example", 563, 1,
       60, {126, 10, 6, 12, 0, 0}, "news/up"},
      {"bob@10.0.0.1 0 0 0 0 99/00/01 00:00.59 d", "bob", "", "10.0.0.1", 119, 0, 0, {99, 0, 1, 0, 0, 59}, "d"},
      // a four-digit year field (written "%02d") read by its separators
      {"h 0 0 0 0 1000/1/2 3:4.5 x", "", "", "h", 119, 0, 0, {1000, 1, 2, 3, 4, 5}, "x"},
      {"h 4096 0 0 0", "", "", "h", 119, 0, 0, {}, ""},  // flags beyond the file's bits
  };
  for (const auto& c : cases) {
    ClientsFile f = clients_parse(c.line);
    ASSERT_EQ(f.clients.size(), 1u) << c.line;
    const NewsClient& n = f.clients[0];
    EXPECT_EQ(n.user, c.user) << c.line;
    EXPECT_EQ(n.password, c.password) << c.line;
    EXPECT_EQ(n.host, c.host) << c.line;
    EXPECT_EQ(n.port, c.port) << c.line;
    EXPECT_EQ(n.flags, c.flags) << c.line;
    EXPECT_EQ(n.interval, c.interval) << c.line;
    // The defaulted == compares all six fields, so an all-zero RunTime is expected wherever the
    // line gave no date.
    EXPECT_EQ(n.last_run, c.last_run) << c.line;
    EXPECT_EQ(n.directory, c.directory) << c.line;
    // What is written reads back the same.
    ClientsFile again = clients_parse(clients_format(f));
    ASSERT_EQ(again.clients.size(), 1u) << clients_format(f);
    // Compared as formatted text rather than field by field, since formatting writes values the
    // line left out, such as the default port.
    EXPECT_EQ(client_line(again.clients[0]), client_line(n));
  }
}

TEST(NewsClients, CommentsAndBadLinesKeptInTheirPlaces) {
  const std::string text =
      "# format: host flags interval n3 n4\n"
      "a.example 0 60 0 0\n"
      "b.example;0 0 0 0 0\n"     // port 0
      "c.example 0 0 0\n"         // a number missing
      "d.example 0 x 0 0\n"       // not a number
      "e.example 0 0 0 0 1/13/1 0:0.0 dir\n"  // month 13
      "@f.example 0 0 0 0\n"      // starts with neither letter nor digit
      "g/x 0 0 0 0\n"             // no host name
      "h.example 0 -5 0 0\n"      // a negative interval
      "z.example 0 0 0 0\n"
      "# end\n";
  ClientsFile f = clients_parse(text);
  ASSERT_EQ(f.clients.size(), 2u);
  EXPECT_EQ(f.clients[0].host, "a.example");
  EXPECT_EQ(f.clients[1].host, "z.example");
  // The six are b, c, d, e, g and h; "@f" and the "#" lines do not begin with a letter or digit,
  // so they are kept as text but are neither upstreams nor bad.
  EXPECT_EQ(f.bad.size(), 6u);
  std::string out = clients_format(f);
  // The port is always written, fields are tab-separated, a never-run time becomes "00/00/00
  // 00:00.00", and the empty directory follows the last tab; the leading comment stays at offset
  // 0.
  EXPECT_EQ(out.find("# format: host flags interval n3 n4\na.example;119\t0\t60\t0\t0\t00/00/00 00:00.00\t\n"), 0u)
      << out;
  // Bad lines come back unchanged, spacing and all.
  for (const char* kept : {"b.example;0 0 0 0 0\n", "e.example 0 0 0 0 1/13/1 0:0.0 dir\n", "@f.example 0 0 0 0\n"})
    EXPECT_NE(out.find(kept), std::string::npos) << kept;
  // The text after the last upstream is kept as `after`, so the file ends as it did.
  EXPECT_EQ(out.substr(out.size() - 6), "# end\n");
}

TEST(NewsClients, FetchListsAndRunTimes) {
  auto groups = fetchlist_parse("comp.lang.c\t42\n|comment 1\n indented 2\nalt.x 7\r\nbad..name 3\na.b -4\nc.d\n");
  // Lines starting with "|" or a blank are passed over and "bad..name" is no group name, leaving
  // comp.lang.c, alt.x, a.b and c.d.
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].name, "comp.lang.c");
  EXPECT_EQ(groups[0].high, 42);
  EXPECT_EQ(groups[1].high, 7);
  EXPECT_EQ(groups[2].high, 0);  // a negative number
  EXPECT_EQ(groups[3].high, 0);  // none
  // Written back with a tab and LF only; the CR after alt.x's number is not kept.
  EXPECT_EQ(fetchlist_format(groups), "comp.lang.c\t42\nalt.x\t7\na.b\t0\nc.d\t0\n");

  // Year 126 + 1900 = 2026; month 10 counts from 0, so it prints as 11.
  EXPECT_EQ(run_time_command_text({126, 10, 6, 12, 0, 5}), "20261106 120005 GMT");
  EXPECT_EQ(run_time_command_text(run_time_utc(0)), "19700101 000000 GMT");
}

TEST(NewsClients, ReplyNumbers) {
  EXPECT_EQ(reply_code("211 3 1 3 a.b"), 211);
  EXPECT_EQ(reply_code("205"), 205);
  // The code must be exactly three digits followed by the end or a blank; "2111" has four and "20"
  // only two.
  for (const char* bad : {"", "20", "2x1 ok", "2111 ok", "-ERR"}) EXPECT_EQ(reply_code(bad), -1) << bad;

  // A 0-count group with low above high is accepted; counts past 32 bits fit in int64, but a
  // 20-digit number overflows and is refused, as is a negative low.
  struct G {
    const char* line;
    bool ok;
    std::int64_t count, low, high;
  } groups[] = {
      {"211 3 1 3 a.b", true, 3, 1, 3},
      {"211 0 51 50 a.b", true, 0, 51, 50},
      {"211 9999999999 1 9999999999 a.b", true, 9999999999, 1, 9999999999},
      {"211 3 1", false, 0, 0, 0},
      {"211 3 -1 3 a.b", false, 0, 0, 0},
      {"211 3 1 99999999999999999999 a.b", false, 0, 0, 0},
      {"411 no such group", false, 0, 0, 0},
  };
  for (const G& g : groups) {
    auto r = group_reply_parse(g.line);
    ASSERT_EQ(r.has_value(), g.ok) << g.line;
    if (g.ok) {
      EXPECT_EQ(r->count, g.count) << g.line;
      EXPECT_EQ(r->low, g.low) << g.line;
      EXPECT_EQ(r->high, g.high) << g.line;
    }
  }

  auto d = date_reply_parse("111 20261106120005");
  ASSERT_TRUE(d);
  // The server's 2026 and month 11 are stored as 126 and 10.
  EXPECT_EQ(*d, (RunTime{126, 10, 6, 12, 0, 5}));
  // Refused: 13 digits, month 13, day 00, another reply code, a non-digit, and a year of 1969.
  for (const char* bad : {"111 2026110612000", "111 20261306120005", "111 20261100120005", "500 what",
                          "111 1969110612000x", "111 19691106120005"})
    EXPECT_FALSE(date_reply_parse(bad)) << bad;
}

TEST(NewsClients, ListedIdsCheckedBeforeUse) {
  struct Case {
    const char* line;
    const char* id;
  } cases[] = {
      {"12 <a@b.example>", "<a@b.example>"},
      {"<a@b.example>  ", "<a@b.example>"},
      {"12 <a b@c>", ""},           // a blank inside
      {"12 <a@b>\x01", ""},         // a control character
      {"12 (none)", ""},
      {"12 <a@b>\r\nQUIT", ""},     // a line end inside never reaches a command
      {"12 <a>b>", ""},
  };
  // A blank, a control character, a missing "<", a CR LF and an inner ">" each make the ID
  // unusable.
  for (const Case& c : cases) EXPECT_EQ(listed_id(c.line), c.id) << c.line;
  std::string longest = "<" + std::string(246, 'x') + "@b>";  // 250 in all
  // 1 + 246 + 3 = 250 characters, the most allowed.
  EXPECT_EQ(listed_id("1 " + longest), longest);
  // One "x" more makes 251, so nothing is returned.
  EXPECT_EQ(listed_id("1 <x" + longest.substr(1)), "");
}

}  // namespace
}  // namespace velmor::news
