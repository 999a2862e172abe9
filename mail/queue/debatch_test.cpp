/*
 * Exercises the debatch paths end to end against real mailboxes under the fixture's root: each
 * test writes queue files in the envelope format (MAIL FROM and RCPT TO lines, then DATA, the
 * message and a closing dot), runs debatch_file, debatch_step, mail_poll, mail_debatch_one or
 * mail_background, and then checks the inboxes and the out, odd and in folders. A file-size
 * resource limit makes a mailbox look like a full disk, and sysio's fail_nth makes a chosen rename
 * or sync fail. config, alias_table() and server_now are shared globals that the tests set as they
 * go, so a test sees what earlier settings leave unless it sets them again.
 */
#include <sys/resource.h>

#include <chrono>
#include <csignal>

#include "mail/queue/alias.h"
#include "mail/queue/test_fixture.h"
#include "mail/store/mailbox.h"
#include "users/groups.h"
#include "users/users.h"

namespace velmor::mail {
namespace {

// Debatch against real mailboxes; a file-size limit plays the full disk.
class DebatchTest : public QueueFixture {
 protected:
  // ann is in group 0, whose mail.override lifts every group limit, while bob and carl are in
  // group 1 (staff), which has none. The users file takes comma-separated login, password, name,
  // home and group number. Only ann's mail folder is made here.
  void SetUp() override {
    QueueFixture::SetUp();
    config.mail_domains = "site.example";
    for (const char* d : {"/home", "/home/ann", "/home/ann/mail"}) mkdir((root + d).c_str(), 0770);
    write_file(root + "/users", "ann,x,Ann," + root + "/home/ann,0\nbob,x,Bob," + root + "/home/bob,1\ncarl,x,Carl," +
                                    root + "/home/carl,1\n");
    write_file(root + "/groups", "#0\n%group.name: all\n%mail.override: yes\n#1\n%group.name: staff\n");
    alias_table().clear();
    ASSERT_EQ(user_load(root + "/users"), 0);
    ASSERT_EQ(groups_load(root + "/groups"), 0);
  }

  // Runs `work` while no file may grow past the inbox's current size.
  template <class Work>
  void debatch_with_full_disk_during(Work work) {
    // The inbox is filled to exactly the limit set below, so any append to it fails, while small
    // new files such as an outgoing queue file still fit.
    std::string inbox = root + "/home/ann/mail/inbox";
    write_file(inbox, std::string(200000, 'x'));
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the test
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{}, small{200000, 200000};
    getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. The hard limit stays as it was so that the old soft limit
    // can be restored afterwards.
    small.rlim_max = old.rlim_max;
    setrlimit(RLIMIT_FSIZE, &small);
    work();
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(read_file(inbox), std::string(200000, 'x'));  // the mailbox as it was
  }
  void debatch_with_full_disk(const std::string& file) {
    debatch_with_full_disk_during([&] { debatch_file(file); });
  }
};

// The message part shared by most files: the DATA line, a header, a blank line, the body and the
// terminating dot.
const char* const kMessage = "DATA\r\nSubject: s\r\n\r\nbody\r\n.\r\n";

// ann is local and b is outside. The outgoing file keeps the sender, only b's RCPT line and the
// message from DATA on. With both copies made, the incoming file is deleted.
TEST_F(DebatchTest, DeliversLocallyAndOutwardsThenDeletesTheFile) {
  std::string file = root + "/in/5";
  write_file(file, std::string("MAIL FROM:<x@far.example>\r\nRCPT TO:<ann@site.example>\r\nRCPT TO:<b@far.example>\r\n") +
                 kMessage);
  debatch_file(file);
  EXPECT_NE(read_file(root + "/home/ann/mail/inbox").find("\r\nX-RCPT-TO: ann\r\n"), std::string::npos);
  std::vector<std::string> out = folder_names(root + "/out", true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(read_file(out[0]), std::string("MAIL FROM:<x@far.example>\r\nRCPT TO:<b@far.example>\r\n") + kMessage);
  EXPECT_EQ(file_size(file), -1);
}

TEST_F(DebatchTest, ATemporaryFailureWithNoOtherCopyLeavesTheFileQueued) {
  std::string text = std::string("MAIL FROM:<x@far.example>\r\nRCPT TO:<ann@site.example>\r\n") + kMessage;
  std::string file = root + "/in/6";
  write_file(file, text);
  // ann's append fails, so no copy is made. With copies at zero the envelope is not rewritten, and
  // the file stays byte for byte.
  debatch_with_full_disk(file);
  EXPECT_EQ(read_file(file), text);
  EXPECT_TRUE(folder_names(root + "/odd", true).empty());
  EXPECT_TRUE(folder_names(root + "/out", true).empty());
  // The file was popped from the incoming list and now waits for the timed rescan, so an empty
  // list also shows that no error mail was queued.
  EXPECT_TRUE(queue_incoming().empty());  // no error mail either
}

TEST_F(DebatchTest, ATemporaryFailureKeepsTheFileForTheRecipientsLeft) {
  std::string text =
      std::string("MAIL FROM:<x@far.example>\r\nRCPT TO:<b@far.example>\r\nRCPT TO:<ann@site.example>\r\n") + kMessage;
  std::string file = root + "/in/7";
  write_file(file, text);
  // b's outgoing file succeeds and ann's copy fails temporarily, so the envelope is cut down to
  // the retry list, which is ann alone.
  debatch_with_full_disk(file);
  EXPECT_EQ(read_file(file), std::string("MAIL FROM:<x@far.example>\r\nRCPT TO:<ann@site.example>\r\n") + kMessage);
  ASSERT_EQ(folder_names(root + "/out", true).size(), 1u);  // b got it
  debatch_file(file);  // the later try reaches ann and nobody else
  EXPECT_EQ(file_size(file), -1);
  EXPECT_EQ(folder_names(root + "/out", true).size(), 1u);
  EXPECT_NE(read_file(root + "/home/ann/mail/inbox").find("X-RCPT-TO: ann"), std::string::npos);

  // The rewrite is renamed into place: failing, it leaves the whole file.
  write_file(file, text);
  sysio::reset();
  // The first rename puts the outgoing file in place and the second the rewritten envelope. When
  // the second fails, the original file stays and no temporary file is left in the folder.
  sysio::fail_nth(sysio::Op::rename, 2);  // the outgoing file's is the first
  debatch_with_full_disk(file);
  sysio::reset();
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(folder_names(root + "/in"), std::vector<std::string>{"7"});
}

TEST_F(DebatchTest, EachMailboxAndAddressGetsOneCopyAndRecipientsTakeOneStepEach) {
  // team leads to ann and bob's mailboxes and to an outside address that is also named directly.
  alias_table() = alias_parse("team ann,bob,x@far.example\n");
  std::string file = root + "/in/10";
  write_file(file, std::string("MAIL FROM:<x@far.example>\r\nRCPT TO:<ann@site.example>\r\nRCPT TO:<ANN@site.example>\r\n"
                               "RCPT TO:<team@site.example>\r\nRCPT TO:<bob_work@site.example>\r\n"
                               "RCPT TO:<x@far.example>\r\nRCPT TO:<ann@site.example>\r\n") +
                       kMessage);
  queue_add_incoming(file);
  // With a deadline already past, each call handles one envelope recipient. The six recipients
  // take six calls: five report working and the sixth finishes and settles.
  EXPECT_EQ(debatch_step({}), DebatchStep::working);  // the deadline has passed: one recipient
  EXPECT_EQ(read_file(root + "/home/bob/mail/inbox"), "");
  int steps = 1;
  while (debatch_step({}) == DebatchStep::working) ++steps;
  EXPECT_EQ(steps, 5);
  for (const char* box : {"ann/mail/inbox", "bob/mail/inbox", "bob/mail/work"}) {
    std::string text = read_file(root + "/home/" + box);
    EXPECT_TRUE(text.find("X-UID:") != std::string::npos && text.find("X-UID:") == text.rfind("X-UID:")) << box;
  }
  std::vector<std::string> out = folder_names(root + "/out", true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(read_file(out[0]), std::string("MAIL FROM:<x@far.example>\r\nRCPT TO:<x@far.example>\r\n") + kMessage);
  EXPECT_EQ(file_size(file), -1);
}

TEST_F(DebatchTest, AFileWithoutRecipientsOrBodyGoesToOddments) {
  // The four files, in order: no RCPT line, no DATA, an envelope line longer than can be read
  // whole, and an address too long for an envelope. Each goes to oddments and none goes out.
  write_file(root + "/in/8", std::string("MAIL FROM:<x@far.example>\r\n") + kMessage);
  debatch_file(root + "/in/8");
  write_file(root + "/in/9", "MAIL FROM:<x@far.example>\r\nRCPT TO:<ann@site.example>\r\n");
  debatch_file(root + "/in/9");
  // Nor is a recipient guessed from a line too long to read whole.
  write_file(root + "/in/10", "MAIL FROM:<x@far.example>\r\nRCPT TO:" + std::string(4072, ' ') +
                                  "<victim@evil.org.example.com>\r\n" + kMessage);
  debatch_file(root + "/in/10");
  write_file(in("11"), "MAIL FROM:<x@far.example>\r\nRCPT TO:<" + std::string(300, 'x') + "@far.example>\r\n" + kMessage);
  debatch_file(in("11"));
  EXPECT_EQ(folder_names(root + "/odd", true).size(), 4u);
  EXPECT_TRUE(folder_names(root + "/out", true).empty());
  EXPECT_TRUE(folder_names(root + "/in", true).empty());
}

TEST_F(DebatchTest, FetchedMailGoesByTheListedHeaderOrTheAliasesAndNeverOutward) {
  config.pop_headers = "X-Envelope-To, Delivered-To";
  // The "POP3" prefix marks the file as fetched, and the account's own address is its only
  // envelope recipient.
  const std::string fetched = "POP3 MAIL FROM:<acct@isp.example>\r\nRCPT TO:<acct@isp.example>\r\nDATA\r\n";
  write_file(in("1"), fetched + "Delivered-To: Ann <ann@site.example>\r\nSubject: s\r\n\r\nbody\r\n.\r\n");
  debatch_file(in("1"));
  EXPECT_NE(read_file(root + "/home/ann/mail/inbox").find("Subject: s"), std::string::npos);
  EXPECT_EQ(file_size(in("1")), -1);
  // No listed header, nobody local behind the account's address, nor behind
  // the header's, nor behind an alias that points outside: oddments, never
  // the outgoing queue (it would go back to the provider).
  alias_table() = alias_parse("other@isp.example friend@far.example\n");
  write_file(in("2"), fetched + "Subject: s\r\n\r\nbody\r\n.\r\n");
  write_file(in("3"), fetched + "Delivered-To: nosuch@site.example\r\n\r\nbody\r\n.\r\n");
  write_file(in("4"), fetched + "X-Envelope-To: other@isp.example\r\n\r\nbody\r\n.\r\n");
  // Files 2 to 4 each end with no local copy: no listed header, a header naming an unknown user,
  // and an alias that points outside, which fetched mail never follows. Each therefore goes to
  // oddments with no error mail.
  for (const char* n : {"2", "3", "4"}) debatch_file(in(n));
  EXPECT_TRUE(folder_names(root + "/out", true).empty());
  EXPECT_TRUE(queue_incoming().empty());  // and nobody was sent an error mail
  EXPECT_EQ(folder_names(root + "/odd", true).size(), 3u);
  // An alias of the account's address delivers it.
  alias_table() = alias_parse("acct@isp.example bob\n");
  write_file(in("5"), fetched + "Subject: t\r\n\r\nbody\r\n.\r\n");
  debatch_file(in("5"));
  EXPECT_NE(read_file(root + "/home/bob/mail/inbox").find("Subject: t"), std::string::npos);
  EXPECT_EQ(folder_names(root + "/odd", true).size(), 3u);
  // An error mail keeps the null sender under a forced sender, so nobody answers it.
  config.mail_from_force = "relay@site.example";
  // With a forced sender configured, outgoing_sender still keeps the empty sender, so the envelope
  // comes out unchanged.
  write_file(in("6"), std::string("MAIL FROM:<>\r\nRCPT TO:<c@far.example>\r\n") + kMessage);
  debatch_file(in("6"));
  std::vector<std::string> out = folder_names(root + "/out", true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(read_file(out[0]), std::string("MAIL FROM:<>\r\nRCPT TO:<c@far.example>\r\n") + kMessage);
}

TEST_F(DebatchTest, PostmasterMailGoesToTheAdministratorOrWaitsInOddments) {
  auto postmaster = [&](const std::string& name, const char* to) {
    write_file(in(name), "MAIL FROM:<x@far.example>\r\nRCPT TO:<" + std::string(to) + ">\r\n" + kMessage);
    debatch_file(in(name));
  };
  // admin.email names a local user, and the postmaster name matches in any case.
  config.admin_email = "bob";  // admin.email's local user
  postmaster("1", "PostMaster@site.example");
  EXPECT_NE(read_file(root + "/home/bob/mail/inbox").find("Subject: s"), std::string::npos);
  alias_table() = alias_parse("postmaster carl\n");  // an alias comes first
  postmaster("2", "postmaster");
  EXPECT_NE(read_file(root + "/home/carl/mail/inbox").find("Subject: s"), std::string::npos);
  alias_table().clear();
  config.admin_email = "ops@far.example";  // an administrator elsewhere
  postmaster("3", "postmaster@site.example");
  std::vector<std::string> out = folder_names(root + "/out", true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(read_file(out[0]).find("RCPT TO:<ops@far.example>\r\n"), std::string::npos);
  // Nobody at all: kept for the operator, and no error mail to the sender.
  config.admin_email = "postmaster";
  // admin.email names postmaster itself and no alias exists, so route_recipient reports no
  // administrator. That failure is not temporary, so the file goes to oddments and the sender gets
  // no error mail.
  postmaster("4", "postmaster@site.example");
  EXPECT_EQ(folder_names(root + "/odd", true).size(), 1u);
  EXPECT_TRUE(queue_incoming().empty());
  EXPECT_TRUE(folder_names(root + "/in", true).empty());
}

TEST_F(DebatchTest, GroupMailReachesEveryMemberOnlyFromAPermittedSender) {
  // "+1" names group 1. ann's group has mail.override, so every member of group 1 gets a copy.
  write_file(in("1"), std::string("MAIL FROM:<ann@site.example>\r\nRCPT TO:<+1>\r\n") + kMessage);
  debatch_file(in("1"));
  EXPECT_NE(read_file(root + "/home/bob/mail/inbox").find("X-RCPT-TO: bob"), std::string::npos);
  EXPECT_NE(read_file(root + "/home/carl/mail/inbox").find("X-RCPT-TO: carl"), std::string::npos);
  // bob's group lacks that permission, so group 0 gets nothing, and the refusal goes to bob as an
  // error mail that waits in the incoming queue.
  write_file(in("2"), std::string("MAIL FROM:<bob@site.example>\r\nRCPT TO:<+0>\r\n") + kMessage);
  debatch_file(in("2"));
  EXPECT_EQ(read_file(root + "/home/ann/mail/inbox"), "");
  std::string reports;
  for (const std::string& p : queue_incoming()) reports += read_file(p);
  EXPECT_NE(reports.find("RCPT TO:<bob@site.example>"), std::string::npos);
  EXPECT_NE(reports.find("You do not have the permission to email group 0"), std::string::npos);
}

TEST_F(DebatchTest, DebatchStartsAfterTheQuietTimeAndRetriesAMinuteAfterAFailure) {
  config.mail_debatch_time = 30;
  server_now = 100000;
  mail_poll();  // settles what earlier tests left
  mail_note_traffic();
  write_file(in("1"), std::string("MAIL FROM:<x@far.example>\r\nRCPT TO:<ann@site.example>\r\n") + kMessage);
  queue_scan_incoming();
  // mail_poll starts debatching only once server_now is more than mail_debatch_time past the last
  // traffic, so 30 seconds is not enough and 31 is.
  server_now += 30;
  mail_poll();
  EXPECT_EQ(queue_incoming().size(), 1u);  // not quiet for long enough yet
  server_now += 1;
  debatch_with_full_disk_during([] { mail_poll(); });
  EXPECT_TRUE(queue_incoming().empty());  // tried and left in the folder
  // The temporary failure set the rescan for kRetrySeconds after it. One second short of that, the
  // file is not listed again.
  server_now += kRetrySeconds - 1;
  mail_poll();
  EXPECT_EQ(read_file(root + "/home/ann/mail/inbox"), std::string(200000, 'x'));
  // At the rescan the file is listed again, the quiet time has long passed, and this time the
  // delivery succeeds.
  server_now += 1;
  mail_poll();
  EXPECT_NE(read_file(root + "/home/ann/mail/inbox").find("X-RCPT-TO: ann"), std::string::npos);
  EXPECT_EQ(file_size(in("1")), -1);
}


TEST_F(DebatchTest, TheCommitOfTheLastSliceKeepsTheLoopAwakeUntilItIsDone) {
  for (const char* n : {"1", "2"}) {
    write_file(in(n), std::string("MAIL FROM:<x@far.example>\r\nRCPT TO:<ann@site.example>\r\n") + kMessage);
    queue_add_incoming(in(n));
  }
  // mail_debatch_one stops at the end of one file and commits at once. The second file leaves
  // g_debatch_pending set.
  mail_debatch_one();  // one file now; the other is left to the background
  ASSERT_EQ(file_size(in("1")), -1);
  // The background slice debatches the second file but only marks its commit as due, so the file
  // still exists and the call reports more work.
  EXPECT_TRUE(mail_background());  // the last file written: its commit is still due
  EXPECT_GE(file_size(in("2")), 0);
  EXPECT_TRUE(mail_background());  // committed
  EXPECT_EQ(file_size(in("2")), -1);
  // Nothing is pending and no upkeep is running, so the loop may sleep.
  EXPECT_FALSE(mail_background());
}

TEST_F(DebatchTest, ABurstToOneMailboxSharesOneSyncOfTheMailboxAndOneOfItsOverview) {
  // The mailbox and its overview exist already.
  write_file(in("1"), std::string("MAIL FROM:<x@far.example>\r\nRCPT TO:<ann@site.example>\r\n") + kMessage);
  debatch_file(in("1"));
  for (int i = 2; i <= 11; ++i) {
    write_file(in(std::to_string(i)), std::string("MAIL FROM:<x@far.example>\r\nRCPT TO:<ann@site.example>\r\n") + kMessage);
    queue_add_incoming(in(std::to_string(i)));
  }
  // The overview's sync fails: no file is settled, the mailbox is as it was.
  std::string before = read_file(root + "/home/ann/mail/inbox");
  sysio::reset();
  // The mailbox's own sync comes first and its overview's second. Failing the second fails the
  // shared commit, so every file stays queued and the mailbox is restored.
  sysio::fail_nth(sysio::Op::sync, 2);
  auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // With a far deadline, the ten files park one per step and settle together once the queue is
  // empty, which takes a single commit.
  while (debatch_step(far) != DebatchStep::idle) {
  }
  EXPECT_EQ(read_file(root + "/home/ann/mail/inbox"), before);
  EXPECT_EQ(folder_names(root + "/in", true).size(), 10u);
  // Tried again: ten messages, one sync of the mailbox and one of its overview.
  sysio::reset();
  queue_scan_incoming();
  while (debatch_step(far) != DebatchStep::idle) {
  }
  // Ten messages cost two syncs in all. Deleting the settled queue files adds no sync.
  EXPECT_EQ(sysio::count(sysio::Op::sync), 2u);
  EXPECT_TRUE(folder_names(root + "/in", true).empty());
  mailbox_cache_clear();
  EXPECT_EQ(mailbox_lookup(root + "/home/ann/mail/inbox")->count, 11);
}

TEST_F(DebatchTest, ALargeMessageGoesInPiecesAndStartsAgainWhenTheMailboxIsReplaced) {
  for (const char* n : {"1", "2"}) {
    write_file(in(n), std::string("MAIL FROM:<x@far.example>\r\nRCPT TO:<ann@site.example>\r\nDATA\r\nSubject: small ") +
                          n + "\r\n\r\nbody\r\n.\r\n");
    debatch_file(in(n));
  }
  std::string inbox = root + "/home/ann/mail/inbox";
  std::string body;
  for (int i = 0; i < 60000; ++i) body += "line " + std::to_string(i) + " of a long message\r\n";
  write_file(in("3"), "MAIL FROM:<x@far.example>\r\nRCPT TO:<ann@site.example>\r\nDATA\r\nSubject: large\r\n\r\n" + body +
                          ".\r\n");
  queue_add_incoming(in("3"));
  int pieces = 0;
  bool expunged = false;
  DebatchStep step;
  // A past deadline lets each call write one piece of the large message, so the loop counts the
  // pieces.
  while ((step = debatch_step({})) == DebatchStep::working) {
    ++pieces;
    // A reader meanwhile sees the two messages, and what is being written stays.
    Mailbox* box = mailbox_lookup(inbox);
    // The piece being written never appears in the message count, before or after the expunge.
    ASSERT_EQ(box->count, expunged ? 1 : 2);
    // Expunging replaces the mailbox file under the delivery. The checks below show it starts
    // again: "Subject: large" appears once, the body is whole, and the size matches the file.
    if (pieces == 2) {
      box->messages.front().flags |= msgflag::deleted;
      ASSERT_EQ(mailbox_expunge(*box), 0);
      expunged = true;
    }
  }
  EXPECT_EQ(step, DebatchStep::finished);
  EXPECT_GE(pieces, 4);
  EXPECT_EQ(file_size(in("3")), -1);
  mailbox_cache_clear();
  Mailbox* box = mailbox_lookup(inbox);
  ASSERT_EQ(box->count, 2);
  EXPECT_EQ(box->messages.front().subject, "small 2");
  EXPECT_EQ(box->messages.back().subject, "large");
  std::string text = read_file(inbox);
  EXPECT_EQ(text.find("Subject: large"), text.rfind("Subject: large"));
  EXPECT_NE(text.find(body + ".\r\n"), std::string::npos);
  EXPECT_EQ(mailbox_size(*box), text.size());
}

}  // namespace
}  // namespace velmor::mail
