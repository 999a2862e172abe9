// The POP3 server. Each connection is one PopSession: it answers commands
// line by line, streams messages straight from the mailbox file as file
// ranges of the connection's output, and produces long listings part by
// part as the output drains.
#include "mail/pop/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/network.h"
#include "core/source.h"
#include "core/strfmt.h"
#include "core/tls.h"
#include "core/util.h"
#include "mail/queue/text.h"
#include "mail/store/mailbox.h"
#include "users/groups.h"
#include "users/login.h"
#include "users/users.h"

namespace velmor::mail {

namespace {

constexpr std::size_t kNameLimit = 64;
constexpr std::size_t kListingLines = 256;  // listing lines queued at a time
// How often a login waiting for its inbox's first index looks again.
constexpr std::chrono::milliseconds kIndexWait{50};

const char* const kBadLogin = "-ERR Invalid username or password, please try again\r\n";
const char* const kLoginsHeld = "-ERR [SYS/TEMP] Too many failed logins, try again later\r\n";
const char* const kLoginNeedsTls =
    "-ERR [AUTH] Use STLS first: passwords are not accepted unencrypted from outside the local network\r\n";

std::string short_text(const std::string& value) { return value.substr(0, 200); }

class PopSession final : public Session {
 public:
  void on_open(Connection& c) override;
  void on_input(Connection& c) override;
  void on_drained(Connection& c) override { list_more(c); }
  void on_timer(Connection& c) override;
  void on_close(Connection& c, CloseReason) override { drop_mailbox(c); }

 private:
  enum class State {
    authorization,  // no user yet, or a login failed
    user_given,     // USER seen, PASS expected
    transaction,    // logged in
  };
  enum class Listing { none, list, uidl };
  // What the session waits for with its input paused.
  enum class Waiting {
    none,
    password,  // the late answer to a refused password
    mailbox,   // the inbox's first index
    expunge,   // QUIT's deletions
  };
  struct Range {
    std::uint64_t offset = 0, length = 0;
  };
  // A message as it was when the session took the mailbox. The session
  // keeps that file open, so its numbers, offsets and bytes stay valid
  // whatever other sessions expunge meanwhile.
  struct Entry {
    std::uint64_t offset = 0;        // of its separator line
    std::uint64_t total_length = 0;  // with the separator line
    std::uint64_t length = 0;        // without it
    std::uint32_t uid = 0;
    std::uint64_t size = 0;          // of the text a client is given
    std::uint64_t body = 0;          // where the body starts
    std::vector<TextRun> hidden;     // the mailbox's own header lines, from `offset`
  };

  // Runs one line; false when the rest of the input is to be thrown away.
  bool command(Connection& c, std::string_view line);
  bool pass(Connection& c, std::string_view password);
  void open_inbox(Connection& c);
  void quit_done(Connection& c, int rc);
  void stls(Connection& c);
  // STLS may be offered and used now.
  bool tls_offered(const Connection& c) const {
    return state_ != State::transaction && !c.secure() && tls_available();
  }
  void mailbox_command(Connection& c, std::string_view verb, std::string_view arg);
  void retr(Connection& c, std::string_view arg);
  void top(Connection& c, std::string_view args);
  void quit(Connection& c);
  void list_more(Connection& c);
  void send_ranges(Connection& c, const std::vector<Range>& ranges, std::uint64_t end);

  void take_snapshot();
  std::optional<std::size_t> message_number(std::string_view arg, bool include_deleted = false) const;
  void totals(std::size_t& count, std::uint64_t& octets) const;
  std::uint64_t text_start(std::size_t i) const { return index_[i].offset + index_[i].total_length - index_[i].length; }
  std::optional<std::uint64_t> text_end(std::size_t i) const;
  void drop_mailbox(Connection& c);

  State state_ = State::authorization;
  std::string user_;  // as given, one past the longest name (so one too long matches nobody)
  int failed_logins_ = 0;
  bool logins_held_ = false;  // the last refusal was the throttle's
  Waiting waiting_ = Waiting::none;
  std::optional<int> expunged_;  // QUIT's deletions are done: 0 or an errno value
  std::string login_, home_;     // whose inbox, once logged in
  Mailbox* box_ = nullptr;
  // The mailbox file, shared with the file ranges still being sent.
  std::shared_ptr<const UniqueFd> file_;
  // This session's deletions, by message number - 1; nobody else sees them
  // until QUIT applies them.
  std::vector<char> deleted_;
  std::vector<Entry> index_;
  Listing listing_ = Listing::none;
  std::size_t list_next_ = 0;
};

void PopSession::on_open(Connection& c) {
  c.send(strprintf("+OK %s Velmor Server Suite POP3 Server (v%s %s) ready at %s - Report problems to %s\r\n",
                   short_text(text_of(config.server_name)).c_str(), kVersion, platform(),
                   time_text(server_now ? server_now : std::time(nullptr)).c_str(),
                   short_text(admin_address()).c_str()));
}

void PopSession::on_input(Connection& c) {
  std::string_view line;
  while (listing_ == Listing::none && !c.input_paused()) {
    LineResult r = c.read_line(line);
    if (r == LineResult::need_more) return;
    if (r == LineResult::overlong) {
      c.send("-ERR Bad command - too long\r\n");
      continue;
    }
    if (!command(c, line)) c.consume(c.buffered().size());
  }
}

// The answer to a refused password, given late; or another look at what
// the session waits for.
void PopSession::on_timer(Connection& c) {
  if (waiting_ == Waiting::mailbox) {
    open_inbox(c);
    return;
  }
  if (waiting_ == Waiting::expunge) {
    if (expunged_) quit_done(c, *expunged_);
    return;
  }
  waiting_ = Waiting::none;
  c.send(logins_held_ ? kLoginsHeld : kBadLogin);
  if (failed_logins_ >= kLoginTriesPerConnection) {
    c.close_after_send();
    return;
  }
  c.resume_input();
}

// The messages present now, numbered from 1 in mailbox order, are the
// session's for good (RFC 1939): mail delivered later waits for the next
// session, and what IMAP sessions expunge meanwhile is still read from the
// file this session holds. Messages an IMAP client has marked deleted are
// left out. Sizes are those of the text a client is given (an old
// overview's records are counted once).
void PopSession::take_snapshot() {
  index_.clear();
  index_.reserve(box_->messages.size());
  FileSource in(file_->get());
  std::uint64_t off = 0;
  for (MessageRecord& m : box_->messages) {
    if (!(m.flags & msgflag::deleted)) {
      mailbox_count_text(in, m, off);
      std::uint64_t body = off + std::clamp<std::uint64_t>(m.header_length, m.total_length - m.length, m.total_length);
      index_.push_back({off, m.total_length, m.length, m.uid, mailbox_text_size(m), body, m.hidden});
    }
    off += m.total_length;
  }
  deleted_.assign(index_.size(), 0);
}

// Message number n (1-based) when it exists and is not deleted.
std::optional<std::size_t> PopSession::message_number(std::string_view arg, bool include_deleted) const {
  arg = trim_blanks(arg);
  std::size_t n = 0;
  auto r = std::from_chars(arg.data(), arg.data() + arg.size(), n);
  if (r.ec != std::errc() || n == 0 || n > index_.size()) return std::nullopt;
  if (!include_deleted && deleted_[n - 1]) return std::nullopt;
  return n - 1;
}

void PopSession::totals(std::size_t& count, std::uint64_t& octets) const {
  count = 0;
  octets = 0;
  for (std::size_t i = 0; i < index_.size(); ++i) {
    if (deleted_[i]) continue;
    ++count;
    octets += index_[i].size;
  }
}

void PopSession::drop_mailbox(Connection& c) {
  if (box_) mailbox_release(*box_, c.id());
  box_ = nullptr;
  file_.reset();
  deleted_.clear();
  index_.clear();
  listing_ = Listing::none;
}

// Where message i's text ends: before the "." line that closes it (with or
// without its line end), or at its end when a damaged file lost that line.
// Nothing when the message is not all in the file.
std::optional<std::uint64_t> PopSession::text_end(std::size_t i) const {
  const Entry& e = index_[i];
  const std::uint64_t end = e.offset + e.total_length;
  struct stat st {};
  if (::fstat(file_->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < end) return std::nullopt;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(4, e.length));
  char tail[4];
  if (::pread(file_->get(), tail, want, static_cast<off_t>(end - want)) != static_cast<ssize_t>(want))
    return std::nullopt;
  std::size_t n = want;
  if (n > 0 && tail[n - 1] == '\n') --n;
  if (n > 0 && tail[n - 1] == '\r') --n;
  // The dot opens its line: behind a line end, or first in the message.
  if (n > 0 && tail[n - 1] == '.' && (n == 1 ? want == e.length : tail[n - 2] == '\n')) return end - (want - n + 1);
  return end;
}

bool PopSession::pass(Connection& c, std::string_view password) {
  if (state_ != State::user_given) {
    c.send("-ERR Invalid command; valid commands:  USER,  QUIT\r\n");
    state_ = State::authorization;
    return false;
  }
  Login login = login_check(c, "POP3", user_, password, "mail.pop.fetch");
  if (login.result == LoginResult::forbidden) {
    c.send("-ERR access to this server forbidden\r\n");
    state_ = State::authorization;
    return true;
  }
  if (login.result != LoginResult::ok) {
    // Answered late (other clients are served meanwhile), and the
    // connection ends after a few, so guessing is slow.
    state_ = State::authorization;
    ++failed_logins_;
    logins_held_ = login.result == LoginResult::held;
    c.pause_input();  // nothing more is read until the late answer
    waiting_ = Waiting::password;
    c.wake_after(login.delay);
    return true;
  }
  const UserRecord* user = login.user;
  state_ = State::transaction;
  c.set_user(user->login);
  c.set_group(login.group);
  c.mark_established();
  login_ = user->login;
  home_ = user->home;
  open_inbox(c);
  return waiting_ != Waiting::none || state_ == State::transaction;
}

// The inbox, once its index is there: a large one's first index is made
// in the background, and the answer to PASS waits for it.
void PopSession::open_inbox(Connection& c) {
  waiting_ = Waiting::none;
  c.resume_input();
  Mailbox* box = home_.empty() ? nullptr : mailbox_lookup(path_join(home_, "mail/inbox"));
  if (!box) {
    c.send("+OK 0 messages waiting\r\n");
    return;
  }
  if (!mailbox_ready(*box)) {
    waiting_ = Waiting::mailbox;
    c.pause_input();
    c.wake_after(kIndexWait);
    return;
  }
  if (!mailbox_share_pop(*box, c.id())) {
    state_ = State::authorization;
    c.send("-ERR [IN-USE] mailbox already in use: another POP or IMAP session is currently active\r\n");
    c.consume(c.buffered().size());
    return;
  }
  box_ = box;
  UniqueFd fd = mailbox_open(*box);
  if (!fd) {
    drop_mailbox(c);
    c.send(strprintf("+OK 0 messages waiting for %s (no mbox)\r\n", login_.c_str()));
    return;
  }
  file_ = std::make_shared<const UniqueFd>(std::move(fd));
  take_snapshot();
  std::size_t count;
  std::uint64_t octets;
  totals(count, octets);
  c.send(strprintf("+OK %zu messages waiting for %s\r\n", count, login_.c_str()));
}

// STLS (RFC 2595): the ready reply goes in the clear, then the handshake;
// the connection drops what the client sent behind the command, and the
// session forgets a user name given in the clear.
void PopSession::stls(Connection& c) {
  if (c.secure()) {
    c.send("-ERR Already using TLS\r\n");
  } else if (state_ == State::transaction) {
    c.send("-ERR STLS is only allowed before login\r\n");
  } else if (!tls_offered(c)) {
    c.send("-ERR TLS is not available on this server\r\n");
  } else {
    c.send("+OK Begin TLS negotiation\r\n");
    c.start_tls();
    state_ = State::authorization;
    user_.clear();
  }
}

// The ranges of a message's text, then the "." line that ends the reply.
// The stored text is in transmission form already; a lone "." line inside
// it (a damaged file) is stuffed, so the reply never ends early. `end` is
// where the text ends when the ranges reach it.
void PopSession::send_ranges(Connection& c, const std::vector<Range>& ranges, std::uint64_t end) {
  for (const Range& r : ranges) {
    // The client cannot tell a cut message from a whole one unless the
    // connection ends there.
    c.send_file({.file = file_, .offset = r.offset, .length = r.length,
                 .transform = FileRange::Transform::stuff_lone_dots,
                 .failure_text = "-ERR Internal error occured whilst sending message"});
  }
  char last = '\n';
  if (!ranges.empty() && ranges.back().offset + ranges.back().length == end &&
      ::pread(file_->get(), &last, 1, static_cast<off_t>(end - 1)) != 1)
    last = '\n';
  c.send(last == '\n' ? ".\r\n" : "\r\n.\r\n");
}

void PopSession::retr(Connection& c, std::string_view arg) {
  auto i = message_number(arg);
  if (!i) {
    c.send("-ERR message does not exist or has been deleted\r\n");
    return;
  }
  auto end = text_end(*i);
  if (!end) {
    c.send("-ERR bad message in mailbox (TOP)\r\n");
    return;
  }
  const Entry& e = index_[*i];
  c.send(strprintf("+OK %llu octets\r\n", static_cast<unsigned long long>(e.size)));
  // A download is not a reading: no seen mark, and no read receipt. The
  // mailbox's own header lines are not sent.
  std::vector<Range> ranges;
  for (const TextRun& run : mailbox_visible(e.hidden, e.offset, text_start(*i), *end))
    ranges.push_back({run.offset, run.length});
  send_ranges(c, ranges, *end);
}

void PopSession::top(Connection& c, std::string_view args) {
  if (index_.empty()) {
    c.send("-ERR no messages in mailbox (TOP)\r\n");
    return;
  }
  args = trim_blanks(args);
  std::size_t blank = args.find_first_of(" \t");
  auto i = message_number(args.substr(0, blank));
  if (!i) {
    c.send("-ERR no such message\r\n");
    return;
  }
  std::string_view count_text =
      blank == std::string_view::npos ? std::string_view{} : trim_blanks(args.substr(blank));
  std::uint64_t lines = 0;
  auto parsed = std::from_chars(count_text.data(), count_text.data() + count_text.size(), lines);
  if (count_text.empty() || parsed.ec != std::errc()) {
    c.send("-ERR syntax is `TOP <msg no> <lines>', eg. TOP 1 7\r\n");
    return;
  }
  auto text_stop = text_end(*i);
  if (!text_stop) {
    c.send("-ERR bad message in mailbox (TOP)\r\n");
    return;
  }
  const Entry& e = index_[*i];
  std::uint64_t end = *text_stop, body = std::min(e.body, end);
  // The header without the mailbox's own lines (its empty line included),
  // then the first `lines` lines of the body.
  std::vector<Range> ranges;
  for (const TextRun& run : mailbox_visible(e.hidden, e.offset, text_start(*i), body))
    ranges.push_back({run.offset, run.length});
  FileSource in(file_->get());
  std::uint64_t pos = body;
  for (std::uint64_t body_lines = 0; pos < end && body_lines < lines; ++body_lines) {
    Line line = read_line(in, pos, 16);
    if (line.length == 0) break;
    std::uint64_t len = std::min(line.length, end - pos);
    if (!ranges.empty() && ranges.back().offset + ranges.back().length == pos) {
      ranges.back().length += len;
    } else {
      ranges.push_back({pos, len});
    }
    pos += len;
  }
  std::uint64_t total = 0;
  for (const Range& rg : ranges) total += rg.length;
  c.send(strprintf("+OK %llu octets\r\n", static_cast<unsigned long long>(total)));
  send_ranges(c, ranges, end);
}

// The session's deletions are applied to the mailbox as it is now, by
// identifier: a message an IMAP session expunged meanwhile is simply gone,
// and IMAP sessions hear of those removed here. A large mailbox is
// rewritten in the background, and the answer waits for it.
void PopSession::quit(Connection& c) {
  if (!box_) return quit_done(c, 0);
  std::vector<std::uint32_t> gone;
  for (std::size_t i = 0; i < index_.size(); ++i) {
    if (deleted_[i]) gone.push_back(index_[i].uid);
  }
  file_.reset();  // messages still being sent keep their own hold on the file
  std::optional<int> rc = mailbox_expunge_start(*box_, std::move(gone), c.id(), [this, &c](int result) {
    expunged_ = result;
    c.wake_after(std::chrono::milliseconds(1));
  });
  if (rc) return quit_done(c, *rc);
  waiting_ = Waiting::expunge;
  c.pause_input();
}

void PopSession::quit_done(Connection& c, int rc) {
  waiting_ = Waiting::none;
  std::size_t left = box_ ? static_cast<std::size_t>(box_->count) : 0;
  drop_mailbox(c);
  if (rc) {
    c.send("-ERR mailbox could not be updated, no messages were deleted\r\n");
  } else {
    c.send(strprintf("+OK %s Velmor POP3 server (%s) shutdown (%zu messages left)\r\n",
                     short_text(text_of(config.server_name)).c_str(), kVersion, left));
  }
  c.close_after_send();
}

// LIST and UIDL without an argument: queued part by part while the output
// has room; the rest comes with on_drained.
void PopSession::list_more(Connection& c) {
  while (listing_ != Listing::none && !c.output_full() && !c.closed()) {
    std::string part;
    for (std::size_t n = 0; n < kListingLines && list_next_ < index_.size(); ++list_next_) {
      if (deleted_[list_next_]) continue;
      const Entry& m = index_[list_next_];
      part += strprintf("%zu %llu\r\n", list_next_ + 1,
                        static_cast<unsigned long long>(listing_ == Listing::list ? m.size : m.uid));
      ++n;
    }
    if (list_next_ >= index_.size()) {
      part += ".\r\n";
      listing_ = Listing::none;
    }
    c.send(part);
  }
}

void PopSession::mailbox_command(Connection& c, std::string_view verb, std::string_view arg) {
  auto is = [&](std::string_view name) { return str_iequals(verb, name); };
  std::size_t count;
  std::uint64_t octets;
  if (is("STAT") || is("RSET")) {
    if (is("RSET")) std::fill(deleted_.begin(), deleted_.end(), 0);
    totals(count, octets);
    c.send(strprintf("+OK %zu %llu\r\n", count, static_cast<unsigned long long>(octets)));
  } else if (is("LIST") || is("UIDL")) {
    bool list = is("LIST");
    if (!trim_blanks(arg).empty()) {
      auto i = message_number(arg);
      if (!i) {
        c.send("-ERR no such message\r\n");
      } else {
        c.send(strprintf("+OK %zu %llu\r\n", *i + 1,
                         static_cast<unsigned long long>(list ? index_[*i].size : index_[*i].uid)));
      }
      return;
    }
    if (!list && !box_) {
      c.send("-ERR no messages in mailbox (UIDL)\r\n");
      return;
    }
    if (list) {
      totals(count, octets);
      c.send(strprintf("+OK %zu messages (%llu octets)\r\n", count, static_cast<unsigned long long>(octets)));
    } else {
      c.send("+OK\r\n");
    }
    listing_ = list ? Listing::list : Listing::uidl;
    list_next_ = 0;
    list_more(c);
  } else if (is("TOP")) {
    top(c, arg);
  } else if (is("RETR")) {
    retr(c, arg);
  } else if (is("DELE")) {
    auto i = message_number(arg, true);
    if (!i) {
      c.send("-ERR no such message\r\n");
    } else {
      deleted_[*i] = 1;
      c.send(strprintf("+OK message %zu deleted\r\n", *i + 1));
    }
  }
}

bool PopSession::command(Connection& c, std::string_view line) {
  std::size_t verb_end = line.find_first_of(" \t");
  std::string_view verb = line.substr(0, verb_end);
  std::string_view arg = verb_end == std::string_view::npos ? std::string_view{} : line.substr(verb_end + 1);
  if (verb.size() >= 10) {
    c.send("-ERR Bad command - too long\r\n");
    return false;
  }
  if (verb.empty()) {
    c.send("-ERR Bad command\r\n");
    return true;
  }
  auto is = [&](std::string_view name) { return str_iequals(verb, name); };
  if (state_ == State::transaction && (is("USER") || is("PASS"))) {
    // One login per session: the mailbox taken stays the only one.
    c.send("-ERR Invalid command; valid commands:  STAT, LIST, UIDL, TOP, RETR, DELE, RSET, NOOP, QUIT\r\n");
    return false;
  }
  if (is("USER")) {
    if (!clear_login_allowed(c.peer().ip, c.secure())) {
      // Refused before the password is sent, so it never crosses the network.
      c.send(kLoginNeedsTls);
      return true;
    }
    arg = trim_blanks(arg);
    user_.assign(arg.substr(0, kNameLimit + 1));
    state_ = State::user_given;
    c.send("+OK please send PASS command\r\n");
    return true;
  }
  if (is("PASS")) return pass(c, arg);
  if (is("CAPA")) {
    // In every state; what a client may rely on (RFC 2449): USER only where
    // a password may be sent, STLS only where it can be used.
    c.send(strprintf("+OK Capability list follows\r\n%s%sUIDL\r\nTOP\r\nPIPELINING\r\nRESP-CODES\r\n"
                     "IMPLEMENTATION Velmor-Server-Suite-%s\r\n.\r\n",
                     clear_login_allowed(c.peer().ip, c.secure()) ? "USER\r\n" : "",
                     tls_offered(c) ? "STLS\r\n" : "", kVersion));
    return true;
  }
  if (is("STLS")) {
    stls(c);
    return true;
  }
  if (is("QUIT")) {
    quit(c);
    return true;
  }
  if (is("NOOP")) {
    c.send("+OK\r\n");
    return true;
  }
  if (!(is("STAT") || is("RSET") || is("LIST") || is("UIDL") || is("TOP") || is("RETR") || is("DELE"))) {
    std::string shown(verb);
    for (char& ch : shown) {
      if (static_cast<unsigned char>(ch) < ' ' || static_cast<unsigned char>(ch) > '~') ch = '?';
    }
    c.send(strprintf("-ERR Unknown command: %s\r\n", shown.c_str()));
    return true;
  }
  if (state_ != State::transaction) {
    c.send(state_ == State::user_given ? "-ERR Invalid command; valid commands:  USER, PASS, QUIT\r\n"
                                       : "-ERR Invalid command; valid commands:  USER,  QUIT\r\n");
    return false;
  }
  mailbox_command(c, verb, arg);
  return true;
}

}  // namespace

void pop_register() {
  service_register({
      .number = svc::pop,
      .name = "pop",
      .enabled = &config.pop_sock_enabled,
      .port = &config.pop_sock_port,
      .max = &config.pop_sock_max,
      .timeout = &config.pop_sock_timeout,
      .allow = &config.pop_allow,
      .block = &config.pop_block,
      .refusal = [] { return std::string("-ERR Connection refused\r\n"); },
      .busy = [] { return std::string("-ERR [SYS/TEMP] Too many connections, try again later\r\n"); },
      .logs_in = true,
      .make_session = [](Connection&, Admission) { return std::make_unique<PopSession>(); },
      .line_ends = LineEnds::cr_too,
  });
}

}  // namespace velmor::mail
