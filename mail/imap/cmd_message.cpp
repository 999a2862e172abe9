// The commands on messages: APPEND, COPY and MOVE (storing messages),
// CLOSE, EXPUNGE, STORE, FETCH and SEARCH.
#include "mail/imap/internal.h"

namespace velmor::mail::imap {

namespace {

// A message as a client gave it (APPEND) in the form delivery stores: its
// header without the lines that carry mailbox state, the status block and
// identifier, the body with every line that starts with "." stuffed and
// every line ending in CR LF, and the closing "." line.
void write_appended(Writer& w, ByteSource& raw, std::uint32_t flags, std::uint32_t uid) {
  // `header` stays true until the first empty line. `dropping` carries the drop decision of an
  // unfolded header line over its folded continuation lines, so a dropped header goes with all its
  // continuations.
  bool header = true, dropping = false;
  for (std::uint64_t pos = 0; pos < raw.size();) {
    Line line = read_line(raw, pos, 64);
    // A zero length ends the copy. The code after the loop still writes the status block (if no
    // empty line was seen) and the closing dot line.
    if (line.length == 0) break;
    // What is needed of the line's text is taken before the source is read
    // again (a later view may replace the text).
    const std::uint64_t len = line.length;
    // The first byte decides two things: whether the line is a folded continuation (space or tab)
    // and whether it needs dot-stuffing.
    const char first = line.text.front();
    const bool folded = first == ' ' || first == '\t';
    // Only unfolded header lines are judged; folded ones follow the `dropping` decision of the
    // line they continue.
    const bool state = header && !folded && mailbox_header_dropped(line.text);
    // Its last two bytes (a view gives at least as many as asked for).
    std::string tail(len <= line.text.size()
                         ? line.text.substr(line.text.size() - std::min<std::size_t>(line.text.size(), 2))
                         : raw.view(pos + len - 2, 2).substr(0, 2));
    // `content` is the line without its ending. "abc\r\n" (len 5) gives 3, and "abc\n" (len 4)
    // also gives 3. A last line with no newline keeps its full length. Each line then gets CR LF
    // from the code below.
    std::uint64_t content = len;
    if (tail.size() == 2 && tail[1] == '\n') {
      content -= tail[0] == '\r' ? 2 : 1;
    } else if (!tail.empty() && tail.back() == '\n') {
      content -= 1;
    }
    if (header) {
      // The first empty line (just "\r\n" or "\n") ends the header. That line itself is not
      // copied; the status block is written where it stood.
      if (content == 0) {
        header = false;
        w.put(mailbox_status_block(flags, uid));
        pos += len;
        continue;
      }
      // An unfolded line sets the decision afresh; a folded line keeps the one of the header it
      // belongs to.
      if (!folded) dropping = state;
      if (dropping) {
        pos += len;
        continue;
      }
    }
    // Stuffing applies to kept header lines as well as body lines, so no stored line can be taken
    // for the closing "." line.
    if (first == '.') w.put(".");
    // Only the content bytes are copied from the source at `pos`; the original ending is replaced
    // by the CR LF that follows.
    w.copy(raw, pos, content);
    w.put("\r\n");
    pos += len;
  }
  // A message with no empty line (a header alone) still gets its status block before the
  // terminator.
  if (header) w.put(mailbox_status_block(flags, uid));
  w.put(".\r\n");
}

}  // namespace

// ---- storing messages -------------------------------------------------------------

std::string ImapSession::over_quota(Connection& c, std::string_view name, std::uint64_t adding, Adding how) {
  // Returns an empty string when the addition is allowed, else the reason for the client. Three
  // checks run in order: the target mailbox's size limit, the user's total across all mailboxes,
  // and the free disk space reserve.
  const auto& g = c.group();
  // A missing group or a zero limit skips the check, as does a mailbox that cannot be found.
  // Example: a box of 900 KB plus 200 KB against a 1024 KB limit gives 1100 > 1024, so "mailbox is
  // full: 900 KB of 1024 KB".
  if (std::uint64_t limit = g ? g->size("mail.box.size") : 0) {
    const Mailbox* box = mailbox_lookup(path_of(name), home_);
    if (box && mailbox_size(*box) + adding > limit)
      return strprintf("mailbox is full: %llu KB of %llu KB",
                       static_cast<unsigned long long>(mailbox_size(*box) / 1024),
                       static_cast<unsigned long long>(limit / 1024));
  }
  // A MOVE adds nothing to the user's mail as a whole (a user over the
  // limit may still file messages in Trash).
  if (std::uint64_t limit = g && how != Adding::move ? g->size("mail.dir.size") : 0) {
    std::uint64_t total = 0;
    // Sums the byte sizes of every listed name that is not a folder.
    list_names("*", [&](const std::string&, bool folder, std::uint64_t bytes) { total += folder ? 0 : bytes; });
    if (total + adding > limit)
      return strprintf("your mail takes %llu KB of %llu KB", static_cast<unsigned long long>(total / 1024),
                       static_cast<unsigned long long>(limit / 1024));
  }
  struct statvfs fs {};
  // The reserve is configured in MB; a negative value counts as 0, and `<< 20` turns MB into bytes
  // (50 becomes 52428800).
  std::uint64_t reserve = static_cast<std::uint64_t>(std::max(config.mail_disk_reserve, 0)) << 20;
  // Moves, a zero reserve and a failed statvfs all pass without a disk check.
  if (how == Adding::move || !reserve || ::statvfs(home_.c_str(), &fs) != 0) return {};
  // Free space is counted as the blocks available to unprivileged processes times the fragment
  // size.
  std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (free_bytes >= reserve + adding) return {};
  // Refused for everyone until space is made; said in the log once a minute.
  static std::time_t logged = 0;
  if (std::time_t t = std::time(nullptr); t >= logged + 60) {
    logged = t;
    // A move never gets this far, so only APPEND or COPY is named.
    log_write(strprintf("IMAP: %s refused: %llu MB free where the mailboxes are, below the reserve of %d MB",
                        how == Adding::append ? "APPEND" : "COPY", static_cast<unsigned long long>(free_bytes >> 20),
                        config.mail_disk_reserve),
              logchan::errors);
  }
  return "the mail disk is nearly full";
}

int ImapSession::store_messages(std::string_view name, std::size_t count,
                                const std::function<Marks(Writer&, std::uint32_t, std::size_t)>& write) {
  // `marks[i]` is filled by the write callback for message `i`, and the record callback reads it
  // back for the same index to set that record's flags and keywords.
  std::vector<Marks> marks(count);
  return mailbox_store(
      home_, rel_of(name), count, [&](Writer& w, std::uint32_t uid, std::size_t i) { marks[i] = write(w, uid, i); },
      [&](Mailbox& box, MessageRecord& rec, std::size_t i) {
        // Only the `kKept` bits are replaced; all other bits of the record's flags stay as the
        // store left them.
        rec.flags = (rec.flags & ~kKept) | (marks[i].flags & kKept);
        // Passing true lets the mailbox allocate a bit for a keyword it does not have yet.
        for (const std::string& k : marks[i].keywords) rec.keywords |= mailbox_keyword_bit(box, k, true);
      });
}

void ImapSession::cmd_append(Connection& c, const std::string& tag, Args&, bool) {
  // An APPEND reaches here only without its message literal.
  c.send(tag + " BAD APPEND needs a mailbox and a message\r\n");
}

// The APPEND's message is in; it is stored whole, or not at all.
void ImapSession::finish_append(Connection& c, std::shared_ptr<Appending> job) {
  // The saved command head is parsed again here: tag, the APPEND word, then the mailbox name.
  Args a(job->head);
  std::string tag(a.atom());
  a.space();
  a.atom();  // APPEND
  a.space();
  auto name = a.astring();
  Marks marks;
  std::optional<std::time_t> when;
  bool ok = name.has_value();
  // Flag lists and a quoted date-time may follow the name, and the loop accepts them in any order.
  while (ok && a.space() && !a.end()) {
    if (a.eat('(')) {
      while (ok && !a.eat(')')) {
        std::string_view f = a.atom();
        std::uint32_t bit = imap_flag_bit(f);
        // An unknown system flag is refused, except "\Recent". That flag gets bit 0, so it is
        // accepted and ignored. A keyword must pass `keyword_allowed`.
        if (f.empty() || (!bit && f.front() == '\\' && !str_iequals(f, "\\Recent")) ||
            (!bit && f.front() != '\\' && !keyword_allowed(f))) {
          ok = false;
          break;
        }
        if (!bit && f.front() != '\\') marks.keywords.emplace_back(f);
        marks.flags |= bit;
        a.space();
      }
    } else if (a.peek('"')) {
      auto d = a.string();
      when = d ? parse_date_time(*d) : std::nullopt;
      if (!when) ok = false;
    } else {
      ok = false;
    }
  }
  auto done = [&](const std::string& text) {
    c.send(text);
    reset_command();
  };
  // A non-empty `job->rest` means text followed the message literal, which makes the command
  // invalid.
  if (!ok || !a.end() || !job->rest.empty()) return done(tag + " BAD APPEND arguments invalid\r\n");
  if (!job->file) return done(tag + " NO [SERVERBUG] the message could not be kept\r\n");
  // When the name is refused, only the command state is reset here; this function sends no reply.
  if (!name_checked(c, tag, *name)) return reset_command();
  if (str_iequals(*name, "INBOX")) open_box(*name, true);
  FileSource raw(job->file->get());
  // The kept file must hold exactly the size the client announced, or nothing is stored.
  if (raw.size() != job->size) return done(tag + " NO [SERVERBUG] the message could not be kept\r\n");
  if (std::string full = over_quota(c, *name, job->size, Adding::append); !full.empty())
    return done(tag + " NO [OVERQUOTA] " + full + "\r\n");
  std::string separator =
      mailbox_separator("<" + user_ + "@" + text_of(config.server_name) + ">", when ? *when : std::time(nullptr));
  std::uint32_t stored_uid = 0;
  // A single message is stored, so the index is ignored; the UID handed to the writer is kept for
  // the APPENDUID answer.
  int rc = store_messages(*name, 1, [&](Writer& w, std::uint32_t uid, std::size_t) {
    stored_uid = uid;
    w.put(separator);
    write_appended(w, raw, marks.flags, uid);
    return marks;
  });
  // The retry runs `finish_append` again with the same job, so the head is parsed and checked once
  // more after `kStoreRetry`.
  if (rc == EAGAIN) {
    // delivery is writing into the mailbox: a moment later
    wait(c, Resume::timer, [this, job](Connection& conn) { finish_append(conn, job); }, kStoreRetry);
    return;
  }
  if (rc == ENOENT) return done(tag + " NO [TRYCREATE] Mailbox does not exist\r\n");
  if (rc == ENOTSUP) return done(tag + " NO [CANNOT] Not a mailbox\r\n");
  if (rc) return done(tag + " NO APPEND failed: " + error_text(rc) + "\r\n");
  // If the target can no longer be looked up after the sync, the answer leaves out APPENDUID
  // because no UIDVALIDITY is known.
  sync(c, true);
  const Mailbox* target = mailbox_lookup(path_of(*name), home_);
  if (!target) return done(tag + " OK APPEND completed\r\n");
  done(strprintf("%s OK [APPENDUID %u %u] APPEND completed\r\n", tag.c_str(), target->uid_validity, stored_uid));
}

void ImapSession::cmd_move(Connection& c, const std::string& tag, Args& a, bool uid) {
  // MOVE removes the originals, so it needs write access to the selected mailbox. COPY only reads
  // it and has no such check.
  if (read_only_) {
    c.send(tag + " NO MOVE failed: mailbox is read-only\r\n");
    return;
  }
  copy_or_move(c, tag, a, uid, true);
}

void ImapSession::cmd_copy(Connection& c, const std::string& tag, Args& a, bool uid) {
  copy_or_move(c, tag, a, uid, false);
}

void ImapSession::copy_or_move(Connection& c, const std::string& tag, Args& a, bool uid, bool moving) {
  std::string_view set = a.atom();
  // The mailbox name is read only if a space follows the set.
  auto name = a.space() ? a.astring() : std::nullopt;
  if (set.empty() || !name || !a.end()) {
    c.send(tag + (moving ? " BAD MOVE needs a message set and a mailbox\r\n"
                         : " BAD COPY needs a message set and a mailbox\r\n"));
    return;
  }
  auto targets = targets_of(c, tag, set, uid);
  // On a bad set, `targets_of` has already handled the reply; this function just stops.
  if (!targets) return;
  if (!name_checked(c, tag, *name)) return;
  finish_copy(c, Copying{tag, *name, std::move(*targets), moving});
}

void ImapSession::finish_copy(Connection& c, const Copying& job) {
  // The view is brought up to date first, so positions whose messages have gone show an empty
  // `rec`.
  if (box_) sync(c, expunges_allowed());
  std::vector<std::size_t> live;
  for (std::size_t i : job.targets) {
    // `live` keeps the view positions that still have a record, in the order the set gave them.
    if (box_ && i < view_.size() && view_[i].rec) live.push_back(i);
  }
  // A message another session expunged meanwhile: nothing is copied.
  bool missing = live.size() != job.targets.size();
  int rc = 0;
  std::vector<std::uint32_t> from_uids, to_uids;
  std::uint64_t adding = 0;
  for (std::size_t i : live) adding += view_[i].rec->total_length;
  std::string full;
  // Quota is checked only when something will actually be copied. Moves skip the total and disk
  // checks inside `over_quota`.
  if (!live.empty() && !missing) full = over_quota(c, job.target, adding, job.moving ? Adding::move : Adding::copy);
  if (!full.empty()) {
    c.send(job.tag + " NO [OVERQUOTA] " + full + "\r\n");
    return;
  }
  if (!live.empty() && !missing) {
    if (str_iequals(job.target, "INBOX")) open_box(job.target, true);
    // The source is read through a reader of its own (the target may be the
    // same mailbox, growing as the copies are written).
    auto file = reader_ ? reader_->file : nullptr;
    FileSource in(file ? file->get() : -1);
    // Without a reader there is no source file and the result is EIO. `k` indexes `live`, so
    // `from_uids` and `to_uids` are pushed in matching order.
    rc = !file ? EIO : store_messages(job.target, live.size(), [&](Writer& w, std::uint32_t uid, std::size_t k) {
      const Entry& e = view_[live[k]];
      // Keywords go across by name because the target mailbox has its own keyword bits.
      Marks marks{e.rec->flags & kKept, keyword_names(*box_, e.rec->keywords)};
      from_uids.push_back(e.uid);
      to_uids.push_back(uid);
      mailbox_write_copy(w, in, *e.rec, e.offset, marks.flags, uid);
      return marks;
    });
  } else {
    // With nothing to copy, the target is still opened so that a missing mailbox answers
    // TRYCREATE. It therefore takes precedence over the "no longer exist" answer.
    SafeDir root;
    UniqueFd fd;
    if (!SafeDir::open_root(home_, root).ok() || !root.open_file(rel_of(job.target), O_RDONLY, fd).ok()) rc = ENOENT;
  }
  // The retry reruns the whole `finish_copy` with the copied job. The UID lists are local, so they
  // start empty again.
  if (rc == EAGAIN) {
    wait(c, Resume::timer, [this, job](Connection& conn) { finish_copy(conn, job); }, kStoreRetry);
    return;
  }
  const std::string& tag = job.tag;
  const bool moving = job.moving;
  const char* verb = moving ? "MOVE" : "COPY";
  if (rc == ENOENT) {
    c.send(tag + " NO [TRYCREATE] Invalid mailbox: can't copy messages\r\n");
    return;
  }
  if (rc == ENOTSUP) {
    c.send(tag + " NO [CANNOT] Not a mailbox\r\n");
    return;
  }
  if (rc) {
    c.send(tag + " NO " + verb + " failed: " + error_text(rc) + "\r\n");
    return;
  }
  // Checked after the error codes, so a bad target is reported before vanished messages.
  if (missing) {
    c.send(tag + " NO Some of the requested messages no longer exist\r\n");
    return;
  }
  std::string code;
  // COPYUID is given only when something was stored and the target can still be found.
  if (const Mailbox* target = to_uids.empty() ? nullptr : mailbox_lookup(path_of(job.target), home_))
    code = strprintf("[COPYUID %u %s %s] ", target->uid_validity, uid_text(from_uids).c_str(),
                     uid_text(to_uids).c_str());
  if (!moving) {
    c.send(tag + " OK " + code + "COPY completed\r\n");
    return;
  }
  // The copies are safely in: the originals go, and only they (other
  // deleted messages stay until an EXPUNGE).
  c.send("* OK " + code + "Moved\r\n");
  auto answer = [this, tag](Connection& conn, int result) {
    sync(conn, true);
    if (result) {
      conn.send(tag + " NO MOVE copied but could not remove the originals: " + error_text(result) + "\r\n");
      return;
    }
    conn.send(tag + " OK MOVE completed\r\n");
  };
  // With no selected box or no source UIDs, there is nothing to remove and the answer is OK at
  // once.
  if (!box_ || from_uids.empty()) return answer(c, 0);
  // A sorted copy lets each message be tested with a binary search. The same list then limits the
  // expunge to the moved originals.
  std::vector<std::uint32_t> moved = from_uids;
  std::sort(moved.begin(), moved.end());
  for (MessageRecord& m : box_->messages) {
    // Messages already deleted keep their flags and get no change notice.
    if (std::binary_search(moved.begin(), moved.end(), m.uid) && !(m.flags & msgflag::deleted)) {
      m.flags |= msgflag::deleted;
      mailbox_flags_changed(*box_, m);
    }
  }
  expunge(c, std::move(moved), answer);
}

// ---- commands: the selected mailbox --------------------------------------------------

void ImapSession::cmd_close(Connection& c, const std::string& tag, Args&, bool) {
  // The expunge result is ignored: CLOSE always deselects and answers OK.
  auto answer = [this, tag](Connection& conn, int) {
    deselect(conn);
    conn.send(tag + " OK CLOSE completed\r\n");
  };
  // A read-only mailbox is closed without expunging anything.
  if (read_only_) return answer(c, 0);
  std::vector<std::uint32_t> uids;
  for (const MessageRecord& m : box_->messages) {
    if (m.flags & msgflag::deleted) uids.push_back(m.uid);
  }
  expunge(c, std::move(uids), answer);
}

void ImapSession::cmd_expunge(Connection& c, const std::string& tag, Args& a, bool uid) {
  // UID EXPUNGE removes only the deleted messages of its set.
  std::optional<std::vector<Range>> only;
  if (uid) {
    // '*' in the set means the highest UID in the view. An empty view uses the largest 32-bit
    // value, so any UID matches.
    only = parse_set(a.atom(), view_.empty() ? 0xffffffffu : view_.back().uid);
    if (!only) {
      c.send(tag + " BAD Invalid message set\r\n");
      return;
    }
  }
  if (!a.end()) {
    c.send(tag + " BAD EXPUNGE arguments invalid\r\n");
    return;
  }
  if (read_only_) {
    c.send(tag + " NO Expunge failure: mailbox is read-only\r\n");
    return;
  }
  std::vector<std::uint32_t> uids;
  for (const MessageRecord& m : box_->messages) {
    // Without a UID set, every deleted message is removed; with one, only those in the set.
    if ((m.flags & msgflag::deleted) && (!only || in_set(*only, m.uid))) uids.push_back(m.uid);
  }
  expunge(c, std::move(uids), [this, tag](Connection& conn, int rc) {
    sync(conn, true);
    if (rc) {
      conn.send(tag + " NO Expunge failure: " + error_text(rc) + "\r\n");
      return;
    }
    // The EXISTS line reports the view size after the sync that followed the expunge.
    conn.send(strprintf("* %zu EXISTS\r\n", view_.size()) + tag + " OK EXPUNGE completed\r\n");
  });
}

void ImapSession::cmd_store(Connection& c, const std::string& tag, Args& a, bool uid) {
  std::string_view set = a.atom();
  std::string_view what = a.space() ? a.atom() : std::string_view{};
  // A leading '+' adds flags and '-' removes them; with neither, the flags replace the old ones.
  int mode = 0;  // 0 replace, 1 add, -1 remove
  if (!what.empty() && (what.front() == '+' || what.front() == '-')) {
    mode = what.front() == '+' ? 1 : -1;
    what.remove_prefix(1);
  }
  bool silent = str_iequals(what, "FLAGS.SILENT");
  std::uint32_t flags = 0;
  std::vector<std::string_view> words;  // keywords
  // Only FLAGS or FLAGS.SILENT is accepted, and a space must follow it.
  bool ok = !set.empty() && (silent || str_iequals(what, "FLAGS")) && a.space();
  bool list = ok && a.eat('(');
  while (ok && !a.end() && !(list && a.peek(')'))) {
    std::string_view f = a.atom();
    std::uint32_t bit = imap_flag_bit(f);
    // As in APPEND, "\Recent" is accepted with bit 0 and so changes nothing.
    if (f.empty() || (!bit && f.front() == '\\' && !str_iequals(f, "\\Recent"))) {
      ok = false;
      break;
    }
    if (!bit && f.front() != '\\') {
      if (!keyword_allowed(f)) ok = false;
      words.push_back(f);
    }
    flags |= bit;
    a.space();
  }
  // A list opened with '(' must be closed.
  if (ok && list && !a.eat(')')) ok = false;
  if (!ok || !a.end()) {
    c.send(tag + " BAD STORE needs a message set, FLAGS and flags\r\n");
    return;
  }
  if (read_only_) {
    c.send(tag + " NO STORE failure: mailbox is read-only\r\n");
    return;
  }
  auto targets = targets_of(c, tag, set, uid);
  if (!targets) return;
  std::uint64_t keywords = 0;
  for (std::string_view w : words) {
    // Adding or replacing may allocate new keyword bits. Removing never does, so an unknown
    // keyword gives 0 and removes nothing.
    std::uint64_t bit = mailbox_keyword_bit(*box_, w, mode >= 0);
    if (!bit && mode >= 0) {
      c.send(tag + " NO [LIMIT] this mailbox has all the keywords it can keep\r\n");
      return;
    }
    keywords |= bit;
  }
  // The output begins with whatever `keyword_news(false)` yields, ahead of the FETCH lines.
  std::string out = keyword_news(false);
  bool missing = false;
  for (std::size_t i : *targets) {
    Entry& e = view_[i];
    if (!e.rec) {
      missing = true;
      continue;
    }
    MessageRecord& m = *e.rec;
    std::uint32_t before = m.flags & kKept;
    // Example: before = \Seen|\Flagged. "+FLAGS (\Deleted)" gives \Seen|\Flagged|\Deleted, and
    // "-FLAGS (\Seen)" gives \Flagged.
    std::uint32_t after = mode == 0 ? flags : mode > 0 ? before | flags : before & ~flags;
    std::uint64_t words_after = mode == 0 ? keywords : mode > 0 ? m.keywords | keywords : m.keywords & ~keywords;
    if (after != before || words_after != m.keywords) {
      bool seen_added = (after & msgflag::seen) && !(before & msgflag::seen);
      // Removing \Seen clears it directly and raises the box's unseen count.
      if (!(after & msgflag::seen) && (before & msgflag::seen)) ++box_->unseen;
      // A newly added \Seen is not set here. It is left to `mailbox_mark_seen` below, which also
      // gets the offset and user; an existing \Seen is kept only if it stays.
      m.flags = (m.flags & ~kKept) | (after & ~msgflag::seen) | (before & after & msgflag::seen);
      m.keywords = words_after;
      mailbox_flags_changed(*box_, m);
      if (seen_added) mailbox_mark_seen(*box_, m, e.offset, user_);
    }
    // The entry records what this session has now been told, whether or not anything changed.
    e.shown = m.flags & kKept;
    e.shown_keywords = m.keywords;
    if (!silent) {
      if (uid) {
        // `i + 1` is the message's sequence number in the view.
        strappendf(out, "* %zu FETCH (UID %u FLAGS %s)\r\n", i + 1, e.uid, flag_text(e).c_str());
      } else {
        strappendf(out, "* %zu FETCH (FLAGS %s)\r\n", i + 1, flag_text(e).c_str());
      }
    }
  }
  // The change is on disk before the client hears it went well.
  if (int rc = mailbox_overview_flush(*box_)) {
    c.send(out + tag + " NO [SERVERBUG] STORE could not save the flags: " + error_text(rc) + "\r\n");
    return;
  }
  c.send(out + tag + (missing ? " NO Some of the requested messages no longer exist\r\n" : " OK STORE completed\r\n"));
}

void ImapSession::cmd_fetch(Connection& c, const std::string& tag, Args& a, bool uid) {
  std::string_view set = a.atom();
  auto stream = std::make_unique<Stream>();
  // The rest of the arguments are parsed into the stream's request before any target is resolved.
  if (set.empty() || !a.space() || imap_fetch_parse(a.rest(), stream->request) != FetchParse::ok) {
    c.send(tag + " BAD FETCH arguments invalid\r\n");
    return;
  }
  auto targets = targets_of(c, tag, set, uid);
  if (!targets) return;
  stream->tag = tag;
  stream->targets = std::move(*targets);
  stream->uid_mode = uid;
  // The stream lives in the session, so `stream_more` can carry on across output waits.
  stream_ = std::move(stream);
  stream_more(c);
}

// FETCH responses while the output has room; the rest as it drains.
void ImapSession::stream_more(Connection& c) {
  // Returns at once when no FETCH is in progress.
  if (!stream_) return;
  Stream& s = *stream_;
  if (stale_) remerge();  // positions hold; records and offsets are refreshed
  // Read-only sessions render with `may_set_seen` false.
  FetchOptions options{.uid_mode = s.uid_mode, .may_set_seen = !read_only_, .descriptor = reader_ ? reader_->file : nullptr};
  OutputRecord buf;
  // Targets are rendered one at a time until all are done, the output is full or the connection
  // closes.
  while (s.next < s.targets.size() && !c.output_full() && !c.closed()) {
    std::size_t i = s.targets[s.next++];
    Entry& e = view_[i];
    // A vanished message or a missing reader only marks the stream; the rest continue, and the
    // final answer turns to NO.
    if (!e.rec || !reader_) {
      s.missing = true;
      continue;
    }
    std::string keywords = keyword_text(*box_, e.rec->keywords);
    FetchTarget target{*e.rec, e.offset, static_cast<std::uint32_t>(i + 1), view_flags(e), keywords};
    buf.clear();
    // Each message is rendered into `buf` first and sent only when rendering finished. A failed
    // message therefore sends nothing and counts as missing.
    FetchResult r = imap_fetch_render(s.request, target, *reader_->source, options, buf);
    if (r.status != FetchStatus::done) {
      s.missing = true;
      continue;
    }
    std::move(buf).replay(c);
    // Rendering that set \Seen is recorded in the mailbox and in what the entry has shown.
    if (r.seen_set) {
      mailbox_mark_seen(*box_, *e.rec, e.offset, user_);
      e.shown |= msgflag::seen;
    }
  }
  if (s.next < s.targets.size()) {
    // Work remains: the connection is gated and this function runs again once output drains.
    gated(c);
    wait(c, Resume::drained, [this](Connection& conn) { stream_more(conn); });
    return;
  }
  c.send(s.tag + (s.missing ? " NO Some of the requested messages no longer exist\r\n" : " OK FETCH completed\r\n"));
  stream_.reset();
}

// ---- SEARCH -------------------------------------------------------------------------

bool ImapSession::search_keys(Args& a, std::vector<SearchKey>& out, int depth, SearchBuild& b) {
  // Parses keys separated by single spaces until the input ends or a ')' closes the enclosing
  // group.
  for (;;) {
    SearchKey k;
    if (!search_key(a, k, depth, b)) return false;
    out.push_back(std::move(k));
    if (a.end() || a.peek(')')) return true;
    if (!a.space()) return false;
  }
}

bool ImapSession::search_key(Args& a, SearchKey& k, int depth, SearchBuild& b) {
  using K = SearchKey::Kind;
  // `b.keys` counts every key of the whole query, and depth grows with groups, NOT and OR.
  // `over_limit` lets the caller answer NO [LIMIT] instead of BAD.
  if (depth > kSearchDepthLimit || ++b.keys > kSearchKeyLimit) {
    b.over_limit = true;
    return false;
  }
  if (a.eat('(')) {
    k.kind = K::group;
    if (!search_keys(a, k.sub, depth + 1, b)) return false;
    return a.eat(')');
  }
  std::string_view w = a.atom();
  if (w.empty()) return false;
  auto is = [&](std::string_view n) { return str_iequals(w, n); };
  auto arg = [&]() -> std::optional<std::string> { return a.space() ? a.astring() : std::nullopt; };
  auto day = [&](K kind) {
    auto d = arg();
    auto n = d ? parse_day(*d) : std::nullopt;
    if (!n) return false;
    k.kind = kind;
    k.number = *n;
    return true;
  };
  const struct {
    const char* name;
    std::uint32_t bit;
    bool on;
  } kFlagKeys[] = {{"ANSWERED", msgflag::answered, true}, {"UNANSWERED", msgflag::answered, false},
                   {"DELETED", msgflag::deleted, true},   {"UNDELETED", msgflag::deleted, false},
                   {"DRAFT", msgflag::draft, true},       {"UNDRAFT", msgflag::draft, false},
                   {"FLAGGED", msgflag::flagged, true},   {"UNFLAGGED", msgflag::flagged, false},
                   {"SEEN", msgflag::seen, true},         {"UNSEEN", msgflag::seen, false}};
  // Each flag key sets either `flag_on` or `flag_off` with its bit; the UN forms search for the
  // flag's absence.
  for (const auto& f : kFlagKeys) {
    if (is(f.name)) {
      k.kind = f.on ? K::flag_on : K::flag_off;
      k.flag = f.bit;
      return true;
    }
  }
  if (is("ALL")) return k.kind = K::all, true;
  if (is("RECENT")) return k.kind = K::recent, true;
  if (is("NEW")) return k.kind = K::new_, true;
  if (is("OLD")) return k.kind = K::old, true;
  if (is("KEYWORD") || is("UNKEYWORD")) {
    k.kind = is("KEYWORD") ? K::keyword : K::unkeyword;
    auto v = arg();
    if (!v) return false;
    // A keyword the box does not know gives bit 0, since false allocates no bit.
    k.keywords = mailbox_keyword_bit(*box_, *v, false);  // none for a name the box does not know
    return true;
  }
  if (is("BEFORE")) return day(K::before);
  if (is("ON")) return day(K::on);
  if (is("SINCE")) return day(K::since);
  if (is("SENTBEFORE")) return day(K::sent_before);
  if (is("SENTON")) return day(K::sent_on);
  if (is("SENTSINCE")) return day(K::sent_since);
  if (is("LARGER") || is("SMALLER")) {
    k.kind = is("LARGER") ? K::larger : K::smaller;
    auto n = arg();
    if (!n) return false;
    std::uint64_t v = 0;
    auto r = std::from_chars(n->data(), n->data() + n->size(), v);
    // The whole argument must be digits that fit 64 bits. A 25-digit number overflows and is
    // refused.
    if (r.ec != std::errc() || r.ptr != n->data() + n->size()) return false;
    // Values above 2^62 are clamped so the number fits the signed field.
    k.number = static_cast<std::int64_t>(std::min<std::uint64_t>(v, 1ULL << 62));
    return true;
  }
  auto text = [&](SearchAtom::Scope scope, std::optional<std::string> field) {
    // HEADER passes its header name as `field` (a null field fails), then the needle is read. FROM
    // through SUBJECT use the key word itself as the field, and BODY and TEXT an empty one.
    auto v = field ? arg() : std::nullopt;
    if (!v) return false;
    k.kind = K::text;
    k.atom = b.query.atom({.scope = scope, .field = std::move(*field), .needle = std::move(*v)});
    return true;
  };
  if (is("FROM") || is("TO") || is("CC") || is("BCC") || is("SUBJECT"))
    return text(SearchAtom::Scope::header, std::string(w));
  if (is("HEADER")) return text(SearchAtom::Scope::header, arg());
  if (is("BODY")) return text(SearchAtom::Scope::body, std::string());
  if (is("TEXT")) return text(SearchAtom::Scope::text, std::string());
  if (is("NOT")) {
    k.kind = K::not_;
    k.sub.resize(1);
    return a.space() && search_key(a, k.sub[0], depth + 1, b);
  }
  if (is("OR")) {
    k.kind = K::or_;
    k.sub.resize(2);
    return a.space() && search_key(a, k.sub[0], depth + 1, b) && a.space() && search_key(a, k.sub[1], depth + 1, b);
  }
  if (is("UID")) {
    k.kind = K::uid;
    // The UID set is read as an atom; '*' stands for the highest UID in the view, or 0 when it is
    // empty.
    auto s = a.space() ? std::optional<std::string>(std::string(a.atom())) : std::nullopt;
    std::uint32_t highest = view_.empty() ? 0 : view_.back().uid;
    auto set = s ? parse_set(*s, highest) : std::nullopt;
    if (!set) return false;
    k.set = std::move(*set);
    return true;
  }
  // Any other word must be a sequence set, with '*' meaning the view size.
  auto set = parse_set(w, static_cast<std::uint32_t>(view_.size()));
  if (!set) return false;
  k.kind = K::set;
  k.set = std::move(*set);
  return true;
}

void ImapSession::cmd_search(Connection& c, const std::string& tag, Args& a, bool uid) {
  // Syncs first, so sequence numbers and UIDs refer to the current view.
  sync(c, expunges_allowed());
  if (a.peek('C') || a.peek('c')) {
    // The check runs on a copy, so a key such as CC is not eaten when it is not CHARSET.
    Args probe = a;
    if (str_iequals(probe.atom(), "CHARSET")) {
      a.atom();
      auto charset = a.space() ? a.astring() : std::nullopt;
      if (!charset || !a.space()) {
        c.send(tag + " BAD SEARCH arguments invalid\r\n");
        return;
      }
      // Only US-ASCII and UTF-8 are accepted, and the answer lists them.
      if (!str_iequals(*charset, "US-ASCII") && !str_iequals(*charset, "UTF-8")) {
        c.send(tag + " NO [BADCHARSET (US-ASCII UTF-8)] unknown charset\r\n");
        return;
      }
    }
  }
  SearchBuild b;
  if (!search_keys(a, b.query.keys, 0, b) || !a.end()) {
    c.send(tag + (b.over_limit ? strprintf(" NO [LIMIT] SEARCH takes at most %zu keys, nested at most %d deep\r\n",
                                           kSearchKeyLimit, kSearchDepthLimit)
                               : std::string(" BAD SEARCH arguments invalid\r\n")));
    return;
  }
  // The run covers the view's size at this moment.
  search_ = std::make_unique<SearchJob>(SearchJob{tag, uid, SearchRun(std::move(b.query), view_.size())});
  // A search finished in the first slice answers at once with no background work.
  if (search_step(c)) return;
  // More than a slice: the rest runs in the background, and the next
  // command waits for the answer.
  wait(c, Resume::background, [](Connection&) {});
  // The work function returns true to be run again and false to stop. It stops early if the search
  // or connection has gone.
  search_work_ = BackgroundWork("IMAP search", [this] {
    if (!search_ || !conn_ || conn_->closed()) return false;
    if (!search_step(*conn_)) return true;
    search_work_ = BackgroundWork();  // leaves the list (this slice runs on a copy)
    // Once the answer is sent, waiting input is taken up again.
    go_on(*conn_, Resume::background);  // the input is offered again
    return false;
  });
}

// One slice of the SEARCH in hand; true (and the answer sent) once done.
bool ImapSession::search_step(Connection& c) {
  if (stale_) remerge();  // positions hold; records and offsets are refreshed
  // Positions past the view or without a record are given as absent, so they cannot match.
  auto at = [this](std::size_t i) -> std::optional<SearchMessage> {
    if (i >= view_.size() || !view_[i].rec) return std::nullopt;
    const Entry& e = view_[i];
    return SearchMessage{e.rec, e.offset, static_cast<std::uint32_t>(i + 1), e.uid, e.recent};
  };
  // Each call handles at most `kSearchSlice` of work and returns false until the whole run is
  // finished.
  if (!search_->run.work(at, reader_ ? reader_->source.get() : nullptr, kSearchSlice)) return false;
  std::string out = "* SEARCH";
  for (std::size_t i : search_->run.matched())
    strappendf(out, " %u", search_->uid_mode ? view_[i].uid : static_cast<std::uint32_t>(i + 1));
  c.send(out + "\r\n" + search_->tag + " OK SEARCH completed\r\n");
  search_.reset();
  return true;
}

}  // namespace velmor::mail::imap
