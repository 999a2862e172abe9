#include <gtest/gtest.h>

#include "web/apps/mail/compose.h"
#include "web/apps/mail/files.h"
#include "web/apps/mail/mime_view.h"
#include "web/apps/mail/webmail.h"

namespace velmor::web::mail {
namespace {

TEST(WebMailNames, StayBelowTheMailFolder) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"inbox", true},       {"work/2026", true}, {"", false},          {"/etc/passwd", false},
               {"..", false},         {"a/../b", false},   {"a//b", false},      {"a/", false},
               {"overview", false},   {"a/Overview", false}, {".hidden", false}, {"box~", false},
               {"a\nb", false},       {"Sent Items", true}};
  for (const Case& c : cases) EXPECT_EQ(box_name_ok(c.name), c.ok) << c.name;
  EXPECT_FALSE(box_name_ok(std::string("a\0b", 3)));
}

TEST(WebMailMime, HeaderFieldsAndParameters) {
  std::string_view header = "Subject: one\r\n two\r\nContent-Type: text/plain;\r\n\tcharset=\"ISO-8859-1\"\r\nX: y\r\n";
  EXPECT_EQ(header_field(header, "subject"), "one two");
  EXPECT_EQ(header_field(header, "missing"), "");
  struct Case {
    const char* value;
    const char* name;
    const char* want;
  } cases[] = {
      {"text/plain; charset=\"ISO-8859-1\"", "charset", "ISO-8859-1"},
      {"attachment; filename=\"a\\\"b.txt\"", "filename", "a\"b.txt"},
      {"attachment; filename*=UTF-8''%E2%82%AC%20rate.txt", "filename", "\xE2\x82\xAC rate.txt"},
      {"attachment; filename*0*=iso-8859-1''caf%E9; filename*1=.txt", "filename", "caf\xC3\xA9.txt"},
      {"attachment; filename=a.txt; filename*=utf-8''b.txt", "filename", "b.txt"},
      {"attachment", "filename", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(header_param(c.value, c.name), c.want) << c.value;
  EXPECT_EQ(header_text("=?UTF-8?B?w6l0w6k=?= x\r\ny"), "\xC3\xA9t\xC3\xA9 x  y");
}

TEST(WebMailMime, PartsOfNestedMultiparts) {
  std::string message =
      "Content-Type: multipart/mixed; boundary=outer\r\n\r\npreamble\r\n--outer\r\n"
      "Content-Type: multipart/alternative; boundary=\"in\"\r\n\r\n--in\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "caf=C3=A9 =3Cb=3E\r\n--in\r\nContent-Type: text/html\r\n\r\n<script>x</script>\r\n--in--\r\n"
      "--outer\r\nContent-Type: application/octet-stream; name=x.bin\r\nContent-Disposition: attachment\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nAAEC/w==\r\n--outer--\r\nepilogue\r\n";
  std::vector<MessagePart> parts = message_parts(message);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].type, "text/plain");
  EXPECT_EQ(part_decoded(parts[0]), "caf\xC3\xA9 <b>");
  EXPECT_EQ(parts[1].type, "text/html");
  EXPECT_EQ(parts[1].body, "<script>x</script>");
  EXPECT_EQ((std::vector{parts[2].name, parts[2].type}), (std::vector<std::string>{"x.bin", "application/octet-stream"}));
  EXPECT_TRUE(parts[2].attachment);
  EXPECT_EQ(part_decoded(parts[2]), std::string("\0\1\2\xff", 4));
  // Not a multipart, or one without its boundary: the body is the one part.
  EXPECT_EQ(message_parts("Subject: x\n\nbody\n")[0].body, "body\n");
  EXPECT_EQ(message_parts("Content-Type: multipart/mixed\r\n\r\nbody")[0].type, "multipart/mixed");
  // Deep nesting stops; the walk still ends.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                                       std::to_string(i) + "\r\n";
  EXPECT_EQ(message_parts(deep).size(), 1u);
}

TEST(WebMailMime, TextIsEscapedAndLinked) {
  struct Case {
    const char* text;
    TextStyle style;
    const char* want;
  } cases[] = {
      {"<script>a&b</script>\r\nx", {}, "&lt;script&gt;a&amp;b&lt;/script&gt;<br>\nx<br>\n"},
      {"a\nb", {false, true, false, false}, "&gt; a\n&gt; b\n"},
      {"</textarea><b>", {false, true, false, false}, "&gt; &lt;/textarea&gt;&lt;b&gt;\n"},
      {"see http://x.y/a?b=1&c=2.", {true, false, true, false},
       "see <a rel=\"noopener noreferrer\" target=\"_blank\" href=\"http://x.y/a?b=1&amp;c=2\">http://x.y/a?b=1&amp;c=2</a>.<br>\n"},
      {"http://x/\"onmouseover=\"alert(1)", {true, false, true, false},
       "<a rel=\"noopener noreferrer\" target=\"_blank\" href=\"http://x/\">http://x/</a>&quot;onmouseover=&quot;alert(1)<br>\n"},
      {"javascript:alert(1) xhttp://no", {true, false, true, false}, "javascript:alert(1) xhttp://no<br>\n"},
      {"text\n-- \nsig", {true, false, false, true}, "text<br>\n"},
      {"one two three\nxxxxxxxxx", {false, false, false, false, 6}, "one\ntwo\nthree\nxxxxxx\nxxx\n"},
      {"a\n> b\n>> c\n> > > > d\n> e", {false, false, false, false, 0, {0, 1, 2, 3, 4}},
       "<font color=#000000>a\n</font><font color=#000002>&gt; b\n</font><font color=#000003>&gt;&gt; c\n"
       "</font><font color=#000001>&gt; &gt; &gt; &gt; d\n</font><font color=#000002>&gt; e\n</font>"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_to_html(c.text, c.style), c.want) << c.text;
}

TEST(WebMailCompose, RecipientLists) {
  struct Case {
    const char* list;
    std::vector<std::string> want;  // addresses, then names; empty with `bad`
    bool bad = false;
  } cases[] = {
      {"Ann <ann@x.test>, \"Doe, J\" <j@y.test>", {"ann@x.test", "Ann", "j@y.test", "Doe, J"}},
      {"bob, carol@z.test (Carol C)", {"bob@here.test", "", "carol@z.test", ""}},
      {" , ann@x.test ,", {"ann@x.test", ""}},
      {"", {}},
      {"ann@x.test\r\nRCPT TO:<evil@x>", {}, true},
      {"ann@x.test, a b@c", {}, true},
      {"<ann@x.test> trailing", {}, true},
      {"\"unclosed <a@b>", {}, true},
      {"@x.test", {}, true},
      {"a@b@c", {}, true},
      {"Ann <ann@x.test", {}, true},
  };
  for (const Case& c : cases) {
    auto got = parse_recipients(c.list, "here.test");
    ASSERT_EQ(!got, c.bad) << c.list;
    if (c.bad) continue;
    std::vector<std::string> flat;
    for (const Recipient& r : *got) {
      flat.push_back(r.address);
      flat.push_back(r.name);
    }
    EXPECT_EQ(flat, c.want) << c.list;
  }
}

TEST(WebMailCompose, MessagesReadBackAsWritten) {
  Outgoing o;
  o.from = {"Zo\xC3\xAB", "ann@here.test"};
  o.to = {{"Doe, J", "j@y.test"}, {"", "bob@here.test"}};
  o.subject = "Caf\xC3\xA9 \xE2\x82\xAC " + std::string(40, 'x');
  o.body = "line one\n.dot\n\xC3\xA9t\xC3\xA9 " + std::string(100, 'y') + "\n--=_b\n";
  o.message_id = "<1@here.test>";
  o.date = "Mon, 07 Dec 2026 10:00:00 +0000";
  o.boundary = "=_b";
  o.attachments.push_back({"r\xC3\xA9sum\xC3\xA9 \"1\".bin", "application/x-thing; evil=1", std::string("\0\1\xff", 3)});
  o.attachments.push_back({"plain.txt", "text/plain\r\nX-Evil: 1", "abc"});
  std::string message = build_message(o);
  MessageText m = split_message(message);
  EXPECT_EQ(header_text(header_field(m.header, "Subject")), o.subject);
  EXPECT_EQ(header_field(m.header, "To"), "\"Doe, J\" <j@y.test>, bob@here.test");
  EXPECT_EQ(header_text(header_field(m.header, "From")), "Zo\xC3\xAB <ann@here.test>");
  for (std::string_view line : {"MIME-Version: 1.0\r\n", "Message-ID: <1@here.test>\r\n"})
    EXPECT_NE(message.find(line), std::string::npos) << line;
  EXPECT_EQ(message.find("X-Evil"), std::string::npos);
  std::vector<MessagePart> parts = message_parts(message);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ((std::vector{parts[0].charset, parts[0].encoding}), (std::vector<std::string>{"utf-8", "quoted-printable"}));
  EXPECT_EQ(part_decoded(parts[0]), "line one\r\n.dot\r\n\xC3\xA9t\xC3\xA9 " + std::string(100, 'y') + "\r\n--=_b\r\n");
  EXPECT_EQ((std::vector{parts[1].name, parts[1].type}),
            (std::vector<std::string>{"r\xC3\xA9sum\xC3\xA9 \"1\".bin", "application/x-thing"}));
  EXPECT_EQ(part_decoded(parts[1]), std::string("\0\1\xff", 3));
  EXPECT_EQ((std::vector{parts[2].type, part_decoded(parts[2])}),
            (std::vector<std::string>{"application/octet-stream", "abc"}));
  for (std::size_t at = 0, end; (end = message.find("\r\n", at)) != std::string::npos; at = end + 2)
    EXPECT_LE(end - at, 78u) << message.substr(at, end - at);
  // Plain ASCII without attachments stays readable as it is.
  Outgoing plain = o;
  plain.attachments.clear();
  plain.body = "hi";
  EXPECT_NE(build_message(plain).find("Content-Transfer-Encoding: 7bit\r\n\r\nhi\r\n"), std::string::npos);
}

TEST(WebMailFiles, AddressBookAndSettingsRead) {
  std::vector<AddressEntry> book =
      parse_addresses("junk\n%name:lost\n%alias:zed\n%name:Zed\n%ALIAS:amy\n%email:a@x\n%address:1 Road\r\nTown\r\n\r\n"
                      "%phone:1\n% odd\nstray\n%misc:x\n");
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ((std::vector{book[0].alias, book[0].email, book[0].address, book[0].phone, book[0].misc, book[1].alias,
                         book[1].name}),
            (std::vector<std::string>{"amy", "a@x", "1 Road\nTown", "1", "x", "zed", "Zed"}));
  book[1].misc = "line\n%not a key";
  std::vector<AddressEntry> again = parse_addresses(addresses_text(book));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].misc, "line\n %not a key");
  EXPECT_EQ(again[0].address, "1 Road\nTown");
  MailSettings s = parse_settings("%USER.NAME:\t Ann B \n%sent.mailbox: out box\n%user.replyto: a@b\x01\n");
  EXPECT_EQ((std::vector{s.name, s.sent, s.reply_to}), (std::vector<std::string>{"Ann B ", "out", ""}));
}

TEST(WebMailCompose, OnlyPlainHeaderLinesOfOurOwnAreAdded) {
  EXPECT_EQ(header_lines("Organization: Site\r\nFrom: boss@x\nX-Bad Name: 1\nresent-to: x\nNo colon\nX-Ctl: a\x01b\n"
                         "X-Tag: ok"),
            (std::vector<std::string>{"Organization: Site", "X-Tag: ok"}));
}

TEST(WebMailCompose, QueueFileIsTransmissionForm) {
  EXPECT_EQ(queue_text("ann@h", {"a@x", "b@y"}, ".a\r\nb\r\n.\r\nc"),
            "MAIL FROM:<ann@h>\r\nRCPT TO:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n..a\r\nb\r\n..\r\nc\r\n.\r\n");
}

}  // namespace
}  // namespace velmor::web::mail
