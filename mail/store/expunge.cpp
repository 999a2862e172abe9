// Work in the background: expunges and first indexes, a slice at a time.
#include "mail/store/mailbox.h"
#include "mail/store/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/background.h"
#include "core/filecache.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/safedir.h"
#include "core/source.h"
#include "core/strfmt.h"
#include "core/util.h"
#include "mail/message/mime.h"

namespace velmor::mail {

using namespace detail;


// ---- work in the background: expunges, first indexes ----------------------------

namespace detail {

using Clock = std::chrono::steady_clock;

// A slice's bytes (g_slice_bytes) and time are set out with the work below.
constexpr std::uint64_t kMessageCost = 4096;
constexpr auto kSliceTime = std::chrono::milliseconds(4);

// Whoever waits for a piece of work, by owner (a connection's id), told 0
// or an errno value.
struct Waiter {
  std::uint64_t owner = 0;
  std::function<void(int)> done;
};

void tell(std::vector<Waiter>& waiters, int rc) {
  std::vector<Waiter> told;
  told.swap(waiters);
  for (Waiter& w : told) {
    if (w.done) w.done(rc);
  }
}

// A replaced mailbox file that nothing else of ours has open is cut down a
// piece at a time before it is closed: freeing hundreds of megabytes at its
// last close held the loop for as long as many slices of the copy.
struct OldFile {
  UniqueFd fd;  // open for writing
  std::uint64_t size = 0;
};
std::vector<OldFile> g_old_files;
BackgroundWork g_old_piece;

std::uint64_t cut_piece() { return 4 * g_slice_bytes; }

bool cut_old_files() {
  const auto deadline = Clock::now() + kSliceTime;
  while (!g_old_files.empty() && Clock::now() < deadline) {
    OldFile& f = g_old_files.back();
    f.size -= std::min(f.size, cut_piece());
    // The last piece goes with the close; a cut that fails leaves it all to the close.
    if (f.size == 0 || sysio::ftruncate(f.fd.get(), static_cast<off_t>(f.size)) != 0) g_old_files.pop_back();
  }
  if (!g_old_files.empty()) return true;
  g_old_piece = BackgroundWork();  // leaves the list until there is work again
  return false;
}

// Whether a descriptor of this process other than `except` has `file` open
// (a session still sending from it). True when that cannot be told.
bool open_elsewhere(const struct stat& file, int except) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return true;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    int fd = -1;
    std::string_view name = e->d_name;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd == except ||
        fd == ::dirfd(d))
      continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The old file, replaced: cut down in the background when we hold its last
// descriptor, else closed (its last reader frees it).
void retire_old_file(UniqueFd writable, const struct stat& file) {
  if (!writable || static_cast<std::uint64_t>(file.st_size) < 2 * cut_piece() || open_elsewhere(file, writable.get()))
    return;
  g_old_files.push_back({std::move(writable), static_cast<std::uint64_t>(file.st_size)});
  if (!g_old_piece.joined()) g_old_piece = BackgroundWork("old mailboxes", cut_old_files);
}

// An expunge: the messages kept are copied into a new file beside the
// mailbox a slice at a time (the mailbox goes on being read, flagged and
// delivered to meanwhile), then it is synced and renamed over the mailbox,
// and the overview learns which messages went. A crash at any point leaves
// the old mailbox or the new one, whole.
class Expunge {
 public:
  Expunge(Mailbox& box, std::vector<std::uint32_t> uids) : box_(box), uids_(std::move(uids)) {
    std::sort(uids_.begin(), uids_.end());
  }
  ~Expunge() { abandon(); }
  Expunge(const Expunge&) = delete;
  Expunge& operator=(const Expunge&) = delete;

  // One slice until `deadline`; nullopt while work remains, else 0 or an
  // errno value (the old mailbox is then intact). With `force` a message
  // being written into the mailbox is not waited for: it starts again.
  // With `in_kernel`, the copy is synced by the kernel while the loop
  // serves on, before the sync at the end (which then finds little to do).
  std::optional<int> step(Clock::time_point deadline, bool force, bool in_kernel = false) {
    if (opened_ && box_.epoch != epoch_) abandon();  // the file was replaced or cut back: again from the start
    if (!opened_) {
      if (std::none_of(box_.messages.begin(), box_.messages.end(), [this](const MessageRecord& m) { return going(m); }))
        return 0;
      if (int rc = open()) return rc;
    }
    // What earlier slices handed to the disk has had a pass of the loop to
    // get there: waiting for it now keeps the final sync from waiting for
    // the whole file while everyone else waits too. In the background the
    // kernel does the waiting, and the loop serves on meanwhile.
    if (in_kernel) {
      if (int rc = synced_.step(out_.get(), written_); rc < 0) return std::nullopt;
      else if (rc > 0) return fail(rc);
    } else if (written_ > waited_) {
      ::sync_file_range(out_.get(), static_cast<off_t>(waited_), static_cast<off_t>(written_ - waited_),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      waited_ = written_;
    }
    std::uint64_t budget = g_slice_bytes;
    for (;;) {
      auto it = any_ ? std::next(last_) : box_.messages.begin();
      if (it == box_.messages.end()) {
        // Every record is copied: messages delivered meanwhile are
        // committed (and copied) first; one being written is waited for.
        if (box_.appending && !force) return std::nullopt;
        if (!box_.staged.empty()) {
          mailbox_commit_staged(box_);
          if (box_.epoch != epoch_) return std::nullopt;
          continue;
        }
        if (in_kernel) {
          if (int rc = synced_.step(out_.get(), written_); rc < 0) return std::nullopt;
          else if (rc > 0) return fail(rc);
        }
        return finish();
      }
      if (budget == 0 || Clock::now() >= deadline) return std::nullopt;
      if (int rc = copy_some(budget)) return fail(rc);
    }
  }
  std::vector<Waiter> waiters;

 private:
  bool going(const MessageRecord& m) const { return std::binary_search(uids_.begin(), uids_.end(), m.uid); }

  // Everything happens inside the mailbox's folder, reached the safe way;
  // nothing is looked up by path again.
  int open() {
    if (SafeResult r = open_folder_of(box_.home, box_.path, false, dir_); !r.ok()) return r.error ? r.error : EACCES;
    leaf_ = std::string(path_leaf(box_.path));
    if (SafeResult r = dir_.open_file(leaf_, O_RDONLY, old_); !r.ok()) {
      log_refusal(box_.home, r);
      return r.error ? r.error : EACCES;
    }
    struct stat st {};
    if (::fstat(old_.get(), &st) != 0) return errno;
    if (static_cast<std::uint64_t>(st.st_size) < mailbox_size(box_)) return EIO;  // records do not fit the file
    tmp_ = leaf_.substr(0, 10) + "~";
    if (SafeResult r = dir_.create_new(tmp_, st.st_mode & 0777, out_); !r.ok()) return r.error ? r.error : EEXIST;
    if (::fchown(out_.get(), st.st_uid, st.st_gid) != 0) {
      // Only root may give the file away; the mailbox then keeps our owner.
    }
    opened_ = true;
    epoch_ = box_.epoch;
    any_ = false;
    old_off_ = within_ = written_ = started_ = waited_ = 0;
    synced_.durable = 0;
    return 0;
  }

  // Copies the next kept messages (or passes over the going ones), up to
  // `budget` bytes, in one piece.
  int copy_some(std::uint64_t& budget) {
    auto it = any_ ? std::next(last_) : box_.messages.begin();
    std::uint64_t from = old_off_ + within_, n = 0;
    for (; it != box_.messages.end() && n < budget; ++it) {
      if (going(*it)) {
        if (n) break;
        old_off_ += it->total_length;
        from = old_off_;
        last_ = it;
        any_ = true;
        continue;
      }
      std::uint64_t take = std::min(it->total_length - within_, budget - n);
      n += take;
      within_ += take;
      if (within_ < it->total_length) break;
      old_off_ += it->total_length;
      within_ = 0;
      last_ = it;
      any_ = true;
    }
    if (n == 0) return 0;
    budget -= n;
    if (int rc = copy_range(old_.get(), from, n, out_.get())) return rc;
    written_ += n;
    // The disk starts on what is written, so the sync at the end has
    // little left to wait for.
    ::sync_file_range(out_.get(), static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                      SYNC_FILE_RANGE_WRITE);
    started_ = written_;
    return 0;
  }

  std::optional<int> fail(int rc) {
    abandon();
    log_message("Mailbox expunge failed:", box_.path + " " + error_text(rc), logfac::maildebatch);
    return rc;
  }

  void abandon() {
    if (!opened_) return;
    out_.close();
    dir_.remove(tmp_);
    old_.close();
    opened_ = false;
  }

  int finish() {
    // Whole messages appended behind the records by someone else (none
    // while the mark is held) stay; the rest of an interrupted append does
    // not, and nor does a message of ours still being written, which
    // starts again.
    struct stat st {};
    if (::fstat(old_.get(), &st) != 0) return *fail(errno);
    std::uint64_t tail = static_cast<std::uint64_t>(st.st_size) - std::min<std::uint64_t>(st.st_size, old_off_);
    FileSource old_text(old_.get());
    if (tail && (box_.tail != box_.bytes || box_.appending || !whole_messages(old_text, old_off_))) tail = 0;
    int rc = tail ? copy_range(old_.get(), old_off_, tail, out_.get()) : 0;
    if (!rc && sysio::fsync(out_.get()) != 0) rc = errno;
    if (int c = out_.close(); !rc) rc = c;
    UniqueFd cut;  // the old file, to be cut down once replaced
    if (!rc && static_cast<std::uint64_t>(st.st_size) >= 2 * cut_piece() &&
        dir_.open_file(leaf_, O_WRONLY, cut).ok()) {
      struct stat same {};
      if (::fstat(cut.get(), &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino) cut.close();
    }
    if (!rc) rc = dir_.rename(tmp_, leaf_);
    if (rc) return *fail(rc);
    opened_ = false;
    old_.close();
    retire_old_file(std::move(cut), st);
    dir_.sync();
    appends_lost(box_, EAGAIN);
    compaction_abort(box_);

    // The overview learns which messages went (and takes in a tail of
    // whole messages); it is compacted later, in the background.
    std::string text;
    std::uint64_t gone_live = 0;
    std::erase_if(box_.flags_pending, [this](const MessageRecord* m) { return going(*m); });
    for (auto it = box_.messages.begin(); it != box_.messages.end();) {
      if (!going(*it)) {
        ++it;
        continue;
      }
      strappendf(text, "#expunge %u\n", it->uid);
      gone_live += entry_size(*it);
      count_out(box_, *it);
      it = box_.messages.erase(it);
    }
    auto last = box_.messages.empty() ? box_.messages.end() : std::prev(box_.messages.end());
    if (tail) {
      UniqueFd now_fd;
      if (dir_.open_file(leaf_, O_RDONLY, now_fd).ok()) {
        FileSource in(std::move(now_fd));
        parse_all(box_, in, mailbox_size(box_));
      }
    }
    box_.tail = box_.bytes;
    box_.changed = true;
    std::uint64_t added_live = 0;
    for (auto it = last == box_.messages.end() ? box_.messages.begin() : std::next(last); it != box_.messages.end();
         ++it) {
      append_entry(text, *it);
      added_live += entry_size(*it);
    }
    append_pending_flags(text, box_);
    append_trailer(text, box_);
    box_.overview_live += added_live;
    box_.overview_live -= std::min(gone_live, box_.overview_live);
    // A small overview is written afresh at once, which costs no more than
    // the records would; a large one gets the records and is compacted later.
    if (box_.overview_live <= kSmallOverview) {
      overview_write_whole(box_);
    } else {
      overview_append(box_, text);
    }
    mailbox_notify(box_);
    return 0;
  }

  Mailbox& box_;
  std::vector<std::uint32_t> uids_;
  bool opened_ = false;
  SafeDir dir_;
  std::string leaf_, tmp_;
  UniqueFd old_, out_;
  std::uint64_t epoch_ = 0;
  std::list<MessageRecord>::iterator last_;  // the last record dealt with
  bool any_ = false;                         // whether `last_` is set
  std::uint64_t old_off_ = 0;                // where the record after it starts in the old file
  std::uint64_t within_ = 0;                 // of that record, copied already
  std::uint64_t written_ = 0, started_ = 0;  // bytes written, and handed to the disk
  std::uint64_t waited_ = 0;                 // bytes known to be on the disk
  SliceSync synced_;                         // in the background: the copy on its way to the disk
};

// A mailbox's first index: the file parsed from its start a slice at a
// time. Until it is done the mailbox is not ready: its records are not
// to be read, and nothing is written into it.
class Indexing {
 public:
  Indexing(Mailbox& box, UniqueFd fd, KeptFlags flags, std::uint32_t next)
      : box_(box), in_(std::move(fd)), flags_(std::move(flags)), next_(next) {}

  std::optional<int> step(Clock::time_point deadline) {
    std::uint64_t budget = g_slice_bytes;
    while (pos_ != kNoMessage && pos_ < in_.size() && !in_.failed()) {
      if (!parser_) parser_ = std::make_unique<MessageParser>(pos_);
      if (!parser_->step(in_, budget)) return std::nullopt;  // a slice's worth of one large message
      std::uint64_t next = kNoMessage;
      MessageRecord rec = parser_->take(next);
      parser_.reset();
      if (rec.total_length == 0) break;
      budget -= std::min(budget, std::max(rec.total_length, kMessageCost));
      add_parsed(box_, std::move(rec));
      pos_ = next;
      if (budget == 0 || Clock::now() >= deadline) return std::nullopt;
    }
    // Done: the next identifier never goes down, so a client that remembers
    // identifiers never sees one reused, and flags set by readers, which
    // live in the overview only, stay with the messages that keep their
    // identifiers.
    if (!parsed_) {
      parsed_ = true;
      box_.next_uid = std::max(box_.next_uid, next_);
      if (!flags_.empty()) {
        for (auto& m : box_.messages) {
          auto it = flags_.find(m.uid);
          if (it == flags_.end()) continue;
          m.flags = (m.flags & ~kRebuildKept) | it->second.first;
          m.keywords = it->second.second;
        }
        recount(box_);
      }
      box_.tail = box_.bytes;
      box_.recent_uid = box_.next_uid - 1;
    }
    // The overview is written a slice at a time as well: for a large box it
    // is megabytes of text. Nothing changes the box until it is ready.
    switch (mailbox_compact_step(box_, deadline)) {
      case CompactStep::working:
        return std::nullopt;
      case CompactStep::failed:
        box_.overview_size = 0;  // written whole next time
        break;
      default:
        break;
    }
    return 0;
  }

 private:
  Mailbox& box_;
  FileSource in_;
  std::unique_ptr<MessageParser> parser_;
  std::uint64_t pos_ = 0;
  KeptFlags flags_;
  std::uint32_t next_;
  bool parsed_ = false;  // every message parsed: the overview is being written
};

struct QueuedExpunge {
  std::vector<std::uint32_t> uids;
  Waiter waiter;
};

// What is under way for one mailbox.
struct BoxWork {
  std::unique_ptr<Indexing> index;
  std::unique_ptr<Expunge> expunge;
  std::list<QueuedExpunge> queued;  // expunges asked for while one runs
};
std::unordered_map<const Mailbox*, BoxWork> g_work;
BackgroundWork g_work_piece;

bool work_slice();

void join_background() {
  if (!g_work_piece.joined()) g_work_piece = BackgroundWork("mailboxes", work_slice);
}

// One slice for each mailbox's work. When the suite stops, work in hand is
// given up: the old mailbox stays as it was, and an index is built again
// at the next start.
bool work_slice() {
  std::vector<const Mailbox*> boxes;
  for (const auto& [box, w] : g_work) boxes.push_back(box);
  for (const Mailbox* key : boxes) {
    auto found = g_work.find(key);
    if (found == g_work.end()) continue;
    BoxWork& w = found->second;
    Mailbox& box = *const_cast<Mailbox*>(key);
    auto deadline = Clock::now() + kSliceTime;
    std::optional<int> done;
    std::vector<Waiter> waiters;
    if (w.index) {
      done = quit_flag ? std::optional<int>(EINTR) : w.index->step(deadline);
      if (done) {
        w.index.reset();
        if (*done == 0) mailbox_notify(box);
      }
    } else if (w.expunge) {
      done = quit_flag ? std::optional<int>(EINTR) : w.expunge->step(deadline, false, true);
      if (done) {
        waiters.swap(w.expunge->waiters);
        w.expunge.reset();
        if (!w.queued.empty() && !quit_flag) {
          w.expunge = std::make_unique<Expunge>(box, std::move(w.queued.front().uids));
          w.expunge->waiters.push_back(std::move(w.queued.front().waiter));
          w.queued.pop_front();
        }
      }
    }
    if (quit_flag) {
      for (QueuedExpunge& q : w.queued) waiters.push_back(std::move(q.waiter));
      w.queued.clear();
    }
    if (!w.index && !w.expunge) g_work.erase(key);
    if (done) tell(waiters, *done);
  }
  if (g_work.empty()) g_work_piece = BackgroundWork();  // leaves the list until there is work again
  return !g_work.empty();
}

void work_drop(const Mailbox* box) {
  if (box) {
    g_work.erase(box);
  } else {
    g_work.clear();
  }
}

BoxWork* work_of(const Mailbox& box) {
  auto it = g_work.find(&box);
  return it == g_work.end() ? nullptr : &it->second;
}

// Parses the whole mailbox file again and writes a fresh overview, in the
// background when it is large (one slice is done at once). Flags set by
// readers and the next identifier are kept.
void rebuild(Mailbox& box) {
  std::uint32_t next = std::max<std::uint32_t>(box.next_uid, 1);
  appends_lost(box, EAGAIN);
  KeptFlags flags;
  for (const auto& m : box.messages) flags.emplace(m.uid, std::make_pair(m.flags & kRebuildKept, m.keywords));
  reset(box);
  // A message that names no identifier of its own gets a new one: under
  // the same validity an old number would pass another message's flags
  // (a \Deleted among them) to it, and tell a client it is that message.
  box.next_uid = next;
  UniqueFd fd;
  open_below(box.home, box.path, O_RDONLY, fd);
  auto job = std::make_unique<Indexing>(box, std::move(fd), std::move(flags), next);
  if (job->step(Clock::time_point::max())) {
    mailbox_notify(box);
    return;
  }
  g_work[&box].index = std::move(job);
  join_background();
}

void work_forget(const Mailbox& box, std::uint64_t owner) {
  BoxWork* w = work_of(box);
  if (!w) return;
  auto forget = [owner](std::vector<Waiter>& list) {
    std::erase_if(list, [owner](const Waiter& x) { return x.owner == owner; });
  };
  if (w->expunge) forget(w->expunge->waiters);
  for (QueuedExpunge& q : w->queued) {
    if (q.waiter.owner == owner) q.waiter.done = nullptr;
  }
}

}  // namespace detail

bool mailbox_ready(const Mailbox& box) {
  const BoxWork* w = work_of(box);
  return !w || !w->index;
}

bool mailbox_expunging(const Mailbox& box) {
  const BoxWork* w = work_of(box);
  return w && w->expunge;
}

std::optional<int> mailbox_expunge_start(Mailbox& box, std::vector<std::uint32_t> uids, std::uint64_t owner,
                                         std::function<void(int)> done) {
  if (uids.empty()) return 0;
  if (!mailbox_ready(box)) return EAGAIN;
  BoxWork& w = g_work[&box];
  if (w.expunge) {
    w.queued.push_back({std::move(uids), {owner, std::move(done)}});
    return std::nullopt;
  }
  auto job = std::make_unique<Expunge>(box, std::move(uids));
  if (std::optional<int> rc = job->step(Clock::time_point::max(), false)) {
    job.reset();
    if (!w.index && w.queued.empty()) g_work.erase(&box);
    return rc;
  }
  job->waiters.push_back({owner, std::move(done)});
  w.expunge = std::move(job);
  join_background();
  return std::nullopt;
}

int mailbox_expunge(Mailbox& box, const std::function<bool(const MessageRecord&)>& only) {
  std::vector<std::uint32_t> uids;
  for (const auto& m : box.messages) {
    if ((m.flags & msgflag::deleted) && (!only || only(m))) uids.push_back(m.uid);
  }
  if (uids.empty()) return 0;
  // Work under way on the box is finished first.
  while (BoxWork* w = work_of(box)) {
    if (!w->index && !w->expunge) break;
    work_slice();
  }
  Expunge job(box, std::move(uids));
  for (;;) {
    if (std::optional<int> rc = job.step(Clock::time_point::max(), true)) return *rc;
  }
}

void mailbox_index_now(Mailbox& box) {
  while (!mailbox_ready(box)) work_slice();
}

void mailbox_set_slice_bytes(std::uint64_t bytes) { g_slice_bytes = bytes ? bytes : 2 * 1024 * 1024; }
}  // namespace velmor::mail
