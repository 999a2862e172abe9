/*
 * Tests IMAP FETCH rendering, fetch-item parsing, string quoting, flag mapping, address tokenizing
 * and search-text extraction against messages stored the way delivery writes them. Each test
 * builds a Box. `stored` puts the plain message behind a separator line, dot-stuffs it and ends it
 * with "."; mailbox_parse_message then turns that text into a Mailbox record. Box::fetch parses
 * the item list and renders the last message as sequence 7 through a memfd-backed FileSource. It
 * flattens the OutputRecord and checks the response with imap_check::Reader, leaving the parsed
 * items in `parsed` for item() and the tests. Expectations are always the plain text a client
 * should see, never the stuffed file bytes.
 */
#include "mail/imap/render.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "core/fileio.h"
#include "core/output.h"
#include "core/source.h"
#include "mail/imap/check.h"
#include "mail/message/address.h"

namespace velmor::mail {
namespace {

using imap_check::Value;
using Items = std::vector<std::pair<std::string, Value>>;

// A message as a client should see it, and as delivery stores it: behind a
// separator line, dot-stuffed, ending with the "." line.
std::string stored(std::string_view plain) {
  // The separator carries a fixed time stamp; the first test expects INTERNALDATE to show it as a
  // day in November 2023.
  std::string out = mailbox_separator("MAIL FROM:<ann@example.org>", 1700000000);
  // True at the start and after every '\n', so only a dot that opens a line is doubled.
  bool at_start = true;
  for (char c : plain) {
    // Stuffing: ".\r\n" becomes "..\r\n", so a body line can never be taken for the "." terminator
    // appended below.
    if (at_start && c == '.') out += '.';
    out += c;
    at_start = c == '\n';
  }
  return out + ".\r\n";
}

// A descriptor holding `text`, as a mailbox file's would.
std::shared_ptr<const UniqueFd> file_of(std::string_view text) {
  // An anonymous in-memory file lets the render emit real file ranges without touching disk; the
  // shared pointer lets FetchOptions hold the same descriptor that the FileSource reads.
  auto fd = std::make_shared<UniqueFd>(::memfd_create("mailbox", 0));
  EXPECT_EQ(write_all(fd->get(), text), 0);
  return fd;
}

// A mailbox whose last message is `plain`, optionally behind other stored text in `before`,
// together with the stored text that fetch() writes to a file.
struct Box {
  explicit Box(std::string_view plain, std::string_view before = {}) {
    text = std::string(before) + stored(plain);
    TextSource in(text);
    // Parses message after message from offset 0 until kNoMessage, so with `before` holding
    // earlier stored messages the last record is the one built from `plain`.
    for (std::uint64_t off = 0; off != kNoMessage;) off = mailbox_parse_message(in, off, box);
  }
  MessageRecord& last() { return box.messages.back(); }
  // The last message runs to the end of the parsed bytes, so its start is the total minus its
  // length.
  std::uint64_t offset() const { return box.bytes - box.messages.back().total_length; }

  // The response to FETCH `items` of the last message, checked as a client
  // reads it.
  std::string fetch(std::string_view items, FetchOptions options = {}, std::uint32_t flags = 0,
                    FetchResult* result = nullptr) {
    FetchRequest req;
    EXPECT_EQ(imap_fetch_parse(items, req), FetchParse::ok) << items;
    // The message text goes out as ranges of the file, read back here with
    // their transforms.
    auto file = file_of(text);
    FileSource in(file->get());
    options.descriptor = file;
    // Sequence number 7, so every response here starts "* 7 FETCH"; `flags` are the message's
    // current flags, which decide whether \Seen is newly set.
    FetchTarget target{last(), offset(), 7, flags, {}};
    OutputRecord buf;
    FetchResult r = imap_fetch_render(req, target, in, options, buf);
    if (result) *result = r;
    EXPECT_EQ(r.status, FetchStatus::done);
    // A record that cannot be flattened becomes text the Reader rejects, so the failure shows the
    // response.
    std::string out = buf.flatten().value_or("<unreadable>");
    std::uint32_t seq = 0;
    parsed.clear();
    // The Reader returns an empty string when the response parses; otherwise its message is
    // reported together with the response.
    EXPECT_EQ(imap_check::Reader(out).fetch(seq, parsed), "") << out;
    EXPECT_EQ(seq, 7u);
    return out;
  }
  // The value of one item of the last response, as text.
  std::string item(std::string_view items, std::string_view name, FetchOptions options = {}) {
    // Only the last item list's values are searched, so `name` must be one of the names the
    // response uses, e.g. "BODY[]<2>" for the request "BODY.PEEK[]<2.4>".
    fetch(items, options);
    const Value* v = imap_check::find(parsed, name);
    EXPECT_TRUE(v) << name;
    return v ? v->text : "";
  }

  std::string text;
  Mailbox box;
  Items parsed;
};

// The structure items as written, between "BODYSTRUCTURE " and the UID.
std::string structure(Box& b, std::string_view item = "BODYSTRUCTURE") {
  // Cuts from just after the first occurrence of the item name to the last " UID ", relying on the
  // response naming UID after the structure, as these body items do.
  std::string r = b.fetch(item);
  std::size_t from = r.find(item) + item.size() + 1;
  return r.substr(from, r.rfind(" UID ") - from);
}

// Rendered whole, this message is 209 bytes (checked by later tests); its body is 22 bytes in 2
// lines.
const char kPlain[] =
    "From: Ann Example <ann@example.org>\r\n"
    "To: bob@example.net, \"Carl, Jr.\" <carl@example.com> (the boss)\r\n"
    "Subject: Lunch\r\n"
    "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
    "Message-ID: <1@example.org>\r\n"
    "\r\n"
    "Hello Bob,\r\n"
    "see you.\r\n";

TEST(ImapRender, PlainMessageAsSentWithEnvelopeAndStructure) {
  Box b(kPlain);
  // The separator, the stuffing and the terminator must all be gone from what a client receives.
  std::string whole = b.item("BODY[]", "BODY[]");
  EXPECT_EQ(whole, kPlain);  // behind the separator, without the "." line
  // The size is that of the unstuffed text the client gets, not of the stored bytes.
  EXPECT_EQ(b.item("RFC822.SIZE", "RFC822.SIZE"), std::to_string(whole.size()));
  EXPECT_EQ(b.item("BODY.PEEK[TEXT]", "BODY[TEXT]"), "Hello Bob,\r\nsee you.\r\n");
  // Header and text together rebuild the whole message, so the split falls right after the blank
  // line.
  EXPECT_EQ(b.item("RFC822.HEADER", "RFC822.HEADER") + b.item("RFC822.TEXT", "RFC822.TEXT"), whole);
  EXPECT_EQ(b.item("BODY[1]", "BODY[1]"), "Hello Bob,\r\nsee you.\r\n");  // a single part is part 1
  // Sender and Reply-To repeat From, the comment after Carl's address is dropped, and Cc, Bcc and
  // In-Reply-To are NIL.
  EXPECT_EQ(b.fetch("ENVELOPE"),
            "* 7 FETCH (ENVELOPE (\"Tue, 14 Nov 2023 22:13:20 +0000\" \"Lunch\" "
            "((\"Ann Example\" NIL \"ann\" \"example.org\")) ((\"Ann Example\" NIL \"ann\" \"example.org\")) "
            "((\"Ann Example\" NIL \"ann\" \"example.org\")) "
            "((NIL NIL \"bob\" \"example.net\")(\"Carl, Jr.\" NIL \"carl\" \"example.com\")) NIL NIL NIL "
            "\"<1@example.org>\"))\r\n");
  // No Content-Type: text/plain in US-ASCII.
  EXPECT_EQ(structure(b), "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 22 2 NIL NIL NIL NIL)");
  // BODY is BODYSTRUCTURE without its four trailing extension fields.
  EXPECT_EQ(structure(b, "BODY"), "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 22 2)");
  std::string date = b.item("INTERNALDATE", "INTERNALDATE");
  // 26 characters, e.g. "14-Nov-2023 22:13:20 +0000"; only the month and year are checked, since
  // the day and time shown depend on the local zone.
  EXPECT_EQ(date.size(), 26u) << date;  // "dd-Mon-yyyy hh:mm:ss +zzzz"
  EXPECT_EQ(date.substr(2, 10), "-Nov-2023 ");
}

TEST(ImapRender, DotLinesAreUnstuffedAndCounted) {
  const std::string plain = "Subject: dots\r\n\r\n.hidden line\r\n.\r\nlast\r\n";
  Box b(plain);
  // The stored form doubles each leading dot and ends with the "." line.
  EXPECT_NE(b.text.find("..hidden line\r\n..\r\nlast\r\n.\r\n"), std::string::npos);
  EXPECT_EQ(b.item("BODY[]", "BODY[]"), plain);
  // The size counts one dot per line, as the client sees it.
  EXPECT_EQ(b.item("RFC822.SIZE", "RFC822.SIZE"), std::to_string(plain.size()));
  EXPECT_EQ(b.item("BODY[TEXT]", "BODY[TEXT]"), ".hidden line\r\n.\r\nlast\r\n");
  // 23 bytes in 3 lines: ".hidden line\r\n" (14) + ".\r\n" (3) + "last\r\n" (6).
  EXPECT_EQ(structure(b), "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 23 3 NIL NIL NIL NIL)");
  // Every partial is the same slice of the plain text, wherever it falls.
  for (std::size_t start = 0; start <= plain.size() + 1; ++start) {
    for (std::size_t count = 1; count <= plain.size() + 1 - std::min(start, plain.size()); ++count) {
      std::string name = "BODY[]<" + std::to_string(start) + ">";
      std::string items = "BODY.PEEK[]<" + std::to_string(start) + "." + std::to_string(count) + ">";
      ASSERT_EQ(b.item(items, name), plain.substr(std::min(start, plain.size()), count)) << items;
    }
  }
  // An origin past the end gives an empty literal, not an error.
  EXPECT_EQ(b.fetch("BODY.PEEK[]<1000.10>"), "* 7 FETCH (BODY[]<1000> {0}\r\n UID 1)\r\n");
  // The text goes out as ranges of the file, unstuffed where they must be.
  FetchRequest req;
  ASSERT_EQ(imap_fetch_parse("BODY.PEEK[TEXT]", req), FetchParse::ok);
  auto file = file_of(b.text);
  FileSource in(file->get());
  // Offset 0, since this file holds just this message; sequence 1.
  FetchTarget target{b.last(), 0, 1, 0, {}};
  OutputRecord first, second, read;
  imap_fetch_render(req, target, in, {.descriptor = file}, first);
  // Replaying the record into another must reproduce the same bytes, file ranges included.
  first.replay(second);
  EXPECT_EQ(second.flatten(), first.flatten());
  // 23 bytes go out although the file range holds two extra dots, so the stuffed ranges are
  // unstuffed on the way out.
  EXPECT_EQ(first.flatten(), "* 1 FETCH (BODY[TEXT] {23}\r\n.hidden line\r\n.\r\nlast\r\n UID 1)\r\n");
  // Without a descriptor the same text is read and sent as text.
  imap_fetch_render(req, target, in, {}, read);
  EXPECT_EQ(read.flatten(), first.flatten());
}

TEST(ImapRender, OverviewKeepsTheTextCountsAndOldOnesAreCountedOnDemand) {
  const std::string plain = "Subject: dots\r\n\r\n.a\r\n";
  Box b(plain);
  std::string overview = mailbox_overview_text(b.box);
  // The three counts follow the text: dots, end_line and body_lines, as checked below (1, 3, 1).
  EXPECT_NE(overview.find("#text 1,3,1\n"), std::string::npos) << overview;
  // An overview written before the counts were kept.
  std::string old = overview;
  // Removes the whole "#text" line, its newline included.
  old.erase(old.find("#text"), old.find('\n', old.find("#text")) + 1 - old.find("#text"));
  Mailbox again;
  ASSERT_EQ(mailbox_overview_parse(again, old), 0);
  // Missing counts are marked uncounted rather than taken as zero.
  EXPECT_EQ(again.messages.back().dots, kUncounted);
  std::string expected = b.fetch("(RFC822.SIZE BODY.PEEK[])");
  b.box.messages = again.messages;
  // The response is unchanged, and rendering fills the counts in on the record.
  EXPECT_EQ(b.fetch("(RFC822.SIZE BODY.PEEK[])"), expected);
  EXPECT_EQ(b.last().dots, 1u);
  EXPECT_EQ(b.last().end_line, 3u);
  EXPECT_EQ(b.last().body_lines, 1u);
  // Counts that do not fit the message make the overview unreadable (it is rebuilt).
  std::string bad = overview;
  // An end line of 5 for a message of 3 lines must make the parse fail.
  bad.replace(bad.find("#text 1,3,1"), 11, "#text 1,5,1");
  EXPECT_NE(mailbox_overview_parse(again, bad), 0);
}

const char kNested[] =
    "From: ann@example.org\r\n"
    "Subject: pics\r\n"
    "Content-Type: multipart/mixed;\r\n"
    "  boundary=\"outer\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "plain text\r\n"
    "--inner\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "<p>html</p>\r\n"
    ".dot\r\n"
    "--inner--\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf; name=\"a b.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-ID: <pdf1>\r\n"
    "Content-Description: the file\r\n"
    "\r\n"
    "SGVsbG8=\r\n"
    "--outer--\r\n"
    "epilogue\r\n";

// Part numbers address the nested parts; a part's body stops before the CRLF that precedes the
// next boundary.
TEST(ImapRender, NestedMultipartStructureAndParts) {
  Box b(kNested);
  EXPECT_EQ(structure(b),
            "(((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 10 1 NIL NIL NIL NIL)"
            "(\"TEXT\" \"HTML\" (\"CHARSET\" \"utf-8\") NIL NIL \"QUOTED-PRINTABLE\" 17 2 NIL NIL NIL NIL)"
            " \"ALTERNATIVE\" (\"BOUNDARY\" \"inner\") NIL NIL NIL)"
            "(\"APPLICATION\" \"PDF\" (\"NAME\" \"a b.pdf\") \"<pdf1>\" \"the file\" \"BASE64\" 8 NIL NIL NIL NIL)"
            " \"MIXED\" (\"BOUNDARY\" \"outer\") NIL NIL NIL)");
  EXPECT_EQ(b.item("BODY.PEEK[1.1]", "BODY[1.1]"), "plain text");
  // The dot stuffed in the file comes back single, and the quoted-printable text is sent encoded.
  EXPECT_EQ(b.item("BODY.PEEK[1.2]", "BODY[1.2]"), "<p>html</p>\r\n.dot");
  EXPECT_EQ(b.item("BODY.PEEK[2]", "BODY[2]"), "SGVsbG8=");
  // Origin 3 of "<p>html</p>\r\n.dot" is 'h'; nine bytes from there end at the '\r'.
  EXPECT_EQ(b.item("BODY.PEEK[1.2]<3.9>", "BODY[1.2]<3>"), "html</p>\r");
  // MIME gives the part's own header with its blank line.
  EXPECT_EQ(b.item("BODY.PEEK[1.2.MIME]", "BODY[1.2.MIME]"),
            "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
  // A multipart part's body is everything between the outer boundaries, inner boundary lines
  // included.
  EXPECT_EQ(b.item("BODY.PEEK[1]", "BODY[1]"),
            "--inner\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain text\r\n--inner\r\n"
            "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            "<p>html</p>\r\n.dot\r\n--inner--\r\n");
  // Part numbers that do not exist give empty literals, whether too high or too deep.
  EXPECT_EQ(b.fetch("BODY.PEEK[3]"), "* 7 FETCH (BODY[3] {0}\r\n UID 1)\r\n");
  EXPECT_EQ(b.fetch("BODY.PEEK[1.2.3]"), "* 7 FETCH (BODY[1.2.3] {0}\r\n UID 1)\r\n");
  // The size of the whole is still what BODY[] sends.
  EXPECT_EQ(b.item("RFC822.SIZE", "RFC822.SIZE"), std::to_string(b.item("BODY.PEEK[]", "BODY[]").size()));
}

// The extension data of BODYSTRUCTURE (MD5, disposition, language, location
// of a part; parameters, disposition, language, location of a multipart),
// with RFC 2231 parameters joined and decoded.
TEST(ImapRender, StructureExtensionDataInOrderWithDecodedParameters) {
  // Each single-part case pairs the header lines added to the message with the extension data
  // expected after its basic fields.
  const struct {
    const char* header;  // of a single-part message, or "" for the multipart below
    const char* extension;
  } kCases[] = {
      {"Content-Disposition: inline\r\nContent-Language: en\r\nContent-Location: http://x.example/a.txt\r\n",
       " NIL (\"INLINE\" NIL) \"en\" \"http://x.example/a.txt\""},
      // continued, partly encoded, out of order; two languages
      {"Content-Disposition: attachment; filename*1=\" rates.pdf\";\r\n"
       " filename*0*=UTF-8''%E2%82%AC; size=42\r\nContent-Language: de, en (comment)\r\n",
       " NIL (\"ATTACHMENT\" (\"FILENAME\" \"=?UTF-8?B?4oKsIHJhdGVzLnBkZg==?=\" \"SIZE\" \"42\")) (\"de\" \"en\") NIL"},
      // encoded in another charset; plain ASCII once decoded
      {"Content-Disposition: attachment; filename*=iso-8859-1'de'Gr%FC%DFe.txt\r\n",
       " NIL (\"ATTACHMENT\" (\"FILENAME\" \"=?iso-8859-1?B?R3L832UudHh0?=\")) NIL NIL"},
      {"Content-Disposition: ATTACHMENT; FILENAME*=us-ascii'en'plain%20name.txt; x*0=a; x*1=b\r\n",
       " NIL (\"ATTACHMENT\" (\"FILENAME\" \"plain name.txt\" \"X\" \"ab\")) NIL NIL"},
      {"Content-Disposition: ;\r\nContent-Language:\r\n", " NIL NIL NIL NIL"},
  };
  // Every message has the body "body\r\n", hence 6 bytes and 1 line before the extension data,
  // which starts with the NIL of MD5.
  for (const auto& c : kCases) {
    Box b(std::string("Subject: x\r\nContent-Type: text/plain\r\n") + c.header + "\r\nbody\r\n");
    EXPECT_EQ(structure(b), std::string("(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 6 1") + c.extension + ")")
        << c.header;
  }
  Box multi(
      "Content-Type: multipart/mixed; boundary=b\r\nContent-Disposition: inline\r\n"
      "Content-Location: cid:all\r\nContent-Language: fr\r\n\r\n"
      "--b\r\nContent-Type: application/pdf; name*=UTF-8''%E2%82%AC%20rates.pdf\r\n"
      "Content-Disposition: attachment\r\n\r\nx\r\n--b--\r\n");
  // A multipart's extension data is its parameters, disposition, language and location, after the
  // parts; each part keeps its own.
  EXPECT_EQ(structure(multi),
            "((\"APPLICATION\" \"PDF\" (\"NAME\" \"=?UTF-8?B?4oKsIHJhdGVzLnBkZg==?=\") NIL NIL \"7BIT\" 1 NIL "
            "(\"ATTACHMENT\" NIL) NIL NIL) \"MIXED\" (\"BOUNDARY\" \"b\") (\"INLINE\" NIL) \"fr\" \"cid:all\")");
  // BODY drops the extension data at every level, the multipart's boundary parameter included.
  EXPECT_EQ(structure(multi, "BODY"),
            "((\"APPLICATION\" \"PDF\" (\"NAME\" \"=?UTF-8?B?4oKsIHJhdGVzLnBkZg==?=\") NIL NIL \"7BIT\" 1) \"MIXED\")");
}

TEST(ImapRender, AContentTypeEndingInAQuotingBackslashStillRenders) {
  // A comment cut short by a lone backslash once read past the value's end.
  Box b("Content-Type: text/plain; (a\\\r\n\r\nbody\r\n");
  // The Content-Type parameters cannot be read, so they are NIL, and the rest of the structure
  // still renders.
  EXPECT_EQ(structure(b, "BODY"), "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 6 1)");
}

TEST(ImapRender, AttachedMessageHasItsEnvelopeAndItsOwnSections) {
  const char text[] =
      "Subject: fwd\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\n\r\nsee below\r\n"
      "--b\r\nContent-Type: message/rfc822\r\n\r\n"
      "From: carl@example.com\r\nSubject: inner\r\n\r\nline 1\r\nline 2\r\n"
      "--b--\r\n";
  Box b(text);
  // A message/rfc822 part carries the attached message's envelope, its structure and its own line
  // count (5) after the size.
  EXPECT_EQ(structure(b, "BODY"),
            "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 9 1)"
            "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 56 "
            "(NIL \"inner\" ((NIL NIL \"carl\" \"example.com\")) ((NIL NIL \"carl\" \"example.com\")) "
            "((NIL NIL \"carl\" \"example.com\")) NIL NIL NIL NIL NIL) "
            "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 14 2) 5) \"MIXED\")");
  // HEADER and TEXT under part 2 address the attached message, not the part's MIME header.
  EXPECT_EQ(b.item("BODY.PEEK[2.HEADER]", "BODY[2.HEADER]"), "From: carl@example.com\r\nSubject: inner\r\n\r\n");
  // Like other parts, the text stops before the CRLF ahead of the boundary.
  EXPECT_EQ(b.item("BODY.PEEK[2.TEXT]", "BODY[2.TEXT]"), "line 1\r\nline 2");
  EXPECT_EQ(b.item("BODY.PEEK[2.HEADER.FIELDS (SUBJECT)]", "BODY[2.HEADER.FIELDS (SUBJECT)]"),
            "Subject: inner\r\n\r\n");
  // Part 1 is not an attached message, so HEADER under it is empty.
  EXPECT_EQ(b.fetch("BODY.PEEK[1.HEADER]"), "* 7 FETCH (BODY[1.HEADER] {0}\r\n UID 1)\r\n");
}

TEST(ImapRender, HeaderFieldsWithContinuationsAndTheBlankLine) {
  Box b(
      "From: ann@example.org\r\nTo: bob@example.net,\r\n carl@example.com\r\nSubject: hi\r\n"
      "Received: x\r\n\r\nbody\r\n");
  // Field names match regardless of case and may be quoted; the response echoes them unquoted with
  // their case as asked, and continuation lines stay with their field.
  EXPECT_EQ(b.item("BODY.PEEK[HEADER.FIELDS (to \"Subject\")]", "BODY[HEADER.FIELDS (to Subject)]"),
            "To: bob@example.net,\r\n carl@example.com\r\nSubject: hi\r\n\r\n");
  EXPECT_EQ(b.item("BODY.PEEK[HEADER.FIELDS.NOT (To Received)]", "BODY[HEADER.FIELDS.NOT (To Received)]"),
            "From: ann@example.org\r\nSubject: hi\r\n\r\n");
  // With no matching field only the closing blank line is sent.
  EXPECT_EQ(b.item("BODY.PEEK[HEADER.FIELDS (X-None)]", "BODY[HEADER.FIELDS (X-None)]"), "\r\n");
  // The partial applies to the selected fields, not to the whole message.
  EXPECT_EQ(b.item("BODY.PEEK[HEADER.FIELDS (From)]<2.4>", "BODY[HEADER.FIELDS (From)]<2>"), "om: ");
}

TEST(ImapRender, StringsAreQuotedOrLiteral) {
  Box b(
      "Subject: say \"hi\" \\ bye\r\nFrom: \"Ren\xc3\xa9\" <rene@example.org>\r\n"
      "In-Reply-To: <0@x>\r\n\r\nx\r\n");
  std::string r = b.fetch("ENVELOPE");
  // Quotes and backslashes are escaped inside a quoted string, while the non-ASCII name goes out
  // as a 5-byte literal.
  EXPECT_NE(r.find("NIL \"say \\\"hi\\\" \\\\ bye\" (({5}\r\nRen\xc3\xa9 NIL \"rene\" \"example.org\"))"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find(" \"<0@x>\" NIL))\r\n"), std::string::npos) << r;
  std::string s;
  imap_append_string(s, std::string_view("a\0b", 3));
  imap_append_nstring(s, std::nullopt);
  imap_append_string(s, "");
  // A NUL forces a literal, an absent value is NIL, and an empty string is "" rather than NIL.
  EXPECT_EQ(s, std::string("{3}\r\na\0bNIL\"\"", 13));
}

TEST(ImapRender, SeenIsSetOnlyWhereAllowedAndShown) {
  Box b(kPlain);
  FetchResult r;
  // A non-peek body item sets \Seen and adds FLAGS with the message's other flags after UID.
  EXPECT_EQ(b.fetch("BODY[HEADER.FIELDS (Subject)]", {}, msgflag::answered, &r),
            "* 7 FETCH (BODY[HEADER.FIELDS (Subject)] {18}\r\nSubject: Lunch\r\n\r\n UID 1 FLAGS (\\Seen "
            "\\Answered))\r\n");
  EXPECT_TRUE(r.seen_set);
  b.fetch("(FLAGS RFC822.TEXT)", {}, 0, &r);
  EXPECT_TRUE(r.seen_set);
  // When FLAGS is asked for as well, it appears once and already holds \Seen.
  ASSERT_EQ(b.parsed.size(), 3u);  // FLAGS, RFC822.TEXT, UID: the flags once, with \Seen
  EXPECT_EQ(b.parsed[0].first, "FLAGS");
  ASSERT_EQ(b.parsed[0].second.list.size(), 1u);
  EXPECT_EQ(b.parsed[0].second.list[0].text, "\\Seen");
  // None of these sets \Seen: peeks, header-only text and metadata.
  for (const char* peek : {"BODY.PEEK[]", "RFC822.HEADER", "RFC822.SIZE", "BODYSTRUCTURE"}) {
    b.fetch(peek, {}, 0, &r);
    EXPECT_FALSE(r.seen_set) << peek;
  }
  // EXAMINE: nothing is set, nor shown.
  EXPECT_EQ(b.fetch("RFC822.SIZE", {.uid_mode = true, .may_set_seen = false}, 0, &r),
            "* 7 FETCH (RFC822.SIZE 209 UID 1)\r\n");
  b.fetch("BODY[]", {.uid_mode = false, .may_set_seen = false}, 0, &r);
  EXPECT_FALSE(r.seen_set);
  // A message already seen is not set again.
  b.fetch("BODY[]", {}, msgflag::seen, &r);
  EXPECT_FALSE(r.seen_set);  // seen already
}

TEST(ImapRender, FlagsAllFiveAndRecent) {
  EXPECT_EQ(imap_flag_list(0), "()");
  // Only six flags have IMAP names; the mime and receipt_wanted bits are left out of the list.
  EXPECT_EQ(imap_flag_list(msgflag::seen | msgflag::answered | msgflag::flagged | msgflag::deleted |
                           msgflag::draft | msgflag::recent | msgflag::mime | msgflag::receipt_wanted),
            "(\\Seen \\Answered \\Flagged \\Deleted \\Draft \\Recent)");
  EXPECT_EQ(imap_flag_bit("\\FLAGGED"), msgflag::flagged);
  EXPECT_EQ(imap_flag_bit("\\Draft"), msgflag::draft);
  // \Recent cannot be stored and keywords have no bit, so both map to 0.
  EXPECT_EQ(imap_flag_bit("\\Recent"), 0u);
  EXPECT_EQ(imap_flag_bit("$Junk"), 0u);
}

TEST(ImapRender, UnreadableMessageSendsNothing) {
  Box b(kPlain);
  // The cut leaves the recorded length past the end of the text.
  b.text.resize(b.text.size() - 10);  // the file was cut under the record
  FetchRequest req;
  ASSERT_EQ(imap_fetch_parse("FLAGS", req), FetchParse::ok);
  TextSource in(b.text);
  FetchTarget target{b.last(), 0, 1, 0, {}};
  OutputRecord out;
  // Even FLAGS, which needs no text, is refused, and nothing is written.
  EXPECT_EQ(imap_fetch_render(req, target, in, {}, out).status, FetchStatus::unreadable);
  EXPECT_TRUE(out.empty());
}

TEST(ImapItems, ParsesTheGrammarAndRefusesTheRest) {
  FetchRequest r;
  ASSERT_EQ(imap_fetch_parse("ALL", r), FetchParse::ok);
  // ALL expands to four items.
  EXPECT_EQ(r.items.size(), 4u);
  // Item names are matched regardless of case, and a quoted field name may hold a parenthesis.
  ASSERT_EQ(imap_fetch_parse("(uid body.peek[1.2.HEADER.FIELDS.NOT (A \"b(c\")]<5.10> rfc822)", r), FetchParse::ok);
  ASSERT_EQ(r.items.size(), 3u);
  const FetchItem& s = r.items[1];
  EXPECT_EQ(s.section.part, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(s.section.kind, FetchSection::Kind::fields_not);
  EXPECT_EQ(s.section.fields, (std::vector<std::string>{"A", "b(c"}));
  EXPECT_TRUE(s.peek && s.partial && s.start == 5 && s.count == 10);
  EXPECT_TRUE(r.sets_seen());  // RFC822
  // Refused: empty lists, unbalanced or doubled spaces, part 0, MIME without a part, parts after
  // TEXT, empty field lists, partials without a count, counts out of range, unknown items and
  // field names that are empty, contain spaces, colons or non-ASCII bytes.
  for (const char* bad : {"", "()", "(FLAGS", "FLAGS)", "FLAGS UID", "(FLAGS  UID)", "BODY[", "BODY[0]",
                          "BODY[1.]", "BODY[MIME]", "BODY[TEXT.1]", "BODY[HEADER.FIELDS]",
                          "BODY[HEADER.FIELDS ()]", "BODY[]<1>", "BODY[]<1.>", "BODY.PEEK", "BODY[]<99999999999.1>",
                          "FOO", "(FLAGS) x", "BODY[HEADER.FIELDS (\"a)]",
                          "BODY[HEADER.FIELDS (\"a b\")]", "BODY[HEADER.FIELDS (a:b)]", "BODY[HEADER.FIELDS (\"\")]",
                          "BODY[HEADER.FIELDS (Caf\xc3\xa9)]"}) {
    EXPECT_EQ(imap_fetch_parse(bad, r), FetchParse::bad) << bad;
  }
}

TEST(ImapAddress, TokensAndLists) {
  std::string w;
  std::size_t at = 0;
  std::string_view v = "\"Doe, J\" <j@x.org> (home),\r\n bob@y\r\nTo: not this";
  // Tokens report their kind and put the unquoted word in `w`; the comment after the angle address
  // is skipped.
  EXPECT_EQ(address_token_next(v, at, w), AddressToken::quoted);
  EXPECT_EQ(w, "Doe, J");
  EXPECT_EQ(address_token_next(v, at, w), AddressToken::angle);
  EXPECT_EQ(w, "j@x.org");
  EXPECT_EQ(address_token_next(v, at, w), AddressToken::comma);
  EXPECT_EQ(address_token_next(v, at, w), AddressToken::atom);
  EXPECT_EQ(w, "bob@y");
  // A CRLF not followed by whitespace ends the field, so the next header line is never read.
  EXPECT_EQ(address_token_next(v, at, w), AddressToken::end);

  std::string longer(400, 'a');
  at = 0;
  address_token_next(longer, at, w);
  // A word is cut at 253 characters while `at` still moves past the whole run.
  EXPECT_EQ(w.size(), 253u);
  EXPECT_EQ(at, longer.size());
}

// The macros are their items, and ENVELOPE gives each field as written:
// names unquoted and quoted again, groups as a start and an end, encoded
// words left for the client to decode, NIL where a field is missing, the
// sender and reply-to taken from From when absent.
TEST(ImapRender, FetchMacrosAndEnvelopeAddresses) {
  Box b(kPlain);
  // Each macro's expected items, in the order they appear in the response.
  const std::pair<const char*, std::vector<std::string>> macros[] = {
      {"FAST", {"FLAGS", "INTERNALDATE", "RFC822.SIZE"}},
      {"ALL", {"FLAGS", "INTERNALDATE", "RFC822.SIZE", "ENVELOPE"}},
      {"FULL", {"FLAGS", "INTERNALDATE", "RFC822.SIZE", "ENVELOPE", "BODY", "UID"}},  // as with every body item
  };
  const std::string body = structure(b, "BODY");
  for (const auto& [macro, names] : macros) {
    b.fetch(macro);
    std::vector<std::string> got;
    for (const auto& item : b.parsed) got.push_back(item.first);
    EXPECT_EQ(got, names) << macro;
    // Every macro includes RFC822.SIZE, here the 209 bytes of kPlain.
    EXPECT_EQ(b.item(macro, "RFC822.SIZE"), "209") << macro;
  }
  // FULL's structure is BODY's, without extension data.
  EXPECT_NE(b.fetch("FULL").find(" BODY " + body + " UID 1)"), std::string::npos) << body;

  // The header above the envelope's address lists (From Sender Reply-To To
  // Cc Bcc) as sent.
  const std::pair<const char*, const char*> addresses[] = {
      {"From: \"Doe \\\"JD\\\" John\" <jd@x.org>\r\n",
       "((\"Doe \\\"JD\\\" John\" NIL \"jd\" \"x.org\")) ((\"Doe \\\"JD\\\" John\" NIL \"jd\" \"x.org\")) "
       "((\"Doe \\\"JD\\\" John\" NIL \"jd\" \"x.org\")) NIL NIL NIL"},
      {"From: =?UTF-8?Q?Ren=C3=A9?= <r@x.org>\r\nSender: s@x.org\r\nReply-To: \"=?UTF-8?B?w6k=?=\" <re@x.org>\r\n",
       "((\"=?UTF-8?Q?Ren=C3=A9?=\" NIL \"r\" \"x.org\")) ((NIL NIL \"s\" \"x.org\")) "
       "((\"=?UTF-8?B?w6k=?=\" NIL \"re\" \"x.org\")) NIL NIL NIL"},
      {"From: a@x.org\r\nTo: Friends: b@y.org, \"C, Sr.\" <c@y.org>;, d@z.org\r\nCc: undisclosed-recipients:;\r\n",
       "((NIL NIL \"a\" \"x.org\")) ((NIL NIL \"a\" \"x.org\")) ((NIL NIL \"a\" \"x.org\")) "
       "((NIL NIL \"Friends\" NIL)(NIL NIL \"b\" \"y.org\")(\"C, Sr.\" NIL \"c\" \"y.org\")(NIL NIL NIL NIL)"
       "(NIL NIL \"d\" \"z.org\")) ((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) NIL"},
      {"To: \"The Team\": t@x.org (lead), u@x.org\r\nBcc: nobody, Ann <ann@x.org> (home)\r\n",
       "NIL NIL NIL ((NIL NIL \"The Team\" NIL)(NIL NIL \"t\" \"x.org\")(NIL NIL \"u\" \"x.org\")(NIL NIL NIL NIL)) "
       "NIL ((\"Ann\" NIL \"ann\" \"x.org\"))"},
      {"From: just a name\r\nTo: <b@y.org>\r\n", "NIL NIL NIL ((NIL NIL \"b\" \"y.org\")) NIL NIL"},
  };
  for (const auto& [header, lists] : addresses) {
    // Each header has no Date, Subject, In-Reply-To or Message-ID, so those fields are NIL around
    // the six address lists.
    Box m(std::string(header) + "\r\nx\r\n");
    EXPECT_EQ(m.fetch("ENVELOPE"),
              std::string("* 7 FETCH (ENVELOPE (NIL NIL ") + lists + " NIL NIL))\r\n")
        << header;
  }
}

TEST(ImapRender, StructuresAreBoundedInPartsAndDepth) {
  // Past the part count the body is one opaque part, shown and fetched so.
  std::string flat_body;
  // 1500 parts, more than the structure keeps.
  for (int i = 0; i < 1500; ++i) flat_body += "--b\r\n\r\npart\r\n";
  flat_body += "--b--\r\n";
  Box flat("Content-Type: multipart/mixed; boundary=b\r\n\r\n" + flat_body);
  // The whole body then shows as one opaque part whose size is the full body.
  EXPECT_EQ(structure(flat, "BODY"),
            "(\"APPLICATION\" \"OCTET-STREAM\" NIL NIL NIL \"7BIT\" " + std::to_string(flat_body.size()) + ")");
  // Part 1 is that whole body, and there is no part 2.
  EXPECT_EQ(flat.item("BODY.PEEK[1]", "BODY[1]"), flat_body);
  EXPECT_EQ(flat.fetch("BODY.PEEK[2]"), "* 7 FETCH (BODY[2] {0}\r\n UID 1)\r\n");
  // Within the count, the multipart that would pass it is the one shown
  // as one part: the parts before and after it keep their structure.
  std::string big;
  for (int i = 0; i < 998; ++i) big += "--in\r\n\r\nx\r\n";
  // The inner multipart is the one that would pass the part count, so it alone becomes opaque
  // between the two plain parts.
  Box nested("Content-Type: multipart/mixed; boundary=out\r\n\r\n--out\r\n\r\nfirst\r\n"
             "--out\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n" + big + "--in--\r\n"
             "--out\r\n\r\nlast\r\n--out--\r\n");
  // The opaque part's size is the 998 inner parts plus "--in--" without its CRLF, which precedes
  // the "--out" boundary.
  EXPECT_EQ(structure(nested, "BODY"),
            "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 5 1)"
            "(\"APPLICATION\" \"OCTET-STREAM\" NIL NIL NIL \"7BIT\" " + std::to_string(big.size() + 6) + ")"
            "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 4 1) \"MIXED\")");
  EXPECT_EQ(nested.item("BODY.PEEK[3]", "BODY[3]"), "last");
  // The parts inside the opaque one cannot be addressed.
  EXPECT_EQ(nested.fetch("BODY.PEEK[2.1]"), "* 7 FETCH (BODY[2.1] {0}\r\n UID 1)\r\n");
  // Nested too deep: the deepest multipart shown is one part.
  std::string deep = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  // Forty nested multiparts, each with one part that opens the next.
  for (int i = 1; i <= 40; ++i)
    deep += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
            "\r\n\r\n";
  deep += "--b40\r\n\r\nleaf\r\n";
  Box d(deep);
  std::string s = structure(d, "BODY");
  EXPECT_EQ(s.find("\"TEXT\""), std::string::npos) << s;
  // The opaque part is the innermost parenthesized item, so the leaf text never appears.
  EXPECT_EQ(s.find("(\"APPLICATION\" \"OCTET-STREAM\""), s.rfind('(')) << s;
  // The depth shown is fixed: 33 opening parentheses in all.
  EXPECT_EQ(std::count(s.begin(), s.end(), '('), 33) << s;
}

TEST(ImapSearch, TextIsDecodedFoldedAndBounded) {
  Box b("Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?= World\r\n"
        "Cc: Carl <CARL@example.com>,\r\n dora@example.com\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: base64\r\n\r\n8NLJ18XU\r\n"
        "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        ".Dotted CAF=C3=89 soft=\r\nbreak\r\n"
        "--b\r\nContent-Type: application/octet-stream\r\n\r\nattached words\r\n"
        "--b--\r\n");
  TextSource in(b.text);
  MessageRecord& m = b.last();
  SearchText t;
  // Without body reading only the header fields are gathered: encoded words decoded, continuations
  // joined, all folded to lower case.
  ASSERT_TRUE(imap_search_text(in, m, b.offset(), false, t));
  EXPECT_EQ(t.fields, (std::vector<std::pair<std::string, std::string>>{
                          {"Subject", "привет world"},
                          {"Cc", "carl <carl@example.com>, dora@example.com"},
                          {"Content-Type", "multipart/mixed; boundary=b"}}));
  EXPECT_FALSE(t.body_read);
  ASSERT_TRUE(imap_search_text(in, m, b.offset(), true, t));
  // Each text part is decoded from its transfer encoding and charset, folded, soft line breaks
  // joined and its stuffed dot restored; the octet-stream part is skipped.
  EXPECT_EQ(t.body, "привет\n.dotted café softbreak\n");  // not the attachment
  // A long body is cut at the bound.
  Box big("Subject: big\r\n\r\n" + std::string(kSearchBodyKeep + 1000, 'A') + "\r\n");
  TextSource big_in(big.text);
  SearchText u;
  ASSERT_TRUE(imap_search_text(big_in, big.last(), big.offset(), true, u));
  // The body text keeps kSearchBodyKeep folded characters and then its newline.
  EXPECT_EQ(u.body, std::string(kSearchBodyKeep, 'a') + "\n");
  // The size agrees with the bytes BODY[] sends.
  EXPECT_EQ(imap_message_size(in, m, b.offset()), b.item("BODY.PEEK[]", "BODY[]").size());
}

}  // namespace
}  // namespace velmor::mail
