// The IMAP server. Each connection is one ImapSession: it reads each
// command whole (quoted strings and literals in any argument; an APPEND's
// message goes to a temporary file), runs it, and answers it with one tagged
// reply before the next command is read, so pipelined commands wait their
// turn. Message data streams from the mailbox file as file ranges of the
// connection's output; a long FETCH goes on as the output drains.
//
// A selected mailbox is seen through the session's own view: its messages
// numbered from 1, each with the flags last shown to the client. Other
// sessions on the same mailbox, and delivery, change the mailbox under it;
// the mailbox tells every session that shares it, and the view catches up at
// the session's next command: new mail as EXISTS, flags as FETCH, messages
// expunged by another as EXPUNGE (never during FETCH, STORE or SEARCH, whose
// numbers must hold still).
#include "mail/imap/session.h"

#include "mail/imap/internal.h"

namespace velmor::mail::imap {

namespace {

std::string short_text(const std::string& value) { return value.substr(0, 200); }

}  // namespace

const ImapSession::Command ImapSession::kCommands[] = {
    {"CAPABILITY", &ImapSession::cmd_capability, Needs::any, 0},
    {"NOOP", &ImapSession::cmd_noop, Needs::any, 0},
    {"LOGOUT", &ImapSession::cmd_logout, Needs::any, 0},
    {"LOGIN", &ImapSession::cmd_login, Needs::any, 0},
    {"STARTTLS", &ImapSession::cmd_starttls, Needs::any, 0},
    {"SELECT", &ImapSession::cmd_select, Needs::authenticated, 0},
    {"EXAMINE", &ImapSession::cmd_examine, Needs::authenticated, 0},
    {"CREATE", &ImapSession::cmd_create, Needs::authenticated, 0},
    {"DELETE", &ImapSession::cmd_delete, Needs::authenticated, 0},
    {"RENAME", &ImapSession::cmd_rename, Needs::authenticated, 0},
    {"SUBSCRIBE", &ImapSession::cmd_subscribe, Needs::authenticated, 0},
    {"UNSUBSCRIBE", &ImapSession::cmd_unsubscribe, Needs::authenticated, 0},
    {"LIST", &ImapSession::cmd_list, Needs::authenticated, 0},
    {"LSUB", &ImapSession::cmd_lsub, Needs::authenticated, 0},
    {"FIND", &ImapSession::cmd_find, Needs::authenticated, 0},
    {"STATUS", &ImapSession::cmd_status, Needs::authenticated, 0},
    {"APPEND", &ImapSession::cmd_append, Needs::authenticated, 0},
    {"CHECK", &ImapSession::cmd_check, Needs::selected, 0},
    {"CLOSE", &ImapSession::cmd_close, Needs::selected, 0},
    {"EXPUNGE", &ImapSession::cmd_expunge, Needs::selected, uid_form},
    {"SEARCH", &ImapSession::cmd_search, Needs::selected, uid_form | holds_numbers},
    {"FETCH", &ImapSession::cmd_fetch, Needs::selected, uid_form | holds_numbers},
    {"STORE", &ImapSession::cmd_store, Needs::selected, uid_form | holds_numbers},
    {"COPY", &ImapSession::cmd_copy, Needs::selected, uid_form | holds_numbers},
    {"MOVE", &ImapSession::cmd_move, Needs::selected, uid_form | holds_numbers},
    {"IDLE", &ImapSession::cmd_idle, Needs::authenticated, 0},
    {"NAMESPACE", &ImapSession::cmd_namespace, Needs::authenticated, 0},
};

void ImapSession::on_open(Connection& c) {
  conn_ = &c;
  c.send(strprintf("* OK %s Velmor Server Suite IMAP4 Server (v%s %s) ready at %s - Report problems to %s\r\n",
                   short_text(text_of(config.server_name)).c_str(), kVersion, platform(),
                   time_text(server_now ? server_now : std::time(nullptr)).c_str(),
                   short_text(text_of(config.admin_email)).c_str()));
}

void ImapSession::on_close(Connection& c, CloseReason) {
  search_work_ = BackgroundWork();
  search_.reset();
  pending_.reset();
  deselect(c);
  reset_command();
}

void ImapSession::on_input(Connection& c) {
  turn_commands_ = 0;  // a new pass of the loop
  go_on(c, Resume::drained);
  read_commands(c);
}

void ImapSession::on_drained(Connection& c) {
  go_on(c, Resume::drained);
  read_commands(c);
}

void ImapSession::on_timer(Connection& c) {
  if (idling_) {
    sync(c, true);  // the mailbox changed under an idle client: it hears now
    return;
  }
  go_on(c, Resume::timer);
  read_commands(c);
}

void ImapSession::wait(Connection& c, Resume on, std::function<void(Connection&)> then,
                       std::optional<std::chrono::milliseconds> after) {
  pending_ = Pending{on, std::move(then)};
  if (on != Resume::drained) c.pause_input();
  if (after) c.wake_after(*after);
}

void ImapSession::go_on(Connection& c, Resume why) {
  if (!pending_ || pending_->on != why) return;
  Pending p = std::move(*pending_);
  pending_.reset();
  if (p.on != Resume::drained) c.resume_input();
  p.then(c);
  if (!pending_) running_ = nullptr;
}

// The output is full or input paused: the connection offers the input
// again once that passes (read_line notes that it was held back).
void ImapSession::gated(Connection& c) {
  std::string_view ignored;
  if (c.output_full()) c.read_line(ignored);
}

void ImapSession::reset_command() {
  cmd_.clear();
  literal_.reset();
  append_.reset();
}

// Bytes of a literal still to come; false when the input has no more now.
bool ImapSession::literal_bytes(Connection& c) {
  if (c.buffered().empty()) return false;
  if (discard_) {
    std::string dropped;
    if (discard_->read(c, dropped) != BodyStatus::more) discard_.reset();
    return true;
  }
  if (!append_) {
    if (literal_->read(c, cmd_) != BodyStatus::more) literal_.reset();
    return true;
  }
  std::string piece;
  if (literal_->read(c, piece) != BodyStatus::more) literal_.reset();
  if (append_->file && write_all(append_->file->get(), piece) != 0) {
    // The temporary file failed: the message is refused once it is in.
    append_->file.reset();
  }
  return true;
}

void ImapSession::read_commands(Connection& c) {
  while (!c.closed() && !pending_ && !c.input_paused()) {
    if (discard_ || literal_) {
      if (!literal_bytes(c)) return;
      continue;
    }
    if (c.output_full()) {
      gated(c);
      return;
    }
    if (cmd_.empty() && turn_commands_ >= kCommandsPerTurn) {
      c.yield_turn();  // the others have their turn; this goes on at the next pass
      return;
    }
    // The tag of the line, should the line turn out too long.
    std::string tag;
    if (cmd_.empty()) {
      std::string_view b = c.buffered();
      tag = printable(b.substr(0, b.find_first_of(" \r\n")));
    } else {
      tag = printable(cmd_.substr(0, cmd_.find(' ')));
    }
    std::string_view line;
    LineResult r = c.read_line(line);
    if (r == LineResult::need_more) return;
    ++turn_commands_;
    if (r == LineResult::overlong) {
      c.send((tag.empty() ? std::string("*") : tag) + " BAD command line too long\r\n");
      reset_command();
      continue;
    }
    line_complete(c, line);
  }
}

// A line of a command: it ends the command, or announces a literal.
void ImapSession::line_complete(Connection& c, std::string_view line) {
  if (cmd_.empty() && line.empty()) return;  // an empty line between commands
  if (idling_) return idle_line(c, line);
  if (cmd_.size() + line.size() > kCommandLimit) {
    c.send(cmd_.empty() ? std::string("*") : printable(cmd_.substr(0, cmd_.find(' '))));
    c.send(" BAD command too long\r\n");
    reset_command();
    return;
  }
  cmd_.append(line);
  if (line.size() >= 3 && line.back() == '}') {
    if (literal_announced(c, line)) return;
    // refused: the reply is sent; nothing more of this command is read
    return;
  }
  execute(c);
  reset_command();
}

// "{n}" at the end of a line: the literal is accepted (the client is told
// to go on unless it already did) or refused. True when accepted.
bool ImapSession::literal_announced(Connection& c, std::string_view line) {
  std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) open = line.size() - 1;
  std::string_view count = line.substr(open + 1, line.size() - open - 2);
  if (!count.empty() && count.back() == '+') count.remove_suffix(1);  // a non-synchronizing literal
  std::string tag = printable(cmd_.substr(0, cmd_.find(' ')));
  std::uint64_t n = 0;
  auto r = std::from_chars(count.data(), count.data() + count.size(), n);
  bool digits = !count.empty() && r.ec == std::errc() && r.ptr == count.data() + count.size() && count.size() <= 12;
  if (!digits) {
    c.send(tag + " BAD Invalid size argument\r\n");
    reset_command();
    return false;
  }
  // Is it an APPEND's message? The mailbox name is then already given.
  const std::size_t head = cmd_.size() - (line.size() - open);
  bool message = false;
  {
    Args a(std::string_view(cmd_).substr(0, head));
    a.atom();
    a.space();
    message = str_iequals(a.atom(), "APPEND") && a.space() && a.astring();
  }
  if (message) {
    std::uint64_t limit = kMessageCap;
    if (const auto& g = c.group(); g && g->size("mail.msg.size")) limit = g->size("mail.msg.size");
    if (auth_ != Auth::authenticated) {
      c.send(tag + " BAD Not in correct auth state\r\n");
    } else if (n == 0) {
      c.send(tag + " BAD Invalid size argument\r\n");
    } else if (n > limit) {
      c.send(strprintf("%s NO [TOOBIG] message larger than %llu bytes\r\n", tag.c_str(),
                       static_cast<unsigned long long>(limit)));
    } else {
      // The message goes to a temporary file, which has no name once made.
      std::string tmpl = path_join(paths.tmp_dir, "imap-append-XXXXXX");
      int fd = ::mkstemp(tmpl.data());
      if (fd >= 0) {
        ::unlink(tmpl.c_str());
        append_ = std::make_shared<Appending>();
        append_->file = std::make_shared<UniqueFd>(fd);
        append_->head = cmd_.substr(0, head);
        append_->size = n;
        literal_.emplace(n);
        cmd_.resize(head);
        if (c.buffered().empty()) c.send("+ Ready for message body\r\n");
        return true;
      }
      c.send(tag + " NO [SERVERBUG] no room for the message\r\n");
    }
    reset_command();
    if (!c.buffered().empty()) discard_.emplace(n);  // a client that did not wait for us
    return false;
  }
  if (cmd_.size() + n > kCommandLimit) {
    c.send(tag + " BAD command too long\r\n");
    reset_command();
    if (!c.buffered().empty()) discard_.emplace(n);
    return false;
  }
  cmd_ += "\r\n";
  literal_.emplace(n);
  if (c.buffered().empty()) c.send("+ Ready for literal data\r\n");
  return true;
}

void ImapSession::execute(Connection& c) {
  if (append_) {
    append_->rest = cmd_.substr(append_->head.size());  // what followed the message
    finish_append(c, std::move(append_));
    return;
  }
  Args a(cmd_);
  std::string tag(a.atom());
  if (tag.empty() || !a.space()) {
    c.send(tag.empty() ? "* BAD Unknown command\r\n" : tag + " BAD Unknown command\r\n");
    return;
  }
  std::string_view verb = a.atom();
  bool uid = false;
  if (str_iequals(verb, "UID")) {
    uid = true;
    verb = a.space() ? a.atom() : std::string_view{};
    if (verb.empty()) {
      c.send(tag + " BAD Unknown command\r\n");
      return;
    }
  }
  if (verb.empty()) {
    c.send(tag + " BAD Unknown command\r\n");
    return;
  }
  const Command* command = nullptr;
  for (const Command& k : kCommands) {
    if (str_iequals(verb, k.name) && (!uid || (k.flags & uid_form))) command = &k;
  }
  if (!command) {
    c.send(tag + " BAD Unknown command `" + printable(verb) + "'\r\n");
    return;
  }
  if (command->needs != Needs::any && auth_ != Auth::authenticated) {
    c.send(tag + " BAD Not in correct auth state\r\n");
    return;
  }
  if (command->needs == Needs::selected && !box_) {
    c.send(tag + " BAD No mailbox selected\r\n");
    return;
  }
  a.space();
  running_ = command;
  (this->*command->run)(c, tag, a, uid);
  if (!pending_) running_ = nullptr;
}

// ---- commands: any state --------------------------------------------------------------

// STARTTLS before login while TLS can be had; LOGINDISABLED where a
// password may not be sent in the clear (RFC 2595).
void ImapSession::cmd_capability(Connection& c, const std::string& tag, Args&, bool) {
  std::string list = kCapabilities;
  if (auth_ == Auth::none && !c.secure() && tls_available()) list += " STARTTLS";
  if (!clear_login_allowed(c.peer().ip, c.secure())) list += " LOGINDISABLED";
  c.send("* CAPABILITY " + list + "\r\n" + tag + " OK CAPABILITY completed\r\n");
}

// The ready reply goes in the clear, then the handshake; the connection
// drops what the client sent behind the command. The client asks for the
// capabilities again once encrypted: none are sent unasked.
void ImapSession::cmd_starttls(Connection& c, const std::string& tag, Args& a, bool) {
  if (!a.end()) {
    c.send(tag + " BAD STARTTLS takes no arguments\r\n");
  } else if (c.secure()) {
    c.send(tag + " BAD TLS is already active\r\n");
  } else if (auth_ != Auth::none) {
    c.send(tag + " BAD Not in correct auth state\r\n");
  } else if (!tls_available()) {
    c.send(tag + " BAD TLS is not available on this server\r\n");
  } else {
    c.send(tag + " OK Begin TLS negotiation now\r\n");
    c.start_tls();
  }
}

void ImapSession::cmd_noop(Connection& c, const std::string& tag, Args&, bool) {
  sync(c, true);
  c.send(tag + " OK NOOP completed\r\n");
}

void ImapSession::cmd_idle(Connection& c, const std::string& tag, Args& a, bool) {
  if (!a.end()) {
    c.send(tag + " BAD IDLE takes no arguments\r\n");
    return;
  }
  idling_ = true;
  idle_tag_ = tag;
  c.send("+ idling\r\n");
  sync(c, true);
  // Waiting is what an idle client is for: it has a time-out of its own.
  c.set_idle_timeout(config.imap_idle_timeout);
}

// A line while idle: DONE ends the wait; anything else ends it as an error.
void ImapSession::idle_line(Connection& c, std::string_view line) {
  idling_ = false;
  c.set_idle_timeout(config.imap_sock_timeout);
  c.wake_after(std::chrono::milliseconds(0));
  if (!str_iequals(line, "DONE")) {
    c.send(idle_tag_ + " BAD IDLE ended without DONE\r\n");
    return;
  }
  sync(c, true);
  c.send(idle_tag_ + " OK IDLE terminated\r\n");
}

void ImapSession::cmd_namespace(Connection& c, const std::string& tag, Args& a, bool) {
  if (!a.end()) {
    c.send(tag + " BAD NAMESPACE takes no arguments\r\n");
    return;
  }
  c.send("* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n" + tag + " OK NAMESPACE completed\r\n");
}

void ImapSession::cmd_check(Connection& c, const std::string& tag, Args&, bool) {
  mailbox_overview_flush(*box_);
  sync(c, true);
  c.send(tag + " OK CHECK completed\r\n");
}

void ImapSession::cmd_logout(Connection& c, const std::string& tag, Args&, bool) {
  deselect(c);
  c.send("* BYE Velmor Server Suite IMAP4rev1 server logging out\r\n" + tag + " OK LOGOUT completed\r\n");
  c.close_after_send();
}

void ImapSession::cmd_login(Connection& c, const std::string& tag, Args& a, bool) {
  if (auth_ != Auth::none) {
    c.send(tag + " BAD Not in correct auth state\r\n");
    return;
  }
  if (!clear_login_allowed(c.peer().ip, c.secure())) {
    // Neither looked up nor logged: the password crossed the network unencrypted.
    c.send(tag + " NO [PRIVACYREQUIRED] Use STARTTLS first: passwords are not accepted unencrypted"
                 " from outside the local network\r\n");
    return;
  }
  auto name = a.astring();
  auto password = a.space() ? a.astring() : std::nullopt;
  if (!name || !password || !a.end()) {
    c.send(tag + " BAD LOGIN needs a user name and a password\r\n");
    return;
  }
  Login login = login_check(c, "IMAP", *name, *password, "mail.imap.fetch");
  if (login.result == LoginResult::forbidden) {
    c.send(tag + " NO access to this server is forbidden\r\n");
    return;
  }
  if (login.result != LoginResult::ok) {
    // Answered late (other clients are served meanwhile), and the
    // connection ends after a few, so guessing is slow.
    ++failed_logins_;
    logins_held_ = login.result == LoginResult::held;
    // Nothing more is read until the late answer.
    wait(
        c, Resume::timer,
        [this, tag](Connection& conn) {
          conn.send(tag + (logins_held_ ? " NO [UNAVAILABLE] Too many failed logins, try again later\r\n"
                                        : " NO Bad LOGIN user name/password\r\n"));
          if (failed_logins_ >= kLoginTriesPerConnection) conn.close_after_send();
        },
        login.delay);
    return;
  }
  const UserRecord* user = login.user;
  if (user->home.empty()) {
    c.send(tag + " NO Bad LOGIN user name/password\r\n");
    return;
  }
  auth_ = Auth::authenticated;
  user_ = user->login;
  home_ = user->home;
  subscriptions_.emplace(home_);
  c.set_user(user->login);
  c.set_group(login.group);
  c.mark_established();
  mailbox_make_special(home_);  // a user starts with Sent, Drafts, Trash and Junk
  c.send(tag + " OK LOGIN completed\r\n");
}

}  // namespace velmor::mail::imap

namespace velmor::mail {

bool imap_name_allowed(std::string_view name, bool pattern, bool folder) {
  if (name.empty() || name.size() > 1024 || name.front() == '/' || name.front() == '~') return false;
  if (folder && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return false;
  for (char ch : name) {
    if (static_cast<unsigned char>(ch) < ' ' || ch == 0x7f) return false;
    if (!pattern && (ch == '*' || ch == '%')) return false;
  }
  for (std::size_t from = 0;;) {
    std::size_t slash = name.find('/', from);
    std::string_view part = name.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (part.empty() || part.front() == '.' || str_iequals(part, "overview") || part.size() > 255) return false;
    if (slash == std::string_view::npos) return part.back() != '~';
    from = slash + 1;
  }
}

void imap_register() {
  service_register({
      .number = svc::imap,
      .name = "imap",
      .enabled = &config.imap_sock_enabled,
      .port = &config.imap_sock_port,
      .max = &config.imap_sock_max,
      .timeout = &config.imap_sock_timeout,
      .allow = &config.imap_allow,
      .block = &config.imap_block,
      .refusal = [] { return std::string("* BYE Connection refused\r\n"); },
      .busy = [] { return std::string("* BYE [UNAVAILABLE] Too many connections, try again later\r\n"); },
      .logs_in = true,
      .make_session = [](Connection&, Admission) { return std::make_unique<imap::ImapSession>(); },
  });
}

}  // namespace velmor::mail
