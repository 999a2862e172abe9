#include "core/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace velmor {

namespace {
constexpr std::size_t kWindow = 64 * 1024;
}

std::string_view TextSource::view(std::uint64_t offset, std::size_t) {
  if (offset >= text_.size()) return {};
  return text_.substr(offset);
}

FileSource::FileSource(const std::string& path)
    : own_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), fd_(own_.get()) {
  refresh();
}

FileSource::FileSource(int fd) : fd_(fd) { refresh(); }

FileSource::FileSource(UniqueFd fd) : own_(std::move(fd)), fd_(own_.get()) { refresh(); }

void FileSource::refresh() {
  window_.clear();
  window_offset_ = 0;
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    size_ = 0;
    failed_ = fd_ >= 0;
    return;
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
}

std::string_view FileSource::view(std::uint64_t offset, std::size_t want) {
  if (offset >= size_ || fd_ < 0) return {};
  want = static_cast<std::size_t>(std::min<std::uint64_t>(want, size_ - offset));
  std::uint64_t window_end = window_offset_ + window_.size();
  if (offset >= window_offset_ && offset + want <= window_end) {
    return std::string_view(window_).substr(offset - window_offset_);
  }
  // A reader moving on keeps what the window holds from a window before
  // `offset` (so a look back at the start of a message is still there) and
  // reads only what follows, with room for a window more: each byte of a
  // file read front to back is read once, however much each call asks for.
  std::size_t kept = 0;
  std::uint64_t from = offset;
  if (offset >= window_offset_ && offset <= window_end) {
    from = std::max(window_offset_, offset - std::min<std::uint64_t>(offset, kWindow));
    kept = static_cast<std::size_t>(window_end - from);
    std::memmove(window_.data(), window_.data() + (from - window_offset_), kept);
  }
  std::uint64_t end = std::min<std::uint64_t>(offset + want + kWindow, size_);
  std::size_t room = static_cast<std::size_t>(end - from);
  window_.resize(std::max(room, kept));
  window_offset_ = from;
  std::size_t got = kept;
  while (got < room) {
    ssize_t n = sysio::pread(fd_, window_.data() + got, room - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) failed_ = true;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  window_.resize(got);
  if (got <= offset - from) return {};
  return std::string_view(window_).substr(static_cast<std::size_t>(offset - from));
}

Line read_line(ByteSource& in, std::uint64_t offset, std::size_t keep, std::uint64_t limit) {
  Line line;
  line.offset = offset;
  // Most lines are short: the first look asks for little, and a longer
  // one asks again.
  std::string_view v = in.view(offset, std::min<std::size_t>(keep, 256));
  if (v.empty()) return line;
  std::size_t lf = v.find('\n');
  if (lf == std::string_view::npos && v.size() < keep) {
    v = in.view(offset, keep);
    lf = v.find('\n');
  }
  if (lf != std::string_view::npos) {
    line.length = lf + 1;
    line.text = v.substr(0, std::min(line.length, static_cast<std::uint64_t>(keep)));
    return line;
  }
  // A line longer than the window: find its end, then view its start again.
  std::uint64_t pos = offset + v.size();
  while (true) {
    if (pos - offset >= limit) {
      line.cut = true;
      break;
    }
    std::string_view more = in.view(pos, keep);
    if (more.empty()) break;
    std::size_t at = more.find('\n');
    if (at != std::string_view::npos) {
      pos += at + 1;
      break;
    }
    pos += more.size();
  }
  line.length = pos - offset;
  line.text = in.view(offset, keep).substr(0, std::min(line.length, static_cast<std::uint64_t>(keep)));
  return line;
}

std::string_view line_body(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

bool is_terminator_line(std::string_view text) { return line_body(text) == "." && text.size() > 1; }

}  // namespace velmor
