// The durable group commit. A writer puts each new file under a hidden name
// reserved for it in the folder where it belongs (created exclusively, so
// no name is ever handed out twice), writes it whole, and hands it over
// with the name it is to take. After the loop's pass one commit makes every
// file handed over durable: the data of all of them synced together, each
// renamed into place, each folder that received one synced once; only then
// is each writer told how it went. So a burst costs one sync of its files
// and one of each folder, not two per file, and nothing is acknowledged (or
// deleted at its source) before its file would survive a crash. A file
// whose commit failed is gone, under either name.
//
// Used by the mail queue (the SMTP server, the POP3 client); a news queue,
// a cache index or a user's file goes the same way: reserve, write, hand
// over, act in `done`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/fileio.h"

namespace velmor {

// A file on its way to its name.
struct CommitFile {
  UniqueFd fd;         // open for writing on the hidden name (may be closed: the commit opens it)
  std::string hidden;  // the reserved name it is written under
  std::string path;    // the name it takes once committed
  // It replaces a file of that name (an index, a list): a folder sync that
  // fails leaves it in place rather than taking it back, since deleting it
  // would lose the old version too; whole either way, the next write mends it.
  bool replaces = false;
  explicit operator bool() const { return !hidden.empty(); }
};

// Numbered names in one folder: "<n>" for a file, ".<n>.new" for the hidden
// name it is written under (a scan of the folder skips those). Numbers count
// up from `first`; one whose final or hidden name exists is passed over.
class NumberedNames {
 public:
  NumberedNames() = default;
  NumberedNames(std::string dir, std::uint64_t first) : dir_(std::move(dir)), next_(first) {}

  // A new empty hidden file, open for writing; an empty CommitFile (errno
  // set) when none can be made.
  CommitFile reserve();
  // Makes hidden files ahead, so that a writer in a hurry finds one ready,
  // until `count` wait (or one cannot be made). A stop leaves them behind
  // for remove_unfinished.
  void prepare(std::size_t count);
  // The hidden files a stop left behind: never committed, so never
  // acknowledged. Called at start-up; the ones made ahead go too.
  void remove_unfinished();
  const std::string& dir() const { return dir_; }

 private:
  CommitFile make();
  std::string dir_;
  std::uint64_t next_ = 0;
  std::deque<CommitFile> ready_;
};

// Throws away a reserved file that is not to be committed.
void commit_discard(CommitFile& file);

// Hands a written file to the next commit. `done(error)` is called once,
// after that commit: 0 when the file is durable under its name, else an
// errno value (the file is gone). Whoever waits for `done` and may go away
// first must make it harmless: it is called in any case.
void commit_later(CommitFile file, std::function<void(int error)> done);
// A whole new version of the file at `path`: `text` goes to ".<leaf>.new"
// beside it (made exclusively) and is handed to the next commit as a file
// that replaces. False (errno set, nothing handed over, `done` never
// called) when the hidden file cannot be written.
bool commit_replace(const std::string& path, std::string_view text, std::function<void(int error)> done);
bool commit_pending();
// Runs the commit for every file handed over so far.
void commit_run();
// Has the loop run the commit after every pass (each service that commits
// asks; a second hook finds nothing left to do).
void commit_register();
// With `on`, the loop's commit hands a batch's syncs to the kernel and goes
// on serving while the disk works; the writers are told when the loop hears
// they are done, and files handed over meanwhile form the next batch. Off
// (the default, and where the kernel cannot), each pass's commit runs to
// its end before the loop goes on. For the running suite, whose loop
// watches descriptors; commit_run still waits for everything.
void commit_overlap(bool on);

// Work to do while a batch's data is being synced (the thread would only
// wait): making names ahead for the next batch. `work(n)` is told the
// batch's size; a second call with the same `key` replaces the first.
void commit_meanwhile(const std::string& key, std::function<void(std::size_t batch)> work);

// How a batch's data is made durable: every file's own data, synced
// together (the default), or each file system whole (syncfs, which also
// flushes whatever else is waiting on that disk). Both then rename and sync
// the folders. For measuring one against the other.
enum class CommitSync { files, filesystem };
void commit_set_sync(CommitSync how);

}  // namespace velmor
