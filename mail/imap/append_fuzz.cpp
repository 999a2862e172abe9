// APPEND and COPY round trips: whatever bytes a client APPENDs come back
// from BODY[] as it sent them (each line end made CR LF, the last line given
// one, and the header lines that would set mailbox state dropped), with
// RFC822.SIZE counting them; a COPY of the message gives the same; and the
// mailbox holds exactly one message more.
#include <string>
#include <string_view>

#include "mail/imap/check.h"
#include "mail/imap/fuzz.h"

using namespace velmor;
using namespace velmor::mail;
using namespace velmor::mail::fuzzing;

namespace {

// The message a client should get back for the literal it sent.
std::string expected_back(std::string_view literal) {
  std::string out;
  bool header = true, dropping = false;
  for (std::size_t pos = 0; pos < literal.size();) {
    std::size_t lf = literal.find('\n', pos);
    std::string_view line = literal.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? literal.size() : lf + 1;
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (header) {
      if (line.empty()) {
        header = false;
        out += "\r\n";
        continue;
      }
      if (line.front() != ' ' && line.front() != '\t') dropping = mailbox_header_dropped(line);
      if (dropping) continue;
    }
    out.append(line);
    out += "\r\n";
  }
  if (header) out += "\r\n";
  return out;
}

// "* 1 FETCH (...)" of a reply that ends with `tag`'s OK: the message as
// BODY[] gave it, after checking RFC822.SIZE against it.
std::string fetched(const std::string& reply, std::string_view tag) {
  std::string ok = std::string(tag) + " OK FETCH completed\r\n";
  check(reply.ends_with(ok));
  std::vector<std::pair<std::string, imap_check::Value>> items;
  std::uint32_t seq = 0;
  check(imap_check::Reader(reply.substr(0, reply.size() - ok.size())).fetch(seq, items).empty() && seq == 1);
  const imap_check::Value* body = imap_check::find(items, "BODY[]");
  const imap_check::Value* size = imap_check::find(items, "RFC822.SIZE");
  check(body && size && size->text == std::to_string(body->text.size()));
  return imap_check::without_bookkeeping(body->text);
}

std::string say(TestLink& link, const std::string& text) {
  link.feed(text);
  run_background(link);
  return link.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ImapScratch scratch("%mail.msg.size: 1024\n");
  if (size == 0 || size > 256 * 1024) return 0;
  scratch.restore("");
  server_now = 1700000000;
  std::string literal(reinterpret_cast<const char*>(data), size);
  const std::string want = expected_back(literal);
  {
    TestLink link(svc::imap);
    link.take();
    check(say(link, "l LOGIN alice secret\r\n") == "l OK LOGIN completed\r\n");
    std::string appended = say(link, "a APPEND INBOX {" + std::to_string(size) + "+}\r\n" + literal + "\r\n");
    check(appended.starts_with("a OK [APPENDUID "));
    check(say(link, "s SELECT INBOX\r\n").find("* 1 EXISTS\r\n") != std::string::npos);
    check(fetched(say(link, "f FETCH 1 (RFC822.SIZE BODY.PEEK[])\r\n"), "f") == want);
    check(say(link, "c CREATE saved\r\nd COPY 1 saved\r\n").find("d OK [COPYUID ") != std::string::npos);
    check(say(link, "e SELECT saved\r\n").find("* 1 EXISTS\r\n") != std::string::npos);
    check(fetched(say(link, "g FETCH 1 (RFC822.SIZE BODY.PEEK[])\r\n"), "g") == want);
    link.finish();
  }
  // Read afresh, each box holds that one message.
  mailbox_cache_clear();
  for (const std::string& path : {scratch.inbox, scratch.home + "/saved"}) {
    Mailbox* box = mailbox_lookup(path, scratch.home);
    check(box && box->count == 1);
  }
  return 0;
}
