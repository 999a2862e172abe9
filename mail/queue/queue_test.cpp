/*
 * Tests the mail queue on files under the fixture's root folder: naming and restart cleanup of
 * queue files, the offline transfer request, which addresses are local, the reject list, error
 * mails, oddments, the banned-phrase filter and the outgoing rescan. Each test writes queue files
 * directly, calls the public queue functions and checks the folder contents or the in-memory
 * lists.
 */
#include <unistd.h>

#include "mail/queue/test_fixture.h"

namespace velmor::mail {
namespace {

using QueueTest = QueueFixture;

TEST_F(QueueTest, NamesAreNeverReusedAndUnfinishedFilesVanishAtStart) {
  write_file(in("10000"), "held mail");  // left by an earlier run with the same clock
  std::string a = queue_new_incoming_name();
  std::string b = queue_new_incoming_name();
  // The existing 10000 is skipped rather than overwritten, because exclusive creation fails on a
  // name that holds a file.
  EXPECT_EQ(a, in("10001"));
  EXPECT_EQ(b, in("10002"));
  EXPECT_EQ(read_file(in("10000")), "held mail");
  // The names are reserved under the hidden names the files are written as.
  EXPECT_EQ(folder_names(root + "/in"), (std::vector<std::string>{".10001.new", ".10002.new", "10000"}));

  CacheFile f = queue_create_incoming();
  ASSERT_TRUE(f);
  ASSERT_EQ(filecache_write(f, "MAIL FROM:<a@b>\r\n"), 0);
  // The path is the final name; until close the data sits under the hidden ".N.new" name, so the
  // final name does not exist yet.
  std::string path = filecache_path(f);
  EXPECT_EQ(file_size(path), -1);  // invisible to scans until closed
  ASSERT_EQ(filecache_close(f), 0);
  EXPECT_EQ(read_file(path), "MAIL FROM:<a@b>\r\n");

  queue_init(1000);  // a restart: the unfinished reservations go
  // 10003 survives because close renamed it into place; the two hidden reservations that were
  // never closed are gone.
  EXPECT_EQ(folder_names(root + "/in"), (std::vector<std::string>{"10000", "10003"}));
  queue_scan_incoming();
  EXPECT_EQ(queue_incoming(), (std::list<std::string>{in("10000"), in("10003")}));
  // With the reservations removed, 10001 is free again: a name is barred only while a file holds
  // it.
  EXPECT_EQ(queue_new_incoming_name(), in("10001"));
}

TEST_F(QueueTest, ATransferIsRequestedWhenTheOutgoingQueueReachesItsMarkOffline) {
  config.mail_auto_send = 2;
  link_reset();
  transfer_reset();
  for (const char* n : {"1", "2", "3"}) write_file(root + "/out/" + n, "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nx\r\n.\r\n");
  queue_add_outgoing(root + "/out/1");
  // One file is below the mark of 2, so nothing is requested; the second file reaches it.
  EXPECT_EQ(transfer_phase(), TransferPhase::idle);
  queue_add_outgoing(root + "/out/2");
  EXPECT_EQ(transfer_phase(), TransferPhase::requested);
  transfer_reset();
  link_reset(true);  // online, the send run takes the queue anyway
  queue_add_outgoing(root + "/out/3");
  // Online, reaching the mark starts no request, although the queue now holds three files.
  EXPECT_EQ(transfer_phase(), TransferPhase::idle);
  link_reset();
}

TEST_F(QueueTest, LocalUsersAndThePrimaryDomain) {
  EXPECT_EQ(mail_local_user("ann@site.example"), "ann");
  // Angle brackets and the domain's case are ignored, and the sub-address after '_' maps to its
  // user, so ann_work is ann.
  EXPECT_EQ(mail_local_user("<ann_work@LOCALHOST>"), "ann");
  // An address with no domain counts as local.
  EXPECT_EQ(mail_local_user(":<bob>"), "bob");
  EXPECT_EQ(mail_local_user("carl"), "carl");
  EXPECT_EQ(mail_local_user("ann@far.example"), std::nullopt);
  // Address literals: this host's own addresses only.
  EXPECT_EQ(mail_local_user("<postmaster@[IPv6:::1]>"), "postmaster");
  EXPECT_EQ(mail_local_user("postmaster@[127.0.0.1]"), "postmaster");
  // Another IPv6 address is not this host, and an IPv6 literal without the "IPv6:" tag is not
  // taken as local.
  EXPECT_EQ(mail_local_user("ann@[IPv6:2001:db8::1]"), std::nullopt);
  EXPECT_EQ(mail_local_user("ann@[::1]"), std::nullopt);
  // An empty domain, the null sender and an empty string are all non-local.
  EXPECT_EQ(mail_local_user("ann@"), std::nullopt);
  EXPECT_EQ(mail_local_user("<>"), std::nullopt);
  EXPECT_EQ(mail_local_user(""), std::nullopt);
  EXPECT_EQ(mail_primary_domain(), "site.example");
  config.mail_domains.reset();
  config.server_name = "host.example";
  EXPECT_EQ(mail_primary_domain(), "host.example");
  // site.example was local only as a configured mail domain, so it stops being local once the
  // domains are cleared.
  EXPECT_EQ(mail_local_user("ann@site.example"), std::nullopt);
}

TEST_F(QueueTest, TheFirstMatchingRejectLineDecides) {
  config.mail_file_smtpreject = root + "/reject";
  // The lines are an exempting "!" line, a wildcard rule with trailing text, a line that starts
  // with a space, and a blank line.
  write_file(root + "/reject", "!boss@corp.example\n*@corp.example  spammers\n ignored@x\n\n");
  ASSERT_EQ(smtp_reject_load(), 0);
  // The exemption comes first, so boss is let through even though the wildcard below also matches
  // him.
  EXPECT_FALSE(smtp_reject_match("boss@corp.example"));
  EXPECT_TRUE(smtp_reject_match("clerk@corp.example"));
  // A line that starts with a space is not a rule.
  EXPECT_FALSE(smtp_reject_match("ignored@x"));
  EXPECT_FALSE(smtp_reject_match("friend@else.example"));
}

TEST_F(QueueTest, ErrorMailsAreWholeMessagesFromAndNeverToTheNullSender) {
  write_file(in("1"), "MAIL FROM:<ann@far.example>\r\nRCPT TO:<x@site.example>\r\nDATA\r\nSubject: s\r\n\r\nbody\r\n.\r\n");
  config.admin_email = "postmaster";  // completed with the mail domain
  ASSERT_EQ(send_error_mail("Local user x\ndoes not exist\n.dot\n", "", in("1")), ErrorMail::sent);
  ASSERT_EQ(queue_incoming().size(), 1u);
  std::string mail = read_file(queue_incoming().front());
  EXPECT_TRUE(mail.starts_with("MAIL FROM:<>\r\nRCPT TO:<ann@far.example>\r\nDATA\r\n")) << mail;
  EXPECT_NE(mail.find("\r\nFrom: postmaster@site.example\r\n"), std::string::npos);
  // The text's bare LFs become CR LF and its dot line gets an extra dot, as transmission form
  // requires.
  EXPECT_NE(mail.find("\r\nX-Loop: 0\r\n\r\nAn error occured whilst trying to send this mail.\r\n"
                      "Local user x\r\ndoes not exist\r\n..dot\r\n"),
            std::string::npos);
  EXPECT_NE(mail.find("    ----- Unsent Message Follows -----\r\n\r\nSubject: s\r\n\r\nbody\r\n.\r\n"),
            std::string::npos);
  EXPECT_TRUE(mail.ends_with("\r\n.\r\n"));
  // Every LF in the whole file, header and attached message alike, is preceded by a CR.
  for (std::size_t i = mail.find('\n'); i != std::string::npos; i = mail.find('\n', i + 1))
    EXPECT_EQ(mail[i - 1], '\r') << "bare LF at " << i;

  // Only the header of a refused message goes back; no file, no attachment.
  EXPECT_EQ(send_error_mail("too big\r\n", "admin@site.example", in("1"), true), ErrorMail::sent);
  mail = read_file(queue_incoming().back());
  // A refusal (the true argument) attaches only the header up to its blank line, then the closing
  // dot.
  EXPECT_TRUE(mail.ends_with("-----\r\n\r\nSubject: s\r\n.\r\n"));
  EXPECT_EQ(mail.find("body"), std::string::npos);
  // With no file, only the text is sent before the closing dot.
  EXPECT_EQ(send_error_mail("note", "admin@site.example", ""), ErrorMail::sent);
  mail = read_file(queue_incoming().back());
  EXPECT_TRUE(mail.ends_with("\r\nnote\r\n.\r\n"));

  write_file(in("2"), "MAIL FROM:<>\r\nRCPT TO:<x@site.example>\r\nDATA\r\nSubject: s\r\n\r\nbody\r\n.\r\n");
  std::size_t before = queue_incoming().size();
  // A file from the null sender gets no error mail, and nothing is queued.
  EXPECT_EQ(send_error_mail("x", "", in("2")), ErrorMail::skipped);
  EXPECT_EQ(queue_incoming().size(), before);
}

TEST_F(QueueTest, AMessageThatLoopsGoesToOddmentsInsteadOfAnotherErrorMail) {
  const std::string looping = "MAIL FROM:<a@far.example>\r\nRCPT TO:<x>\r\nDATA\r\nSubject: s\r\n\r\nx-loop: yes\r\n.\r\n";
  const std::string plain = "MAIL FROM:<a@far.example>\r\nRCPT TO:<x>\r\nDATA\r\nSubject: s\r\n\r\nok\r\n.\r\n";
  write_file(in("1"), looping);
  write_file(in("2"), plain);
  // An X-Loop line, in any case and here even in the body, sends the file to oddments and queues
  // no error mail.
  EXPECT_EQ(send_error_mail("x", "", in("1")), ErrorMail::moved);
  EXPECT_TRUE(queue_incoming().empty());
  // Two files moved in the same second keep both.
  mail_move_to_oddments(in("2"), "test");
  std::vector<std::string> odd = folder_names(root + "/odd");
  // Both files stay, under distinct names, although they were moved within one second.
  ASSERT_EQ(odd.size(), 2u);
  std::vector<std::string> kept{read_file(root + "/odd/" + odd[0]), read_file(root + "/odd/" + odd[1])};
  // Sorted, because the test does not check which name each file got.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{plain, looping}));
}

TEST_F(QueueTest, BannedPhrasesAreFoundAnywhereInALargeFile) {
  // The phrase sits 20 bytes from the end of a 3 MiB file, so only a scan of the whole file finds
  // it.
  std::string big(3 * 1024 * 1024, 'a');
  big.replace(big.size() - 20, 10, "BuY NoW!!!");
  write_file(in("9"), big);
  // The filter is quoted phrases separated by commas, matched without regard to case: 'buy now'
  // finds "BuY NoW".
  EXPECT_TRUE(mail_filter_match("'cheap', 'buy now'", in("9")));
  EXPECT_FALSE(mail_filter_match("'cheap', 'sell now'", in("9")));
  // An empty filter matches nothing.
  EXPECT_FALSE(mail_filter_match("", in("9")));
}

TEST_F(QueueTest, OutgoingRescanMergesAndKeepsHeldEntries) {
  // A recipient at the smtp_direct domain gets that domain as its route.
  config.smtp_direct = "direct.example";
  std::string out = root + "/out/";
  write_file(out + "1", "MAIL FROM:<ann@site.example>\r\nRCPT TO:<a@far.example>\r\nRCPT TO:<b@far.example>\r\nDATA\r\nx\r\n.\r\n");
  write_file(out + "2", "MAIL FROM:<ann@site.example>\r\nRCPT TO:<c@direct.example>\r\nDATA\r\nx\r\n.\r\n");
  queue_scan_outgoing();
  ASSERT_EQ(queue_outgoing().size(), 2u);
  const OutgoingEntry& first = queue_outgoing().front();
  EXPECT_EQ(first.sender, "ann@site.example");
  EXPECT_EQ(first.recipients, "a@far.example, b@far.example");
  EXPECT_EQ(first.route, "default");
  EXPECT_EQ(queue_outgoing().back().route, "direct.example");

  const_cast<OutgoingEntry&>(first).holder = 7;  // a connection is sending it
  const OutgoingEntry* held = &first;
  unlink((out + "1").c_str());
  unlink((out + "2").c_str());
  write_file(out + "3", "MAIL FROM:<x@site.example>\r\nRCPT TO:<d@far.example>\r\nDATA\r\nx\r\n.\r\n");
  // The rescan drops file 2, keeps file 1 although it is gone from disk because it is held, and
  // adds file 3.
  queue_scan_outgoing();
  ASSERT_EQ(queue_outgoing().size(), 2u);
  EXPECT_EQ(&queue_outgoing().front(), held);  // the same entry, not a copy
  EXPECT_EQ(queue_outgoing().back().path, out + "3");

  std::vector<std::string> lines;
  queue_list([&](std::string_view l) { lines.emplace_back(l); });
  // Eight lines in all: the start and end markers around the lines for the two entries.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines.front(), "start mq\n");
  // The sender field starts at column 24 and is padded with spaces to 30 characters.
  EXPECT_EQ(lines[4].substr(24, 30), "x@site.example                ");
  EXPECT_EQ(lines[5], "d@far.example");
  EXPECT_EQ(lines.back(), "end mq\n");
}

}  // namespace
}  // namespace velmor::mail
