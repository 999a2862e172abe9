// Flags kept in the overview and the compaction of the overview in slices.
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

namespace detail {

// ---- compaction -------------------------------------------------------------------

std::uint64_t g_slice_bytes = 2 * 1024 * 1024;

// Each write of record text waits until at least this much is gathered; the piece may run past it
// by one record's entry.
constexpr std::uint64_t kCompactSlice = 256 * 1024;       // text written per piece
// Staleness needs both tests: with 300 KiB in the file and 100 KiB live, 200 KiB is dead, which is
// over 64 KiB and over half of live, so it is stale; with 150 KiB and 100 KiB live, the 50 KiB
// dead is too little.
constexpr std::uint64_t kStaleMinimum = 64 * 1024;        // dead text below this is left alone
// mailbox_upkeep skips a box until this long after its last failed compaction.
constexpr std::time_t kCompactRetrySeconds = 60;          // after a failed compaction

sysio::KernelSyncs& slice_syncs() {
  static sysio::KernelSyncs syncs;
  return syncs;
}
std::unordered_map<std::uint64_t, int> g_slice_synced;
std::uint64_t g_slice_sync_tags = 0;


// The state of one mailbox's compaction, kept between steps. Records go to `tmp`, the overview's
// leaf name plus "~", and that file is renamed over the leaf once complete.
struct Compaction {
  SafeDir dir;
  std::string leaf, tmp;
  UniqueFd out;
  // The next step resumes with the record after this one.
  std::list<MessageRecord>::iterator last;  // the last record written
  bool any = false;                          // whether `last` is set
  std::uint64_t written = 0, live = 0;
  // Records already written may carry old flags, so these are appended again after all records.
  std::vector<MessageRecord*> changed;       // flags changed since the compaction began
  SliceSync synced;                          // the records on their way to the disk
};
std::unordered_map<const Mailbox*, Compaction> g_compactions;
std::unordered_map<const Mailbox*, std::time_t> g_compact_failed;  // when a compaction last failed

// Closes and removes the partial file and forgets the state; it does nothing when no compaction is
// running.
void compaction_abort(const Mailbox& box) {
  auto it = g_compactions.find(&box);
  if (it == g_compactions.end()) return;
  it->second.out.close();
  it->second.dir.remove(it->second.tmp);
  g_compactions.erase(it);
}

}  // namespace detail

// ---- flags and compaction -------------------------------------------------------

void mailbox_flags_changed(Mailbox& box, MessageRecord& message) {
  box.changed = true;
  mailbox_notify(box);
  // The pending mark keeps a message in the box's pending list at most once.
  if (!message.flags_pending) {
    message.flags_pending = true;
    box.flags_pending.push_back(&message);
  }
  auto it = g_compactions.find(&box);
  if (it != g_compactions.end()) it->second.changed.push_back(&message);
}

// Returns a mask with the name's one bit (matched without case), or 0 if the name is unknown and
// `make` is false, the name is empty, or no bit is free.
std::uint64_t mailbox_keyword_bit(Mailbox& box, std::string_view name, bool make) {
  for (std::size_t i = 0; i < box.keywords.size(); ++i) {
    if (str_iequals(box.keywords[i], name)) return std::uint64_t{1} << i;
  }
  if (!make || name.empty()) return 0;
  // A bit never named; else one whose name no message carries any more.
  std::size_t bit = 0;
  while (bit < box.keywords.size() && !box.keywords[bit].empty()) ++bit;
  // Every bit below the limit is named, so the lowest bit used by no message or staged message is
  // taken: if the used bits are 0b0111, countr_one gives bit 3.
  if (bit >= kKeywordLimit) {
    std::uint64_t used = 0;
    for (const MessageRecord& m : box.messages) used |= m.keywords;
    for (const StagedMessage& staged : box.staged) used |= staged.record.keywords;
    bit = static_cast<std::size_t>(std::countr_one(used));
    if (bit >= kKeywordLimit) return 0;
  }
  if (box.keywords.size() <= bit) box.keywords.resize(bit + 1);
  box.keywords[bit] = name;
  // Marks the new name as not yet written to the overview.
  box.keywords_pending |= std::uint64_t{1} << bit;
  return std::uint64_t{1} << bit;
}

int mailbox_overview_flush(Mailbox& box) {
  // Returns 0 with nothing pending, otherwise overview_append's result.
  if (box.flags_pending.empty()) return 0;
  std::string text;
  append_pending_flags(text, box);
  append_trailer(text, box);
  return overview_append(box, text);
}

bool mailbox_overview_stale(const Mailbox& box) {
  if (box.overview_size <= box.overview_live) return false;
  std::uint64_t dead = box.overview_size - box.overview_live;
  return dead > kStaleMinimum && dead > box.overview_live / 2;
}

// Sets up on first call, then writes records until the deadline or g_slice_bytes per call and
// returns working. Callers repeat until done or failed.
CompactStep mailbox_compact_step(Mailbox& box, std::chrono::steady_clock::time_point deadline) {
  auto found = g_compactions.find(&box);
  if (found == g_compactions.end()) {
    Compaction c;
    std::string path = mailbox_overview_path(box.path);
    c.leaf = std::string(path_leaf(path));
    c.tmp = c.leaf + "~";
    SafeResult r = open_folder_of(box.home, path, true, c.dir);
    if (r.ok()) r = c.dir.create_new(c.tmp, 0600, c.out);
    if (!r.ok()) {
      g_compact_failed[&box] = now();
      return CompactStep::failed;
    }
    found = g_compactions.emplace(&box, std::move(c)).first;
  }
  Compaction& c = found->second;
  // Logs, drops the partial file and starts the retry wait.
  auto fail = [&](int rc) {
    log_message("Mailbox overview compaction failed:", box.path + " " + error_text(rc), logfac::maildebatch);
    compaction_abort(box);
    g_compact_failed[&box] = now();
    return CompactStep::failed;
  };
  std::string text;
  std::uint64_t sliced = 0;  // text written in this step
  for (;;) {
    auto it = c.any ? std::next(c.last) : box.messages.begin();
    for (int n = 0; it != box.messages.end() && text.size() < kCompactSlice; ++it, ++n) {
      std::size_t before = text.size();
      append_entry(text, *it);
      c.live += text.size() - before;
      c.last = it;
      c.any = true;
      // The clock is read only after every 64th entry of a piece.
      if (n % 64 == 63 && std::chrono::steady_clock::now() >= deadline) break;
    }
    if (int rc = write_all(c.out.get(), text)) return fail(rc);
    // The disk starts on each piece, so the sync at the end has little left.
    ::sync_file_range(c.out.get(), static_cast<off_t>(c.written), static_cast<off_t>(text.size()),
                      SYNC_FILE_RANGE_WRITE);
    c.written += text.size();
    sliced += text.size();
    text.clear();
    // All records are written once the last one written has no successor, or the box has none.
    if (c.any ? std::next(c.last) == box.messages.end() : box.messages.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline || sliced >= g_slice_bytes) return CompactStep::working;
  }
  // Every record is written; one written in slices is synced while the
  // loop serves on. Then the flags changed meanwhile, the trailer, and the
  // file is synced and takes the overview's name.
  if (c.written >= g_slice_bytes) {
    if (int rc = c.synced.step(c.out.get(), c.written); rc < 0) return CompactStep::working;
    else if (rc > 0) return fail(rc);
  }
  // Flags changed during compaction come after the records, so they are the last written for each
  // message.
  append_keyword_names(text, box, ~std::uint64_t{0});
  for (const MessageRecord* m : c.changed) append_flags(text, box, *m);
  append_trailer(text, box);
  if (int rc = write_all(c.out.get(), text)) return fail(rc);
  c.written += text.size();
  // The data is synced before the rename, and the folder after it.
  if (sysio::fsync(c.out.get()) != 0) return fail(errno);
  if (int rc = c.out.close()) return fail(rc);
  if (int rc = c.dir.rename(c.tmp, c.leaf)) return fail(rc);
  c.dir.sync();
  box.overview_size = c.written;
  // Only record entries count as live, so the keyword names, flags and trailer just written count
  // as dead.
  box.overview_live = c.live;
  box.overview_written = now();
  box.changed = false;
  // The new file holds every flag, so nothing stays pending.
  clear_pending_flags(box);
  g_compactions.erase(found);
  g_compact_failed.erase(&box);
  return CompactStep::done;
}

bool mailbox_upkeep_running() { return !g_compactions.empty(); }

// Returns true if a compaction still has work or the deadline cut the pass short.
bool mailbox_upkeep(std::chrono::steady_clock::time_point deadline) {
  bool more = false;
  for (auto& box : g_boxes) {
    if (std::chrono::steady_clock::now() >= deadline) return true;
    if (!mailbox_ready(box)) continue;
    bool running = g_compactions.count(&box) > 0;
    // While a compaction runs, pending flags are not flushed to the old file; its changed list
    // carries them into the new one.
    if (!running && !box.flags_pending.empty()) mailbox_overview_flush(box);
    if (!running) {
      auto failed = g_compact_failed.find(&box);
      bool waiting = failed != g_compact_failed.end() && now() < failed->second + kCompactRetrySeconds;
      if (waiting || !mailbox_overview_stale(box)) continue;
    }
    if (mailbox_compact_step(box, deadline) == CompactStep::working) more = true;
  }
  return more;
}
}  // namespace velmor::mail
