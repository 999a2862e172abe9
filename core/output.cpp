/*
 * Records output as text and file ranges, and reads ranges back through a per-range filter that
 * applies a dot transform and then undoes a transfer encoding. OutputRecord merges consecutive
 * text into one piece and keeps each non-empty range as its own piece, tracking the pre-transform
 * byte total and whether any range may change length. flatten reads each range with pread in 64
 * KiB pieces through a fresh RangeFilter and calls finish at the range's end, so bytes the decoder
 * held back are not lost; replay hands the same pieces to another sink in order.
 */
#include "core/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/util.h"

namespace velmor {

namespace {
// Bytes asked of each pread in flatten; a longer range is filtered in several pieces, so filter
// state must carry across them.
constexpr std::size_t kReadPiece = 64 * 1024;
}

// ---- RangeFilter -----------------------------------------------------------------

void RangeFilter::apply(std::string_view raw, std::string& out) {
  // With no decoder the transform writes straight to out, and with no transform the decoder does;
  // only when both act do the bytes pass through staged_, which is reused across calls.
  if (decoder_.kind() == TransferDecoder::Kind::identity) return transform(raw, out);
  if (transform_ == FileRange::Transform::none) return decoder_.feed(raw, out);
  staged_.clear();
  transform(raw, staged_);
  decoder_.feed(staged_, out);
}

void RangeFilter::transform(std::string_view raw, std::string& out) {
  // An empty piece changes no state; stuff_lone_dots relies on this, since it reads raw.front()
  // and raw.back().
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
  // Room for one added dot per 32 bytes, 2 KiB extra for a 64 KiB piece; the string grows further
  // if needed.
  out.reserve(out.size() + raw.size() + raw.size() / 32);
  std::size_t at = 0;
  while (at < raw.size()) {
    // Only a dot at a line start is touched; line_start_ survives across pieces, so a dot opening
    // the next piece is still seen.
    if (line_start_ && raw[at] == '.') {
      line_start_ = false;
      if (stuff) {
        out += '.';
      } else {
        ++at;  // the dot of transmission form goes
        // line_start_ is now false, so the next pass copies the rest of the line: for "..c\n" one
        // dot goes and ".c\n" is appended.
        continue;
      }
    }
    const std::size_t lf = raw.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? raw.size() : lf + 1;
    out.append(raw.substr(at, end - at));
    // A piece ending mid-line leaves line_start_ false, so a dot continuing that line in the next
    // piece is left alone.
    line_start_ = lf != std::string_view::npos;
    at = end;
  }
}

// Each line of a lone "." (a dot, then CR or LF) gets its dot doubled; a
// line's first "." at the end of `raw` is settled by the next piece.
void RangeFilter::stuff_lone_dots(std::string_view raw, std::string& out) {
  out.reserve(out.size() + raw.size() + 8);
  auto line_end = [](char ch) { return ch == '\r' || ch == '\n'; };
  // The last piece ended in a line's first dot and a CR or LF now shows that line was lone, so its
  // second dot goes out first.
  if (dot_ahead_ && line_end(raw.front())) out += '.';
  std::size_t copied = 0;
  auto next_line = [&raw](std::size_t from) {
    std::size_t lf = raw.find('\n', from);
    return lf == std::string_view::npos ? raw.size() : lf + 1;
  };
  for (std::size_t at = line_start_ ? 0 : next_line(0); at < raw.size(); at = next_line(at)) {
    // A dot that is raw's last byte is not stuffed here; dot_ahead_ leaves the choice to the next
    // piece.
    if (raw[at] == '.' && at + 1 < raw.size() && line_end(raw[at + 1])) {
      out.append(raw.substr(copied, at + 1 - copied));
      out += '.';
      copied = at + 1;
    }
  }
  out.append(raw.substr(copied));
  // The last byte is a line's first dot when the byte before it is a LF, or when the piece is that
  // one dot and a line was starting.
  dot_ahead_ = raw.back() == '.' && (raw.size() > 1 ? raw[raw.size() - 2] == '\n' : line_start_);
  line_start_ = raw.back() == '\n';
}

// ---- TransferDecoder ---------------------------------------------------------------

void TransferDecoder::feed(std::string_view in, std::string& out) {
  switch (kind_) {
    case Kind::identity:
      out.append(in);
      return;
    case Kind::base64:
      for (char c : in) {
        if (c == '=') {  // padding ends a block; another may follow
          bits_ = 0;
          bit_count_ = 0;
          continue;
        }
        int v = base64_digit(c);
        // Characters base64_digit rejects, such as the line ends between encoded lines, are
        // skipped.
        if (v < 0) continue;
        // At most 14 bits are held. "TWE": 19, then 1238 with 12 bits gives 1238>>4 = 77 ('M')
        // leaving 6; then 388 with 10 bits gives 388>>2 = 97 ('a').
        bits_ = (bits_ << 6) | static_cast<unsigned>(v);
        bit_count_ += 6;
        if (bit_count_ >= 8) {
          bit_count_ -= 8;
          out += static_cast<char>((bits_ >> bit_count_) & 0xFF);
          bits_ &= (1u << bit_count_) - 1;
        }
      }
      return;
    case Kind::quoted_printable:
      break;
  }
  // A held-back "=" is joined to the new piece so an escape cut anywhere decodes whole; `in` views
  // joined until the loop ends.
  std::string joined;
  if (!pending_.empty()) {
    joined = std::exchange(pending_, {});
    joined.append(in);
    in = joined;
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      out += in[i];
      continue;
    }
    std::size_t left = in.size() - i - 1;
    if (left >= 1 && in[i + 1] == '\n') {  // a soft line break
      ++i;
      continue;
    }
    // "=\r" at the very end may be a soft break whose LF comes next, so it is held; "=\r\n" is
    // dropped whole.
    if (left >= 1 && in[i + 1] == '\r' && (left == 1 || in[i + 2] == '\n')) {
      if (left == 1) {
        pending_ = "=\r";
        return;
      }
      i += 2;
      continue;
    }
    if (left < 2) {
      pending_ = std::string(in.substr(i));
      return;
    }
    int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
    if (hi < 0 || lo < 0) {
      out += '=';  // not an escape: kept as it is
      continue;
    }
    // "=C3" gives 12*16 + 3 = 195.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
}

void TransferDecoder::finish(std::string& out) {
  if (!pending_.starts_with("=\r")) out += pending_;  // (a soft break cut short adds nothing)
  pending_.clear();
}

// ---- OutputRecord ------------------------------------------------------------------

void OutputRecord::send(std::string_view bytes) {
  if (bytes.empty()) return;
  // Text joins the last text piece; a range in between starts a new one, which keeps text in order
  // with ranges.
  if (pieces_.empty() || pieces_.back().is_range) pieces_.emplace_back();
  pieces_.back().text.append(bytes);
  size_ += bytes.size();
}

void OutputRecord::send(std::string&& bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  // When text precedes it the string is copied onto it; otherwise it is moved in whole as a new
  // piece.
  if (!pieces_.empty() && !pieces_.back().is_range) {
    pieces_.back().text.append(bytes);
    return;
  }
  pieces_.emplace_back().text = std::move(bytes);
}

void OutputRecord::send_file(FileRange range) {
  // An empty range leaves no piece and does not touch exact().
  if (range.length == 0) return;
  size_ += range.length;
  // Once any range transforms or decodes, exact() stays false until clear().
  exact_ = exact_ && RangeFilter(range).passes();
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
    // A range without a descriptor cannot be read, so the whole result fails.
    if (!p.range.file) return std::nullopt;
    RangeFilter filter(p.range);
    std::uint64_t at = p.range.offset, left = p.range.length;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadPiece));
      raw.resize(want);
      ssize_t n;
      do {
        // pread reads at an absolute offset and does not move the shared descriptor's file
        // position; EINTR is retried.
        n = ::pread(p.range.file->get(), raw.data(), want, static_cast<off_t>(at));
      } while (n < 0 && errno == EINTR);
      // 0 means the file ended before the range did; that or an error gives nullopt.
      if (n <= 0) return std::nullopt;
      filter.apply(std::string_view(raw.data(), static_cast<std::size_t>(n)), out);
      at += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
    }
    // Held-back quoted-printable input, such as a trailing "=3", is emitted at this range's end.
    filter.finish(out);
  }
  return out;
}

void OutputRecord::clear() {
  pieces_.clear();
  size_ = 0;
  exact_ = true;
}

}  // namespace velmor
