// The SMTP server (service 20). Each connection is one SmtpSession; its
// replies never overrun anything (the connection holds input back while
// output is queued), overlong lines are refused without losing the
// transaction, and a finished message waits for the group commit that runs
// after the loop's pass before it is acknowledged. What would only bounce
// later is refused while the client is still there: an unknown local
// recipient at RCPT, a message over the size limit at MAIL or at the end of
// its data.
//
// STARTTLS upgrades the connection in place, and the session then forgets
// everything the clear-text part of the dialogue told it. AUTH (PLAIN and
// LOGIN) checks the user database; it is offered only over TLS, or to a
// loopback peer on the plain port. The submission listeners (STARTTLS on
// one, TLS from the first byte on the other) take mail only from an
// authenticated user; an authenticated user whose group may send may relay.
#include "mail/smtp/server.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/network.h"
#include "core/strfmt.h"
#include "core/tls.h"
#include "core/util.h"
#include "mail/auth/incoming.h"
#include "mail/queue/internal.h"
#include "mail/queue/queue.h"
#include "mail/queue/recipient.h"
#include "mail/queue/text.h"
#include "mail/smtp/client.h"
#include "users/groups.h"
#include "users/login.h"
#include "users/users.h"

namespace velmor::mail {

namespace {

constexpr std::size_t kEchoMax = 200;  // of a client's text echoed in a reply
constexpr std::size_t kMaxReplyLine = 2048;  // once the roles have swapped
const char* const kLocalError = "451 Requested action aborted: local error in processing\r\n";
const char* const kTooBig = "552 Message size exceeds fixed maximum message size\r\n";
const char* const kNeedTls = "530 5.7.0 Must issue a STARTTLS command first\r\n";
const char* const kBadCredentials = "535 5.7.8 Authentication credentials invalid\r\n";
const char* const kLoginsHeld = "454 4.7.0 Temporary authentication failure: too many failed logins, try again later\r\n";
// A message up to this size is written to its file in one piece, at its end.
constexpr std::size_t kWriteAhead = 128 * 1024;
// How long the checks of an arriving message may wait for their answers.
constexpr std::chrono::seconds kCheckTime{20};

// What the checks of mail from outside lead to (smtp.auth.policy).
enum class AuthPolicy { none, header, quarantine, reject };
AuthPolicy auth_policy() {
  const std::string& p = text_of(config.smtp_auth_policy);
  if (str_iequals(p, "none")) return AuthPolicy::none;
  if (str_iequals(p, "quarantine")) return AuthPolicy::quarantine;
  if (str_iequals(p, "reject")) return AuthPolicy::reject;
  return AuthPolicy::header;
}


// The listeners for mail submission: mail only from an authenticated user.
bool submission_port(const Connection& c) { return c.service() == svc::submission || c.service() == svc::smtps; }

// A client's base64 answer in an AUTH exchange, strictly: false when the
// text is not base64 (so junk is refused, never half-read). "=" is the empty
// answer of an initial response.
bool sasl_decode(std::string_view text, std::string& out) {
  out.clear();
  if (text == "=" || text.empty()) return true;
  if (text.size() % 4 != 0) return false;
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  for (std::size_t i = 0; i + pad < text.size(); ++i) {
    char ch = text[i];
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '/') return false;
  }
  out = base64_decode(text);
  return true;
}

std::string clip(std::string_view text, std::size_t max) { return std::string(text.substr(0, max)); }

class SmtpSession final : public Session {
 public:
  explicit SmtpSession(bool id_verify) : id_verify_(id_verify) {}
  ~SmtpSession() override { commit_discard(file_); }

  void on_open(Connection& c) override;
  void on_input(Connection& c) override;
  void on_close(Connection& c, CloseReason reason) override;
  void on_drained(Connection& c) override {
    if (turned_) turned_->on_drained(c);
  }
  void on_timer(Connection& c) override;
  void on_wake(Connection& c) override {
    if (state_ == State::checking && check_ && check_->finished()) checked(c);
  }
  // The group commit has run for this session's message.
  void committed(int error);

 private:
  enum class State {
    command,     // waiting for command lines
    data,        // receiving message data
    checking,    // the message waits for the answers its checks need; input is paused
    committing,  // the message waits for its group commit; input is paused
  };

  // What the next line of an AUTH exchange answers.
  enum class AuthStep { none, plain, login_name, login_password };

  void command(Connection& c, std::string_view line);
  void ehlo(Connection& c, std::string_view arg);
  std::vector<std::string> extensions(const Connection& c) const;
  bool auth_offered(const Connection& c) const;
  void auth(Connection& c, std::string_view arg);
  void auth_answer(Connection& c, std::string_view line);
  void check_plain(Connection& c, const std::string& response);
  void check_login(Connection& c, std::string_view name, std::string_view password);
  void starttls(Connection& c, std::string_view arg);
  std::string received(const Connection& c) const;
  void help(Connection& c);
  void mail(Connection& c, std::string_view arg);
  void rcpt(Connection& c, std::string_view arg);
  void data(Connection& c);
  void vrfy(Connection& c, std::string_view arg);
  bool refused_path(Connection& c, const EnvelopePath& path, const char* syntax);
  void data_phase(Connection& c);
  void finish_message(Connection& c);
  void start_spf(Connection& c, std::string_view sender);
  void checked(Connection& c);
  int rewrite_head(const std::string& head, std::uint64_t from);
  void commit(Connection& c);
  // Ends the transaction, if any; its file goes.
  void discard() {
    check_.reset();
    source_.reset();
    spf_.reset();
    spf_result_.reset();
    checking_ = false;
    drop_file();
    transaction_ = false;
    recipients_.clear();
    write_failed_ = false;
    oversize_ = false;
    written_ = 0;
  }
  void drop_file() {
    commit_discard(file_);
    text_.clear();
  }
  // Adds to the queue file, counting what it holds. The text is kept and
  // written in one piece at the end; only a large message is written as
  // it comes.
  void write(std::string_view text) {
    written_ += text.size();
    text_ += text;
    if (text_.size() >= kWriteAhead && spill() != 0) write_failed_ = true;
  }
  int spill();
  // Appends the queue file's bytes [from, to) to `head`.
  void copy_source(std::string& head, std::uint64_t from, std::uint64_t to);
  // Appends the message's header fields to `head`, but any
  // Authentication-Results that claims to be this host's; returns where the
  // message goes on behind them (message_offset_, nothing appended, when
  // the header cannot be read whole). `dropped` tells whether one went.
  std::uint64_t own_fields(std::string& head, bool& dropped);
  int drop_forged_results();
  // "<id> <client address>": the start of the session's lines in the mail log.
  std::string log_tag(const Connection& c) const {
    return strprintf("%llu %s", static_cast<unsigned long long>(c.id()), c.peer().text.c_str());
  }

  const bool id_verify_;
  State state_ = State::command;
  Connection* conn_ = nullptr;
  std::string trace_;     // the Received: text, its date line and the X-Sender line
  bool transaction_ = false;  // MAIL was taken
  std::string text_;      // of the queue file, not written yet
  CommitFile file_;       // the queue file once reserved (its hidden name)
  int denial_ = 0;  // 1 reject list, 2 not a local user, 3 may not send now
  std::vector<std::string> recipients_;  // accepted, each once
  bool write_failed_ = false;
  std::shared_ptr<const GroupOptions> group_;  // a local sender's group
  std::string sender_;           // of the transaction, as judged
  std::uint32_t size_limit_ = 0;  // of the whole queue file; 0 = none
  std::uint64_t written_ = 0;     // bytes of the queue file so far
  bool oversize_ = false;         // the message outgrew the limit: its data is dropped
  MessageReceiver receiver_;
  std::string chunk_;
  std::unique_ptr<Session> turned_;  // the client role, after TURN
  AuthStep auth_step_ = AuthStep::none;
  std::string login_name_;  // LOGIN: the name, while the password is asked for
  std::string auth_user_;   // the login name the client proved ("" = none)
  std::shared_ptr<const GroupOptions> auth_group_;
  int failed_logins_ = 0;
  bool logins_held_ = false;  // the last refusal was the throttle's
  bool hello_needed_ = false;  // after STARTTLS, until the client greets again
  std::string helo_;           // the name the client greeted with
  // The checks of mail from outside: SPF from MAIL on, the rest at the end of data.
  bool checking_ = false;
  std::unique_ptr<auth::SpfCheck> spf_;
  std::optional<auth::SpfOutcome> spf_result_;
  std::uint64_t data_offset_ = 0;     // of the DATA line in the queue file
  std::uint64_t message_offset_ = 0;  // of the message (behind the trace)
  std::unique_ptr<ByteSource> source_;  // the finished queue file, read by the checks
  std::unique_ptr<auth::IncomingCheck> check_;
};

void SmtpSession::on_open(Connection& c) {
  conn_ = &c;
  const std::string& name = text_of(config.server_name);
  c.send(strprintf("220 %s Velmor Server Suite SMTP Server %s (v%s %s) ready at %s - Report problems to %s\r\n",
                   name.c_str(), id_verify_ ? "[ID verify]" : "", kVersion, platform(),
                   time_text(std::time(nullptr)).c_str(), admin_address().c_str()));
  log_write(log_tag(c) + " - SMTP Connect from " + c.peer().text, logchan::mail);
  log_message("SMTP Server accepting connection from:", c.peer().text, logfac::house);
}

void SmtpSession::on_input(Connection& c) {
  if (turned_) {
    turned_->on_input(c);
    return;
  }
  mail_note_traffic();
  while (!c.closed() && !turned_) {
    if (state_ == State::committing || state_ == State::checking) return;
    if (state_ == State::data) {
      data_phase(c);
      if (state_ == State::data) return;
      continue;
    }
    std::string_view line;
    LineResult r = c.read_line(line);
    if (r == LineResult::need_more) return;
    if (r == LineResult::overlong) {
      // Never acted on in part: what is judged is what gets stored.
      if (auth_step_ != AuthStep::none) {
        auth_step_ = AuthStep::none;
        login_name_.clear();
        c.send("500 5.5.6 Authentication Exchange line is too long\r\n");
        continue;
      }
      c.send("500 Line too long\r\n");
      continue;
    }
    if (auth_step_ != AuthStep::none) {
      auth_answer(c, line);  // never logged: it carries credentials
    } else if (!line.empty()) {
      command(c, line);
    }
  }
  // The peer's greeting may have come with the TURN.
  if (turned_ && !c.closed()) turned_->on_input(c);
}

void SmtpSession::on_close(Connection& c, CloseReason reason) {
  if (turned_) turned_->on_close(c, reason);
  // A message waiting for its commit is still committed (it was received
  // whole), but nobody waits for the answer: the commit finds no session.
  discard();
}

// The reply to a MAIL or RCPT argument that holds no usable address.
bool SmtpSession::refused_path(Connection& c, const EnvelopePath& path, const char* syntax) {
  if (path.result == PathResult::ok) return false;
  c.send(path.result == PathResult::too_long ? "501 Address too long\r\n" : syntax);
  return true;
}

void SmtpSession::mail(Connection& c, std::string_view arg) {
  EnvelopePath path = parse_envelope_path(arg, "from", true);
  if (refused_path(c, path, "501 Syntax: MAIL FROM:<address>\r\n")) return;
  std::uint64_t declared = 0;
  SizeParameter size = mail_size_parameter(path.parameters, declared);
  if (size == SizeParameter::bad) {
    c.send("501 Syntax error in SIZE parameter\r\n");
    return;
  }
  if (hello_needed_) {
    c.send("503 5.5.1 Send EHLO first\r\n");
    return;
  }
  if (c.service() == svc::submission && !c.secure()) {
    c.send(kNeedTls);
    return;
  }
  if (submission_port(c) && auth_user_.empty()) {
    c.send("530 5.7.0 Authentication required\r\n");
    return;
  }
  std::string_view sender = path.address;
  // Who logged in sends as themselves: their own addresses and the aliases
  // that reach them (or the null sender, for notices).
  if (!auth_user_.empty() && !sender.empty() && !address_reaches_user(sender, auth_user_)) {
    log_write(log_tag(c) + " - " + auth_user_ + " may not send as " + clip(sender, kEchoMax), logchan::mail);
    c.send("553 5.7.1 Sender address not owned by the logged-in user\r\n");
    return;
  }
  discard();
  denial_ = 0;
  group_.reset();
  if (!sender.empty() && smtp_reject_match(sender)) denial_ = 1;
  if (denial_ == 0) {
    std::optional<std::string> local = mail_local_user(sender);
    bool exists = local && user_exists(*local);
    if (exists) group_ = user_group(*local);
    // A peer that must identify itself proves a local sender with AUTH:
    // only the authenticated user may send in that user's name.
    const UserRecord* claimed = exists ? user_find(*local) : nullptr;
    if (id_verify_ && local && (!claimed || !str_iequals(claimed->login, auth_user_))) {
      denial_ = 2;
    } else if (exists && !group_permits(group_, "mail.smtp.send")) {
      // A local sender with no group set (no groups file) is refused too.
      denial_ = 3;
    }
  }
  if (denial_ == 0) {
    // The limit debatch would apply: the sender's group, else the default
    // group's (every stranger's).
    size_limit_ = group_message_limit(group_of_sender(sender));
    if (size == SizeParameter::given && size_limit_ && declared > size_limit_) {
      c.send(kTooBig);
      return;
    }
    sender_ = sender;
    std::time_t now = server_now ? server_now : std::time(nullptr);
    trace_ = received(c) + ";\r\n\t" + mail_date_text(now) + "\r\n";
    trace_ += "X-Sender: " + (sender.empty() ? std::string("Unknown") : std::string(sender)) + "\r\n";
    transaction_ = true;
    // The file holds the address as judged here, never the client's line.
    write("MAIL FROM:<" + std::string(sender) + ">\r\n");
    c.mark_established();  // a transaction under way: no longer a mere caller
    // Mail from outside is checked: neither a logged-in user's nor the site's own network's.
    checking_ = auth_user_.empty() && !relay_permitted(c.peer().ip, config.smtp_allow) &&
                auth_policy() != AuthPolicy::none;
    if (checking_) start_spf(c, sender);
  }
  c.send("250 OK Sender accepted\r\n");
}

void SmtpSession::rcpt(Connection& c, std::string_view arg) {
  if (denial_) {
    static const char* const why[] = {"", "SMTP Posting denied - mail from blocked site",
                                      "SMTP posting denied - sender not a valid local user",
                                      "SMTP posting denied - local user not allowed to send"};
    log_message(why[denial_], " (" + c.peer().text + ")", logfac::house);
    c.send("550 posting denied\r\n");
    return;
  }
  if (!transaction_) {
    c.send("503 Need MAIL before RCPT\r\n");
    return;
  }
  EnvelopePath path = parse_envelope_path(arg, "to", false);
  if (refused_path(c, path, "501 Syntax: RCPT TO:<address>\r\n")) return;
  std::string_view address = path.address;
  if (std::find(recipients_.begin(), recipients_.end(), address) != recipients_.end()) {
    c.send("250 OK Recipient syntactically correct\r\n");  // once is enough
    return;
  }
  if (recipients_.size() >= kMaxRecipients) {
    c.send("452 Too many recipients\r\n");
    return;
  }
  if (group_ && !(group_->mail_flags & gflag::mail_override)) {
    const std::string& block = group_->text("mail.address.send.block");
    const std::string& allow = group_->text("mail.address.send.allow");
    if (!block.empty() && wildcard_match(address, block) && !(!allow.empty() && wildcard_match(address, allow))) {
      c.send("550 Posting to this address forbidden\r\n");
      return;
    }
  }
  // No relaying for strangers: outside recipients only from our own network,
  // or from a user who proved who they are and whose group may send.
  bool local = mail_local_user(address).has_value();
  bool relay = relay_permitted(c.peer().ip, config.smtp_allow) ||
               (!auth_user_.empty() && group_permits(auth_group_, "mail.smtp.send"));
  if (!local && !relay) {
    c.send("550 Posting to this address forbidden\r\n");
    return;
  }
  // Debatch's own route: what it could only bounce is refused now, while
  // the client can still tell its sender (a forged sender gets nothing).
  if (local && recipient_check(address, sender_).route == RecipientRoute::unknown_user) {
    c.send("550 Unknown local user <" + clip(address, kEchoMax) + ">\r\n");
    return;
  }
  write("RCPT TO:<" + std::string(address) + ">\r\n");
  recipients_.emplace_back(address);
  c.send("250 OK Recipient syntactically correct\r\n");
}

void SmtpSession::data(Connection& c) {
  if (!transaction_) {
    c.send("503 Need MAIL before DATA\r\n");
    return;
  }
  if (recipients_.empty()) {
    c.send("503 Need RCPT before DATA\r\n");
    return;
  }
  data_offset_ = written_;
  write("DATA\r\n" + trace_);
  message_offset_ = written_;
  receiver_ = MessageReceiver{};
  receiver_.now = server_now;
  c.send("354 Start mail input; end with <CRLF>.<CRLF>\r\n");
  state_ = State::data;
}

// Only the site's own network learns who its users are.
void SmtpSession::vrfy(Connection& c, std::string_view arg) {
  if (!relay_permitted(c.peer().ip, config.smtp_allow)) {
    c.send("252 Cannot VRFY user, but will accept message and attempt delivery\r\n");
    return;
  }
  const UserRecord* u = user_find(trim_blanks(arg.substr(0, 128)));
  if (!u) {
    c.send("550 Unknown user (Server only checks mailbox/login names)\r\n");
    return;
  }
  c.send(strprintf("250 %s <%s@%s>\r\n", clip(u->full_name, kEchoMax).c_str(), clip(u->login, kEchoMax).c_str(),
                   mail_primary_domain().c_str()));
}

// Passwords travel only encrypted, or inside this host; the submission
// port on which STARTTLS is offered wants it first from everyone.
bool SmtpSession::auth_offered(const Connection& c) const {
  return c.secure() || (c.peer().loopback() && c.service() != svc::submission);
}

// The service extensions EHLO names, one a line, as they apply to this client.
std::vector<std::string> SmtpSession::extensions(const Connection& c) const {
  std::vector<std::string> lines{"PIPELINING"};
  // The installation's limit, as it applies to a stranger: the peer's group.
  std::uint32_t limit = group_message_limit(c.group() ? c.group() : group_default());
  lines.push_back(limit ? "SIZE " + std::to_string(limit) : "SIZE");
  lines.push_back("8BITMIME");
  lines.push_back("HELP");
  if (!c.secure() && tls_available()) lines.push_back("STARTTLS");
  if (auth_offered(c)) lines.push_back("AUTH PLAIN LOGIN");
  return lines;
}

// EHLO: the greeting line, then the extensions. Like RSET, it ends a
// transaction that has begun.
void SmtpSession::ehlo(Connection& c, std::string_view arg) {
  arg = trim_blanks(arg);
  if (arg.empty()) {
    c.send("501 Syntax: EHLO hostname\r\n");
    return;
  }
  discard();
  hello_needed_ = false;
  helo_ = clip(arg, 255);
  std::vector<std::string> lines = extensions(c);
  lines.insert(lines.begin(), text_of(config.server_name) + " Hello " + clip(arg, kEchoMax) + ", how's life?");
  std::string reply;
  for (std::size_t i = 0; i < lines.size(); ++i) reply += (i + 1 < lines.size() ? "250-" : "250 ") + lines[i] + "\r\n";
  c.send(reply);
}

void SmtpSession::help(Connection& c) {
  c.send("214-Commands:\r\n"
         "214-  HELO EHLO MAIL RCPT DATA\r\n"
         "214-  RSET NOOP VRFY HELP QUIT\r\n"
         "214 Report problems to " + clip(admin_address(), kEchoMax) + "\r\n");
}

// One command line (without its line end).
void SmtpSession::command(Connection& c, std::string_view line) {
  std::size_t verb_end = std::min(line.find(' '), line.size());
  std::string_view verb = line.substr(0, std::min<std::size_t>(verb_end, 10));
  std::string_view arg = line.substr(std::min(verb.size() + 1, line.size()));
  // Credentials never reach a log, whoever offers them.
  std::string_view logged = str_iequals(verb, "auth") ? verb : line;
  log_write(log_tag(c) + " - " + clip(logged, 254), logchan::mail);
  if (verb.size() > 8) c.send("500 Bad command - too long\r\n");
  if (verb.empty()) return;
  if (str_iequals(verb, "helo")) {
    hello_needed_ = false;
    helo_ = clip(trim_blanks(arg), 255);
    c.send("250 Hello " + clip(arg, kEchoMax) + ", how's life?\r\n");
  } else if (str_iequals(verb, "ehlo")) {
    ehlo(c, arg);
  } else if (str_iequals(verb, "help")) {
    help(c);
  } else if (str_iequals(verb, "mail")) {
    mail(c, arg);
  } else if (str_iequals(verb, "rcpt")) {
    rcpt(c, arg);
  } else if (str_iequals(verb, "data")) {
    data(c);
  } else if (str_iequals(verb, "rset")) {
    discard();
    c.send("250 Reset OK\r\n");
  } else if (str_iequals(verb, "noop")) {
    c.send("250 OK\r\n");
  } else if (str_iequals(verb, "quit")) {
    log_message("SMTP server closing connection to ", c.peer().text, logfac::house);
    c.send(strprintf("221 %s Velmor SMTP Server (%s) closing connection at %s\r\n",
                     text_of(config.server_name).c_str(), kVersion, time_text(std::time(nullptr)).c_str()));
    c.close_after_send();
  } else if (str_iequals(verb, "vrfy")) {
    vrfy(c, arg);
  } else if (str_iequals(verb, "starttls")) {
    starttls(c, arg);
  } else if (str_iequals(verb, "auth")) {
    auth(c, arg);
  } else if (str_iequals(verb, "turn")) {
    // Only a peer we relay for may take the queue: the roles swap, and from
    // now on this connection is an SMTP client waiting for their greeting.
    if (!address_list_match(config.smtp_allow, c.peer().ip)) {
      c.send("502 TURN not available\r\n");
      return;
    }
    discard();
    c.send("250 OK\r\n");
    log_write(strprintf("%llu - TURN: sending the queue to %s", static_cast<unsigned long long>(c.id()),
                        c.peer().text.c_str()),
              logchan::mail);
    c.set_line_limit(kMaxReplyLine);
    c.mark_established();
    turned_ = smtp_turn_session();
    turned_->on_open(c);
  } else {
    c.send("500 Unknown command:" + std::string(verb) + "\r\n");
  }
}

// The Received: text of a message: the protocol word says how it came
// (ESMTPS under TLS, ESMTPA with AUTH, ESMTPSA with both), and an
// authenticated sender is named.
std::string SmtpSession::received(const Connection& c) const {
  const bool authed = !auth_user_.empty();
  const char* word = c.secure() ? (authed ? "ESMTPSA" : "ESMTPS") : (authed ? "ESMTPA" : "SMTP");
  std::string who = authed ? " (authenticated as " + auth_user_ + ")" : "";
  // An IPv6 peer as the address literal mail writes ("[IPv6:2001:db8::1]").
  const std::string from = c.peer().ip.is_v6() ? c.peer().ip.literal() : c.peer().text;
  return strprintf("Received: from %s%s\r\n\tby %s with %s (Velmor Server Suite v%s %s)", from.c_str(), who.c_str(), text_of(config.server_name).c_str(), word, kVersion, platform());
}

void SmtpSession::starttls(Connection& c, std::string_view arg) {
  if (!trim_blanks(arg).empty()) {
    c.send("501 5.5.4 Syntax: STARTTLS\r\n");
    return;
  }
  if (c.secure()) {
    c.send("503 5.5.1 TLS already active\r\n");
    return;
  }
  if (!tls_available()) {
    c.send("454 4.7.0 TLS not available due to temporary reason\r\n");
    return;
  }
  c.send("220 2.0.0 Ready to start TLS\r\n");
  if (c.start_tls() != Connection::TlsStart::started) {
    // The client was told to start: it cannot be told otherwise now.
    c.close_after_send();
    return;
  }
  // Nothing the clear-text dialogue said carries over: the client greets
  // again, starts its transaction again, and proves who it is again.
  discard();
  denial_ = 0;
  group_.reset();
  auth_user_.clear();
  auth_group_.reset();
  c.set_user("");
  c.set_group(group_default());
  hello_needed_ = true;
  log_write(log_tag(c) + " - TLS started", logchan::mail);
}

void SmtpSession::auth(Connection& c, std::string_view arg) {
  if (hello_needed_) {
    c.send("503 5.5.1 Send EHLO first\r\n");
    return;
  }
  if (!auth_user_.empty()) {
    c.send("503 5.5.1 Already authenticated\r\n");
    return;
  }
  if (transaction_) {
    c.send("503 5.5.1 AUTH not permitted during a mail transaction\r\n");
    return;
  }
  if (!auth_offered(c)) {
    c.send(c.service() == svc::submission
               ? kNeedTls
               : "538 5.7.11 Encryption required for requested authentication mechanism\r\n");
    return;
  }
  arg = trim_blanks(arg);
  std::size_t blank = std::min(arg.find(' '), arg.size());
  std::string_view mechanism = arg.substr(0, blank);
  std::string_view initial = trim_blanks(arg.substr(blank));
  if (mechanism.empty()) {
    c.send("501 5.5.4 Syntax: AUTH mechanism\r\n");
    return;
  }
  const bool plain = str_iequals(mechanism, "plain");
  if (!plain && !str_iequals(mechanism, "login")) {
    c.send("504 5.5.4 Unrecognized authentication type\r\n");
    return;
  }
  if (initial.empty()) {
    auth_step_ = plain ? AuthStep::plain : AuthStep::login_name;
    c.send(plain ? "334 \r\n" : "334 VXNlcm5hbWU6\r\n");  // "Username:"
    return;
  }
  // The initial response: PLAIN's whole answer, or LOGIN's name.
  auth_step_ = plain ? AuthStep::plain : AuthStep::login_name;
  auth_answer(c, initial);
}

// One answer of an AUTH exchange.
void SmtpSession::auth_answer(Connection& c, std::string_view line) {
  AuthStep step = auth_step_;
  auth_step_ = AuthStep::none;
  line = trim_blanks(line);
  if (line == "*") {
    login_name_.clear();
    c.send("501 5.7.0 Authentication cancelled\r\n");
    return;
  }
  std::string decoded;
  if (!sasl_decode(line, decoded)) {
    login_name_.clear();
    c.send("501 5.5.2 Cannot decode response\r\n");
    return;
  }
  switch (step) {
    case AuthStep::plain:
      check_plain(c, decoded);
      break;
    case AuthStep::login_name:
      login_name_ = std::move(decoded);
      auth_step_ = AuthStep::login_password;
      c.send("334 UGFzc3dvcmQ6\r\n");  // "Password:"
      break;
    case AuthStep::login_password:
      check_login(c, std::exchange(login_name_, {}), decoded);
      break;
    case AuthStep::none:
      break;
  }
}

// PLAIN: "authorisation identity NUL name NUL password"; a client may act
// only as itself, so the identity is empty or the name.
void SmtpSession::check_plain(Connection& c, const std::string& response) {
  std::size_t first = response.find('\0');
  std::size_t second = first == std::string::npos ? first : response.find('\0', first + 1);
  if (second == std::string::npos) {
    check_login(c, "", "");
    return;
  }
  std::string_view text(response);
  std::string_view identity = text.substr(0, first);
  std::string_view name = text.substr(first + 1, second - first - 1);
  std::string_view password = text.substr(second + 1);
  if (!identity.empty() && !str_iequals(identity, name)) password = {};  // refused below, as any wrong password
  check_login(c, name, password);
}

void SmtpSession::check_login(Connection& c, std::string_view name, std::string_view password) {
  Login login = login_check(c, "SMTP", name, password);
  if (login.result != LoginResult::ok) {
    // Answered late (other clients are served meanwhile), and the
    // connection ends after a few, so guessing is slow.
    ++failed_logins_;
    logins_held_ = login.result == LoginResult::held;
    c.pause_input();  // nothing more is read until the late answer
    c.wake_after(login.delay);
    return;
  }
  auth_user_ = login.user->login;
  auth_group_ = login.group;
  c.set_user(auth_user_);
  c.set_group(auth_group_);
  c.mark_established();
  log_write(log_tag(c) + " - authenticated as " + auth_user_, logchan::mail);
  c.send("235 2.7.0 Authentication successful\r\n");
}

// The answer to a refused password, given late.
void SmtpSession::on_timer(Connection& c) {
  if (turned_) {
    turned_->on_timer(c);
    return;
  }
  if (state_ == State::checking) {
    checked(c);  // out of time: what has not answered counts as a temporary error
    return;
  }
  c.send(logins_held_ ? kLoginsHeld : kBadCredentials);
  if (failed_logins_ >= kLoginTriesPerConnection) {
    c.close_after_send();
    return;
  }
  c.resume_input();
}

// Writes what the queue file has not yet been given, reserving the file
// first. 0 or an errno value.
int SmtpSession::spill() {
  if (!file_ && !(file_ = queue_reserve_incoming())) return errno ? errno : EIO;
  int rc = write_all(file_.fd.get(), text_);
  text_.clear();
  return rc;
}

void SmtpSession::data_phase(Connection& c) {
  chunk_.clear();
  std::string headers;
  std::string_view in = c.buffered();
  std::size_t used = receiver_.feed(in, false, chunk_, &headers);
  // A line longer than the whole buffer is passed on in parts.
  if (used == 0 && c.input_full()) used = receiver_.feed(in, true, chunk_, &headers);
  c.consume(used);
  if (!headers.empty()) log_header_summary(log_tag(c), headers);
  if (!oversize_ && size_limit_ && written_ + chunk_.size() > size_limit_) {
    // Past the limit: the rest is read and dropped, and the file goes now.
    oversize_ = true;
    drop_file();
  }
  if (!oversize_ && !write_failed_ && !chunk_.empty()) write(chunk_);
  if (receiver_.done()) finish_message(c);
}

// The whole message is in: it is flushed now and committed with every other
// message finished in this pass; the reply waits for that commit.
void SmtpSession::finish_message(Connection& c) {
  if (oversize_) {
    log_write(strprintf("%s - message refused: larger than %u bytes", log_tag(c).c_str(), size_limit_), logchan::mail);
    discard();
    c.send(kTooBig);
    state_ = State::command;
    return;
  }
  // A checked message still in memory stays there until its field is in.
  // Mail that is not checked (from a logged-in or relaying client) loses a
  // field claiming to be this host's verdict all the same, since readers
  // trust this host's Authentication-Results; a message in memory is read
  // for it only when it names such a field at all.
  const bool may_forge = !checking_ && (file_ || str_casestr(text_, "Authentication-Results"));
  int rc = write_failed_ ? EIO : checking_ && !file_ ? 0 : spill();
  if (rc == 0 && may_forge) rc = drop_forged_results();
  if (rc != 0) {
    log_write("SMTP: message from " + c.peer().text + " not queued, the queue file could not be written: " +
                  error_text(rc),
              logchan::errors);
    discard();
    c.send(kLocalError);
    state_ = State::command;
    return;
  }
  if (checking_) {
    // A message held whole in memory is read there; a larger one from its file.
    if (file_) {
      auto in = std::make_unique<FileSource>(file_.hidden);
      if (!in->is_open()) {
        log_write("SMTP: message from " + c.peer().text + " not queued, its queue file could not be read",
                  logchan::errors);
        discard();
        c.send(kLocalError);
        state_ = State::command;
        return;
      }
      source_ = std::move(in);
    } else {
      source_ = std::make_unique<TextSource>(text_);
    }
    check_ = std::make_unique<auth::IncomingCheck>(*source_, message_offset_, [session = ConnectionRef(c)] {
      // Never acted on inside the check's own call: the session is woken.
      if (SmtpSession* s = session.session<SmtpSession>(); s && s->conn_) s->conn_->wake();
    });
    state_ = State::checking;
    c.pause_input();
    c.wake_after(kCheckTime);
    check_->start();
    if (spf_result_) check_->spf(*spf_result_);
    return;
  }
  commit(c);
}

void SmtpSession::start_spf(Connection& c, std::string_view sender) {
  std::string domain(helo_);
  if (std::size_t at = sender.rfind('@'); at != std::string_view::npos) domain = str_lower(sender.substr(at + 1));
  auto done = [session = ConnectionRef(c)](auth::SpfOutcome outcome) {
    SmtpSession* s = session.session<SmtpSession>();
    if (!s || !s->checking_) return;
    s->spf_result_ = outcome;
    if (s->check_) s->check_->spf(outcome);
  };
  spf_ = auth::spf_check(c.peer().ip, domain, sender, helo_, done);
}

// The checks have answered (or ran out of time): the mail gets their field,
// and the policy is applied.
void SmtpSession::checked(Connection& c) {
  if (!check_->finished()) check_->expire();
  auth::Verdict verdict = std::move(check_->verdict());
  verdict.mail_from = sender_;
  verdict.helo = helo_;
  check_.reset();
  c.wake_after(std::chrono::milliseconds(0));
  const std::string& host = text_of(config.server_name);
  const AuthPolicy policy = auth_policy();
  const bool failed = verdict.dmarc.result == auth::DmarcResult::fail;
  std::string summary = strprintf("%s - checks: dkim %zu signature(s), spf=%s, dmarc=%s", log_tag(c).c_str(),
                                  verdict.dkim.size(), std::string(auth::spf_result_name(verdict.spf.result)).c_str(),
                                  std::string(auth::dmarc_result_name(verdict.dmarc.result)).c_str());
  if (failed && verdict.dmarc.policy == auth::DmarcPolicy::reject && policy == AuthPolicy::reject) {
    log_write(summary + ", refused by the policy of " + verdict.dmarc.domain, logchan::mail);
    discard();
    conn_->send("550 5.7.1 Message refused: its From domain's DMARC policy rejects it\r\n");
    state_ = State::command;
    conn_->resume_input();
    return;
  }
  const bool junk = failed && verdict.dmarc.policy != auth::DmarcPolicy::none &&
                    (policy == AuthPolicy::quarantine || policy == AuthPolicy::reject);
  log_write(summary + (junk ? ", filed as junk" : ""), logchan::mail);
  // The new head: the envelope (marked when the mail goes to Junk), the
  // field, the trace, and the message's own fields but those that claim
  // to be this host's.
  std::string head;
  copy_source(head, 0, data_offset_);
  if (junk) head.insert(std::min(head.find("\r\n"), head.size()), " JUNK");
  head += "DATA\r\n" + auth::results_field(host, verdict);
  copy_source(head, data_offset_ + 6, message_offset_);
  bool dropped = false;
  int rc = rewrite_head(head, own_fields(head, dropped));
  if (rc != 0) {
    log_write("SMTP: message from " + c.peer().text + " not queued, the queue file could not be written: " +
                  error_text(rc),
              logchan::errors);
    discard();
    conn_->send(kLocalError);
    state_ = State::command;
    conn_->resume_input();
    return;
  }
  commit(c);
}

void SmtpSession::copy_source(std::string& head, std::uint64_t from, std::uint64_t to) {
  while (from < to) {
    std::string_view v = source_->view(from, static_cast<std::size_t>(std::min<std::uint64_t>(to - from, 65536)));
    if (v.empty()) break;
    v = v.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(v.size(), to - from)));
    head += v;
    from += v.size();
  }
}

std::uint64_t SmtpSession::own_fields(std::string& head, bool& dropped) {
  const std::string& host = text_of(config.server_name);
  auth::QueuedHeader header = auth::read_queued_header(*source_, message_offset_);
  if (!header.complete) return message_offset_;
  for (const std::string& field : header.fields) {
    if (str_iequals(dkim::field_name(field), "Authentication-Results") &&
        str_iequals(auth::authserv_id(field), host)) {
      dropped = true;
      continue;
    }
    head += field + "\r\n";
  }
  return header.end;
}

// An unchecked message, written whole: its queue file is made anew without
// the fields that claim this host's name, when it has any.
int SmtpSession::drop_forged_results() {
  auto in = std::make_unique<FileSource>(file_.hidden);
  if (!in->is_open()) return errno ? errno : EIO;
  source_ = std::move(in);
  std::string head;
  copy_source(head, 0, message_offset_);
  bool dropped = false;
  const std::uint64_t rest = own_fields(head, dropped);
  if (!dropped) {
    source_.reset();
    return 0;
  }
  log_write("SMTP: an Authentication-Results field naming this host was removed from a message from " +
                conn_->peer().text,
            logchan::mail);
  return rewrite_head(head, rest);
}

// The queue file becomes `head` and what it held from `from` on. A message
// still in memory is edited there; one already written goes to a new file.
int SmtpSession::rewrite_head(const std::string& head, std::uint64_t from) {
  if (!file_) {
    text_ = head + text_.substr(static_cast<std::size_t>(std::min<std::uint64_t>(from, text_.size())));
    source_.reset();
    return spill();
  }
  CommitFile fresh = queue_reserve_incoming();
  if (!fresh) return errno ? errno : EIO;
  int rc = write_all(fresh.fd.get(), head);
  for (std::uint64_t at = from; rc == 0 && at < source_->size();) {
    std::string_view v = source_->view(at, 65536);
    if (v.empty()) {
      rc = EIO;
      break;
    }
    rc = write_all(fresh.fd.get(), v);
    at += v.size();
  }
  source_.reset();
  if (rc != 0) {
    commit_discard(fresh);
    return rc;
  }
  commit_discard(file_);
  file_ = std::move(fresh);
  return 0;
}

void SmtpSession::commit(Connection& c) {
  transaction_ = false;
  spf_.reset();
  queue_commit_incoming(std::move(file_), [session = ConnectionRef(c)](int error) {
    // Nothing, when its connection has closed meanwhile.
    if (SmtpSession* s = session.session<SmtpSession>(); s && s->state_ == State::committing) s->committed(error);
  });
  file_ = CommitFile{};
  state_ = State::committing;
  c.pause_input();
}

void SmtpSession::committed(int error) {
  recipients_.clear();
  state_ = State::command;
  if (!conn_) return;
  conn_->send(error == 0 ? "250 OK\r\n" : kLocalError);
  conn_->resume_input();
}

}  // namespace

void smtp_register() {
  service_register({
      .number = svc::smtp,
      .name = "smtp",
      .enabled = &config.smtp_sock_enabled,
      .port = &config.smtp_sock_port,
      .max = &config.smtp_sock_max,
      .timeout = &config.smtp_sock_timeout,
      .allow = &config.smtp_allow,
      .block = &config.smtp_block,
      .auth = &config.smtp_auth,
      .refusal = [] { return "421 " + text_of(config.server_name) + " connection refused\r\n"; },
      .busy = [] { return "421 4.3.2 " + text_of(config.server_name) + " Too many connections, try again later\r\n"; },
      .logs_in = true,
      .make_session = [](Connection&, Admission a) { return std::make_unique<SmtpSession>(a == Admission::identify); },
      .line_limit = kMaxCommandLine,
      .line_ends = LineEnds::cr_too,
  });
  commit_register();  // one commit for every message finished in a pass
}

}  // namespace velmor::mail
