/*
 * Wraps file system calls in three layers. UniqueFd owns one descriptor and closes it once. The
 * sysio functions pass through to the system calls, but they count each call per Op and can be
 * told to fail the nth one with a chosen errno, so callers' error paths can be driven. write_all,
 * pwrite_all, copy_range and sync_dir go through sysio and share those counts. Syncs can run in
 * the kernel's AIO: fdatasync_all submits a batch and waits for it, while KernelSyncs submits and
 * is reaped later through an eventfd the loop watches. The path helpers are string work, apart
 * from make_dirs_upto, which calls mkdir.
 */
#include "core/fileio.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace velmor {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    // release leaves other empty, so its destructor closes nothing.
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // fd_ is cleared even when close fails; the error number is returned instead of retrying.
  int rc = ::close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  return rc;
}

namespace sysio {

namespace {
// One counter set per Op, indexed by its value. fail_at holds an absolute call count, so a failure
// planned after 5 calls for the next call is stored as 6.
struct Seam {
  std::array<std::uint64_t, kOps> calls{};
  std::array<std::uint64_t, kOps> fail_at{};  // absolute call number; 0 = none
  std::array<int, kOps> error{};
  std::uint64_t bytes_read = 0;
};
Seam g_seam;

// Counts a call of `op`; true (errno set) when this one is to fail.
bool planned_failure(Op op) {
  auto i = static_cast<std::size_t>(op);
  ++g_seam.calls[i];
  if (g_seam.fail_at[i] == 0 || g_seam.calls[i] != g_seam.fail_at[i]) return false;
  // A planned failure fires once and clears itself, so later calls pass through.
  g_seam.fail_at[i] = 0;
  errno = g_seam.error[i];
  return true;
}
}  // namespace

ssize_t write(int fd, const void* data, std::size_t n) {
  return planned_failure(Op::write) ? -1 : ::write(fd, data, n);
}

ssize_t pwrite(int fd, const void* data, std::size_t n, off_t offset) {
  return planned_failure(Op::write) ? -1 : ::pwrite(fd, data, n, offset);
}

int fsync(int fd) { return planned_failure(Op::sync) ? -1 : ::fsync(fd); }
int fdatasync(int fd) { return planned_failure(Op::sync) ? -1 : ::fdatasync(fd); }

namespace {
// The kernel's own asynchronous I/O (io_submit), used for syncs alone: each
// runs in a kernel worker, so a batch of syncs waits for one journal commit
// rather than one each. Set up at first use; where the kernel refuses it
// (seccomp, a file system without it), the syncs run one after the other.
struct KernelAio {
  // Queue depth asked of io_setup, and the most syncs aio_datasync takes in one call.
  static constexpr unsigned kSlots = 256;
  aio_context_t context = 0;
  bool tried = false;
  bool usable() {
    if (!tried) {
      tried = true;
      // A refusal is not retried: tried stays true and context stays 0, so every later batch takes
      // the one-by-one path.
      if (::syscall(SYS_io_setup, kSlots, &context) != 0) context = 0;
    }
    return context != 0;
  }
};
KernelAio g_aio;

int datasync_now(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

// Syncs `fds` (at most kSlots) together and waits for every one, running
// `meanwhile` in between.
void aio_datasync(std::span<const int> fds, std::span<int> errors, const std::function<void()>& meanwhile) {
  // Stack arrays sized for kSlots; fdatasync_all passes at most that many.
  iocb blocks[KernelAio::kSlots]{};
  iocb* list[KernelAio::kSlots];
  for (std::size_t i = 0; i < fds.size(); ++i) {
    blocks[i].aio_lio_opcode = IOCB_CMD_FDSYNC;
    blocks[i].aio_fildes = static_cast<std::uint32_t>(fds[i]);
    // The index rides along in aio_data, so each completion finds its slot in errors.
    blocks[i].aio_data = i;
    list[i] = &blocks[i];
  }
  const long count = static_cast<long>(fds.size());
  const aio_context_t context = g_aio.context;
  long submitted = 0;
  while (submitted < count) {
    long n = ::syscall(SYS_io_submit, context, count - submitted, list + submitted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) g_aio.context = 0;  // not here: one by one from now on
    // io_submit may take fewer than asked, and the rest are offered again. A refusal, or no
    // progress, stops submitting; those from `submitted` on are synced directly below.
    if (n <= 0) break;
    submitted += n;
  }
  // meanwhile runs while the submitted syncs proceed in kernel workers.
  if (meanwhile) meanwhile();
  // Example: with 10 fds, io_submit took 6 and then refused; fds 6 to 9 are fdatasynced here one
  // at a time.
  for (long i = submitted; i < count; ++i) errors[static_cast<std::size_t>(i)] = datasync_now(fds[static_cast<std::size_t>(i)]);
  io_event events[KernelAio::kSlots];
  for (long done = 0; done < submitted;) {
    // Blocks with no timeout for at least one event until every submitted sync has reported.
    long n = ::syscall(SYS_io_getevents, context, 1L, submitted - done, events, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a context that went bad: no sync counts as done unseen
      for (long i = 0; i < submitted; ++i) errors[static_cast<std::size_t>(i)] = EIO;
      return;
    }
    // res holds a negative errno on failure, so -5 becomes EIO, and 0 or more becomes 0.
    for (long e = 0; e < n; ++e) errors[events[e].data] = events[e].res < 0 ? static_cast<int>(-events[e].res) : 0;
    done += n;
  }
}
}  // namespace

void fdatasync_all(std::span<const int> fds, std::span<int> errors, const std::function<void()>& meanwhile) {
  // A planned failure gives every fd the same errno, and meanwhile still runs once.
  if (planned_failure(Op::sync)) {
    const int e = errno;
    std::fill(errors.begin(), errors.end(), e);
    if (meanwhile) meanwhile();
    return;
  }
  bool ran = false;
  // Batches of kSlots: 600 fds go as 256, 256 and 88.
  for (std::size_t at = 0; at < fds.size(); at += KernelAio::kSlots) {
    const std::size_t n = std::min<std::size_t>(KernelAio::kSlots, fds.size() - at);
    std::span<const int> part = fds.subspan(at, n);
    std::span<int> out = errors.subspan(at, n);
    const std::function<void()> none;
    // meanwhile goes only with the first batch; later batches get an empty function.
    const std::function<void()>& now = ran ? none : meanwhile;
    ran = true;
    if (g_aio.usable()) {
      aio_datasync(part, out, now);
    } else {
      if (now) now();
      for (std::size_t i = 0; i < n; ++i) out[i] = datasync_now(part[i]);
    }
  }
  // With no fds the loop never runs, so meanwhile is called here.
  if (!ran && meanwhile) meanwhile();
}
KernelSyncs::~KernelSyncs() {
  if (context_) ::syscall(SYS_io_destroy, context_);
  if (notify_ >= 0) ::close(notify_);
}

// Sets up an eventfd and its own AIO context once; if either fails, context_ stays 0 and start
// syncs each file directly.
bool KernelSyncs::usable() {
  if (!tried_) {
    tried_ = true;
    notify_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    aio_context_t context = 0;
    if (notify_ >= 0 && ::syscall(SYS_io_setup, KernelAio::kSlots, &context) == 0) context_ = context;
  }
  return context_ != 0;
}

void KernelSyncs::start(std::span<const int> fds, std::span<const std::uint64_t> tags, bool data_only) {
  // Direct syncs and planned failures both land in finished_ and bump the eventfd, so every result
  // reaches the loop the same way, through reap.
  const auto done_now = [this](std::uint64_t tag, int error) {
    finished_.emplace_back(tag, error);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(notify_, &one, sizeof one);  // the loop collects them
  };
  if (planned_failure(Op::sync)) {
    const int e = errno;
    for (std::uint64_t tag : tags) done_now(tag, e);
    return;
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    iocb block{};
    block.aio_lio_opcode = data_only ? IOCB_CMD_FDSYNC : IOCB_CMD_FSYNC;
    block.aio_fildes = static_cast<std::uint32_t>(fds[i]);
    block.aio_data = tags[i];
    // IOCB_FLAG_RESFD makes the kernel add to the eventfd when this sync completes.
    block.aio_flags = IOCB_FLAG_RESFD;
    block.aio_resfd = static_cast<std::uint32_t>(notify_);
    iocb* list[1] = {&block};
    long n = -1;
    // At most kSlots in flight. Beyond that, or with no context, the sync runs here and blocks,
    // and its result joins finished_ at once.
    if (context_ && running_.size() < KernelAio::kSlots) {
      do n = ::syscall(SYS_io_submit, context_, 1L, list);
      while (n < 0 && errno == EINTR);
    }
    if (n == 1) {
      running_.push_back(tags[i]);
    } else {
      done_now(tags[i], (data_only ? ::fdatasync(fds[i]) : ::fsync(fds[i])) == 0 ? 0 : errno);
    }
  }
}

std::vector<std::pair<std::uint64_t, int>> KernelSyncs::reap(bool wait) {
  std::uint64_t count = 0;
  // Reading the counter clears the eventfd's readiness. Its value is not used, since finished_ and
  // io_getevents carry the results.
  if (notify_ >= 0) [[maybe_unused]] ssize_t n = ::read(notify_, &count, sizeof count);
  std::vector<std::pair<std::uint64_t, int>> out;
  // Results that finished earlier come first, then kernel completions.
  out.swap(finished_);
  io_event events[KernelAio::kSlots];
  while (!running_.empty()) {
    timespec none{};
    const long left = static_cast<long>(running_.size());
    // With wait, it blocks until every running sync reports; without it, a zero timeout takes only
    // what is done now.
    long n = ::syscall(SYS_io_getevents, context_, wait ? left : 0L, left, events, wait ? nullptr : &none);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a context that went bad: the syncs it held are not known to be done
      for (std::uint64_t tag : running_) out.emplace_back(tag, EIO);
      running_.clear();
      break;
    }
    for (long e = 0; e < n; ++e) {
      out.emplace_back(events[e].data, events[e].res < 0 ? static_cast<int>(-events[e].res) : 0);
      // Each completion takes its tag out of running_, so the loop ends when none are left.
      running_.erase(std::find(running_.begin(), running_.end(), events[e].data));
    }
    // Without wait, one pass is enough.
    if (!wait || n == 0) break;
  }
  return out;
}

int syncfs(int fd) { return planned_failure(Op::sync) ? -1 : ::syncfs(fd); }

int rename(const char* from, const char* to) {
  return planned_failure(Op::rename) ? -1 : ::rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return planned_failure(Op::rename) ? -1 : ::renameat(from_dir, from, to_dir, to);
}

int ftruncate(int fd, off_t length) {
  return planned_failure(Op::truncate) ? -1 : ::ftruncate(fd, length);
}

ssize_t pread(int fd, void* data, std::size_t n, off_t offset) {
  if (planned_failure(Op::read)) return -1;
  ssize_t got = ::pread(fd, data, n, offset);
  if (got > 0) g_seam.bytes_read += static_cast<std::uint64_t>(got);
  return got;
}

int open(const char* path, int flags, mode_t mode) {
  return planned_failure(Op::open) ? -1 : ::open(path, flags, mode);
}

std::uint64_t count(Op op) { return g_seam.calls[static_cast<std::size_t>(op)]; }

void fail_nth(Op op, std::uint64_t n, int error) {
  auto i = static_cast<std::size_t>(op);
  // n counts from now: after 4 calls, fail_nth(op, 2, e) fails the 6th call, and n = 0 cancels any
  // plan.
  g_seam.fail_at[i] = n ? g_seam.calls[i] + n : 0;
  g_seam.error[i] = error;
}

std::uint64_t bytes_read() { return g_seam.bytes_read; }

void reset() { g_seam = Seam{}; }

}  // namespace sysio

namespace {
template <class WriteCall>
int write_loop(int fd, std::string_view data, WriteCall call) {
  while (!data.empty()) {
    ssize_t n = call(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write of zero bytes would loop for ever, so it counts as EIO.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}
}  // namespace

int write_all(int fd, std::string_view data) { return write_loop(fd, data, sysio::write); }
// Calls ::write directly, so these writes are neither counted nor failed by plan.
int write_all_unwatched(int fd, std::string_view data) { return write_loop(fd, data, ::write); }

int pwrite_all(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = sysio::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero-byte pwrite ends with ENOSPC. The offset moves with each partial write, so the next
    // part lands after it.
    if (n == 0) return ENOSPC;
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int copy_range(int from, std::uint64_t offset, std::uint64_t length, int to) {
  // The buffer holds up to 256 KiB, less for shorter copies, so a 1 MiB copy takes at least four
  // reads.
  std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, 256 * 1024)), '\0');
  while (length > 0) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
    ssize_t n = sysio::pread(from, buf.data(), chunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // the source is shorter than its records say
    if (int rc = write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return rc;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return 0;
}

int sync_dir(const std::string& dir) {
  // An empty dir means the current directory, which is what path_dir gives for a bare file name.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  // Syncing the directory is what makes a new entry or rename in it durable.
  return sysio::fsync(fd.get()) == 0 ? 0 : errno;
}

// For /var/q/f the parent is /var/q; for f alone it is the current directory.
int sync_parent_dir(const std::string& path) { return sync_dir(std::string(path_dir(path))); }

// ---- paths and stat --------------------------------------------------------

std::int64_t file_size(const std::string& path) {
  struct stat st{};
  // A missing or unreadable path gives -1 here, while file_mtime gives 0.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::int64_t file_mtime(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
}

bool file_is_regular(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool file_is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view path_leaf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // a/b/c.txt gives c.txt; with no slash, the whole path.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view path_extension(std::string_view path) {
  std::string_view leaf = path_leaf(path);
  std::size_t dot = leaf.rfind('.');
  // Searches only the leaf, so a.d/file has no extension, and archive.tar.gz gives gz.
  return dot == std::string_view::npos ? std::string_view() : leaf.substr(dot + 1);
}

std::string_view path_dir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // /x gives / rather than empty, so the root is kept.
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// Leading slashes of name are dropped and trailing ones of dir trimmed, keeping a lone slash:
// ("/var/", "/q") gives /var/q, ("/", "q") gives /q, and ("", "q") gives q.
std::string path_join(std::string_view dir, std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace {
constexpr std::size_t kMaxPath = 4095;

// Makes every directory whose path ends before position `end` of `path`.
void make_dirs_upto(const std::string& path, std::size_t end, mode_t mode) {
  // A path longer than kMaxPath is left alone entirely.
  if (path.size() > kMaxPath) return;
  // Each slash after the first character, and the end, closes a prefix that is made in order,
  // parents first. make_path("/a/b") makes /a and then /a/b. Doubled slashes are skipped, and
  // mkdir's result is not checked, so existing directories pass.
  for (std::size_t i = 1; i <= end && i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (path[i - 1] == '/') continue;
      std::string dir = path.substr(0, i);
      ::mkdir(dir.c_str(), mode);
    }
  }
}
}  // namespace

void make_parent_dirs(const std::string& file_path) {
  std::size_t slash = file_path.rfind('/');
  // A bare name, or a file at the root, has no directory to make.
  if (slash == std::string::npos || slash == 0) return;
  // Parents of a file get 0744 and make_path uses 0770; mkdir applies the umask to both.
  make_dirs_upto(file_path, slash, 0744);
}

void make_path(const std::string& dir_path) { make_dirs_upto(dir_path, dir_path.size(), 0770); }

}  // namespace velmor
