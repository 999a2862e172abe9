/*
 * Tests three helpers that read and write Authentication-Results header fields. authserv_id takes
 * the first word of a field's value, skipping comments and quotes. read_queued_header splits a
 * queued message's header into unfolded fields with their byte offsets. results_field renders a
 * Verdict as one folded field.
 */
#include "mail/auth/results.h"

#include <gtest/gtest.h>

namespace velmor::mail::auth {
namespace {

TEST(AuthResults, AuthservIdIsTheFirstWordCommentsSkipped) {
  // Each pair is a raw field and the id expected from it. An unclosed comment, a trailing
  // backslash, a value that opens with ';' and a field with no colon all give an empty id.
  const std::pair<const char*, const char*> cases[] = {
      {"Authentication-Results: mx.example; dkim=pass", "mx.example"},
      {"Authentication-Results:mx.example;spf=fail", "mx.example"},
      {"Authentication-Results: (a (nested) \\) one)\r\n\t mx.example 1; none", "mx.example"},
      {"Authentication-Results: \"mx.example\"; none", "mx.example"},
      {"Authentication-Results: mx.example(comment); none", "mx.example"},
      {"Authentication-Results: ;dkim=pass", ""},
      {"Authentication-Results: (never closed", ""},
      {"Authentication-Results: (ends quoting\\", ""},
      {"Authentication-Results", ""},
  };
  // Streaming the field into the assertion shows which case failed.
  for (const auto& [field, id] : cases) EXPECT_EQ(authserv_id(field), id) << field;
}

TEST(AuthResults, HeaderIsReadInItsQueuedForm) {
  std::string text =
      "A: one\r\nB: two\r\n\tfolded\r\nno colon here\r\n\r\nbody\r\n.\r\n";
  TextSource in(text);
  QueuedHeader h = read_queued_header(in, 0);
  ASSERT_TRUE(h.complete);
  EXPECT_EQ(h.fields, (std::vector<std::string>{"A: one", "B: two\r\n\tfolded", "no colon here"}));
  // Offsets are bytes from the start of the text: "A: one\r\n" is 8 bytes, so B starts at 8, and
  // "B: two\r\n\tfolded\r\n" is 17 bytes, so the third line starts at 25.
  EXPECT_EQ(h.starts, (std::vector<std::uint64_t>{0, 8, 25}));
  // end stops at the blank line's CRLF, so the separator is not counted in the header.
  EXPECT_EQ(text.substr(h.end), "\r\nbody\r\n.\r\n");
  // A message without a body ends at its "." line; one cut short is not complete.
  std::string bare = "A: one\r\n.\r\n";
  TextSource bare_in(bare);
  // 8 is just past "A: one\r\n", where the "." line begins.
  EXPECT_EQ(read_queued_header(bare_in, 0).end, 8u);
  std::string cut = "A: one\r\nB: t";
  TextSource cut_in(cut);
  EXPECT_FALSE(read_queued_header(cut_in, 0).complete);
  std::string huge = "A: " + std::string(5000, 'x') + "\r\n\r\n";
  TextSource huge_in(huge);
  // The third argument caps the header size, and one 5000-byte line exceeds 4096.
  EXPECT_FALSE(read_queued_header(huge_in, 0, 4096).complete);
}

TEST(AuthResults, FieldNamesEachResultAndKeepsStrangersTextOut) {
  Verdict v;
  v.dkim.push_back({{dkim::Result::pass, "signed.example", "s1", dkim::Algorithm::rsa_sha256, ""}, "abcdEFGH"});
  v.dkim.push_back({{dkim::Result::fail, "bad domain;x=y", "s(2)", dkim::Algorithm::ed25519_sha256,
                     "body hash did not verify"}, "ab;c"});
  v.spf = {SpfResult::softfail, "signed.example", "not (quite) listed\r\n"};
  v.mail_from = "\"odd;one\"@signed.example";
  v.from_domain = "signed.example";
  v.dmarc = {DmarcResult::fail, DmarcPolicy::reject, "signed.example"};
  // The second DKIM entry, whose domain, selector and b= value hold ';' or '(', is written with
  // only its reason. The SPF reason loses its parentheses and line break, and only the domain of
  // the quoted mail_from appears.
  EXPECT_EQ(results_field("mx.here", v),
            "Authentication-Results: mx.here;\r\n"
            "\tdkim=pass header.d=signed.example header.s=s1 header.b=abcdEFGH;\r\n"
            "\tdkim=fail (body hash did not verify);\r\n"
            "\tspf=softfail (not quite listed) smtp.mailfrom=signed.example;\r\n"
            "\tdmarc=fail (p=reject) header.from=signed.example\r\n");
  Verdict bounce;
  bounce.helo = "relay.example";
  // With nothing recorded, each method reads none, and the HELO name stands in for an absent
  // mail_from.
  EXPECT_EQ(results_field("mx.here", bounce),
            "Authentication-Results: mx.here;\r\n\tdkim=none;\r\n\tspf=none smtp.helo=relay.example;\r\n\tdmarc=none\r\n");
}

}  // namespace
}  // namespace velmor::mail::auth
