// The selected mailbox as the session sees it: its view, kept in step
// with the mailbox that others change.
#include "mail/imap/internal.h"

namespace velmor::mail::imap {

// A keyword a client may set: an atom that is no system flag.
bool keyword_allowed(std::string_view f) {
  // 1 to 128 bytes with no control byte, blank, DEL or byte above 0x7f, and none of the listed
  // specials. The backslash among them keeps system flags out: "$Junk" passes, "\Seen" fails.
  return !f.empty() && f.size() <= 128 && std::none_of(f.begin(), f.end(), [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return u <= ' ' || u >= 0x7f || std::string_view("(){%*\"\\]").find(ch) != std::string_view::npos;
  });
}

// The names of a box's keyword bits `bits`.
std::vector<std::string> keyword_names(const Mailbox& box, std::uint64_t bits) {
  std::vector<std::string> names;
  // Bit i of `bits` stands for box.keywords[i], and only bits below the keyword count are looked
  // at. A set bit whose name is empty gives nothing.
  for (std::size_t i = 0; i < box.keywords.size(); ++i) {
    if (((bits >> i) & 1) && !box.keywords[i].empty()) names.push_back(box.keywords[i]);
  }
  return names;
}

// The same, separated by single blanks.
std::string keyword_text(const Mailbox& box, std::uint64_t bits) {
  std::string out;
  for (const std::string& n : keyword_names(box, bits)) out += (out.empty() ? "" : " ") + n;
  return out;
}

// ---- the view -------------------------------------------------------------------

void ImapSession::retry_later(Connection& c) {
  // The command is captured by value, so the timer runs this one whatever cmd_ holds by then.
  // After kStoreRetry it is restored, executed again and reset.
  wait(
      c, Resume::timer,
      [this, cmd = cmd_](Connection& conn) {
        cmd_ = cmd;
        execute(conn);
        reset_command();
      },
      kStoreRetry);
}

void ImapSession::expunge(Connection& c, std::vector<std::uint32_t> uids, std::function<void(Connection&, int)> done) {
  // A result returned at once goes straight to `done`. Otherwise the callback only stores it in
  // expunged_ and wakes the connection, and the polling below hands it on.
  std::optional<int> rc = mailbox_expunge_start(*box_, std::move(uids), c.id(), [this](int result) {
    expunged_ = result;
    conn_->wake_after(std::chrono::milliseconds(1));
  });
  if (rc) return done(c, *rc);
  expunge_wait(c, std::move(done));
}

void ImapSession::expunge_wait(Connection& c, std::function<void(Connection&, int)> done) {
  wait(c, Resume::timer, [this, done = std::move(done)](Connection& conn) {
    // Re-arms the timer until the callback has stored a result; std::exchange empties expunged_
    // for the next expunge.
    if (!expunged_) return expunge_wait(conn, done);  // still at work
    done(conn, *std::exchange(expunged_, std::nullopt));
  });
}

bool ImapSession::reopen() {
  // The epoch is recorded so remerge can tell when box_->epoch has moved on and a new reader is
  // needed.
  reader_ = mailbox_reader(*box_);
  epoch_ = box_->epoch;
  return reader_ != nullptr;
}

void ImapSession::select_box(Connection& c, Mailbox* box, bool read_only) {
  box_ = box;
  read_only_ = read_only;
  stale_ = false;
  mailbox_share(*box, c.id(), [this] {
    stale_ = true;
    if (idling_) conn_->wake_after(std::chrono::milliseconds(1));
  });
  reopen();
  view_.clear();
  view_.reserve(box->messages.size());
  // Each offset is the sum of the lengths before it: messages of 100 and 250 bytes start at 0 and
  // 100.
  std::uint64_t off = 0;
  for (auto& m : box->messages) {
    bool recent = m.uid > box->recent_uid;
    view_.push_back({&m, m.uid, off, m.flags & kKept, recent, m.keywords});
    off += m.total_length;
  }
  // A writable session claims the recent state by raising recent_uid to the last UID, so later
  // selections do not count these messages as recent.
  if (!read_only && !box->messages.empty()) box->recent_uid = std::max(box->recent_uid, box->messages.back().uid);
  gone_ = 0;
  // What SELECT reports counts as told, so the first sync stays quiet unless something changed.
  announced_ = view_.size();
  announced_recent_ = recent_count();
}

void ImapSession::deselect(Connection& c) {
  stream_.reset();
  if (box_) {
    mailbox_overview_flush(*box_);  // flags changed reach the overview now
    mailbox_release(*box_, c.id());
  }
  box_ = nullptr;
  view_.clear();
  reader_.reset();
}

// Brings the view's records, offsets and descriptor in line with the
// mailbox: kept messages found by identifier, the ones gone marked, new ones
// added at the end. Nothing is told to the client here.
void ImapSession::remerge() {
  stale_ = false;
  recheck_ = true;
  gone_ = 0;
  std::vector<Entry> fresh;
  fresh.reserve(std::max(view_.size(), box_->messages.size()));
  auto it = box_->messages.begin();
  std::uint64_t off = 0;
  // The walk takes both lists in ascending UID order, and the lengths of mailbox messages passed
  // over still add to `off`. Example: view 5, 7 against mailbox 5, 6, 8. 5 matches at 0, 6 is
  // passed, 7 is not found and counts in gone_, and 8 is added below.
  for (Entry& e : view_) {
    while (it != box_->messages.end() && it->uid < e.uid) {
      off += it->total_length;
      ++it;
    }
    if (it != box_->messages.end() && it->uid == e.uid) {
      e.rec = &*it;
      e.offset = off;
      off += it->total_length;
      ++it;
    } else {
      e.rec = nullptr;
    }
    if (!e.rec) ++gone_;
    fresh.push_back(e);
  }
  for (; it != box_->messages.end(); ++it) {
    bool recent = it->uid > box_->recent_uid;
    if (recent && !read_only_) box_->recent_uid = it->uid;
    fresh.push_back({&*it, it->uid, off, it->flags & kKept, recent, it->keywords});
    off += it->total_length;
  }
  view_ = std::move(fresh);
  // A changed epoch or a missing reader calls for a new reader; otherwise the open source only
  // refreshes.
  if (box_->epoch != epoch_ || !reader_) {
    reopen();
  } else {
    reader_->source->refresh();
  }
}

// What changed is told: flags others changed, expunges (unless
// `expunges` is false: FETCH, STORE and SEARCH keep their numbers), new
// messages.
void ImapSession::sync(Connection& c, bool expunges) {
  if (!box_) return;
  if (stale_) remerge();
  std::string out = keyword_news(false);
  // Flags are compared only after a remerge. An entry gone from the mailbox has no record and is
  // skipped.
  if (recheck_) {
    recheck_ = false;
    for (std::size_t i = 0; i < view_.size(); ++i) {
      Entry& e = view_[i];
      if (e.rec && ((e.rec->flags & kKept) != e.shown || e.rec->keywords != e.shown_keywords)) {
        e.shown = e.rec->flags & kKept;
        e.shown_keywords = e.rec->keywords;
        strappendf(out, "* %zu FETCH (UID %u FLAGS %s)\r\n", i + 1, e.uid, flag_text(e).c_str());
      }
    }
  }
  if (expunges && gone_) {
    std::size_t removed = 0;
    std::vector<Entry> kept;
    kept.reserve(view_.size());
    for (std::size_t i = 0; i < view_.size(); ++i) {
      if (view_[i].rec) {
        kept.push_back(view_[i]);
      } else {
        // Each announced expunge shifts later numbers down, so the number told is the position
        // less those removed before it: entries 2 and 3 both go out as "* 2 EXPUNGE".
        strappendf(out, "* %zu EXPUNGE\r\n", i + 1 - removed);
        ++removed;
      }
    }
    view_ = std::move(kept);
    announced_ -= std::min(announced_, removed);
    gone_ = 0;
  }
  if (view_.size() != announced_) {
    announced_ = view_.size();
    strappendf(out, "* %zu EXISTS\r\n", announced_);
  }
  std::size_t recent = recent_count();
  if (recent != announced_recent_) {
    announced_recent_ = recent;
    strappendf(out, "* %zu RECENT\r\n", recent);
  }
  c.send(out);
}

std::optional<std::vector<std::size_t>> ImapSession::resolve(std::string_view text, bool uid_mode) {
  std::vector<std::size_t> out;
  if (!uid_mode) {
    // With no messages "*" stands for no number, so such a set selects nothing instead of failing.
    if (view_.empty() && text.find('*') != std::string_view::npos) return out;  // "1:*" of an empty mailbox
    auto set = parse_set(text, static_cast<std::uint32_t>(view_.size()));
    if (!set) return std::nullopt;
    for (const Range& r : *set) {
      // One range past the end rejects the whole set. Overlapping ranges repeat an index.
      if (r.high > view_.size()) return std::nullopt;  // past the end: nothing is done
      for (std::uint64_t n = r.low; n <= r.high; ++n) out.push_back(static_cast<std::size_t>(n - 1));
    }
    return out;
  }
  std::uint32_t highest = view_.empty() ? 0 : view_.back().uid;
  // Here "*" is the highest UID, or the largest value for an empty view. UIDs without a message
  // are skipped, not refused, and lower_bound relies on the ascending UID order.
  auto set = parse_set(text, highest ? highest : 0xffffffffu);
  if (!set) return std::nullopt;
  for (const Range& r : *set) {
    auto from =
        std::lower_bound(view_.begin(), view_.end(), r.low, [](const Entry& e, std::uint32_t u) { return e.uid < u; });
    for (auto it = from; it != view_.end() && it->uid <= r.high; ++it) {
      out.push_back(static_cast<std::size_t>(it - view_.begin()));
    }
  }
  return out;
}

std::optional<std::vector<std::size_t>> ImapSession::targets_of(Connection& c, const std::string& tag,
                                                                std::string_view set, bool uid_mode) {
  // Syncing first makes the numbers match what the client has just been told.
  sync(c, expunges_allowed());
  auto targets = resolve(set, uid_mode);
  if (!targets) c.send(tag + " BAD Invalid message set\r\n");
  return targets;
}

std::string ImapSession::keyword_news(bool always) {
  // `always` sends the lists even when unchanged. What is sent is kept for the next comparison.
  if (!box_ || (!always && box_->keywords == announced_keywords_)) return {};
  announced_keywords_ = box_->keywords;
  std::vector<std::string> all = keyword_names(*box_, ~std::uint64_t{0});
  std::string names;
  for (const std::string& n : all) names += " " + n;
  std::string out = "* FLAGS (" + std::string(kSystemFlags) + names + ")\r\n";
  if (read_only_) return out + "* OK [PERMANENTFLAGS ()] Read-only mailbox\r\n";
  // "\*": clients may make new keywords while there is room for them
  return out + "* OK [PERMANENTFLAGS (" + kSystemFlags + names + (all.size() < kKeywordLimit ? " \\*" : "") +
         ")] Limited\r\n";
}

}  // namespace velmor::mail::imap
