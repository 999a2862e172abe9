/*
 * Tests the web mail pieces one at a time, then the application as a page drives it. The first
 * tests call the free functions directly with case tables: the folder-name check, MIME header and
 * parameter parsing, splitting messages into parts, turning text into HTML, recipient lists,
 * building messages, and reading address books, settings, extra header lines and queue files. The
 * `WebMailApp` fixture gives user "ann" a group allowed to fetch web mail and an empty mail
 * folder. It opens the application with form fields, and drives each action through background
 * rounds until the page is woken. Folders are read back from disk after clearing the mailbox
 * cache, so the checks see what was written rather than what is cached.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/background.h"
#include "core/output.h"
#include "core/test_files.h"
#include "core/test_fixture.h"
#include "mail/store/mailbox.h"
#include "users/groups.h"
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
  // A space inside a step is accepted, as "Sent Items" shows, but a trailing "~" is not.
  // "Overview" is refused in any letter case and at any depth.
  for (const Case& c : cases) EXPECT_EQ(box_name_ok(c.name), c.ok) << c.name;
  // Built with an explicit length so the NUL stays inside the name; as a C string the case would
  // stop at the NUL and test only "a".
  EXPECT_FALSE(box_name_ok(std::string("a\0b", 3)));
}

TEST(WebMailMime, HeaderFieldsAndParameters) {
  // The Subject is folded: "one" CRLF " two" must unfold to "one two". The field is also looked up
  // in lower case, so names match without regard to case.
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
  // The cases cover a backslash escape inside quotes, a percent-encoded RFC 2231 value, and a
  // two-segment continuation whose ISO-8859-1 byte E9 must come out as UTF-8 C3 A9. They also
  // check that the starred form beats a plain filename given first, and that a missing parameter
  // yields "".
  for (const Case& c : cases) EXPECT_EQ(header_param(c.value, c.name), c.want) << c.value;
  // The encoded word decodes to UTF-8, and the CR and the LF before "y" each become a space,
  // giving "x  y".
  EXPECT_EQ(header_text("=?UTF-8?B?w6l0w6k=?= x\r\ny"), "\xC3\xA9t\xC3\xA9 x  y");
}

TEST(WebMailMime, PartsOfNestedMultiparts) {
  // An outer mixed part holds a preamble, an alternative part whose boundary is quoted, a base64
  // attachment and an epilogue. Only the leaves are expected back, not the multipart containers.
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
  // Quoted-printable decoding yields a raw "<b>"; escaping is left to text_to_html, not done here.
  EXPECT_EQ(part_decoded(parts[0]), "caf\xC3\xA9 <b>");
  EXPECT_EQ(parts[1].type, "text/html");
  // The CRLF before the next boundary line belongs to the boundary, so the body ends at
  // "</script>".
  EXPECT_EQ(parts[1].body, "<script>x</script>");
  EXPECT_EQ((std::vector{parts[2].name, parts[2].type}), (std::vector<std::string>{"x.bin", "application/octet-stream"}));
  EXPECT_TRUE(parts[2].attachment);
  // "AAEC/w==" decodes to the four bytes 00 01 02 FF, NUL included, hence the explicit length.
  EXPECT_EQ(part_decoded(parts[2]), std::string("\0\1\2\xff", 4));
  // Not a multipart, or one without its boundary: the body is the one part.
  EXPECT_EQ(message_parts("Subject: x\n\nbody\n")[0].body, "body\n");
  // A multipart with no boundary parameter cannot be split, so it stays one part of its own
  // multipart type.
  EXPECT_EQ(message_parts("Content-Type: multipart/mixed\r\n\r\nbody")[0].type, "multipart/mixed");
  // Deep nesting stops; the walk still ends.
  std::string deep;
  // Forty multiparts, each opening the next. Only the count of one part is checked, which shows
  // the walk gives up on depth rather than recursing forever.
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
    // A refused list is an empty result, not an empty vector. An empty input string is a valid
    // list with no recipients.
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

// build_message and the parsers must agree: what goes in comes back out after parsing.
TEST(WebMailCompose, MessagesReadBackAsWritten) {
  Outgoing o;
  o.from = {"Zo\xC3\xAB", "ann@here.test"};
  o.to = {{"Doe, J", "j@y.test"}, {"", "bob@here.test"}};
  // A non-ASCII subject over 40 characters long needs encoded words and folding, and must still
  // decode to the same text.
  o.subject = "Caf\xC3\xA9 \xE2\x82\xAC " + std::string(40, 'x');
  // The body holds a leading-dot line and the line "--=_b", which equals the boundary.
  // Quoted-printable encodes "=", so that line cannot be read as a boundary.
  o.body = "line one\n.dot\n\xC3\xA9t\xC3\xA9 " + std::string(100, 'y') + "\n--=_b\n";
  o.message_id = "<1@here.test>";
  o.date = "Mon, 07 Dec 2026 10:00:00 +0000";
  o.boundary = "=_b";
  // The attachment name carries non-ASCII bytes and quotes. The type carries a parameter that must
  // not survive: the type read back is just "application/x-thing".
  o.attachments.push_back({"r\xC3\xA9sum\xC3\xA9 \"1\".bin", "application/x-thing; evil=1", std::string("\0\1\xff", 3)});
  // A type with an embedded CRLF must not add a header: it becomes application/octet-stream, and
  // "X-Evil" appears nowhere in the message.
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
  // The text part comes back with LF turned into CRLF.
  EXPECT_EQ(part_decoded(parts[0]), "line one\r\n.dot\r\n\xC3\xA9t\xC3\xA9 " + std::string(100, 'y') + "\r\n--=_b\r\n");
  EXPECT_EQ((std::vector{parts[1].name, parts[1].type}),
            (std::vector<std::string>{"r\xC3\xA9sum\xC3\xA9 \"1\".bin", "application/x-thing"}));
  EXPECT_EQ(part_decoded(parts[1]), std::string("\0\1\xff", 3));
  EXPECT_EQ((std::vector{parts[2].type, part_decoded(parts[2])}),
            (std::vector<std::string>{"application/octet-stream", "abc"}));
  // Every line, measured up to its CRLF, is at most 78 characters long, headers and encoded bodies
  // alike.
  for (std::size_t at = 0, end; (end = message.find("\r\n", at)) != std::string::npos; at = end + 2)
    EXPECT_LE(end - at, 78u) << message.substr(at, end - at);
  // Plain ASCII without attachments stays readable as it is.
  Outgoing plain = o;
  plain.attachments.clear();
  plain.body = "hi";
  EXPECT_NE(build_message(plain).find("Content-Transfer-Encoding: 7bit\r\n\r\nhi\r\n"), std::string::npos);
}

TEST(WebMailFiles, AddressBookAndSettingsRead) {
  // "junk" and the "%name" line come before any alias and are lost. "%ALIAS" matches in any case,
  // and "% odd" and "stray" are ignored. The CRLF-separated address lines join with "\n", and the
  // blank line ends the address.
  std::vector<AddressEntry> book =
      parse_addresses("junk\n%name:lost\n%alias:zed\n%name:Zed\n%ALIAS:amy\n%email:a@x\n%address:1 Road\r\nTown\r\n\r\n"
                      "%phone:1\n% odd\nstray\n%misc:x\n");
  // "amy" comes out first though "zed" was written before it.
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ((std::vector{book[0].alias, book[0].email, book[0].address, book[0].phone, book[0].misc, book[1].alias,
                         book[1].name}),
            (std::vector<std::string>{"amy", "a@x", "1 Road\nTown", "1", "x", "zed", "Zed"}));
  book[1].misc = "line\n%not a key";
  std::vector<AddressEntry> again = parse_addresses(addresses_text(book));
  ASSERT_EQ(again.size(), 2u);
  // On writing, a continuation line that starts with "%" is given a leading space, so reading it
  // back does not take it for a key.
  EXPECT_EQ(again[1].misc, "line\n %not a key");
  EXPECT_EQ(again[0].address, "1 Road\nTown");
  // Keys match in any case. Leading whitespace of a value is dropped but trailing space is kept
  // ("Ann B "). The sent folder stops at its space ("out"), and a reply-to holding a control byte
  // is refused as "".
  MailSettings s = parse_settings("%USER.NAME:\t Ann B \n%sent.mailbox: out box\n%user.replyto: a@b\x01\n");
  EXPECT_EQ((std::vector{s.name, s.sent, s.reply_to}), (std::vector<std::string>{"Ann B ", "out", ""}));
}

TEST(WebMailCompose, OnlyPlainHeaderLinesOfOurOwnAreAdded) {
  // Kept are only lines with a plain field name that the message does not set itself. From,
  // resent-*, a name with a space, a line with no colon and a line with a control byte are all
  // dropped. The last line needs no newline.
  EXPECT_EQ(header_lines("Organization: Site\r\nFrom: boss@x\nX-Bad Name: 1\nresent-to: x\nNo colon\nX-Ctl: a\x01b\n"
                         "X-Tag: ok"),
            (std::vector<std::string>{"Organization: Site", "X-Tag: ok"}));
}

TEST(WebMailCompose, QueueFileIsTransmissionForm) {
  // Lines starting with "." get a second dot, the last line "c" gets its CRLF, and a lone "." ends
  // DATA.
  EXPECT_EQ(queue_text("ann@h", {"a@x", "b@y"}, ".a\r\nb\r\n.\r\nc"),
            "MAIL FROM:<ann@h>\r\nRCPT TO:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n..a\r\nb\r\n..\r\nc\r\n.\r\n");
}


namespace store = ::velmor::mail;

class WebMailApp : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // Group 0 grants mail.web.fetch; without it webmail_open would return nullptr.
    testing_files::write_file(root + "/groups", "#0\n%group.name: Everyone\n%mail.web.fetch: yes\n");
    ASSERT_EQ(groups_load(root + "/groups"), 0);
    home = root + "/ann";
    std::filesystem::create_directories(home + "/mail");
    // Cleared so no mailbox state carries over from an earlier test.
    store::mailbox_cache_clear();
  }
  void TearDown() override {
    store::mailbox_cache_clear();
    ScratchTest::TearDown();
  }
  // The application for a page with the form `body` ("a=1&b=2").
  std::unique_ptr<Application> open(std::string_view body) {
    PageRequest r;
    r.user = "ann";
    r.home = home;
    r.group = "0";
    r.has_body = r.may_change = true;
    for (std::string_view rest = body; !rest.empty();) {
      std::string_view pair = rest.substr(0, rest.find('&'));
      std::size_t eq = pair.find('=');
      // A pair without "=" gives npos, and npos + 1 wraps to 0, so both the name and the value
      // become the whole pair.
      r.body_fields.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
      // min covers the last pair, which has no "&" after it.
      rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    }
    r.wake = [this] { woken = true; };
    return webmail_open(r, "");
  }
  // Runs `function` as a page would: the work it waits for runs until it
  // wakes the page, then it is asked again. What it wrote; "?" when nothing
  // would ever wake the page.
  std::string run(Application& app, std::string_view function, std::string_view argument = "") {
    OutputRecord out;
    // Each pending answer runs background rounds until the wake callback fires. If the rounds run
    // out first, nothing would ever finish the action.
    while (app.action(function, argument, out) == ActionResult::pending) {
      woken = false;
      while (!woken && background_round()) {
      }
      if (!woken) return "?";
    }
    return out.flatten().value_or("?");
  }
  int act(std::string_view function, std::string_view body, std::string_view argument = "") {
    std::unique_ptr<Application> app = open(body);
    if (run(*app, function, argument) == "?") return -1;
    // Actions report through the "action result" variable; -1 here means the action never
    // completed.
    return std::stoi(app->variable("action result").text);
  }
  // Each message of a folder as read back from disk: subject, UID, flags.
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> folder(const std::string& name) {
    // The cache is cleared and the file reread, so the folder is seen as it lies on disk.
    store::mailbox_cache_clear();
    std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> out;
    std::string text = testing_files::read_file(home + "/mail/" + name);
    store::Mailbox* box = store::mailbox_lookup(home + "/mail/" + name, home);
    if (!box) return out;
    store::mailbox_index_now(*box);
    std::uint64_t at = 0;
    for (const store::MessageRecord& m : box->messages) {
      std::size_t s = text.find("Subject: ", at);
      // "Subject: " is 9 characters long. Each search starts at the sum of the earlier messages'
      // total_length, so each subject is found within its own message. The recent flag is masked
      // because it varies between readings.
      out.emplace_back(text.substr(s + 9, text.find('\r', s) - s - 9), m.uid, m.flags & ~store::msgflag::recent);
      at += m.total_length;
    }
    return out;
  }
  std::string home;
  bool woken = false;
};

// A move copies, syncs, and only then removes the originals: whichever
// write, sync or rename fails on the way, every message is in its old
// folder with its UID and marks, or in the new one with its marks, or in
// both; never in neither.
TEST_F(WebMailApp, AFailureAnywhereInAMoveLosesNoMessage) {
  std::string inbox;
  std::uint32_t given = 0;
  // The UIDs given run 1, 2, 3, one for each message.
  for (const char* subject : {"one", "two", "three"}) {  // as delivery stores them, each naming its identifier
    inbox += store::mailbox_separator("MAIL FROM:<a@x>", 1700000000) + "Subject: " + subject + "\r\n" +
             store::mailbox_status_block(0, ++given) + "body\r\n.\r\n";
  }
  int failed = 0;
  // For each kind of step, the nth call fails, with nth growing until the move finishes without
  // reaching it.
  for (sysio::Op op : {sysio::Op::write, sysio::Op::sync, sysio::Op::rename}) {
    for (std::uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op) << " nth " << nth);
      sysio::reset();
      store::mailbox_cache_clear();
      testing_files::write_file(home + "/mail/inbox", inbox);
      testing_files::write_file(home + "/mail/archive", "");
      std::filesystem::remove_all(home + "/mail/overview");
      ASSERT_EQ(act("set flags", "msg_1=on", "flagged seen"), 0);  // "one" is flagged before it moves
      auto before = folder("inbox");
      sysio::reset();
      sysio::fail_nth(op, nth);
      int result = act("message move", "msg_1=on&msg_2=on&dest_box=archive");
      // Whether the injected failure was actually reached; if not, the move must have succeeded
      // completely.
      bool hit = sysio::count(op) >= nth;
      sysio::reset();
      auto left = folder("inbox"), moved = folder("archive");
      for (const auto& [subject, uid, flags] : before) {
        auto same = [&subject = subject](const auto& m) { return std::get<0>(m) == subject; };
        auto old = std::find_if(left.begin(), left.end(), same);
        auto copy = std::find_if(moved.begin(), moved.end(), same);
        EXPECT_TRUE(old != left.end() || copy != moved.end()) << subject << " is lost";
        if (old != left.end()) {
          EXPECT_EQ(std::get<1>(*old), uid) << subject;
          // An original left behind may carry the deleted mark; apart from that it keeps its
          // flags.
          EXPECT_EQ(std::get<2>(*old) & ~store::msgflag::deleted, flags) << subject;
        }
        if (copy != moved.end()) {
          EXPECT_EQ(std::get<2>(*copy), flags) << subject;
        }
        // "three" was never selected, so it must stay only in the inbox whatever fails.
        if (subject == "three") {
          EXPECT_TRUE(old != left.end() && copy == moved.end());
        }
      }
      // Past the last call of this kind, the move succeeds: one message stays and two arrive, and
      // the search moves on to the next kind of step.
      if (!hit) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(left.size(), 1u);
        EXPECT_EQ(moved.size(), 2u);
        break;
      }
      failed += result != 0;
    }
  }
  EXPECT_GE(failed, 3);  // each kind of step failed a move at least once
}

// A message's header fields as a page shows them, and an old-style file in
// its text offered as a download instead of shown.
TEST_F(WebMailApp, HeadersAndInlineFilesOfAMessage) {
  // The body holds a uuencoded file "dir/hello.txt" between "begin" and "end", followed by
  // "after".
  std::string text = "Subject: =?UTF-8?B?w6l0w6k=?= <b>\"x\"\r\nFrom: A&B <a@x>\r\n\r\nsee below\r\n"
                     "begin 644 dir/hello.txt\r\n%:&5L;&\\`\r\n`\r\nend\r\nafter\r\n";
  testing_files::write_file(home + "/mail/inbox", store::mailbox_separator("MAIL FROM:<a@x>", 1700000000) + text +
                                                     ".\r\n" + store::mailbox_separator("MAIL FROM:<b@x>", 1700000000) +
                                                     "Subject: 2\r\n\r\n..dot\r\n.\r\n");
  std::unique_ptr<Application> app = open("message=1");
  // "set state" must run before the header and body functions, which read the message it selected.
  run(*app, "set state");
  struct Case {
    const char* function;
    const char* argument;
    const char* want;
  } cases[] = {
      {"header", "subject", "\xC3\xA9t\xC3\xA9 &lt;b&gt;&quot;x&quot;"},
      {"header", "subject re", "Re: \xC3\xA9t\xC3\xA9 &lt;b&gt;&quot;x&quot;"},
      {"header", "from escape", "A%26B+%3ca%40x%3e"},
      {"header", "subject escape", "%c3%a9t%c3%a9+%3cb%3e%22x%22"},
      {"header", "cc pad", "&nbsp;"},
      {"header", "cc", ""},
      {"message body", "strip_uuenc", "see below<br>\n"},
      {"uudecode", "", "hello"},
  };
  // In the escape variants a space becomes "+", and the other bytes are percent-encoded in
  // lower-case hex. strip_uuenc drops the begin block and everything after it, "after" included.
  for (const Case& c : cases) EXPECT_EQ(run(*app, c.function, c.argument), c.want) << c.function << " " << c.argument;
  EXPECT_EQ(app->variable("uuencoded").text, "1");
  // The download header names the file without its "dir/" part.
  EXPECT_NE(app->header_fields().find("filename=\"hello.txt\""), std::string::npos);
  EXPECT_EQ(run(*app, "message source"), text);
  EXPECT_NE(app->header_fields().find("filename=\"message.eml\""), std::string::npos);
  app = open("message=2");
  run(*app, "set state");
  // The doubled dot stored in the file is undone, and the terminating "." line is not part of the
  // source.
  EXPECT_EQ(run(*app, "message source"), "Subject: 2\r\n\r\n.dot\r\n");  // the stored dots undone
  EXPECT_EQ(run(*app, "uudecode"), "");
  EXPECT_EQ(app->variable("uuencoded").text, "0");
  struct Uu {
    const char* text;
    const char* name;  // nullptr: none found
    std::string data;
  } uus[] = {
      {"x\nbegin 600 a b\n#86)C\n`\nend\n", "a b", "abc"},
      {"begin 644 cut.bin\n&86)C\n", "cut.bin", "abc"},  // the line says 6 and holds 3; no "end"
      {"begin 644\n#86)C\nend\n", nullptr, ""},
      {"begin 6x4 a\n", nullptr, ""},
      {" begin 644 a\n", nullptr, ""},
  };
  // A name may contain a space, and a block with no "end" is still accepted. A begin line with no
  // name, a mode that is not octal digits, or a leading space yields no file.
  for (const Uu& u : uus) {
    std::optional<UuFile> f = uu_find(u.text);
    ASSERT_EQ(f.has_value(), u.name != nullptr) << u.text;
    if (f) {
      EXPECT_EQ(f->name, u.name);
      EXPECT_EQ(f->data, u.data);
    }
  }
}

}  // namespace
}  // namespace velmor::web::mail
