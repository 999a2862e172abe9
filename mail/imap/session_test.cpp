// The IMAP session through the test driver (no sockets): a user with real
// mailboxes in a scratch home, the registered service, a clock the test moves.
#include "mail/imap/session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "core/background.h"
#include "core/log.h"
#include "core/network.h"
#include "core/strfmt.h"
#include "core/test_link.h"
#include "core/tls.h"
#include "core/util.h"
#include "mail/imap/check.h"
#include "mail/imap/subscriptions.h"
#include "mail/pop/server.h"
#include "mail/queue/test_fixture.h"
#include "mail/store/mailbox.h"
#include "users/groups.h"
#include "users/users.h"

namespace velmor::mail {
namespace {

constexpr const char* kSecretHash = "$1$7d1ZKX5F$d2aGUoNjVu30rj26rho90/";  // "secret"

std::string message(int n, std::string_view body, std::string_view extra = {}) {
  return mailbox_separator("MAIL FROM:<bob@far.example>", 1700000000 + n * 86400) +
         "From: bob@far.example\r\nSubject: m" + std::to_string(n) + "\r\n" + std::string(extra) +
         "X-UID: " + std::to_string(n) + "\r\n\r\n" + std::string(body) + ".\r\n";
}

class ImapSessionTest : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    home = root + "/alice";
    std::filesystem::create_directories(home + "/mail");
    write_file(root + "/users", "alice," + std::string(kSecretHash) + ",Alice Liddell," + home + ",0\n");
    write_file(root + "/groups", "#0\n%mail.pop.fetch: yes\n%mail.imap.fetch: yes\n%mail.msg.size: 100\n");
    ASSERT_EQ(user_load(root + "/users"), 0);
    ASSERT_EQ(groups_load(root + "/groups"), 0);
    mailbox_cache_clear();
    imap_register();
    pop_register();
  }
  void TearDown() override {
    mailbox_cache_clear();
    QueueFixture::TearDown();
  }
  void inbox(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& m : messages) text += m;
    write_file(home + "/mail/inbox", text);
  }
  std::unique_ptr<TestLink> login(std::string_view select = "SELECT INBOX") {
    auto link = std::make_unique<TestLink>(svc::imap);
    EXPECT_TRUE(link->take().starts_with("* OK "));
    EXPECT_EQ(say(*link, "l LOGIN alice secret\r\n"), "l OK LOGIN completed\r\n");
    if (!select.empty()) {
      link->feed("s " + std::string(select) + "\r\n");
      while (background_round()) {
      }
      link->advance(std::chrono::milliseconds(50));  // a large box is indexed first
      EXPECT_NE(link->take().find("s OK ["), std::string::npos);
    }
    return link;
  }
  static std::string say(TestLink& link, std::string_view text, std::size_t piece = 0) {
    link.feed(text, piece);
    return link.take();
  }
  std::string home;
};

TEST_F(ImapSessionTest, CommandsAreReadWholeAnsweredInTurnAndGuardedBeforeLogin) {
  inbox({message(1, "one\r\n")});
  TestLink link(svc::imap);
  link.take();
  // Before LOGIN only CAPABILITY, NOOP, LOGOUT and LOGIN run; pipelined
  // commands are each answered, in order.
  EXPECT_EQ(say(link, "a CAPABILITY\r\nb SELECT INBOX\r\nc DELETE etc/passwd\r\nd NOOP\r\ne uid\r\nf FOO\r\n"),
            "* CAPABILITY IMAP4rev1 IDLE UIDPLUS MOVE NAMESPACE SPECIAL-USE\r\na OK CAPABILITY completed\r\n"
            "b BAD Not in correct auth state\r\nc BAD Not in correct auth state\r\nd OK NOOP completed\r\n"
            "e BAD Unknown command\r\nf BAD Unknown command `FOO'\r\n");
  // A password with '"' and '\' quoted, then as literals a byte at a time.
  write_file(root + "/users", "alice," + md5_crypt("p\"w\\d", "$1$abcde$") + ",A," + home + ",0\n");
  ASSERT_EQ(user_load(root + "/users"), 0);
  EXPECT_EQ(say(link, "g LOGIN alice \"p\\\"w\\\\d\"\r\n"), "g OK LOGIN completed\r\n");
  TestLink other(svc::imap);
  other.take();
  EXPECT_EQ(say(other, "h LOGIN {5}\r\nalice {5}\r\np\"w\\d\r\n", 1),
            "+ Ready for literal data\r\n+ Ready for literal data\r\nh OK LOGIN completed\r\n");
  // An over-long line gets its own tagged BAD; the next command is served.
  EXPECT_EQ(say(other, "i NOOP " + std::string(20000, 'x') + "\r\nj NOOP\r\n"),
            "i BAD command line too long\r\nj OK NOOP completed\r\n");
  // A tag is echoed without its control characters, and a name without a
  // closing brace at its end, which would end the reply like a literal.
  EXPECT_EQ(say(other, "k\rl APPEND INBOX {x}\r\nl STATUS {3}\r\n{5} (MESSAGES)\r\n"),
            "k?l BAD Invalid size argument\r\nl NO Invalid mailbox - {5?\r\n");
  // A wrong password is answered a second late; what follows waits its turn.
  TestLink third(svc::imap);
  third.take();
  EXPECT_EQ(say(third, "k LOGIN alice wrong\r\nm NOOP\r\n"), "");
  third.advance(std::chrono::seconds(1));
  EXPECT_EQ(third.take(), "k NO Bad LOGIN user name/password\r\nm OK NOOP completed\r\n");
}

TEST_F(ImapSessionTest, NamesStayInTheHome) {
  auto link = login("");
  for (const char* name :
       {"../x", "/etc/passwd", "~root/x", "mail/.forward", ".forward", "mail//x", "mail/overview/inbox", "mail/inbox~",
        "a\x01"
        "b",
        "mail/../../x"}) {
    std::string quoted = "\"" + std::string(name) + "\"";
    EXPECT_EQ(say(*link, "a SELECT " + quoted + "\r\n"), "a NO Invalid mailbox name\r\n") << name;
    EXPECT_EQ(say(*link, "b CREATE " + quoted + "\r\n"), "b NO Invalid mailbox name\r\n") << name;
    EXPECT_EQ(say(*link, "c DELETE " + quoted + "\r\n"), "c NO Invalid mailbox name\r\n") << name;
    EXPECT_EQ(say(*link, "d LIST \"\" " + quoted + "\r\n"), "d NO Invalid mailbox name\r\n") << name;
  }
  EXPECT_EQ(say(*link, "e LIST \"~\" \"*\"\r\n"), "e NO Invalid mailbox name\r\n");
  // LIST gives what SELECT takes: the inbox as INBOX, folders, no overview,
  // dot files or "~" files; "%" stops at "/".
  write_file(home + "/.forward", "x\n");
  write_file(home + "/mail/inbox~", "");
  EXPECT_EQ(say(*link, "f CREATE mail/work\r\ng CREATE mail/work\r\nh CREATE INBOX\r\n"),
            "f OK create completed\r\ng NO create failed: mailbox already exists\r\nh NO can't create INBOX\r\n");
  const std::string special =
      "* LIST (\\Drafts) \"/\" \"Drafts\"\r\n* LIST (\\Junk) \"/\" \"Junk\"\r\n* LIST (\\Sent) \"/\" \"Sent\"\r\n"
      "* LIST (\\Trash) \"/\" \"Trash\"\r\n";
  EXPECT_EQ(say(*link, "i LIST \"\" *\r\n"), "* LIST () \"/\" \"INBOX\"\r\n" + special +
                                                "* LIST (\\Noselect) \"/\" \"mail\"\r\n* LIST () \"/\" \"mail/work\"\r\n"
                                                "i OK LIST completed\r\n");
  EXPECT_EQ(say(*link, "j LIST \"\" %\r\n"),
            "* LIST () \"/\" \"INBOX\"\r\n" + special + "* LIST (\\Noselect) \"/\" \"mail\"\r\nj OK LIST completed\r\n");
  // RENAME takes the overview along, refuses an existing target; DELETE of a
  // missing box is NO.
  EXPECT_TRUE(say(*link, "k STATUS mail/work (UIDVALIDITY)\r\n").starts_with("* STATUS \"mail/work\" (UIDVALIDITY "));
  EXPECT_EQ(say(*link, "l CREATE mail/play\r\nm RENAME mail/work mail/play\r\nn RENAME mail/work mail/done\r\n"),
            "l OK create completed\r\nm NO rename failed: mailbox already exists\r\nn OK rename completed\r\n");
  EXPECT_TRUE(std::filesystem::exists(home + "/mail/overview/done"));
  EXPECT_FALSE(std::filesystem::exists(home + "/mail/overview/work"));
  EXPECT_EQ(say(*link, "o DELETE mail/work\r\np DELETE mail/done\r\n"),
            "o NO delete failed: no such mailbox\r\np OK delete completed\r\n");
  EXPECT_FALSE(std::filesystem::exists(home + "/mail/overview/done"));
  // Subscriptions live with the connection; FIND lists the mailboxes alone.
  EXPECT_EQ(say(*link,
                "q SUBSCRIBE mail/play\r\nr LSUB \"\" *\r\ns UNSUBSCRIBE mail/play\r\nt UNSUBSCRIBE mail/play\r\n"
                "u FIND ALL.MAILBOXES mail/*\r\nv STATUS mail/play (MESSAGES UIDNEXT)\r\n"),
            "q OK SUBSCRIBE mail/play completed\r\n* LSUB () \"/\" \"mail/play\"\r\nr OK LSUB completed\r\n"
            "s OK UNSUBSCRIBE mail/play completed\r\nt NO Mailbox not in subscribe list\r\n"
            "* MAILBOX \"mail/play\"\r\nu OK FIND ALL.MAILBOXES * completed\r\n"
            "* STATUS \"mail/play\" (MESSAGES 0 UIDNEXT 1)\r\nv OK Status completed\r\n");
}

// The home's other files are the user's: never listed, opened, indexed,
// cut, renamed or removed as mailboxes. Boxes the suite made outside the
// mail folder, and every file in it, are mailboxes.
TEST_F(ImapSessionTest, TheHomesOtherFilesAreNeverMailboxes) {
  inbox({message(1, "one\r\n")});
  write_file(home + "/notes.txt", "my notes\n");
  std::filesystem::create_directories(home + "/Documents");
  write_file(home + "/Documents/report.txt", "From me, the report\n");
  write_file(home + "/mail/old", message(5, "kept in mbox form\r\n"));
  // An index a former version made of a user's file does not make it one.
  std::filesystem::create_directories(home + "/overview");
  write_file(home + "/overview/notes.txt", "#msg\n");
  auto link = login("");
  for (const char* name : {"notes.txt", "Documents/report.txt", "Documents"}) {
    std::string n = name;
    EXPECT_EQ(say(*link, "a STATUS " + n + " (MESSAGES)\r\nb EXAMINE " + n + "\r\n"),
              "a NO Invalid mailbox - " + n + "\r\nb NO Invalid mailbox - " + n + "\r\n");
    say(*link, "s SELECT INBOX\r\n");
    EXPECT_EQ(say(*link, "c APPEND " + n + " {5}\r\nhello\r\nd COPY 1 " + n + "\r\ne DELETE " + n +
                             "\r\nf RENAME " + n + " stolen\r\n"),
              "c NO [CANNOT] Not a mailbox\r\nd NO [CANNOT] Not a mailbox\r\ne NO delete failed: no such mailbox\r\n"
              "f NO rename failed: no such mailbox\r\n")
        << n;
  }
  EXPECT_EQ(read_file(home + "/notes.txt"), "my notes\n");
  EXPECT_EQ(read_file(home + "/Documents/report.txt"), "From me, the report\n");
  EXPECT_FALSE(std::filesystem::exists(home + "/Documents/overview"));
  // CREATE outside the mail folder makes a mailbox, and marks the folders
  // on the way, an existing one of the user's too.
  EXPECT_EQ(say(*link, "g CREATE Archive/2024\r\nh CREATE Documents/letters\r\ni LIST \"\" *\r\n"),
            "g OK create completed\r\nh OK create completed\r\n"
            "* LIST () \"/\" \"INBOX\"\r\n* LIST (\\Noselect) \"/\" \"Archive\"\r\n* LIST () \"/\" \"Archive/2024\"\r\n"
            "* LIST (\\Noselect) \"/\" \"Documents\"\r\n* LIST () \"/\" \"Documents/letters\"\r\n"
            "* LIST (\\Drafts) \"/\" \"Drafts\"\r\n* LIST (\\Junk) \"/\" \"Junk\"\r\n* LIST (\\Sent) \"/\" \"Sent\"\r\n"
            "* LIST (\\Trash) \"/\" \"Trash\"\r\n* LIST (\\Noselect) \"/\" \"mail\"\r\n* LIST () \"/\" \"mail/old\"\r\n"
            "i OK LIST completed\r\n");
  EXPECT_EQ(say(*link, "j STATUS mail/old (MESSAGES)\r\n"),
            "* STATUS \"mail/old\" (MESSAGES 1)\r\nj OK Status completed\r\n");
  // A mailbox the user wrote over with a text of their own is theirs again.
  write_file(home + "/Archive/2024", "draft of a letter\n");
  EXPECT_EQ(say(*link, "k STATUS Archive/2024 (MESSAGES)\r\n"), "k NO Invalid mailbox - Archive/2024\r\n");
  EXPECT_EQ(read_file(home + "/Archive/2024"), "draft of a letter\n");
}

// RENAME INBOX moves its messages to the new box and leaves INBOX empty;
// names below INBOX, in any case, are INBOX's own, and INBOX is listed once.
TEST_F(ImapSessionTest, RenameInboxBelowItselfLeavesItEmptyAndListedOnce) {
  inbox({message(1, "one\r\n"), message(2, "two\r\n")});
  auto link = login("");
  EXPECT_EQ(say(*link, "a RENAME INBOX INBOX/sub\r\nb STATUS INBOX (MESSAGES)\r\nc STATUS inbox/sub (MESSAGES)\r\n"),
            "a OK rename completed\r\n* STATUS \"INBOX\" (MESSAGES 0)\r\nb OK Status completed\r\n"
            "* STATUS \"inbox/sub\" (MESSAGES 2)\r\nc OK Status completed\r\n");
  EXPECT_EQ(say(*link, "d CREATE Inbox/other\r\ne LIST \"\" inbox*\r\nf LIST \"\" %\r\n"),
            "d OK create completed\r\n* LIST () \"/\" \"INBOX\"\r\n* LIST () \"/\" \"INBOX/other\"\r\n"
            "* LIST () \"/\" \"INBOX/sub\"\r\ne OK LIST completed\r\n"
            "* LIST () \"/\" \"INBOX\"\r\n* LIST (\\Drafts) \"/\" \"Drafts\"\r\n* LIST (\\Junk) \"/\" \"Junk\"\r\n"
            "* LIST (\\Sent) \"/\" \"Sent\"\r\n* LIST (\\Trash) \"/\" \"Trash\"\r\n* LIST (\\Noselect) \"/\" \"mail\"\r\n"
            "f OK LIST completed\r\n");
  EXPECT_EQ(say(*link, "g CREATE INBOX/\r\n"), "g NO can't create INBOX\r\n");
}

TEST_F(ImapSessionTest, FetchStoreAndSequenceSetsCostWhatTheyMatch) {
  inbox({message(1, "one\r\n..dot\r\n"), message(2, "two\r\n"), message(3, "three\r\n"), message(4, "four\r\n")});
  auto link = login();
  // A number past the end is BAD with nothing done; "*" is the last one.
  EXPECT_EQ(say(*link, "a STORE 2:9 +FLAGS (\\Deleted)\r\n"), "a BAD Invalid message set\r\n");
  EXPECT_EQ(say(*link, "b STORE 3:* +FLAGS.SILENT (\\Deleted \\Flagged)\r\nc FETCH 1:* (FLAGS)\r\n"),
            "b OK STORE completed\r\n* 1 FETCH (FLAGS ())\r\n* 2 FETCH (FLAGS ())\r\n"
            "* 3 FETCH (FLAGS (\\Flagged \\Deleted))\r\n* 4 FETCH (FLAGS (\\Flagged \\Deleted))\r\n"
            "c OK FETCH completed\r\n");
  // UID ranges are clamped, absent UIDs skipped.
  EXPECT_TRUE(say(*link, "d UID FETCH 2:4294967295 (FLAGS)\r\n").starts_with("* 2 FETCH (FLAGS () UID 2)"));
  EXPECT_EQ(say(*link, "e UID STORE 1,3,99 FLAGS (\\Answered \\Draft \\Seen)\r\n"),
            "* 1 FETCH (UID 1 FLAGS (\\Seen \\Answered \\Draft))\r\n"
            "* 3 FETCH (UID 3 FLAGS (\\Seen \\Answered \\Draft))\r\ne OK STORE completed\r\n");
  // BODY[] is the message as sent, and sets \Seen.
  std::string out = say(*link, "f FETCH 2 BODY[]\r\n");
  const std::string plain2 = "From: bob@far.example\r\nSubject: m2\r\n\r\ntwo\r\n";
  std::vector<std::pair<std::string, imap_check::Value>> items;
  std::uint32_t seq = 0;
  ASSERT_EQ(imap_check::Reader(out.substr(0, out.find("f OK"))).fetch(seq, items), "") << out;
  EXPECT_EQ(imap_check::find(items, "BODY[]")->text, plain2);
  EXPECT_NE(out.find("FLAGS (\\Seen)"), std::string::npos) << out;
  EXPECT_EQ(say(*link, "g FETCH 1 BODY[TEXT]\r\n"),
            "* 1 FETCH (BODY[TEXT] {11}\r\none\r\n.dot\r\n UID 1)\r\ng OK FETCH completed\r\n");
  // A partial past the end is empty.
  EXPECT_EQ(say(*link, "h FETCH 2 BODY.PEEK[]<1000.10>\r\n"),
            "* 2 FETCH (BODY[]<1000> {0}\r\n UID 2)\r\nh OK FETCH completed\r\n");
  // The flags reach the overview by the connection's end at the latest.
  link->finish();
  std::string overview = read_file(home + "/mail/overview/inbox");
  EXPECT_NE(overview.find("#flags 3 "), std::string::npos);
  mailbox_cache_clear();
  Mailbox* box = mailbox_lookup(home + "/mail/inbox");
  ASSERT_TRUE(box);
  auto it = box->messages.begin();
  EXPECT_EQ(it->flags & 0xc38u, msgflag::seen | msgflag::answered | msgflag::draft);
  ++it;
  EXPECT_TRUE(it->flags & msgflag::seen);
  ++it;
  ++it;
  EXPECT_EQ(it->flags & 0xc38u, msgflag::deleted | msgflag::flagged);
}

TEST_F(ImapSessionTest, AFetchOfTheWholeBoxReadsEachByteAboutOnce) {
  std::vector<std::string> box;
  std::string fields;
  for (int f = 0; f < 20; ++f) fields += "X-Field-" + std::to_string(f) + ": value\r\n";
  for (int n = 1; n <= 300; ++n) {
    std::string body = n % 2 ? "plain\r\n"
                             : "--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b\r\nContent-Type: image/png\r\n\r\n" +
                                   std::string(n * 40, 'x') + "\r\n--b--\r\n";
    box.push_back(message(n, body, fields + (n % 2 ? "" : "Content-Type: multipart/mixed; boundary=b\r\n")));
  }
  inbox(box);
  auto link = login();
  std::uint64_t size = static_cast<std::uint64_t>(file_size(home + "/mail/inbox"));
  sysio::reset();
  std::string out = say(*link, "f FETCH 1:* (FLAGS ENVELOPE BODYSTRUCTURE RFC822.SIZE)\r\n");
  ASSERT_TRUE(out.ends_with("f OK FETCH completed\r\n"));
  EXPECT_NE(out.find("(\"IMAGE\" \"PNG\" NIL NIL NIL \"7BIT\" 12000 NIL NIL NIL NIL)"), std::string::npos);
  EXPECT_LE(sysio::bytes_read(), 2 * size);
}

// The lines the mailbox keeps in a message about itself never reach a
// client: not in any section, size, search or POP3 reply, whether the
// overview knows where they lie or they are found when first needed.
TEST_F(ImapSessionTest, WhatAClientFetchesIsWhatWasStored) {
  inbox({message(1, "body\r\n", "X-RCPT-TO: alice\r\nX-Processed-By: Velmor Mail Suite (2.0.49)\r\n")});
  const std::string delivered =
      "From: bob@far.example\r\nSubject: m1\r\nX-Processed-By: Velmor Mail Suite (2.0.49)\r\n\r\nbody\r\n";
  const std::string appended =
      "From: ann@far.example\r\nTo: alice@site.example\r\nSubject: kept as sent\r\nMessage-ID: <1@far.example>\r\n"
      "\r\nHello,\r\n.a line with a dot\r\n\r\nbye\r\n";
  auto link = login();
  EXPECT_TRUE(say(*link, "a APPEND INBOX (\\Seen) {" + std::to_string(appended.size()) + "}\r\n" + appended + "\r\n")
                  .ends_with("APPEND completed\r\n"));
  for (int round = 0; round < 2; ++round) {
    for (const auto& [n, text] : {std::pair{1, delivered}, std::pair{2, appended}}) {
      std::string out = say(*link, "f FETCH " + std::to_string(n) +
                                       " (RFC822.SIZE BODY.PEEK[] BODY.PEEK[HEADER] BODY.PEEK[1.MIME]"
                                       " BODY.PEEK[HEADER.FIELDS.NOT (Subject)] BODY.PEEK[]<10.60>)\r\n");
      std::vector<std::pair<std::string, imap_check::Value>> items;
      std::uint32_t seq = 0;
      ASSERT_EQ(imap_check::Reader(out.substr(0, out.find("f OK"))).fetch(seq, items), "") << out;
      const std::string header = text.substr(0, text.find("\r\n\r\n") + 4);
      std::string others = header;
      others.erase(others.find("Subject:"), others.find("\r\n", others.find("Subject:")) + 2 - others.find("Subject:"));
      EXPECT_EQ(imap_check::find(items, "RFC822.SIZE")->text, std::to_string(text.size()));
      EXPECT_EQ(imap_check::find(items, "BODY[]")->text, text);
      EXPECT_EQ(imap_check::find(items, "BODY[HEADER]")->text, header);
      EXPECT_EQ(imap_check::find(items, "BODY[1.MIME]")->text, header);
      EXPECT_EQ(imap_check::find(items, "BODY[HEADER.FIELDS.NOT (Subject)]")->text, others);
      EXPECT_EQ(imap_check::find(items, "BODY[]<10>")->text, text.substr(10, 60));
    }
    EXPECT_EQ(say(*link, "s SEARCH OR HEADER X-UID \"\" OR HEADER Status \"\" OR TEXT X-RCPT TEXT \"X-Status\"\r\n"),
              "* SEARCH\r\ns OK SEARCH completed\r\n");
    EXPECT_EQ(say(*link, "s SEARCH HEADER X-Processed-By Velmor\r\n"), "* SEARCH 1\r\ns OK SEARCH completed\r\n");
    if (round == 1) break;
    // An overview written before the places were kept.
    link->finish();
    std::string overview = read_file(home + "/mail/overview/inbox");
    for (std::size_t at; (at = overview.find("#hide")) != std::string::npos;)
      overview.erase(at, overview.find('\n', at) + 1 - at);
    write_file(home + "/mail/overview/inbox", overview);
    mailbox_cache_clear();
    link = login();
  }
  link->finish();
  TestLink pop(svc::pop);
  pop.take();
  say(pop, "USER alice\r\nPASS secret\r\n");
  EXPECT_EQ(say(pop, "LIST\r\nRETR 2\r\n"),
            strprintf("+OK 2 messages (%zu octets)\r\n1 %zu\r\n2 %zu\r\n.\r\n+OK %zu octets\r\n",
                      delivered.size() + appended.size(), delivered.size(), appended.size(), appended.size()) +
                "From: ann@far.example\r\nTo: alice@site.example\r\nSubject: kept as sent\r\n"
                "Message-ID: <1@far.example>\r\n\r\nHello,\r\n..a line with a dot\r\n\r\nbye\r\n.\r\n");
  EXPECT_EQ(say(pop, "TOP 1 0\r\n"), strprintf("+OK %zu octets\r\n", delivered.size() - 6) +
                                         delivered.substr(0, delivered.size() - 6) + ".\r\n");
}

// A large mailbox is indexed or rewritten in slices between the loop's
// passes: the session that asked answers once the work is done, and the
// others are served meanwhile (counted through the loop, not timed).
TEST_F(ImapSessionTest, FirstIndexesAndExpungesOfLargeBoxesRunInSlicesWhileOthersAreServed) {
  mailbox_set_slice_bytes(16 * 1024);
  std::vector<std::string> box;
  for (int n = 1; n <= 200; ++n) box.push_back(message(n, std::string(1000, 'x') + "\r\n"));
  inbox(box);  // no overview yet
  TestLink other(svc::imap);
  other.take();
  auto served_while_busy = [&other] {
    int rounds = 0;
    while (background_round()) {
      ++rounds;
      EXPECT_EQ(say(other, "n NOOP\r\n"), "n OK NOOP completed\r\n");
    }
    return rounds;
  };
  TestLink imap(svc::imap);
  imap.take();
  EXPECT_EQ(say(imap, "l LOGIN alice secret\r\ns SELECT INBOX\r\nf FETCH 200 (UID)\r\n"), "l OK LOGIN completed\r\n");
  EXPECT_GE(served_while_busy(), 8);
  imap.advance(std::chrono::milliseconds(50));
  std::string selected = imap.take();
  EXPECT_TRUE(selected.starts_with("* 200 EXISTS\r\n")) << selected;
  EXPECT_TRUE(selected.ends_with("* 200 FETCH (UID 200)\r\nf OK FETCH completed\r\n")) << selected;
  // An IMAP session's EXPUNGE, then POP3's QUIT, each in slices.
  say(imap, "d STORE 1 +FLAGS.SILENT (\\Deleted)\r\n");
  EXPECT_EQ(say(imap, "e EXPUNGE\r\nn NOOP\r\n"), "");
  EXPECT_GE(served_while_busy(), 8);
  imap.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(imap.take(), "* 1 EXPUNGE\r\n* 199 EXISTS\r\ne OK EXPUNGE completed\r\nn OK NOOP completed\r\n");
  imap.finish();
  TestLink pop(svc::pop);
  pop.take();
  say(pop, "USER alice\r\nPASS secret\r\nDELE 1\r\nDELE 199\r\n");
  EXPECT_EQ(say(pop, "QUIT\r\n"), "");
  EXPECT_GE(served_while_busy(), 8);
  pop.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(pop.take().ends_with("shutdown (197 messages left)\r\n"));
  // A client gone before QUIT's answer: the deletions are still made; a
  // session that comes in meanwhile has the messages present then.
  TestLink gone(svc::pop);
  gone.take();
  say(gone, "USER alice\r\nPASS secret\r\nDELE 197\r\nQUIT\r\n");
  gone.vanish();
  TestLink early(svc::pop);
  early.take();
  EXPECT_TRUE(say(early, "USER alice\r\nPASS secret\r\n").ends_with("+OK 197 messages waiting for alice\r\n"));
  EXPECT_GE(served_while_busy(), 8);
  EXPECT_TRUE(say(early, "RETR 197\r\n").starts_with("+OK "));
  early.finish();
  TestLink later(svc::pop);
  later.take();
  EXPECT_TRUE(say(later, "USER alice\r\nPASS secret\r\n").ends_with("+OK 196 messages waiting for alice\r\n"));
  later.finish();
  mailbox_cache_clear();
  Mailbox* after = mailbox_lookup(home + "/mail/inbox");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->count, 196);
  EXPECT_EQ(after->messages.front().uid, 3u);
  EXPECT_EQ(after->messages.back().uid, 198u);
  mailbox_set_slice_bytes(0);
}

TEST_F(ImapSessionTest, ExamineIsReadOnly) {
  inbox({message(1, "one\r\n")});
  auto link = login("EXAMINE INBOX");
  EXPECT_EQ(say(*link, "a STORE 1 +FLAGS (\\Deleted)\r\nb EXPUNGE\r\n"),
            "a NO STORE failure: mailbox is read-only\r\nb NO Expunge failure: mailbox is read-only\r\n");
  EXPECT_EQ(say(*link, "c FETCH 1 (BODY[] FLAGS)\r\n").find("Seen"), std::string::npos);
  link->finish();
  mailbox_cache_clear();
  EXPECT_FALSE(mailbox_lookup(home + "/mail/inbox")->messages.front().flags & msgflag::seen);
}

TEST_F(ImapSessionTest, SessionsShareABoxEachInItsOwnViewAndWithPop3) {
  inbox({message(1, "one\r\n"), message(2, "two\r\n"), message(3, "three\r\n")});
  auto open_files = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto files = open_files();
  auto a = login();
  auto b = login();
  EXPECT_EQ(open_files(), files + 1);  // the sessions read the box through one descriptor
  // A POP3 session comes in beside them, with the messages present now.
  TestLink pop(svc::pop);
  pop.take();
  EXPECT_TRUE(say(pop, "USER alice\r\nPASS secret\r\n").ends_with("+OK 3 messages waiting for alice\r\n"));
  // a deletes message 2; b, in the middle of its work, keeps its numbers:
  // no EXPUNGE during FETCH, STORE or SEARCH; it comes at the next NOOP.
  EXPECT_EQ(say(*a, "a1 STORE 2 +FLAGS.SILENT (\\Deleted)\r\na2 EXPUNGE\r\n"),
            "a1 OK STORE completed\r\n* 2 EXPUNGE\r\n* 2 EXISTS\r\na2 OK EXPUNGE completed\r\n");
  EXPECT_EQ(say(*b, "b1 FETCH 3 (UID FLAGS)\r\nb2 SEARCH ALL\r\n"),
            "* 3 FETCH (UID 3 FLAGS ())\r\nb1 OK FETCH completed\r\n* SEARCH 1 3\r\nb2 OK SEARCH completed\r\n");
  EXPECT_EQ(say(*b, "b3 FETCH 2 (FLAGS)\r\n"), "b3 NO Some of the requested messages no longer exist\r\n");
  // A COPY that names it copies nothing.
  EXPECT_EQ(say(*b, "b3 CREATE saved\r\nb3 COPY 1:3 saved\r\n"),
            "b3 OK create completed\r\nb3 NO Some of the requested messages no longer exist\r\n");
  EXPECT_EQ(read_file(home + "/saved"), "");
  EXPECT_EQ(say(*b, "b4 NOOP\r\n"), "* 2 EXPUNGE\r\nb4 OK NOOP completed\r\n");
  // New mail shows at the next command.
  write_file(home + "/mail/inbox", read_file(home + "/mail/inbox") + message(9, "nine\r\n"));
  mailbox_lookup(home + "/mail/inbox");
  EXPECT_EQ(say(*b, "b5 NOOP\r\n"), "* 3 EXISTS\r\n* 1 RECENT\r\nb5 OK NOOP completed\r\n");
  // POP3 keeps its three (the expunged one read from the file it holds,
  // the new one left for its next session); a second POP3 session waits.
  std::string held = say(pop, "UIDL\r\nTOP 2 0\r\n");
  EXPECT_TRUE(held.starts_with("+OK\r\n1 1\r\n2 2\r\n3 3\r\n.\r\n+OK ")) << held;
  EXPECT_NE(held.find("Subject: m2\r\n"), std::string::npos) << held;
  TestLink pop2(svc::pop);
  pop2.take();
  EXPECT_EQ(say(pop2, "USER alice\r\nPASS secret\r\n").substr(30, 13), "-ERR [IN-USE]");
  // Its deletions apply at QUIT, by identifier, and the IMAP sessions hear them.
  EXPECT_TRUE(say(pop, "DELE 1\r\nDELE 2\r\nQUIT\r\n").ends_with("shutdown (2 messages left)\r\n"));
  EXPECT_EQ(say(*b, "b6 NOOP\r\n"), "* 1 EXPUNGE\r\nb6 OK NOOP completed\r\n");
  EXPECT_TRUE(say(*a, "a3 NOOP\r\n").starts_with("* 1 EXPUNGE\r\n* 2 EXISTS\r\n"));
}

TEST_F(ImapSessionTest, AppendAndCopyStoreWholeMessagesOrNothing) {
  inbox({message(1, "one\r\n")});
  auto link = login();
  const std::string body = "Subject: hi\r\nStatus: RO\r\nX-UID: 77\r\n\r\n.dot\r\nlast";
  // Sizes: digits, within the group's limit (100 KB here), not empty.
  EXPECT_EQ(say(*link, "a APPEND INBOX {0}\r\n"), "a BAD Invalid size argument\r\n");
  EXPECT_EQ(say(*link, "b APPEND INBOX {-1}\r\n"), "b BAD Invalid size argument\r\n");
  EXPECT_EQ(say(*link, "c APPEND INBOX {99999999999}\r\n"), "c NO [TOOBIG] message larger than 102400 bytes\r\n");
  EXPECT_EQ(say(*link, "d APPEND nowhere {5}\r\nhello\r\n"), "d NO [TRYCREATE] Mailbox does not exist\r\n");
  const std::string before = read_file(home + "/mail/inbox");
  // A client gone in the middle of its literal leaves the mailbox as it was.
  {
    TestLink gone(svc::imap);
    gone.take();
    say(gone, "l LOGIN alice secret\r\nx APPEND INBOX {100}\r\nSubject: half\r\n");
    gone.vanish();
  }
  EXPECT_EQ(read_file(home + "/mail/inbox"), before);
  // Sent a byte at a time: stored as delivery stores, with the next UID and
  // the flags asked for.
  std::string cmd =
      "e APPEND INBOX (\\Seen \\Flagged) \"01-Feb-2026 10:00:00 +0000\" {" + std::to_string(body.size()) + "}\r\n";
  const std::uint32_t validity = mailbox_lookup(home + "/mail/inbox")->uid_validity;
  EXPECT_EQ(say(*link, cmd + body + "\r\n", 1),
            "+ Ready for message body\r\n* 2 EXISTS\r\n* 1 RECENT\r\ne OK [APPENDUID " + std::to_string(validity) +
                " 2] APPEND completed\r\n");
  std::string box = read_file(home + "/mail/inbox");
  EXPECT_EQ(box.substr(before.size()).find("Status: RO"), std::string::npos);
  EXPECT_NE(box.find("\r\nSubject: hi\r\nStatus:     R\r\nX-Status:      \r\nX-UID: 2\r\n\r\n..dot\r\nlast\r\n.\r\n"),
            std::string::npos);
  EXPECT_EQ(say(*link, "f FETCH 2 (FLAGS BODY.PEEK[TEXT])\r\n"),
            "* 2 FETCH (FLAGS (\\Seen \\Flagged \\Recent) BODY[TEXT] {12}\r\n.dot\r\nlast\r\n UID 2)\r\n"
            "f OK FETCH completed\r\n");
  EXPECT_EQ(mailbox_lookup(home + "/mail/inbox")->messages.back().internal_date, 1769940000);  // 1 Feb 2026 10:00 UTC
  // COPY gives the target's next UIDs and carries the flags.
  EXPECT_EQ(say(*link, "g COPY 1:2 nowhere\r\nh CREATE work\r\n"),
            "g NO [TRYCREATE] Invalid mailbox: can't copy messages\r\nh OK create completed\r\n");
  const std::string work_validity = std::to_string(mailbox_lookup(home + "/work", home)->uid_validity);
  EXPECT_EQ(say(*link, "i COPY 2,1 work\r\n"), "i OK [COPYUID " + work_validity + " 1:2 1:2] COPY completed\r\n");
  std::string work = read_file(home + "/work");
  EXPECT_NE(work.find("X-UID: 1\r\n\r\none"), std::string::npos);
  EXPECT_NE(work.find("X-UID: 2\r\n\r\n..dot"), std::string::npos);
  Mailbox* target = mailbox_lookup(home + "/work", home);
  ASSERT_EQ(target->messages.size(), 2u);
  EXPECT_EQ(target->messages.back().flags & (msgflag::seen | msgflag::flagged), msgflag::seen | msgflag::flagged);
  // A failed write of the copies leaves the target as it was.
  sysio::fail_nth(sysio::Op::write, 2);
  EXPECT_EQ(say(*link, "j COPY 1:2 work\r\n").substr(0, 18), "j NO COPY failed: ");
  EXPECT_EQ(read_file(home + "/work"), work);
}

// While delivery writes into the target, APPEND and COPY wait and then
// store, each answering for itself; what the client sent behind them waits
// its turn.
TEST_F(ImapSessionTest, StoringWaitsForDeliveryToFinishWriting) {
  inbox({message(1, "one\r\n")});
  auto link = login();
  Mailbox* box = mailbox_lookup(home + "/mail/inbox");
  ASSERT_NE(box, nullptr);
  const struct {
    std::string command, answer;
  } cases[] = {
      {"a APPEND INBOX {10}\r\nSubject:\r\n\r\nb NOOP\r\n", "a OK [APPENDUID "},
      {"c COPY 1 INBOX\r\nd NOOP\r\n", "c OK [COPYUID "},
  };
  for (const auto& k : cases) {
    box->appending = true;
    EXPECT_EQ(say(*link, k.command), "") << k.command;
    box->appending = false;
    link->advance(std::chrono::milliseconds(50));
    std::string later = link->take();
    EXPECT_NE(later.find(k.answer), std::string::npos) << later;
    EXPECT_NE(later.find(" OK NOOP completed\r\n"), std::string::npos) << later;
    EXPECT_LT(later.find(k.answer), later.find(" OK NOOP completed\r\n")) << later;
  }
  EXPECT_EQ(box->messages.size(), 3u);
}

// The text of one FETCH item of a response, as a client reads it.
std::string fetched(const std::string& response, std::string_view item) {
  std::vector<std::pair<std::string, imap_check::Value>> items;
  std::uint32_t seq = 0;
  // the untagged response, without the tagged line that ends the reply
  std::string first = response.substr(0, response.rfind("\r\n", response.size() - 3) + 2);
  if (!imap_check::Reader(first).fetch(seq, items).empty()) return "unreadable: " + response.substr(0, 200);
  const imap_check::Value* v = imap_check::find(items, item);
  return v ? v->text : "missing";
}

// What a client APPENDs comes back as it sent it (each line end made CR LF,
// the last line given one), whatever the lengths of its lines; and so does
// a copy of it.
TEST_F(ImapSessionTest, AppendedAndCopiedMessagesComeBackAsSent) {
  write_file(root + "/groups", "#0\n%mail.imap.fetch: yes\n%mail.msg.size: 8192\n");
  ASSERT_EQ(groups_load(root + "/groups"), 0);
  std::string literal = "Subject: every length\r\nX-Long: " + std::string(1500, 'h') + "\n\r\n";
  std::string expected = "Subject: every length\r\nX-Long: " + std::string(1500, 'h') + "\r\n\r\n";
  for (std::size_t n = 1; n <= 2000; ++n) {
    std::string line(n, static_cast<char>('a' + n % 26));
    if (n % 5 == 0) line[0] = '.';
    literal += line + (n % 2 ? "\r\n" : "\n");
    expected += line + "\r\n";
  }
  literal += "no line end";
  expected += "no line end\r\n";
  inbox({});
  auto link = login();
  EXPECT_NE(say(*link, "a APPEND INBOX {" + std::to_string(literal.size()) + "}\r\n" + literal + "\r\n")
                .find("a OK [APPENDUID"),
            std::string::npos);
  auto differs_at = [&](const std::string& got) {
    return std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
  };
  std::string body = imap_check::without_bookkeeping(fetched(say(*link, "b FETCH 1 BODY.PEEK[]\r\n"), "BODY[]"));
  EXPECT_TRUE(body == expected) << "first difference at " << differs_at(body);
  EXPECT_NE(say(*link, "c CREATE saved\r\nd COPY 1 saved\r\ne SELECT saved\r\n").find("e OK"), std::string::npos);
  std::string copy = imap_check::without_bookkeeping(fetched(say(*link, "f FETCH 1 BODY.PEEK[]\r\n"), "BODY[]"));
  EXPECT_TRUE(copy == expected) << "first difference at " << differs_at(copy);
}

// Keywords are kept like the flags: in the overview before the STORE's OK,
// heard by the other sessions, named by FLAGS and PERMANENTFLAGS, carried
// by APPEND and COPY, found by SEARCH, there after a restart; a mailbox
// keeps 64 of them.
TEST_F(ImapSessionTest, KeywordsAreKeptAcrossSessionsAndRestarts) {
  inbox({message(1, "one\r\n"), message(2, "two\r\n")});
  const std::string system = "\\Answered \\Flagged \\Deleted \\Seen \\Draft";
  auto a = login();
  auto b = login();
  auto told = [&](std::string_view names) {
    return "* FLAGS (" + system + std::string(names) + ")\r\n* OK [PERMANENTFLAGS (" + system + std::string(names) +
           " \\*)] Limited\r\n";
  };
  EXPECT_EQ(say(*a, "a STORE 1 +FLAGS ($Forwarded $Junk)\r\n"),
            told(" $Forwarded $Junk") + "* 1 FETCH (FLAGS ($Forwarded $Junk))\r\na OK STORE completed\r\n");
  EXPECT_NE(read_file(home + "/mail/overview/inbox").find("#keyword 1 $Junk\n"), std::string::npos);
  EXPECT_EQ(say(*b, "b NOOP\r\n"),
            told(" $Forwarded $Junk") + "* 1 FETCH (UID 1 FLAGS ($Forwarded $Junk))\r\nb OK NOOP completed\r\n");
  EXPECT_EQ(say(*a, "c STORE 1 -FLAGS ($JUNK)\r\nd STORE 2 FLAGS.SILENT (\\Seen site-word)\r\n"),
            "* 1 FETCH (FLAGS ($Forwarded))\r\nc OK STORE completed\r\n" + told(" $Forwarded $Junk site-word") +
                "d OK STORE completed\r\n");
  EXPECT_EQ(say(*a, "e SEARCH KEYWORD $forwarded\r\nf SEARCH UNKEYWORD site-word\r\ng STORE 1 +FLAGS (\\Bogus)\r\n"),
            "* SEARCH 1\r\ne OK SEARCH completed\r\n* SEARCH 1\r\nf OK SEARCH completed\r\n"
            "g BAD STORE needs a message set, FLAGS and flags\r\n");
  EXPECT_NE(say(*a, "h APPEND INBOX ($NotJunk \\Seen) {8}\r\nSubject:\r\n").find("h OK [APPENDUID"), std::string::npos);
  EXPECT_NE(say(*a, "i CREATE work\r\nj COPY 1:3 work\r\n").find("j OK [COPYUID"), std::string::npos);
  // A restart: the overviews are all there is.
  a->finish();
  b->finish();
  mailbox_cache_clear();
  auto c = login();
  EXPECT_EQ(say(*c, "k FETCH 1:* (FLAGS)\r\n"),
            "* 1 FETCH (FLAGS ($Forwarded))\r\n* 2 FETCH (FLAGS (\\Seen site-word))\r\n"
            "* 3 FETCH (FLAGS (\\Seen $NotJunk))\r\nk OK FETCH completed\r\n");
  std::string selected = say(*c, "l SELECT work\r\n");
  EXPECT_NE(selected.find("\\Draft $Forwarded site-word $NotJunk \\*)]"), std::string::npos) << selected;
  EXPECT_EQ(say(*c, "m FETCH 1:* (FLAGS)\r\n"),
            "* 1 FETCH (FLAGS ($Forwarded))\r\n* 2 FETCH (FLAGS (\\Seen site-word))\r\n"
            "* 3 FETCH (FLAGS (\\Seen $NotJunk))\r\nm OK FETCH completed\r\n");
  // 64 keywords, then no room (no "\*"); a name no message uses any more
  // makes room again.
  std::string words;
  for (int i = 3; i < 64; ++i) words += " k" + std::to_string(i);
  EXPECT_NE(say(*c, "n STORE 1 +FLAGS.SILENT (" + words.substr(1) + ")\r\n").find("site-word $NotJunk k3 "),
            std::string::npos);
  EXPECT_EQ(say(*c, "o STORE 1 +FLAGS.SILENT (one-more)\r\n"),
            "o NO [LIMIT] this mailbox has all the keywords it can keep\r\n");
  EXPECT_EQ(say(*c, "p STORE 3 -FLAGS.SILENT ($NotJunk)\r\nq STORE 2 +FLAGS.SILENT (one-more)\r\n").find("NO"),
            std::string::npos);
  EXPECT_NE(say(*c, "r FETCH 2 (FLAGS)\r\n").find("site-word one-more"), std::string::npos);
}

// An acknowledged STORE is on disk: when the overview cannot take the
// change, the client hears NO.
TEST_F(ImapSessionTest, StoreIsSavedBeforeItsOk) {
  inbox({message(1, "one\r\n")});
  auto link = login();
  sysio::fail_nth(sysio::Op::sync, 1);
  EXPECT_EQ(say(*link, "a STORE 1 +FLAGS.SILENT (\\Flagged)\r\n").substr(0, 48),
            "a NO [SERVERBUG] STORE could not save the flags:");
  EXPECT_EQ(say(*link, "b STORE 1 +FLAGS.SILENT (\\Answered)\r\n"), "b OK STORE completed\r\n");
  EXPECT_NE(read_file(home + "/mail/overview/inbox").find("#flags 1 2056\n"), std::string::npos);  // answered, flagged
}

// mail.box.size bounds a mailbox and mail.dir.size all of a user's mail
// (APPEND and COPY; a MOVE adds nothing to the whole); below the disk
// reserve APPEND and COPY are refused for everyone, with a log line.
TEST_F(ImapSessionTest, QuotasAndTheDiskReserveRefuseWhatWouldNotFit) {
  write_file(root + "/groups",
             "#0\n%mail.imap.fetch: yes\n%mail.msg.size: 100\n%mail.box.size: 4\n%mail.dir.size: 6\n");
  ASSERT_EQ(groups_load(root + "/groups"), 0);
  inbox({message(1, std::string(2000, 'x') + "\r\n")});
  auto link = login();
  auto append = [&](const std::string& box, std::size_t n) {
    std::string literal = "S: x\r\n\r\n" + std::string(n - 8, 'y');
    return say(*link, "a APPEND " + box + " {" + std::to_string(n) + "}\r\n" + literal + "\r\n");
  };
  EXPECT_EQ(append("INBOX", 2500), "a NO [OVERQUOTA] mailbox is full: 2 KB of 4 KB\r\n");
  EXPECT_NE(append("INBOX", 1000).find("a OK [APPENDUID"), std::string::npos);
  EXPECT_NE(say(*link, "b CREATE work\r\nc COPY 1 work\r\n").find("c OK [COPYUID"), std::string::npos);
  EXPECT_EQ(say(*link, "d COPY 1 work\r\n"), "d NO [OVERQUOTA] mailbox is full: 2 KB of 4 KB\r\n");
  EXPECT_EQ(say(*link, "e COPY 2 work\r\n"), "e NO [OVERQUOTA] your mail takes 5 KB of 6 KB\r\n");
  EXPECT_NE(say(*link, "f MOVE 2 work\r\n").find("f OK MOVE completed"), std::string::npos);
  // The reserve holds for everyone, quotas or none.
  write_file(root + "/groups", "#0\n%mail.imap.fetch: yes\n%mail.msg.size: 100\n");
  ASSERT_EQ(groups_load(root + "/groups"), 0);
  link = login();
  log_parse("1 " + root + "/errors\n");
  config.mail_disk_reserve = 1 << 30;
  EXPECT_EQ(append("INBOX", 100), "a NO [OVERQUOTA] the mail disk is nearly full\r\n");
  EXPECT_EQ(say(*link, "g COPY 1 Trash\r\n"), "g NO [OVERQUOTA] the mail disk is nearly full\r\n");
  EXPECT_NE(say(*link, "h MOVE 1 Trash\r\n").find("h OK MOVE completed"), std::string::npos);
  config.mail_disk_reserve = 64;
  log_flush_all();
  EXPECT_NE(read_file(root + "/errors").find("IMAP: APPEND refused: "), std::string::npos);
  log_parse("");
}

TEST_F(ImapSessionTest, SearchAnswersTruly) {
  inbox({message(1, "apple\r\n", "Cc: carol@far.example\r\n"), message(2, "pear\r\n"), message(80, "plum\r\n")});
  auto link = login();
  std::string since = say(*link, "a SEARCH SINCE 1-Jan-2024\r\n");
  EXPECT_EQ(since, "* SEARCH 3\r\na OK SEARCH completed\r\n");
  EXPECT_EQ(say(*link, "b SEARCH OR BODY apple CC carol NOT SUBJECT m80\r\n"),
            "* SEARCH 1\r\nb OK SEARCH completed\r\n");
  EXPECT_EQ(say(*link, "c UID SEARCH TEXT plum\r\n"), "* SEARCH 80\r\nc OK SEARCH completed\r\n");
  EXPECT_EQ(say(*link, "d SEARCH BEFORE 1-Jan-2024 (SUBJECT m1 UID 1:*)\r\n"),
            "* SEARCH 1\r\nd OK SEARCH completed\r\n");
  EXPECT_EQ(say(*link, "e SEARCH SINCE Feb-2026\r\n"), "e BAD SEARCH arguments invalid\r\n");
  // A command holds at most 256 keys, nested at most 32 deep;
  // two charsets are known.
  std::string keys;
  for (int i = 0; i < 256; ++i) keys += " 1";
  auto nested = [](int depth) { return std::string(depth, '(') + "ALL" + std::string(depth, ')'); };
  const std::string limit = "f NO [LIMIT] SEARCH takes at most 256 keys, nested at most 32 deep\r\n";
  const std::string all = "* SEARCH 1 2 3\r\nf OK SEARCH completed\r\n";
  const struct {
    std::string command, reply;
  } kLimits[] = {
      {"SEARCH" + keys, "* SEARCH 1\r\nf OK SEARCH completed\r\n"},
      {"SEARCH" + keys + " ALL", limit},
      {"SEARCH " + nested(32), all},
      {"SEARCH " + nested(33), limit},
      {"SEARCH CHARSET UTF-8 SUBJECT m2", "* SEARCH 2\r\nf OK SEARCH completed\r\n"},
      {"SEARCH CHARSET KOI8-R ALL", "f NO [BADCHARSET (US-ASCII UTF-8)] unknown charset\r\n"},
  };
  for (const auto& row : kLimits)
    EXPECT_EQ(say(*link, "f " + row.command + "\r\n"), row.reply) << row.command.substr(0, 40);
}

// A SEARCH that reads message text runs a slice at a time in the
// background: the session answers when it is done, its next command waits,
// other sessions are served meanwhile, and a message another session
// expunges in between is simply not found.
TEST_F(ImapSessionTest, ABodySearchRunsInSlicesWhileOthersAreServed) {
  mailbox_set_slice_bytes(8 * 1024 * 1024);  // the box is indexed, and expunged, at once
  std::vector<std::string> box;
  for (int n = 1; n <= 24; ++n) box.push_back(message(n, std::string(100000, 'x') + (n % 5 ? "\r\n" : " Needle\r\n")));
  inbox(box);
  auto a = login();
  auto b = login();
  EXPECT_EQ(say(*a, "a1 SEARCH BODY nEEDLE\r\na2 NOOP\r\n"), "");
  EXPECT_EQ(background_count(), 1u);
  EXPECT_EQ(say(*b, "b1 NOOP\r\nb2 STORE 5 +FLAGS.SILENT (\\Deleted)\r\nb3 EXPUNGE\r\n"),
            "b1 OK NOOP completed\r\nb2 OK STORE completed\r\n* 5 EXPUNGE\r\n* 23 EXISTS\r\nb3 OK EXPUNGE completed\r\n");
  int rounds = 1;
  while (background_round()) ++rounds;
  EXPECT_GE(rounds, 4);
  a->turn();
  EXPECT_EQ(a->take(), "* SEARCH 10 15 20\r\na1 OK SEARCH completed\r\n* 5 EXPUNGE\r\na2 OK NOOP completed\r\n");
  // A client gone in the middle of its search takes the work with it.
  EXPECT_EQ(say(*b, "b4 UID SEARCH TEXT needle\r\n"), "");
  b->vanish();
  EXPECT_EQ(background_count(), 0u);
  mailbox_set_slice_bytes(0);
}

// A client pipelining a thousand SUBSCRIBEs gets sixteen answered per pass
// of the loop, while others are served; each one appends a line to the
// subscriptions file, which nothing rewrites until the lines that take
// names out outnumber the names.
TEST_F(ImapSessionTest, PipelinedCommandsTakeTurnsAndSubscriptionsAreAppended) {
  auto a = login("");
  auto b = login("");
  a->hold_passes();
  std::string subscribe, unsubscribe, names;
  for (int i = 0; i < 1000; ++i) {
    subscribe += "s" + std::to_string(i) + " SUBSCRIBE box" + std::to_string(i) + "\r\n";
    if (i < 400) unsubscribe += "u" + std::to_string(i) + " UNSUBSCRIBE box" + std::to_string(i) + "\r\n";
    names += "box" + std::to_string(i) + "\n";
  }
  sysio::reset();
  a->feed(subscribe);
  auto answered = [](const std::string& out) { return std::count(out.begin(), out.end(), '\n'); };
  EXPECT_EQ(answered(a->take()), 16);
  EXPECT_EQ(say(*b, "n NOOP\r\n"), "n OK NOOP completed\r\n");
  int passes = 0;
  while (a->pass()) ++passes;
  EXPECT_EQ(passes, 62);
  std::string rest = a->take();
  EXPECT_EQ(answered(rest), 984);
  EXPECT_TRUE(rest.ends_with("s999 OK SUBSCRIBE box999 completed\r\n"));
  EXPECT_EQ(read_file(home + "/mail/.subscriptions"), names);
  EXPECT_EQ(sysio::count(sysio::Op::rename) + sysio::count(sysio::Op::sync), 0u);
  // Taking names out appends too, until the file is compacted once.
  a->feed(unsubscribe);
  while (a->pass()) {
  }
  EXPECT_EQ(answered(a->take()), 400);
  EXPECT_EQ(sysio::count(sysio::Op::rename), 1u);
  std::string file = read_file(home + "/mail/.subscriptions");
  EXPECT_LT(file.size(), names.size());
  EXPECT_EQ(imap_subscriptions_text(imap_subscriptions_parse(file)), names.substr(names.find("box400")));
  EXPECT_EQ(say(*b, "l LSUB \"\" box99*\r\n"),
            "* LSUB () \"/\" \"box990\"\r\n* LSUB () \"/\" \"box991\"\r\n* LSUB () \"/\" \"box992\"\r\n"
            "* LSUB () \"/\" \"box993\"\r\n* LSUB () \"/\" \"box994\"\r\n* LSUB () \"/\" \"box995\"\r\n"
            "* LSUB () \"/\" \"box996\"\r\n* LSUB () \"/\" \"box997\"\r\n* LSUB () \"/\" \"box998\"\r\n"
            "* LSUB () \"/\" \"box999\"\r\nl OK LSUB completed\r\n");
  EXPECT_EQ(say(*b, "m UNSUBSCRIBE box0\r\n"), "m NO Mailbox not in subscribe list\r\n");
}

TEST_F(ImapSessionTest, UidValidityIsKeptAndNewOnlyForALostOverviewAndFlagsOutliveARebuild) {
  inbox({message(1, "one\r\n")});
  Mailbox* box = mailbox_lookup(home + "/mail/inbox");
  ASSERT_TRUE(box);
  std::uint32_t validity = box->uid_validity;
  EXPECT_NE(validity, 0u);
  box->messages.front().flags |= msgflag::flagged | msgflag::draft;
  mailbox_flags_changed(*box, box->messages.front());
  ASSERT_EQ(mailbox_overview_flush(*box), 0);
  mailbox_cache_clear();  // a restart
  write_file(home + "/mail/inbox", read_file(home + "/mail/inbox") + message(2, "two\r\n"));
  EXPECT_EQ(mailbox_lookup(home + "/mail/inbox")->uid_validity, validity);
  // A mailbox changed behind the overview's back is parsed again: the
  // messages keep their identifiers, flags and validity.
  mailbox_cache_clear();
  std::filesystem::last_write_time(home + "/mail/inbox",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  box = mailbox_lookup(home + "/mail/inbox");
  EXPECT_EQ(box->uid_validity, validity);
  EXPECT_EQ(box->messages.front().flags & (msgflag::flagged | msgflag::draft), msgflag::flagged | msgflag::draft);
  mailbox_cache_clear();
  std::filesystem::remove(home + "/mail/overview/inbox");
  EXPECT_NE(mailbox_lookup(home + "/mail/inbox")->uid_validity, validity);
}

TEST_F(ImapSessionTest, IdleHearsOtherSessionsAndDeliveryAtOnceAndEndsWithDone) {
  inbox({message(1, "one\r\n"), message(2, "two\r\n")});
  auto b = login();
  auto a = login();
  EXPECT_EQ(say(*a, "n NAMESPACE\r\n"), "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\nn OK NAMESPACE completed\r\n");
  EXPECT_EQ(say(*a, "i IDLE\r\n"), "+ idling\r\n");
  EXPECT_EQ(a->connection().idle_timeout(), 1740);  // not the command time-out
  // Another session's STORE and EXPUNGE, and new mail, reach the idle
  // client as they happen, with no command from it.
  say(*b, "b1 STORE 1 +FLAGS.SILENT (\\Flagged)\r\n");
  a->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(a->take(), "* 1 FETCH (UID 1 FLAGS (\\Flagged))\r\n");
  say(*b, "b2 STORE 2 +FLAGS.SILENT (\\Deleted)\r\nb3 EXPUNGE\r\n");
  a->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(a->take(), "* 2 EXPUNGE\r\n");
  write_file(home + "/mail/inbox", read_file(home + "/mail/inbox") + message(9, "nine\r\n"));
  mailbox_lookup(home + "/mail/inbox");
  a->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(a->take(), "* 2 EXISTS\r\n* 1 RECENT\r\n");
  EXPECT_EQ(say(*a, "DONE\r\nx NOOP\r\n"), "i OK IDLE terminated\r\nx OK NOOP completed\r\n");
  EXPECT_EQ(a->connection().idle_timeout(), 120);
  EXPECT_EQ(say(*a, "j IDLE\r\nnonsense\r\n"), "+ idling\r\nj BAD IDLE ended without DONE\r\n");
}

TEST_F(ImapSessionTest, UidExpungeAndMoveRemoveOnlyTheirOwnMessages) {
  inbox({message(1, "one\r\n"), message(2, "two\r\n"), message(3, "three\r\n"), message(4, "four\r\n")});
  auto link = login();
  // 1 and 3 are deleted; UID EXPUNGE 2:4 takes 3 only (2 and 4 are not deleted).
  EXPECT_EQ(say(*link, "a STORE 1,3 +FLAGS.SILENT (\\Deleted)\r\nb UID EXPUNGE 2:4\r\n"),
            "a OK STORE completed\r\n* 3 EXPUNGE\r\n* 3 EXISTS\r\nb OK EXPUNGE completed\r\n");
  EXPECT_EQ(say(*link, "c UID EXPUNGE 7\r\nd UID EXPUNGE x\r\n"),
            "* 3 EXISTS\r\nc OK EXPUNGE completed\r\nd BAD Invalid message set\r\n");
  // MOVE copies, then expunges just the moved messages: 1 stays deleted.
  say(*link, "e CREATE Trash\r\n");
  const std::string validity = std::to_string(mailbox_lookup(home + "/Trash", home)->uid_validity);
  EXPECT_EQ(say(*link, "f UID MOVE 4,2 Trash\r\n"),
            "* OK [COPYUID " + validity + " 2,4 1:2] Moved\r\n* 2 EXPUNGE\r\n* 2 EXPUNGE\r\nf OK MOVE completed\r\n");
  EXPECT_EQ(say(*link, "g UID FETCH 1:* (FLAGS)\r\n"),
            "* 1 FETCH (FLAGS (\\Deleted) UID 1)\r\ng OK FETCH completed\r\n");
  EXPECT_EQ(say(*link, "h MOVE 1 nowhere\r\n"), "h NO [TRYCREATE] Invalid mailbox: can't copy messages\r\n");
  Mailbox* trash = mailbox_lookup(home + "/Trash", home);
  ASSERT_EQ(trash->messages.size(), 2u);
  EXPECT_EQ(trash->messages.front().flags & msgflag::deleted, 0u);
  // Read-only: nothing moves.
  EXPECT_EQ(say(*link, "i EXAMINE INBOX\r\n").find("i OK [READ-ONLY]") != std::string::npos, true);
  EXPECT_EQ(say(*link, "j MOVE 1 Trash\r\n"), "j NO MOVE failed: mailbox is read-only\r\n");
}

// Which messages a set names, for every command that takes one, by number
// and by UID, over five messages whose UIDs have gaps (1 2 4 6 7): ranges
// ending on the last message or on a present UID, "*", reversed ranges,
// UIDs past the last, lists with gaps. A number past the end is BAD with
// nothing done; a UID past the last names nothing, but "n:*" is "*:n".
TEST_F(ImapSessionTest, SequenceSetBoundariesForEveryCommand) {
  struct Row {
    const char* set;
    const char* by_number;  // the UIDs named, or BAD
    const char* by_uid;
  };
  const Row rows[] = {
      {"5", "7", ""},           {"4:5", "6 7", "4"},         {"*", "7", "7"},
      {"5:*", "7", "6 7"},      {"*:4", "6 7", "4 6 7"},     {"3:1", "1 2 4", "1 2"},
      {"2:4", "2 4 6", "2 4"},  {"6:7", "BAD", "6 7"},       {"8:*", "BAD", "7"},
      {"9:12", "BAD", ""},      {"1,3,5", "1 4 7", "1"},     {"5,1:2,4", "1 2 6 7", "1 2 4"},
      {"4294967295", "BAD", ""}, {"0", "BAD", "BAD"},        {"1:4294967296", "BAD", "BAD"},
      {"1:", "BAD", "BAD"},     {"1,,2", "BAD", "BAD"},      {"-1", "BAD", "BAD"},
  };
  // The numbers after each `key` in `text`, sorted.
  auto numbers = [](std::string_view text, std::string_view key) {
    std::vector<std::uint32_t> found;
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      for (std::size_t i = at + key.size();;) {
        bool list = key == "* SEARCH";  // numbers after blanks to the line's end
        if (list && text[i] == ' ') ++i;
        std::uint32_t n = 0;
        auto r = std::from_chars(text.data() + i, text.data() + text.size(), n);
        if (r.ec != std::errc()) break;
        found.push_back(n);
        i = r.ptr - text.data();
        if (!list) break;
      }
    }
    std::sort(found.begin(), found.end());
    std::string out;
    for (std::uint32_t n : found) out += (out.empty() ? "" : " ") + std::to_string(n);
    return out;
  };
  auto left_out = [&](const std::string& kept) {
    std::string out;
    for (const char* u : {"1", "2", "4", "6", "7"}) {
      if ((" " + kept + " ").find(std::string(" ") + u + " ") == std::string::npos) out += (out.empty() ? "" : " ") + std::string(u);
    }
    return out;
  };
  // The UIDs a command took: what FETCH showed, STORE flagged, COPY and
  // MOVE put in Trash (MOVE also took them from INBOX), UID EXPUNGE removed.
  auto run = [&](const std::string& verb, const std::string& set) {
    mailbox_cache_clear();
    std::filesystem::remove_all(home + "/mail/overview");
    std::filesystem::remove_all(home + "/overview");
    std::filesystem::remove(home + "/Trash");  // made again at login
    inbox({message(1, "a\r\n"), message(2, "b\r\n"), message(4, "c\r\n"), message(6, "d\r\n"), message(7, "e\r\n")});
    auto link = login();
    if (verb == "UID EXPUNGE") say(*link, "d STORE 1:* +FLAGS.SILENT (\\Deleted)\r\n");
    std::string args = verb.ends_with("FETCH") ? " (UID)" : verb.ends_with("STORE") ? " +FLAGS.SILENT (\\Flagged)"
                       : verb.ends_with("EXPUNGE")                                  ? ""
                                                                                    : " Trash";
    std::string out = say(*link, "x " + verb + " " + set + args + "\r\n");
    std::string took;
    if (verb.ends_with("FETCH")) {
      took = numbers(out, "UID ");
    } else if (verb.ends_with("STORE")) {
      took = numbers(say(*link, "y UID SEARCH FLAGGED\r\n"), "* SEARCH");
    } else if (verb.ends_with("EXPUNGE")) {
      took = left_out(numbers(say(*link, "y UID SEARCH ALL\r\n"), "* SEARCH"));
    } else {
      took = numbers(read_file(home + "/Trash"), "Subject: m");
      if (verb.ends_with("MOVE")) {
        EXPECT_EQ(left_out(numbers(say(*link, "y UID SEARCH ALL\r\n"), "* SEARCH")), took);
      }
    }
    link->finish();
    if (out.find("x BAD Invalid message set\r\n") != std::string::npos) return took.empty() ? "BAD" : "BAD, took " + took;
    return out.find("x OK ") != std::string::npos ? took : "no OK: " + out;
  };
  for (const Row& row : rows) {
    for (const char* verb : {"FETCH", "STORE", "COPY", "MOVE"}) {
      EXPECT_EQ(run(verb, row.set), row.by_number) << verb << " " << row.set;
      EXPECT_EQ(run(std::string("UID ") + verb, row.set), row.by_uid) << "UID " << verb << " " << row.set;
    }
    EXPECT_EQ(run("UID EXPUNGE", row.set), row.by_uid) << "UID EXPUNGE " << row.set;
  }
}

// After each change, what another session's STATUS tells is a fresh count:
// the messages there, those no session has seen yet, those without \Seen,
// and the next UID; and the changing session's own view says the same.
TEST_F(ImapSessionTest, CountersAgreeWithAFreshCountAfterEveryChange) {
  inbox({message(1, "one\r\n", "Status: RO\r\n"), message(2, "two\r\n"), message(3, "three\r\n")});
  auto a = login();
  auto b = login("");
  struct Step {
    char who;
    std::string command;
    const char* inbox;  // STATUS: MESSAGES RECENT UNSEEN UIDNEXT
    const char* trash;
  };
  const Step steps[] = {
      {'a', "STORE 2 +FLAGS.SILENT (\\Seen)", "3 0 1 4", "0 0 0 1"},
      {'a', "STORE 1:2 -FLAGS.SILENT (\\Seen)", "3 0 3 4", "0 0 0 1"},
      {'a', "STORE 1 FLAGS.SILENT (\\Seen \\Flagged)", "3 0 2 4", "0 0 0 1"},
      {'a', "STORE 3 +FLAGS.SILENT (\\Deleted \\Seen)", "3 0 1 4", "0 0 0 1"},
      {'a', "EXPUNGE", "2 0 1 4", "0 0 0 1"},
      {'a', "MOVE 2 Trash", "1 0 0 4", "1 1 1 2"},
      {'a', "COPY 1 Trash", "1 0 0 4", "2 2 1 3"},
      {'b', "APPEND INBOX {9}\r\nS: x\r\n\r\nx\r\n", "2 1 1 5", "2 2 1 3"},
      {'b', "APPEND INBOX (\\Seen) {9}\r\nS: x\r\n\r\nx\r\n", "3 2 1 6", "2 2 1 3"},
      {'a', "NOOP", "3 0 1 6", "2 2 1 3"},  // a has seen them now
      {'a', "UID MOVE 4:5 Trash", "1 0 0 6", "4 4 2 5"},
      {'b', "SELECT Trash", "1 0 0 6", "4 0 2 5"},
      {'b', "STORE 1:* -FLAGS.SILENT (\\Seen)", "1 0 0 6", "4 0 4 5"},
  };
  auto status = [&](const std::string& box) {
    std::string out = say(*b, "t STATUS " + box + " (MESSAGES RECENT UNSEEN UIDNEXT)\r\n");
    std::size_t at = out.find("(MESSAGES ");
    if (at == std::string::npos) return out;
    std::string n;
    for (const char* key : {"MESSAGES ", "RECENT ", "UNSEEN ", "UIDNEXT "}) {
      std::size_t k = out.find(key, at) + std::strlen(key);
      n += (n.empty() ? "" : " ") + out.substr(k, out.find_first_of(" )", k) - k);
    }
    return n;
  };
  for (const Step& s : steps) {
    std::string out = say(s.who == 'a' ? *a : *b, "x " + s.command + "\r\n");
    EXPECT_NE(out.find("x OK"), std::string::npos) << s.command << ": " << out;
    EXPECT_EQ(status("INBOX"), s.inbox) << s.command;
    EXPECT_EQ(status("Trash"), s.trash) << s.command;
  }
  // The same from the files alone, read afresh.
  a->finish();
  b->finish();
  mailbox_cache_clear();
  for (auto [path, want] : {std::pair{home + "/mail/inbox", "1 0 6"}, std::pair{home + "/Trash", "4 4 5"}}) {
    Mailbox* box = mailbox_lookup(path, home);
    ASSERT_TRUE(box) << path;
    EXPECT_EQ(strprintf("%d %d %u", box->count, box->unseen, box->next_uid), want) << path;
  }
}

TEST_F(ImapSessionTest, SubscriptionsAreKeptInTheHomeAndFollowRenameAndDelete) {
  auto link = login("");
  EXPECT_EQ(say(*link, "a SUBSCRIBE inbox\r\nb CREATE work\r\nc SUBSCRIBE work\r\nd DELETE Junk\r\n"),
            "a OK SUBSCRIBE INBOX completed\r\nb OK create completed\r\nc OK SUBSCRIBE work completed\r\n"
            "d OK delete completed\r\n");
  EXPECT_EQ(say(*link, "e RENAME work play\r\n"), "e OK rename completed\r\n");
  EXPECT_EQ(read_file(home + "/mail/.subscriptions"), "INBOX\nplay\n");
  // Another session (or a restart) reads them from the file.
  auto other = login("");
  EXPECT_EQ(say(*other, "f LSUB \"\" *\r\n"),
            "* LSUB () \"/\" \"INBOX\"\r\n* LSUB () \"/\" \"play\"\r\nf OK LSUB completed\r\n");
  EXPECT_EQ(say(*other, "g DELETE play\r\nh LSUB \"\" *\r\n"),
            "g OK delete completed\r\n* LSUB () \"/\" \"INBOX\"\r\nh OK LSUB completed\r\n");
  EXPECT_EQ(say(*other, "i LIST \"\" %\r\n"),
            "* LIST () \"/\" \"INBOX\"\r\n* LIST (\\Drafts) \"/\" \"Drafts\"\r\n* LIST (\\Junk) \"/\" \"Junk\"\r\n"
            "* LIST (\\Sent) \"/\" \"Sent\"\r\n* LIST (\\Trash) \"/\" \"Trash\"\r\n* LIST (\\Noselect) \"/\" \"mail\"\r\n"
            "i OK LIST completed\r\n");
  // A planted link is not followed.
  write_file(root + "/elsewhere", "secret\n");
  std::filesystem::remove(home + "/mail/.subscriptions");
  std::filesystem::create_symlink(root + "/elsewhere", home + "/mail/.subscriptions");
  EXPECT_EQ(say(*other, "j LSUB \"\" *\r\n"), "j OK LSUB completed\r\n");
}

}  // namespace
}  // namespace velmor::mail

namespace velmor::mail {
namespace {

// STARTTLS is offered and run only before login while a certificate is
// loaded, and not offered once encrypted; with tls.plain.login
// off a stranger sees LOGINDISABLED and LOGIN is refused unread and unlogged
// until the connection is encrypted.
TEST_F(ImapSessionTest, StartTlsBeforeLoginDropsPipelinedCommandsAndGuardsClearPasswords) {
  const std::string base = "* CAPABILITY IMAP4rev1 IDLE UIDPLUS MOVE NAMESPACE SPECIAL-USE";
  TestLink off(svc::imap);
  off.take();
  EXPECT_EQ(say(off, "a STARTTLS\r\n"), "a BAD TLS is not available on this server\r\n");

  config.tls_cert = root + "/cert.pem";
  config.tls_key = root + "/key.pem";
  ASSERT_EQ(tls_make_self_signed(root + "/cert.pem", root + "/key.pem", "mail.example.test"), "");
  ASSERT_EQ(tls_load(), TlsLoad::loaded);
  config.tls_plain_login = false;
  log_parse("2 " + root + "/main\n");
  log_mask = logfac::imap;
  TestLink link(svc::imap, peer_at("192.0.2.9", 4000));
  link.take();
  EXPECT_EQ(say(link, "a CAPABILITY\r\n"), base + " STARTTLS LOGINDISABLED\r\na OK CAPABILITY completed\r\n");
  EXPECT_EQ(say(link, "b LOGIN alice secret\r\n"),
            "b NO [PRIVACYREQUIRED] Use STARTTLS first: passwords are not accepted unencrypted from outside the "
            "local network\r\n");
  EXPECT_EQ(say(link, "c STARTTLS x\r\n"), "c BAD STARTTLS takes no arguments\r\n");
  EXPECT_EQ(say(link, "d STARTTLS\r\n"), "d OK Begin TLS negotiation now\r\n");
  EXPECT_TRUE(link.connection().secure());
  EXPECT_EQ(say(link, "f CAPABILITY\r\n"), base + "\r\nf OK CAPABILITY completed\r\n");
  EXPECT_EQ(say(link, "g STARTTLS\r\n"), "g BAD TLS is already active\r\n");
  EXPECT_EQ(say(link, "h LOGIN alice secret\r\ni STARTTLS\r\n"),
            "h OK LOGIN completed\r\ni BAD TLS is already active\r\n");
  // The login is logged as made under TLS; the refused clear-text one was
  // never looked at.
  log_flush_all();
  const std::string log = read_file(root + "/main");
  EXPECT_NE(log.find("IMAP login: alice from 192.0.2.9 (TLS)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("(plain)"), std::string::npos) << log;

  // From a private address the clear-text login stays; after login STARTTLS is not offered.
  TestLink local(svc::imap, peer_at("10.0.0.7", 4000));
  local.take();
  EXPECT_EQ(say(local, "a LOGIN alice secret\r\nb CAPABILITY\r\nc STARTTLS\r\n"),
            "a OK LOGIN completed\r\n" + base + "\r\nb OK CAPABILITY completed\r\nc BAD Not in correct auth state\r\n");
  log_parse("");
}

}  // namespace
}  // namespace velmor::mail
