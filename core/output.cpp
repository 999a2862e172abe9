#include "core/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace velmor {

namespace {
constexpr std::size_t kReadPiece = 64 * 1024;
}

// ---- RangeFilter -----------------------------------------------------------------

void RangeFilter::apply(std::string_view raw, std::string& out) {
  if (raw.empty()) return;
  switch (transform_) {
    case FileRange::Transform::none:
      out.append(raw);
      return;
    case FileRange::Transform::stuff_lone_dots:
      stuff_lone_dots(raw, out);
      return;
    case FileRange::Transform::dot_stuff:
    case FileRange::Transform::dot_unstuff:
      break;
  }
  const bool stuff = transform_ == FileRange::Transform::dot_stuff;
  out.reserve(out.size() + raw.size() + raw.size() / 32);
  std::size_t at = 0;
  while (at < raw.size()) {
    if (line_start_ && raw[at] == '.') {
      line_start_ = false;
      if (stuff) {
        out += '.';
      } else {
        ++at;  // the dot of transmission form goes
        continue;
      }
    }
    const std::size_t lf = raw.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? raw.size() : lf + 1;
    out.append(raw.substr(at, end - at));
    line_start_ = lf != std::string_view::npos;
    at = end;
  }
}

// Each line of a lone "." (a dot, then CR or LF) gets its dot doubled; a
// line's first "." at the end of `raw` is settled by the next piece.
void RangeFilter::stuff_lone_dots(std::string_view raw, std::string& out) {
  out.reserve(out.size() + raw.size() + 8);
  auto line_end = [](char ch) { return ch == '\r' || ch == '\n'; };
  if (dot_ahead_ && line_end(raw.front())) out += '.';
  std::size_t copied = 0;
  auto next_line = [&raw](std::size_t from) {
    std::size_t lf = raw.find('\n', from);
    return lf == std::string_view::npos ? raw.size() : lf + 1;
  };
  for (std::size_t at = line_start_ ? 0 : next_line(0); at < raw.size(); at = next_line(at)) {
    if (raw[at] == '.' && at + 1 < raw.size() && line_end(raw[at + 1])) {
      out.append(raw.substr(copied, at + 1 - copied));
      out += '.';
      copied = at + 1;
    }
  }
  out.append(raw.substr(copied));
  dot_ahead_ = raw.back() == '.' && (raw.size() > 1 ? raw[raw.size() - 2] == '\n' : line_start_);
  line_start_ = raw.back() == '\n';
}

// ---- OutputRecord ------------------------------------------------------------------

void OutputRecord::send(std::string_view bytes) {
  if (bytes.empty()) return;
  if (pieces_.empty() || pieces_.back().is_range) pieces_.emplace_back();
  pieces_.back().text.append(bytes);
  size_ += bytes.size();
}

void OutputRecord::send(std::string&& bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  if (!pieces_.empty() && !pieces_.back().is_range) {
    pieces_.back().text.append(bytes);
    return;
  }
  pieces_.emplace_back().text = std::move(bytes);
}

void OutputRecord::send_file(FileRange range) {
  if (range.length == 0) return;
  size_ += range.length;
  Piece& p = pieces_.emplace_back();
  p.is_range = true;
  p.range = std::move(range);
}

void OutputRecord::replay(OutputSink& to) const& {
  for (const Piece& p : pieces_) {
    if (p.is_range) {
      to.send_file(p.range);
    } else {
      to.send(std::string_view(p.text));
    }
  }
}

void OutputRecord::replay(OutputSink& to) && {
  for (Piece& p : pieces_) {
    if (p.is_range) {
      to.send_file(std::move(p.range));
    } else {
      to.send(std::move(p.text));
    }
  }
  clear();
}

std::optional<std::string> OutputRecord::flatten() const {
  std::string out;
  std::string raw;
  for (const Piece& p : pieces_) {
    if (!p.is_range) {
      out += p.text;
      continue;
    }
    if (!p.range.file) return std::nullopt;
    RangeFilter filter(p.range.transform);
    std::uint64_t at = p.range.offset, left = p.range.length;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadPiece));
      raw.resize(want);
      ssize_t n;
      do {
        n = ::pread(p.range.file->get(), raw.data(), want, static_cast<off_t>(at));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return std::nullopt;
      filter.apply(std::string_view(raw.data(), static_cast<std::size_t>(n)), out);
      at += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
    }
  }
  return out;
}

void OutputRecord::clear() {
  pieces_.clear();
  size_ = 0;
}

}  // namespace velmor
