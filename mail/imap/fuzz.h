// What the IMAP fuzz targets share: a user "alice" (password "secret") with
// a scratch home, sessions of hers through the test driver, the responses
// read as a client reads them, and the check that a mailbox's counts agree
// with a fresh count of its files.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/background.h"
#include "core/config.h"
#include "core/filecache.h"
#include "core/globals.h"
#include "core/login_throttle.h"
#include "core/network.h"
#include "core/source.h"
#include "core/test_link.h"
#include "mail/imap/session.h"
#include "mail/session_fuzz.h"
#include "mail/store/mailbox.h"
#include "users/groups.h"
#include "users/users.h"

namespace velmor::mail::fuzzing {

struct ImapScratch {
  ScratchFolder folder;
  std::string root = folder.path(), home = root + "/alice", inbox = home + "/mail/inbox";

  // `group_options`: option lines for alice's group beside mail.imap.fetch.
  explicit ImapScratch(std::string_view group_options) {
    paths.tmp_dir = root + "/tmp";
    config.server_name = "fuzz.example";
    config.admin_email = "postmaster@site.example";
    config.sock_buffer = 1024;
    mkdir(paths.tmp_dir.c_str(), 0700);
    filecache_init();
    write_all(root + "/users", "alice," + quick_hash("secret") + ",Alice Liddell," + home + ",0\n");
    user_load(root + "/users");
    groups_parse("#0\n%mail.imap.fetch: yes\n" + std::string(group_options));
    imap_register();
    // The home a user has after the first login, made once and copied.
    std::filesystem::create_directories(fresh + "/mail");
    mailbox_make_special(fresh);
    mailbox_cache_clear();
  }
  // That home, its inbox holding `text`.
  void restore(const std::string& text) {
    login_throttle().clear();  // each run's failed logins are its own
    mailbox_cache_clear();
    std::filesystem::remove_all(home);
    std::filesystem::copy(fresh, home, std::filesystem::copy_options::recursive);
    write_all(inbox, text);
  }
  std::string fresh = root + "/fresh";
};

// Work a session left to the background (a long SEARCH, a turn it yielded)
// done, and the session's turn that follows.
inline void run_background(TestLink& link) {
  while (background_round()) {
  }
  link.turn();
}

// A stored message of the test's making (its X-UID `n`).
inline std::string fuzz_message(int n, std::string_view extra, std::string_view body) {
  return mailbox_separator("MAIL FROM:<bob@far.example>", 1700000000 + n) + "From: bob@far.example\r\nSubject: m" +
         std::to_string(n) + "\r\n" + std::string(extra) + "X-UID: " + std::to_string(n) + "\r\n\r\n" +
         std::string(body) + ".\r\n";
}

// Calls `line(text)` for each response line, a literal inside it counted
// out (its bytes are not lines); checks that every line ends CR LF.
template <typename F>
void each_response_line(std::string_view out, F&& line) {
  std::size_t i = 0;
  while (i < out.size()) {
    std::size_t from = i, lf = out.find('\n', i);
    check(lf != std::string_view::npos && lf > i && out[lf - 1] == '\r');
    for (;;) {
      std::string_view part = out.substr(i, lf - 1 - i);
      check(part.find('\r') == std::string_view::npos);
      i = lf + 1;
      if (!part.ends_with("}")) break;
      std::size_t open = part.rfind('{');
      check(open != std::string_view::npos);
      std::uint64_t n = 0;
      auto r = std::from_chars(part.data() + open + 1, part.data() + part.size() - 1, n);
      check(r.ec == std::errc() && n <= out.size() - i);
      i += n;
      // the response goes on, or ends with a literal (a listed name)
      check(i < out.size() && (out[i] == ' ' || out[i] == ')' || out[i] == '\r'));
      lf = out.find('\n', i);
      check(lf != std::string_view::npos && out[lf - 1] == '\r');
    }
    line(out.substr(from, i - 2 - from));
  }
}

// The number after `key` in `text` (0 when absent).
inline std::uint64_t number_after(std::string_view text, std::string_view key) {
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return 0;
  std::uint64_t n = 0;
  std::string_view rest = text.substr(at + key.size());
  std::from_chars(rest.data(), rest.data() + rest.size(), n);
  return n;
}

// The cached record of a mailbox agrees with itself and with a fresh count
// of its files: the overview read back, and the mailbox file parsed anew
// (the same messages, lengths and identifiers). Pending flag changes are
// written first, as a session that lets go writes them.
inline void check_counts(const std::string& path, const std::string& home) {
  Mailbox* box = mailbox_lookup(path, home);
  if (!box) return;
  int unseen = 0;
  std::uint64_t bytes = 0;
  std::uint32_t last = 0;
  for (const MessageRecord& m : box->messages) {
    check(m.uid > last && m.uid < box->next_uid);
    last = m.uid;
    unseen += !(m.flags & msgflag::seen);
    bytes += m.total_length;
  }
  check(box->count == static_cast<int>(box->messages.size()) && box->unseen == unseen && box->bytes == bytes);
  if (!box->staged.empty() || box->appending) return;
  mailbox_overview_flush(*box);
  Mailbox disk;
  check(mailbox_overview_parse(disk, read_all(mailbox_overview_path(path))) == 0);
  check(disk.count == box->count && disk.unseen == box->unseen && disk.next_uid == box->next_uid);
  Mailbox parsed;
  std::string text = read_all(path);
  TextSource in(text);
  for (std::uint64_t off = 0; off != kNoMessage && off < in.size();) off = mailbox_parse_message(in, off, parsed);
  check(parsed.count == box->count && text.size() == box->bytes);
  auto d = disk.messages.begin();
  auto p = parsed.messages.begin();
  for (const MessageRecord& m : box->messages) {
    constexpr std::uint32_t kKept =
        msgflag::seen | msgflag::answered | msgflag::flagged | msgflag::deleted | msgflag::draft;
    check(d->uid == m.uid && (d->flags & kKept) == (m.flags & kKept) && d->total_length == m.total_length);
    check(p->uid == m.uid && p->total_length == m.total_length);
    ++d;
    ++p;
  }
}

}  // namespace velmor::mail::fuzzing
