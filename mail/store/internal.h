// What the store's files share among themselves: not for use outside mail/store.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/fileio.h"
#include "core/safedir.h"
#include "core/source.h"
#include "mail/store/mailbox.h"

namespace velmor::mail::detail {

extern std::list<Mailbox> g_boxes;

// Bytes copied, parsed or written in one slice of work in the background
// (tests make it small to count the slices; a message parsed counts as at
// least kMessageCost), and the most time a slice takes. The slice done at
// once when the work is asked for is bounded by its bytes alone, so a small
// mailbox is always dealt with at once.
extern std::uint64_t g_slice_bytes;
constexpr std::uint64_t kSmallOverview = 16 * 1024;       // rewritten whole rather than added to after a removal

std::time_t now();
std::uint32_t fresh_validity(const std::string& path);
std::string home_of(const std::string& path);
std::string below_home(const std::string& home, std::string_view path);
void log_refusal(const std::string& home, const SafeResult& r);
SafeResult open_below(const std::string& home, std::string_view path, int flags, UniqueFd& fd);
SafeResult open_folder_of(const std::string& home, std::string_view path, bool create, SafeDir& dir);
std::uint32_t parse_u32(std::string_view text);

void count_out(Mailbox& box, const MessageRecord& m);
void recount(Mailbox& box);
void add_parsed(Mailbox& box, MessageRecord rec);
std::uint64_t parse_all(Mailbox& box, ByteSource& in, std::uint64_t from);
void reset(Mailbox& box);

void append_entry(std::string& out, const MessageRecord& m);
std::uint64_t entry_size(const MessageRecord& m);
void append_trailer(std::string& out, const Mailbox& box);
void append_keyword_names(std::string& out, const Mailbox& box, std::uint64_t which);
void append_flags(std::string& out, const Mailbox& box, const MessageRecord& m);
void append_pending_flags(std::string& out, const Mailbox& box);
void clear_pending_flags(Mailbox& box);

int overview_write_whole(Mailbox& box);
int overview_append(Mailbox& box, std::string_view records);
int overview_add(Mailbox& box, std::list<MessageRecord>::iterator first);
void appends_lost(Mailbox& box, int error);
bool newer(const struct timespec& a, const struct timespec& b);
bool whole_messages(ByteSource& in, std::uint64_t from);
void settle(Mailbox& box, FileSource& in, const struct stat& st);
int read_overview(Mailbox& box, struct timespec& written);

void compaction_abort(const Mailbox& box);
extern std::unordered_map<const Mailbox*, std::time_t> g_compact_failed;  // when a compaction last failed

// Flags and keywords set by readers, which live in the overview only: a
// rebuild keeps them for the messages that keep their identifiers.
constexpr std::uint32_t kRebuildKept =
    msgflag::seen | msgflag::answered | msgflag::flagged | msgflag::deleted | msgflag::draft;
using KeptFlags = std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>>;
// Parses the mailbox again (below, with the work in the background).
void rebuild(Mailbox& box);
// Gives up the work under way on a box (every box for nullptr).
void work_drop(const Mailbox* box);
// Forgets what `owner` waits for on a box (the work goes on).
void work_forget(const Mailbox& box, std::uint64_t owner);

// A file written in slices is synced by the kernel while the loop serves
// on, so that the sync at its end finds little left to do. One context for
// every such file, made once (setting one up and tearing it down costs more
// than a slice); results are kept for whoever has not asked yet.
sysio::KernelSyncs& slice_syncs();
extern std::unordered_map<std::uint64_t, int> g_slice_synced;
extern std::uint64_t g_slice_sync_tags;

struct SliceSync {
  std::uint64_t tag = 0, upto = 0;  // the sync in the kernel (0: none), and what it covers
  std::uint64_t durable = 0;        // bytes a finished sync covered

  // -1 while the sync of the first `written` bytes runs (or was just
  // started), else 0 or its errno value. Where the kernel cannot, 0 at
  // once: the caller's own sync at the end does it all.
  int step(int fd, std::uint64_t written) {
    sysio::KernelSyncs& syncs = slice_syncs();
    if (!syncs.usable()) {
      durable = written;
      return 0;
    }
    if (tag) {
      for (const auto& [t, error] : syncs.reap(false)) g_slice_synced[t] = error;
      auto done = g_slice_synced.find(tag);
      if (done == g_slice_synced.end()) return -1;
      const int error = done->second;
      g_slice_synced.erase(done);
      tag = 0;
      if (error) return error;
      durable = upto;
    }
    if (durable == written) return 0;
    tag = ++g_slice_sync_tags;
    upto = written;
    syncs.start({&fd, 1}, {&tag, 1}, true);
    return -1;
  }
};


}  // namespace velmor::mail::detail
