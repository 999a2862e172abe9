/*
 * Tests the DKIM module from end to end. The tag parser and header canonicalisation are checked
 * against tables of cases, and the body hash against the digest of its expected canonical text.
 * verify() is checked against a fixed Ed25519 signature and altered copies of its message and key
 * record. Signing is round-tripped with a seeded Ed25519 key and a freshly generated RSA key, in
 * both plain and queued form. A large queued message is checked with Verification in steps against
 * the one-call result, and scan_message is checked for where it stops.
 */
#include "mail/dkim/dkim.h"

#include <gtest/gtest.h>

#include "core/util.h"

namespace velmor::mail::dkim {
namespace {

// The example message signed in the published Ed25519 example, its key
// seed and the record that publishes its public half.
const std::string kMessage =
    "From: Joe SixPack <joe@football.example.com>\r\n"
    "To: Suzie Q <suzie@shopping.example.net>\r\n"
    "Subject: Is dinner ready?\r\n"
    "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)\r\n"
    "Message-ID: <20030712040037.46341.5F8J@football.example.com>\r\n"
    "\r\n"
    "Hi.\r\n"
    "\r\n"
    "We lost the game.  Are you hungry yet?\r\n"
    "\r\n"
    "Joe.\r\n"
    "\r\n";
const std::string kSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
const std::string kRecord = "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const std::string kExampleSignature =
    "DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed;\r\n"
    " d=football.example.com; i=@football.example.com;\r\n"
    " q=dns/txt; s=brisbane; t=1528637909; h=from : to :\r\n"
    " subject : date : message-id : from : subject : date;\r\n"
    " bh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=;\r\n"
    " b=/gCrinpcQOoIfuHNQIbq4pgh9kyIK3AQUdt9OdqQehSwhEIug4D11BusFa3bT3FY5OsU7ZbnKELq+eXdp1Q1Dw==";

// The message as a queue file keeps it: dot lines doubled, "." at the end.
std::string queued(std::string_view message) {
  // Splits on CR LF and gives a last piece without one its own CR LF, so the output is whole lines
  // and then ".\r\n". An empty message gives just ".\r\n", and a line ".." becomes "...".
  std::string out;
  for (std::size_t at = 0; at < message.size();) {
    std::size_t end = message.find("\r\n", at);
    std::string_view line = message.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line[0] == '.') out += '.';
    out.append(line);
    out += "\r\n";
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return out + ".\r\n";
}

Check check(const std::string& field, const std::string& message, const std::optional<std::string>& record,
            Form form = Form::plain) {
  TextSource in(message);
  // Drops only a CR LF that fills the last two bytes, as sign() leaves one there; folds inside are
  // kept. kExampleSignature ends in "==", so find returns npos and the whole field is passed.
  return verify(field.substr(0, field.find("\r\n", field.size() - 2)), in, 0, form, record);
}

TEST(DkimTest, TagListsParseOrAreRefusedWhole) {
  struct Case {
    std::string_view text;
    std::vector<std::pair<std::string, std::string>> tags;  // none: refused
    bool ok;
  };
  // Outer blanks and folds are trimmed but a fold inside a value stays; a trailing ';' is accepted
  // while a leading one, an empty first tag, refuses the whole list.
  const Case cases[] = {
      {"v=1; a=rsa-sha256;", {{"v", "1"}, {"a", "rsa-sha256"}}, true},
      {" v = 1 ;\r\n\tb= ab\r\n cd ", {{"v", "1"}, {"b", "ab\r\n cd"}}, true},
      {"k=", {{"k", ""}}, true},
      {"", {}, true},
      {"v=1; v=2", {}, false},   // a name twice
      {"v1", {}, false},         // no '='
      {"1v=x", {}, false},       // a name must start with a letter
      {"v-x=1", {}, false},
      {";v=1", {}, false},
      {"v=a\x01b", {}, false},  // a control byte
  };
  for (const Case& c : cases) {
    auto tags = parse_tags(c.text);
    ASSERT_EQ(tags.has_value(), c.ok) << c.text;
    // Refused cases carry no tags, so only the refusal itself is checked.
    if (!tags) continue;
    ASSERT_EQ(tags->size(), c.tags.size()) << c.text;
    for (std::size_t i = 0; i < c.tags.size(); ++i) {
      EXPECT_EQ((*tags)[i].name, c.tags[i].first);
      EXPECT_EQ((*tags)[i].value, c.tags[i].second);
    }
  }
}

TEST(DkimTest, HeaderFieldsInTheirCanonicalForms) {
  struct Case {
    std::string_view field, relaxed;
  };
  const Case cases[] = {
      {"A: X", "a:X\r\n"},
      {"B : Y\t\r\n\tZ  ", "b:Y Z\r\n"},
      {"SUBJECT:no blank", "subject:no blank\r\n"},
      {"To:   a  \t b\r\n c", "to:a b c\r\n"},
      {"H: a : b :c", "h:a : b :c\r\n"},
      {"X-Empty:", "x-empty:\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canon_header(c.field, Canon::relaxed), c.relaxed) << c.field;
    EXPECT_EQ(canon_header(c.field, Canon::simple), std::string(c.field) + "\r\n");
  }
}

TEST(DkimTest, BodiesHashInTheirCanonicalFormsHoweverTheyArrive) {
  // With piece 0 the step becomes size + 1, so the body goes in one add(), or in none when it is
  // empty.
  auto hash = [](std::string_view body, Canon canon, std::size_t piece = 0) {
    BodyHash h(canon);
    if (piece == 0) piece = body.size() + 1;
    for (std::size_t at = 0; at < body.size(); at += piece) h.add(body.substr(at, piece));
    return h.finish();
  };
  // The digests of "" and of one CR LF: an empty body in each form.
  const std::string empty = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
  const std::string crlf = "frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=";
  // Relaxed drops trailing empty lines and blanks, so all three bodies hash as nothing; simple
  // turns an empty body, or any run of trailing empty lines, into a single CR LF.
  EXPECT_EQ(hash("", Canon::relaxed), empty);
  EXPECT_EQ(hash("\r\n\r\n", Canon::relaxed), empty);
  EXPECT_EQ(hash(" \t\r\n", Canon::relaxed), empty);
  EXPECT_EQ(hash("", Canon::simple), crlf);
  EXPECT_EQ(hash("\r\n\r\n\r\n", Canon::simple), crlf);
  struct Case {
    std::string_view body, relaxed, simple;
  };
  // Relaxed keeps a leading blank but drops a trailing one and turns " \t " into " ". "no end"
  // gains a CR LF in both forms. A bare CR is kept as data and 8-bit bytes pass through.
  const Case cases[] = {
      {" C \r\nD \t E\r\n\r\n\r\n", " C\r\nD E\r\n", " C \r\nD \t E\r\n"},
      {"no end", "no end\r\n", "no end\r\n"},
      {"a\r\n\r\nb\r\n \r\n", "a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n \r\n"},
      {"bare\rcr\r\n\xe9t\xe9\r\n", "bare\rcr\r\n\xe9t\xe9\r\n", "bare\rcr\r\n\xe9t\xe9\r\n"},
  };
  for (const Case& c : cases) {
    // The canonical text is its own simple form: hashed so it is the reference.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      // The expected text already ends in exactly one CR LF, so simple leaves it unchanged and its
      // hash serves as the reference. Pieces of 1 and 3 bytes split CR from LF and blanks from
      // text across add() calls.
      EXPECT_EQ(hash(c.body, Canon::relaxed, piece), hash(c.relaxed, Canon::simple)) << c.body;
      EXPECT_EQ(hash(c.body, Canon::simple, piece), hash(c.simple, Canon::simple)) << c.body;
    }
  }
}

TEST(DkimTest, TheExampleSignatureVerifiesAndChangesBreakIt) {
  EXPECT_EQ(check(kExampleSignature, kMessage, kRecord).result, Result::pass);
  // The queued copy has a "." end line, which must not reach the body hash.
  EXPECT_EQ(check(kExampleSignature, queued(kMessage), kRecord, Form::queued).result, Result::pass);
  struct Case {
    std::string message, record;
    Result result;
    std::string_view reason;
  };
  // "full  " changes the body text, and its double blank is collapsed by relaxed. The Subject edit
  // changes a signed field while the body hash still matches.
  std::string body_changed = kMessage;
  body_changed.replace(body_changed.find("hungry"), 6, "full  ");
  std::string header_changed = kMessage;
  header_changed.replace(header_changed.find("Is dinner"), 9, "Was lunch");
  // h= names from twice, so a From put in front changes the signed header data.
  std::string from_added = "From: Mallory <m@example.org>\r\n" + kMessage;
  std::string blanks_only = kMessage;  // relaxed: white space changes nothing
  blanks_only.replace(blanks_only.find("Subject: "), 9, "Subject:   ");
  blanks_only.replace(blanks_only.find("Hi."), 3, "Hi.  \t");
  const Case cases[] = {
      {blanks_only, kRecord, Result::pass, ""},
      {body_changed, kRecord, Result::fail, "body hash did not verify"},
      {header_changed, kRecord, Result::fail, "signature did not verify"},
      {from_added, kRecord, Result::fail, "signature did not verify"},
      {kMessage, "v=DKIM1; k=ed25519; p=", Result::permerror, "key revoked"},
      {kMessage, "v=DKIM1; k=rsa; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", Result::permerror, "key type"},
      {kMessage, "v=DKIM1; k=ed25519; p=AAAA", Result::permerror, "key unreadable"},
      {kMessage, "v=DKIM1; k=ed25519; p=fL+5V9EquCZAovKik3pA6Lk9zwCzoEtjIuIqK9ZXHHA=", Result::fail,
       "signature did not verify"},
  };
  for (const Case& c : cases) {
    Check got = check(kExampleSignature, c.message, c.record);
    EXPECT_EQ(got.result, c.result) << c.reason;
    EXPECT_EQ(got.reason, c.reason);
  }
  EXPECT_EQ(check(kExampleSignature, kMessage, std::nullopt).reason, "no key");
  EXPECT_EQ(check(kExampleSignature, kMessage, kRecord).domain, "football.example.com");
  // Signatures that are not taken whatever the key says.
  for (auto [from, to] : {std::pair{"from : to :", "to :"}, std::pair{"c=relaxed/relaxed", "c=relaxed/odd"},
                          std::pair{"t=1528637909;", "t=1528637909; l=10;"},
                          std::pair{"a=ed25519-sha256", "a=ed25519-sha1"}}) {
    std::string field = kExampleSignature;
    field.replace(field.find(from), std::string_view(from).size(), to);
    EXPECT_NE(check(field, kMessage, kRecord).result, Result::pass) << to;
  }
}

TEST(DkimTest, OwnSignaturesVerifyWithBothKindsOfKey) {
  Key ed = Key::ed25519_seed(base64_decode(kSeed));
  Key rsa = Key::generate(Algorithm::rsa_sha256);
  ASSERT_TRUE(ed && rsa);
  EXPECT_EQ(rsa.bits(), 2048);
  // The seed's public half must equal the p= of kRecord.
  EXPECT_EQ(ed.public_record(), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  // A key survives its file.
  Key again = Key::from_pem(rsa.private_pem());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.public_record(), rsa.public_record());
  // Dot lines, a long folded field, a second To, 8-bit text.
  std::string message = "From: Ann <ann@site.example>\r\nTo: a@x.example\r\nTo: b@y.example\r\nSubject: " +
                        std::string(300, 'x') + "\r\n " + std::string(200, 'y') +
                        "\r\nX-Not-Signed: 1\r\n\r\n.dot line\r\n..\r\n\xc3\xa9t\xc3\xa9\r\n";
  std::string file = queued(message);
  for (const Key* key : {&rsa, &ed}) {
    TextSource in(file);
    Scanned scanned = scan_message(in, 0, Form::queued, Canon::relaxed);
    ASSERT_TRUE(scanned.complete);
    std::string field = sign(scanned, {"site.example", "sel", key}, 1700000000);
    ASSERT_FALSE(field.empty());
    EXPECT_NE(field.find("h=from:to:to:subject:from;"), std::string::npos) << field;
    // The field ends in CR LF, so each of its lines is measured; none may exceed 78 bytes before
    // its CR LF.
    for (std::size_t at = 0, end; (end = field.find("\r\n", at)) != std::string::npos; at = end + 2) {
      EXPECT_LE(end - at, 78u) << field;  // folded into short lines
    }
    std::string record = std::string("v=DKIM1; k=") + (key == &ed ? "ed25519" : "rsa") + "; p=" + key->public_record();
    // Plain and queued forms of one message must give the same canonical body, so one field passes
    // both.
    EXPECT_EQ(check(field, message, record).result, Result::pass);
    EXPECT_EQ(check(field, file, record, Form::queued).result, Result::pass);
    // Moving the dot changes the body, so the same field must fail.
    std::string changed = message;
    changed.replace(changed.find(".dot"), 4, "dot.");
    EXPECT_EQ(check(field, changed, record).result, Result::fail);
  }
}

TEST(DkimTest, ALargeMessageIsVerifiedInStepsWithTheSameResult) {
  Key ed = Key::ed25519_seed(base64_decode(kSeed));
  std::string message = "From: Ann <ann@site.example>\r\nSubject: big\r\n\r\n";
  // Each line with i % 7 == 0 starts with a dot, which queued() doubles; the others end in blanks
  // that relaxed drops.
  for (int i = 0; i < 20000; ++i) message += (i % 7 ? "a line  of text \t " : ".a dot line ") + std::to_string(i) + "\r\n";
  message += std::string(200000, 'z') + "\r\n";  // longer than one read
  const std::string file = queued(message);
  TextSource in(file);
  std::string field = sign(scan_message(in, 0, Form::queued, Canon::relaxed), {"site.example", "sel", &ed}, 1700000000);
  // Verification takes the field without the CR LF that sign() appends.
  field.resize(field.size() - 2);
  for (bool changed : {false, true}) {
    std::string text = file;
    if (changed) text[text.find("zzz")] = 'y';
    TextSource source(text);
    Verification v(field, source, 0, Form::queued, kRecord);
    // Starts at 1 so that the final call, which returns false, is counted.
    int steps = 1;
    while (v.step(16 * 1024)) ++steps;
    EXPECT_GT(steps, 20);  // about 700 KB, 16 KB a step
    EXPECT_EQ(v.check().result, changed ? Result::fail : Result::pass) << v.check().reason;
    // The stepwise and one-call checks must agree on both the intact and the altered text.
    EXPECT_EQ(check(field, text, kRecord, Form::queued).result, v.check().result);
  }
}

TEST(DkimTest, ScanningStopsAtTheQueuedEndAndAtAnOverlongHeader) {
  // The text after the "." line must never be read; the folded Subject keeps its fold inside the
  // field.
  std::string file = "Subject: a\r\n\tb\r\nX: y\r\n\r\nbody\r\n.\r\nnot the message\r\n";
  TextSource in(file);
  Scanned s = scan_message(in, 0, Form::queued, Canon::relaxed);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.fields, (std::vector<std::string>{"Subject: a\r\n\tb", "X: y"}));
  BodyHash body(Canon::relaxed);
  body.add("body\r\n");
  EXPECT_EQ(s.body_hash, body.finish());
  // Without a "." line a queued read never completes.
  TextSource cut("Subject: a\r\n\r\nbody\r\n");
  EXPECT_FALSE(scan_message(cut, 0, Form::queued, Canon::relaxed).complete);
  // The source only views its text, which must outlive it.
  std::string long_field = std::string(5000, 'x') + ": y\r\n\r\n.\r\n";
  TextSource big(long_field);
  // A 5000-byte field against a max_header of 1000.
  EXPECT_FALSE(scan_message(big, 0, Form::queued, Canon::relaxed, 1000).complete);
}

}  // namespace
}  // namespace velmor::mail::dkim
