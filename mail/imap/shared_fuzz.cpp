// Several IMAP sessions of one user on one inbox, fed arbitrary commands in
// turn. The input is pieces separated by NUL bytes, each going to the
// session its first byte names. After every piece the inbox's counts,
// identifiers and flags agree with a fresh count of its files, and STATUS
// from a session that has nothing selected tells the same. At the end each
// session, brought up to date by NOOP, has been told (EXISTS, EXPUNGE) of
// exactly the messages the inbox holds, and FETCH shows their identifiers
// and flags.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/util.h"
#include "mail/imap/check.h"
#include "mail/imap/fuzz.h"
#include "mail/imap/render.h"

using namespace velmor;
using namespace velmor::mail;
using namespace velmor::mail::fuzzing;

namespace {

constexpr std::size_t kSessions = 3;
constexpr std::uint32_t kKept = msgflag::seen | msgflag::answered | msgflag::flagged | msgflag::deleted | msgflag::draft;

// One client: its connection and the message count it was told.
struct Client {
  std::unique_ptr<TestLink> link;
  std::int64_t exists = 0;

  void heard(std::string_view out) {
    each_response_line(out, [&](std::string_view line) {
      if (!line.starts_with("* ")) return;
      std::int64_t n = static_cast<std::int64_t>(number_after(line, "* "));
      if (line.ends_with(" EXISTS")) exists = n;
      if (line.ends_with(" EXPUNGE")) --exists;
    });
  }
  void take() { heard(link->take()); }
};

// Pieces that would take a session off the inbox are left out: what is
// tested is sessions sharing it.
bool leaves_the_box(std::string_view piece) {
  for (std::string_view word : {"SELECT", "EXAMINE", "CLOSE", "LOGOUT", "UNSELECT"}) {
    if (str_casestr(piece, word)) return true;
  }
  return false;
}

// The flags FETCH should show for a message (without \Recent), sorted.
std::vector<std::string> flag_words(std::string_view list) {
  std::vector<std::string> words;
  std::string text(list);
  std::erase_if(text, [](char c) { return c == '(' || c == ')'; });
  for (std::size_t from = 0; from < text.size();) {
    std::size_t blank = text.find(' ', from);
    std::string w = text.substr(from, blank == std::string::npos ? std::string::npos : blank - from);
    if (!w.empty() && w != "\\Recent") words.push_back(w);
    if (blank == std::string::npos) break;
    from = blank + 1;
  }
  std::sort(words.begin(), words.end());
  return words;
}

void check_status(TestLink& onlooker, const Mailbox& box) {
  onlooker.feed("t STATUS INBOX (MESSAGES UNSEEN UIDNEXT)\r\n");
  run_background(onlooker);
  std::string status = onlooker.take();
  check(status.ends_with("t OK Status completed\r\n"));
  check(number_after(status, "MESSAGES ") == static_cast<std::uint64_t>(box.count) &&
        number_after(status, "UNSEEN ") == static_cast<std::uint64_t>(box.unseen) &&
        number_after(status, "UIDNEXT ") == box.next_uid);
}

// The session's view, once up to date, is the inbox.
void check_view(Client& c, const std::string& inbox, const std::string& home) {
  if (c.link->closed()) return;
  c.link->feed("\r\nDONE\r\nzz NOOP\r\nzy FETCH 1:* (UID FLAGS)\r\n");  // DONE ends an IDLE
  run_background(*c.link);
  std::string out = c.link->take();
  std::size_t noop = out.find("zz OK NOOP completed\r\n");
  if (noop == std::string::npos || !out.ends_with("zy OK FETCH completed\r\n")) return;  // inside a literal, say
  std::size_t after = noop + std::string_view("zz OK NOOP completed\r\n").size();
  c.heard(out.substr(0, after));
  Mailbox* box = mailbox_lookup(inbox, home);
  check(box && c.exists == box->count);
  std::string fetches = out.substr(after, out.size() - after - std::string_view("zy OK FETCH completed\r\n").size());
  auto m = box->messages.begin();
  std::uint32_t seq = 0;
  each_response_line(fetches, [&](std::string_view line) {
    std::vector<std::pair<std::string, imap_check::Value>> items;
    std::uint32_t n = 0;
    check(m != box->messages.end());
    check(imap_check::Reader(std::string(line) + "\r\n").fetch(n, items).empty() && n == ++seq);
    const imap_check::Value* uid = imap_check::find(items, "UID");
    const imap_check::Value* flags = imap_check::find(items, "FLAGS");
    check(uid && flags && uid->text == std::to_string(m->uid));
    std::vector<std::string> shown;
    for (const auto& v : flags->list) {
      if (v.text != "\\Recent") shown.push_back(v.text);
    }
    std::sort(shown.begin(), shown.end());
    std::string keywords;
    for (std::size_t i = 0; i < box->keywords.size(); ++i) {
      if ((m->keywords >> i) & 1) keywords += (keywords.empty() ? "" : " ") + box->keywords[i];
    }
    check(shown == flag_words(imap_flag_list(m->flags & kKept, keywords)));
    ++m;
  });
  check(m == box->messages.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ImapScratch scratch("%mail.msg.size: 4\n");
  static const std::string original =
      fuzz_message(1, "", "Hello.\r\n") + fuzz_message(2, "X-Status: A\r\n", "two\r\n") + fuzz_message(3, "", "");
  if (size > 4096) return 0;
  scratch.restore(original);
  server_now = 1700000000;
  {
    std::vector<Client> clients(kSessions);
    for (Client& c : clients) {
      c.link = std::make_unique<TestLink>(svc::imap);
      c.link->feed("l LOGIN alice secret\r\ns SELECT INBOX\r\n");
      c.take();
    }
    TestLink onlooker(svc::imap);
    onlooker.feed("l LOGIN alice secret\r\n");
    onlooker.take();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    int pieces = 0;
    for (std::size_t from = 0; from < input.size() && pieces < 64; ++pieces) {
      std::size_t nul = input.find('\0', from);
      std::string_view piece = input.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from);
      from = nul == std::string_view::npos ? input.size() : nul + 1;
      if (piece.size() < 2 || leaves_the_box(piece)) continue;
      Client& c = clients[static_cast<unsigned char>(piece[0]) % kSessions];
      if (c.link->closed()) continue;
      c.link->feed(piece.substr(1));
      for (int turn = 0; turn < 2; ++turn) {
        for (Client& each : clients) {
          run_background(*each.link);
          each.link->advance(std::chrono::milliseconds(60));  // delayed answers, IDLE's news
          each.take();
        }
      }
      check_counts(scratch.inbox, scratch.home);
      Mailbox* box = mailbox_lookup(scratch.inbox, scratch.home);
      check(box != nullptr);
      check_status(onlooker, *box);
    }
    for (Client& c : clients) check_view(c, scratch.inbox, scratch.home);
  }
  check_counts(scratch.inbox, scratch.home);
  return 0;
}
