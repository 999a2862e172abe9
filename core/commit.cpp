#include "core/commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/network.h"
#include "core/strfmt.h"
#include "core/util.h"

namespace velmor {

namespace {

struct Pending {
  CommitFile file;
  std::function<void(int error)> done;
};
std::vector<Pending> g_pending;
CommitSync g_sync = CommitSync::files;
std::vector<std::pair<std::string, std::function<void(std::size_t)>>> g_meanwhile;
bool g_overlap = false;

// A batch whose syncs the kernel runs while the loop goes on serving: first
// the data of its files, then (renamed) each folder that received one.
enum class Stage { data, folders };
struct Flight {
  std::vector<Pending> batch;
  std::vector<int> errors;
  Stage stage = Stage::data;
  std::size_t waiting = 0;  // syncs of this stage not yet done
  std::vector<std::pair<UniqueFd, std::vector<std::size_t>>> folders;  // each with the files renamed into it
};
std::optional<Flight> g_flight;

sysio::KernelSyncs& kernel_syncs() {
  static sysio::KernelSyncs syncs;
  return syncs;
}

void run_meanwhile(std::size_t batch) {
  for (auto& [key, work] : g_meanwhile) work(batch);
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The data of the batch: each file's own, all at once, or each file
// system once. `errors[i]` is set for the files that failed.
void sync_data(std::vector<Pending>& batch, std::vector<int>& errors) {
  if (g_sync == CommitSync::filesystem) {
    run_meanwhile(batch.size());
    std::map<dev_t, int> done;  // file system -> its result
    for (std::size_t i = 0; i < batch.size(); ++i) {
      struct stat st{};
      if (fstat(batch[i].file.fd.get(), &st) != 0) {
        errors[i] = errno;
        continue;
      }
      auto it = done.find(st.st_dev);
      if (it == done.end())
        it = done.emplace(st.st_dev, sysio::syncfs(batch[i].file.fd.get()) == 0 ? 0 : errno).first;
      errors[i] = it->second;
    }
    return;
  }
  std::vector<int> fds;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (errors[i] != 0) continue;
    fds.push_back(batch[i].file.fd.get());
    which.push_back(i);
  }
  std::vector<int> got(fds.size(), 0);
  sysio::fdatasync_all(fds, got, [n = batch.size()] { run_meanwhile(n); });
  for (std::size_t k = 0; k < which.size(); ++k) errors[which[k]] = got[k];
}

// A file handed over closed (written through the file cache) is opened
// again for its sync.
void open_closed(std::vector<Pending>& batch, std::vector<int>& errors) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    CommitFile& f = batch[i].file;
    if (!f.fd) f.fd = UniqueFd(sysio::open(f.hidden.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!f.fd) errors[i] = errno;
  }
}

// Each file whose data is safe into place; the ones renamed, by folder.
std::map<std::string, std::vector<std::size_t>> rename_into_place(std::vector<Pending>& batch,
                                                                  std::vector<int>& errors) {
  std::map<std::string, std::vector<std::size_t>> folders;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    CommitFile& f = batch[i].file;
    if (errors[i] == 0 && sysio::rename(f.hidden.c_str(), f.path.c_str()) != 0) errors[i] = errno;
    if (errors[i] == 0) folders[std::string(path_dir(f.path))].push_back(i);
  }
  return folders;
}

// A folder whose sync failed: its renames may not last, so they are taken
// back rather than acknowledged.
void take_back(std::vector<Pending>& batch, const std::vector<std::size_t>& renamed, int error,
               std::vector<int>& errors) {
  for (std::size_t i : renamed) {
    if (!batch[i].file.replaces) unlink(batch[i].file.path.c_str());
    errors[i] = error;
  }
}

// Closes every file, removes the failed ones and tells each writer.
void tell(std::vector<Pending>& batch, const std::vector<int>& errors) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    CommitFile& f = batch[i].file;
    f.fd.close();
    if (errors[i] != 0) {
      unlink(f.hidden.c_str());
      log_write(strprintf("Commit: %s not stored: %s", f.path.c_str(), error_text(errors[i]).c_str()),
                logchan::errors);
    }
    if (batch[i].done) batch[i].done(errors[i]);
  }
}

// Takes the batch in the kernel a step on with the syncs that finished:
// once its data is safe, renames and starts the folders' syncs; once
// those are done, tells the writers.
void advance(const std::vector<std::pair<std::uint64_t, int>>& finished) {
  if (!g_flight) return;
  Flight& f = *g_flight;
  for (const auto& [tag, error] : finished) {
    if (f.waiting > 0) --f.waiting;
    if (error == 0) continue;
    if (f.stage == Stage::data && tag < f.errors.size()) f.errors[tag] = error;
    if (f.stage == Stage::folders && tag < f.folders.size()) take_back(f.batch, f.folders[tag].second, error, f.errors);
  }
  if (f.waiting > 0) return;
  if (f.stage == Stage::data) {
    f.stage = Stage::folders;
    for (auto& [dir, renamed] : rename_into_place(f.batch, f.errors)) {
      UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd) {
        take_back(f.batch, renamed, errno, f.errors);
        continue;
      }
      f.folders.emplace_back(std::move(fd), std::move(renamed));
    }
    f.waiting = f.folders.size();
    for (std::size_t k = 0; k < f.folders.size(); ++k) {  // one sync each, as a folder synced alone counts
      const int fd = f.folders[k].first.get();
      const std::uint64_t tag = k;
      kernel_syncs().start({&fd, 1}, {&tag, 1}, false);
    }
    if (f.waiting > 0) return;
  }
  Flight done = std::move(f);
  g_flight.reset();
  unwatch(kernel_syncs().notifier());
  tell(done.batch, done.errors);
}

// Waits for the batch in the kernel, if one is there.
void land_flight() {
  while (g_flight) advance(kernel_syncs().reap(true));
}

// Hands the files waiting to the kernel and returns; the loop hears when
// their syncs are done. One batch at a time: files handed over meanwhile
// form the next.
void commit_start() {
  if (g_flight || g_pending.empty()) return;
  if (!g_overlap || g_sync == CommitSync::filesystem || !kernel_syncs().usable() ||
      !watch_readable(kernel_syncs().notifier(), [] { advance(kernel_syncs().reap(false)); })) {
    commit_run();
    return;
  }
  Flight& f = g_flight.emplace();
  f.batch.swap(g_pending);
  f.errors.assign(f.batch.size(), 0);
  open_closed(f.batch, f.errors);
  std::vector<int> fds;
  std::vector<std::uint64_t> tags;
  for (std::size_t i = 0; i < f.batch.size(); ++i) {
    if (f.errors[i] != 0) continue;
    fds.push_back(f.batch[i].file.fd.get());
    tags.push_back(i);
  }
  f.waiting = fds.size();
  if (!fds.empty()) kernel_syncs().start(fds, tags, true);
  run_meanwhile(f.batch.size());
  if (fds.empty()) advance({});
}

}  // namespace

// ---- reserved names ------------------------------------------------------------

CommitFile NumberedNames::make() {
  for (int tries = 0; tries < 10000; ++tries) {
    std::string leaf = std::to_string(next_++);
    std::string path = path_join(dir_, leaf);
    if (access(path.c_str(), F_OK) == 0) continue;
    std::string hidden = path_join(dir_, "." + leaf + ".new");
    int fd = sysio::open(hidden.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0 && errno == ENOENT) {
      make_path(dir_);  // the folder went away: made again
      fd = sysio::open(hidden.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0660);
    }
    if (fd >= 0) return CommitFile{UniqueFd(fd), std::move(hidden), std::move(path)};
    if (errno == EEXIST) continue;
    int e = errno;
    log_write(strprintf("Commit: can't create %s: %s", hidden.c_str(), error_text(e).c_str()), logchan::errors);
    errno = e;
    return {};
  }
  errno = EEXIST;
  return {};
}

CommitFile NumberedNames::reserve() {
  while (!ready_.empty()) {
    CommitFile f = std::move(ready_.front());
    ready_.pop_front();
    // One made ahead whose name somebody removed meanwhile is no good.
    struct stat st{};
    if (fstat(f.fd.get(), &st) == 0 && st.st_nlink > 0) return f;
  }
  return make();
}

void NumberedNames::prepare(std::size_t count) {
  while (ready_.size() < count) {
    CommitFile f = make();
    if (!f) return;
    ready_.push_back(std::move(f));
  }
}

void NumberedNames::remove_unfinished() {
  ready_.clear();
  DIR* d = opendir(dir_.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() > 5 && n.front() == '.' && n.ends_with(".new") && all_digits(n.substr(1, n.size() - 5)))
      stale.push_back(path_join(dir_, n));
  }
  closedir(d);
  for (const std::string& p : stale) unlink(p.c_str());
}

void commit_discard(CommitFile& file) {
  if (!file) return;
  file.fd.close();
  unlink(file.hidden.c_str());
  file = CommitFile{};
}

// ---- the commit --------------------------------------------------------------------

void commit_later(CommitFile file, std::function<void(int error)> done) {
  g_pending.push_back({std::move(file), std::move(done)});
}

bool commit_replace(const std::string& path, std::string_view text, std::function<void(int error)> done) {
  std::string hidden = path_join(path_dir(path), "." + std::string(path_leaf(path)) + ".new");
  ::unlink(hidden.c_str());  // one a stop left behind
  UniqueFd fd(sysio::open(hidden.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0640));
  int error = fd ? write_all(fd.get(), text) : errno;
  if (error != 0) {
    fd.close();
    ::unlink(hidden.c_str());
    errno = error;
    return false;
  }
  CommitFile file{std::move(fd), std::move(hidden), path};
  file.replaces = true;
  commit_later(std::move(file), std::move(done));
  return true;
}

bool commit_pending() { return !g_pending.empty() || g_flight; }

void commit_register() {
  // Each service that commits asks; a second hook finds nothing left to do.
  after_pass([] { commit_start(); });
}

void commit_set_sync(CommitSync how) { g_sync = how; }

void commit_overlap(bool on) {
  if (!on) land_flight();
  g_overlap = on;
}

void commit_meanwhile(const std::string& key, std::function<void(std::size_t batch)> work) {
  for (auto& [k, w] : g_meanwhile)
    if (k == key) {
      w = std::move(work);
      return;
    }
  g_meanwhile.emplace_back(key, std::move(work));
}

void commit_run() {
  land_flight();  // writers are told in the order their files came
  std::vector<Pending> batch;
  batch.swap(g_pending);
  if (batch.empty()) return;
  std::vector<int> errors(batch.size(), 0);
  open_closed(batch, errors);
  sync_data(batch, errors);
  for (const auto& [dir, renamed] : rename_into_place(batch, errors))
    if (int rc = sync_dir(dir); rc != 0) take_back(batch, renamed, rc, errors);
  tell(batch, errors);
}

}  // namespace velmor
