/*
 * Unit tests for the FTP proxy's helpers and the Gopher helpers: the reply reader fed line by
 * line, the passive-port and size readers, the LIST line reader and its HTML entries, the login
 * and PORT argument parsers, and Gopher URL and menu handling. Each test walks a table of cases
 * and prints the case's input on failure, so a new case is one more row.
 */
#include <gtest/gtest.h>

#include "proxy/ftp/listing.h"
#include "proxy/ftp/proxy.h"
#include "proxy/ftp/reply.h"
#include "proxy/gopher.h"

namespace velmor::proxy {
namespace {

using ftp::ListKind;

TEST(FtpReply, SingleAndMultiLineReplies) {
  // For a multi-line reply the expected code and text come from its first line; a reply whose
  // closing line never comes leaves the code at 0.
  struct Case {
    std::vector<const char*> lines;
    int code;  // 0: no reply yet
    const char* text;
  } cases[] = {
      {{"220 ready"}, 220, "ready"},
      {{"230"}, 230, ""},
      {{"220-Welcome", "220-more", "  220 indented is text", "220 ready"}, 220, "Welcome"},
      {{"230-Hello", "331 another code inside is text", "230 done"}, 230, "Hello"},
      {{"220-open", "220-still open"}, 0, ""},
  };
  for (const Case& c : cases) {
    ftp::ReplyReader reader;
    int code = 0;
    // Only a Step::reply result records a code, so the indented "  220" line and the "331" line
    // inside a 230 reply count as text until a line with the opening code and a blank closes the
    // reply.
    for (const char* line : c.lines)
      if (reader.feed(line) == ftp::ReplyReader::Step::reply) code = reader.reply().code;
    EXPECT_EQ(code, c.code) << c.lines.front();
    if (code) {
      EXPECT_EQ(reader.reply().text, c.text) << c.lines.front();
    }
  }
  // A line that does not start with three digits followed by a blank, a hyphen or the end of the
  // line is reported bad on its first feed, and so is the empty line.
  for (const char* bad : {"hello", "22 short", "2x0 x", "220x", ""}) {
    ftp::ReplyReader reader;
    EXPECT_EQ(reader.feed(bad), ftp::ReplyReader::Step::bad) << bad;
  }
  // A 10000-character text still makes a reply, with its text cut to kMaxReplyText.
  ftp::ReplyReader reader;
  EXPECT_EQ(reader.feed("220 " + std::string(10000, 'x')), ftp::ReplyReader::Step::reply);
  EXPECT_EQ(reader.reply().text.size(), ftp::kMaxReplyText);
}

TEST(FtpReply, PassivePortAndSize) {
  // The port is the fifth number times 256 plus the sixth, so 200,10 gives 51210 and 4,1 gives
  // 1025.
  struct Case {
    const char* text;
    int port;  // -1: none
  } cases[] = {
      {"Entering Passive Mode (127,0,0,1,200,10)", 200 * 256 + 10},
      {"Entering Passive Mode (10,9,8,7, 4, 1).", 1025},
      {"Entering Passive Mode 192,168,1,2,0,21", 21},
      {"Entering Passive Mode (1,2,3,4,0,0)", -1},
      {"Entering Passive Mode (1,2,3,4,256,1)", -1},
      {"Entering Passive Mode (1,2,3,4,5)", -1},
      {"Entering Passive Mode (", -1},
      {"no numbers", -1},
  };
  // Blanks after commas, a trailing period and missing parentheses are accepted; port 0, a number
  // over 255, five numbers and no numbers yield no port.
  for (const Case& c : cases) {
    auto port = ftp::passive_port(c.text);
    EXPECT_EQ(port ? int(*port) : -1, c.port) << c.text;
  }
  // reply_size reads a decimal byte count and refuses text that is not a number.
  EXPECT_EQ(ftp::reply_size("104857600"), 104857600u);
  EXPECT_FALSE(ftp::reply_size("unknown"));
}

TEST(FtpListing, LineForms) {
  // For a text line the name is the whole line, and the size and target are empty.
  struct Case {
    const char* line;
    ListKind kind;
    const char* name;
    const char* size;
    const char* target;
  } cases[] = {
      {"total 12", ListKind::text, "total 12", "", ""},
      {"-rw-r--r--   1 ftp      ftp          1234 Mar 10  1997 notes.txt", ListKind::file, "notes.txt", "1234", ""},
      {"-rw-r--r--   1 0 0  99 Jan  5 12:30 two  blanks ", ListKind::file, "two  blanks ", "99", ""},
      {"drwxr-xr-x   2 1000 1000 4096 Dec 31 23:59 pub", ListKind::dir, "pub", "4096", ""},
      {"drwxr-xr-x   2 owner 4096 Dec 31 23:59 no group", ListKind::dir, "no group", "4096", ""},
      {"lrwxrwxrwx   1 0 0  7 Feb  1 10:00 up -> ../pub", ListKind::link, "up", "7", "../pub"},
      {"drwxr-xr-x   2 0 0 4096 Jan  5 12:30 .", ListKind::skip, ".", "4096", ""},
      {"drwxr-xr-x   2 0 0 4096 Jan  5 12:30 ..", ListKind::parent, "..", "4096", ""},
      {"-rw-r--r--+  1 0 0 5 May  5  2001 Jun 1 10:00 x", ListKind::file, "Jun 1 10:00 x", "5", ""},
      {"01-29-97  11:32PM       <DIR>          win dir", ListKind::dir, "win dir", "", ""},
      {"01-29-1997  11:32AM          123 win.txt", ListKind::file, "win.txt", "123", ""},
      // Short and odd lines are text, never read past their end.
      {"-rw-r--r--   1 0 0 99 Jan  5 12:30", ListKind::text, "-rw-r--r--   1 0 0 99 Jan  5 12:30", "", ""},
      {"-rw-r--r--   1 0 0 99 Jan  5 12:30 ", ListKind::text, "-rw-r--r--   1 0 0 99 Jan  5 12:30 ", "", ""},
      {"drwx", ListKind::text, "drwx", "", ""},
      {"01-29-97  11:32PM", ListKind::text, "01-29-97  11:32PM", "", ""},
      {"", ListKind::text, "", "", ""},
  };
  // Only one blank after the time is skipped, so "two  blanks " keeps its inner and trailing
  // blanks. The "+" row's name starts at "Jun" because the first month-day-year triple wins. A
  // line ending at its time, even with one trailing blank, has no name and stays text. A missing
  // group does not matter, because the size is the token before the month.
  for (const Case& c : cases) {
    ftp::ListEntry e = ftp::parse_list_line(c.line);
    EXPECT_EQ(e.kind, c.kind) << c.line;
    EXPECT_EQ(e.name, c.name) << c.line;
    EXPECT_EQ(e.size, c.size) << c.line;
    EXPECT_EQ(e.target, c.target) << c.line;
  }
}

// The name is percent-escaped for the link and then HTML-escaped: "<" becomes %3C and the quote
// becomes %22, while "&" stays in the path and is written &amp;. The colon survives because the
// "./" prefix keeps it from reading as a scheme.
TEST(FtpListing, EntriesAreEscapedAndLinkedRelatively) {
  std::string html = ftp::listing_entry(ftp::parse_list_line("-rw-r--r-- 1 0 0 5 Jan  5 12:30 <b>&\"x:y.txt"), "gate");
  EXPECT_NE(html.find("<a href=\"./%3Cb%3E&amp;%22x:y.txt\">"), std::string::npos) << html;
  EXPECT_NE(html.find(">&lt;b&gt;&amp;&quot;x:y.txt</a>"), std::string::npos) << html;
  // The size is followed by " bytes", then a tab, the date and a tab.
  EXPECT_NE(html.find("5 bytes\tJan  5 12:30\t"), std::string::npos) << html;
  // A directory's link ends in a slash, and the parent line links to "../".
  EXPECT_NE(ftp::listing_entry(ftp::parse_list_line("drwxr-xr-x 2 0 0 9 Jan  5 12:30 pub"), "gate").find("href=\"./pub/\""),
            std::string::npos);
  EXPECT_NE(ftp::listing_entry(ftp::parse_list_line("drwxr-xr-x 2 0 0 9 Jan  5 12:30 .."), "gate").find("href=\"../\""),
            std::string::npos);
  // A line of no known form comes back only escaped, with a newline.
  EXPECT_EQ(ftp::listing_entry(ftp::parse_list_line("<script>"), "gate"), "&lt;script&gt;\n");
  // The path is also HTML-escaped in the page's heading.
  EXPECT_NE(ftp::listing_start("/a<b>/", "gate").find("Listing of /a&lt;b&gt;/</h3>"), std::string::npos);
}

TEST(FtpProxy, LoginsAndPortArguments) {
  // local selects the form with a local user and password in front; a user of nullptr means the
  // argument is refused.
  struct Login {
    const char* argument;
    bool local;
    const char* user;  // nullptr: refused
    const char* host;
    int port;
    const char* local_password;
  } logins[] = {
      {"anonymous,ftp.example.org", false, "anonymous", "ftp.example.org", 21, ""},
      {"fred,files.test:2121", false, "fred", "files.test", 2121, ""},
      {"fred,[2001:db8::1]:21", false, "fred", "2001:db8::1", 21, ""},
      {"ann,pw,with,comma,fred,files.test", true, nullptr, "", 0, ""},
      {"ann,s3cret,fred,files.test", true, "fred", "files.test", 21, "s3cret"},
      {"ann,s3cret,files.test", true, nullptr, "", 0, ""},
      {"fred,", false, nullptr, "", 0, ""},
      {"fred,files.test:0", false, nullptr, "", 0, ""},
  };
  // In local mode the first two comma fields are the local user and password. A password with
  // commas therefore shifts the fields and leaves commas in the host, which is refused, and with
  // only three fields no remote user can be taken. IPv6 brackets are removed, and port 21 is
  // expected when none is given.
  for (const Login& l : logins) {
    auto got = ftp::parse_proxy_login(l.argument, l.local);
    ASSERT_EQ(bool(got), l.user != nullptr) << l.argument;
    if (!got) continue;
    EXPECT_EQ(got->user, l.user) << l.argument;
    EXPECT_EQ(got->host, l.host) << l.argument;
    EXPECT_EQ(got->port, l.port) << l.argument;
    EXPECT_EQ(got->local_password, l.local_password) << l.argument;
  }
  // A 129-character host is over the 128 limit and is refused.
  EXPECT_FALSE(ftp::parse_proxy_login("fred," + std::string(129, 'h'), false));
  struct Port {
    const char* argument;
    const char* address;  // nullptr: refused
    int port;
  } ports[] = {
      {"127,0,0,1,4,1", "127.0.0.1", 1025},
      {"10, 0, 0, 9, 0, 25", "10.0.0.9", 25},
      {"1,2,3,4,256,1", nullptr, 0},
      {"1,2,3,4,5", nullptr, 0},
      {"1,2,3,4,5,6,7", nullptr, 0},
      {"", nullptr, 0},
  };
  // Blanks around the numbers are allowed, and exactly six numbers of at most 255 are needed.
  // Every accepted argument must keep its port through a round trip via port_numbers.
  for (const Port& p : ports) {
    auto got = ftp::parse_port_argument(p.argument);
    ASSERT_EQ(bool(got), p.address != nullptr) << p.argument;
    if (!got) continue;
    EXPECT_EQ(got->address.text(), p.address) << p.argument;
    EXPECT_EQ(got->port, p.port) << p.argument;
    EXPECT_EQ(ftp::parse_port_argument(ftp::port_numbers(got->address, got->port))->port, p.port);
  }
}

// An empty path or "/" is the root menu of type '1'. Otherwise the character after the first slash
// is the type and the percent-decoded rest is the selector, with a query joined by a tab and '+'
// read as a blank. A decoded CR, LF or NUL refuses the item.
TEST(Gopher, ItemsOfUrls) {
  struct Case {
    const char* path;
    const char* query;
    bool ok;
    char type;
    const char* selector;
  } cases[] = {
      {"", "", true, '1', ""},
      {"/", "", true, '1', ""},
      {"/0/about%20us.txt", "", true, '0', "/about us.txt"},
      {"/7/find", "two+words", true, '7', "/find\ttwo words"},
      {"/1/a%0d%0a/b", "", false, 0, ""},
      {"/1/a%00", "", false, 0, ""},
  };
  for (const Case& c : cases) {
    auto item = gopher::item_of(c.path, c.query);
    ASSERT_EQ(bool(item), c.ok) << c.path;
    if (!item) continue;
    EXPECT_EQ(item->type, c.type) << c.path;
    EXPECT_EQ(item->selector, c.selector) << c.path;
  }
  // The content type follows only the item type: '0' is plain text even for a .gif name, while '1'
  // and an unknown type are HTML.
  EXPECT_EQ(gopher::content_type('0', "/x.gif"), "text/plain");
  EXPECT_EQ(gopher::content_type('1', "/x.gif"), "text/html");
  EXPECT_EQ(gopher::content_type('Z', "/x"), "text/html");
}

TEST(Gopher, MenuLines) {
  struct Case {
    const char* line;
    const char* html;  // a part of the line's HTML
  } cases[] = {
      {"0About\t/about.txt\thole.test\t70", "<a href=\"gopher://hole.test:70/0/about.txt\">"},
      {"1Sub <menu>\t/a b\thole.test\t7070\t+", "href=\"gopher://hole.test:7070/1/a%20b\""},
      {"1Sub <menu>\t/a b\thole.test\t7070\t+", " Sub &lt;menu&gt;</a><br>\n"},
      {"hWeb\tURL:http://example.test/?a=1&b\thole.test\t70", "href=\"http://example.test/?a=1&amp;b\""},
      {"hBad\tURL:javascript:alert(1)\thole.test\t70", "href=\"gopher://hole.test:70/hURL:javascript:alert(1)\""},
      {"iJust <text>\t\terror.host\t1", "Just &lt;text&gt;\n"},
      {"1Evil\tsel\tho\"st\t70", "Evil\n"},
      {"1No port\tsel\thost\t7x", "No port\n"},
      {"no tabs at <all>", "no tabs at &lt;all&gt;\n"},
  };
  // Links are built from type, selector, host and port, with the selector percent-escaped. An "h"
  // item's "URL:" target becomes the link, escaped, but a javascript URL stays a gopher link. Info
  // lines, a quote in the host, a non-numeric port and tab-less lines end in the escaped text and
  // a newline, not a closing link.
  for (const Case& c : cases) {
    std::string html = gopher::menu_line(c.line, "gate");
    EXPECT_NE(html.find(c.html), std::string::npos) << c.line << " -> " << html;
  }
}

}  // namespace
}  // namespace velmor::proxy
