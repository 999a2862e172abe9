// Output sinks: where a reply or a rendering goes, as text and as ranges of
// open files that stream without being read into memory. A Connection is a
// sink (its output queue), and so is an OutputRecord, which keeps what it is
// given to replay into another sink once the whole rendering went well, or
// to read it out as one string (tests, small results). Code that renders
// (a FETCH response, an article, a page) writes to an OutputSink and never
// knows which of the two it has.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fileio.h"

namespace velmor {

// A body's transfer encoding undone, fed in pieces of any size.
class TransferDecoder {
 public:
  enum class Kind { identity, base64, quoted_printable };
  explicit TransferDecoder(Kind kind = Kind::identity) : kind_(kind) {}
  // The decoded bytes of the next piece appended to `out`.
  void feed(std::string_view in, std::string& out);
  // The input has ended: what was held back for the next piece goes out.
  void finish(std::string& out);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  unsigned bits_ = 0;    // base64: bits waiting for a byte
  int bit_count_ = 0;
  std::string pending_;  // quoted-printable: an "=" whose two characters are still to come
};

// Bytes `offset` to `offset + length` of an open file, queued for output. The
// descriptor is shared, so the session may close its own handle (or the file
// may be renamed over) while the range is still being sent.
struct FileRange {
  enum class Transform {
    none,
    dot_stuff,    // a line that starts with "." gets another one in front
    dot_unstuff,  // a line that starts with "." loses it (transmission form to plain)
    // Text already in transmission form whose line of a lone "." would end
    // it early (a damaged file): that line alone gets another dot.
    stuff_lone_dots,
  };
  std::shared_ptr<const UniqueFd> file{};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  Transform transform = Transform::none;  // the range starts at a line start
  // Sent in place of the rest when the file cannot be read; the connection
  // then closes, since the peer could not tell a cut copy from a whole one.
  std::string failure_text{};
  // Undone after the transform: a stored attachment goes out as its file,
  // decoded piece by piece as it is read.
  TransferDecoder::Kind decode = TransferDecoder::Kind::identity;
};

// A range's transform applied to its bytes as they are read, in pieces that
// may end anywhere (a line start, or a dot at the end of one piece, carries
// over to the next).
class RangeFilter {
 public:
  explicit RangeFilter(FileRange::Transform transform = FileRange::Transform::none,
                       TransferDecoder::Kind decode = TransferDecoder::Kind::identity)
      : transform_(transform), decoder_(decode) {}
  explicit RangeFilter(const FileRange& range) : RangeFilter(range.transform, range.decode) {}
  // Appends `raw`, transformed (and decoded), to `out`.
  void apply(std::string_view raw, std::string& out);
  // The range has ended: what the decoder held back goes to `out`.
  void finish(std::string& out) { decoder_.finish(out); }
  // Whether bytes pass as they are.
  bool passes() const {
    return transform_ == FileRange::Transform::none && decoder_.kind() == TransferDecoder::Kind::identity;
  }

 private:
  void transform(std::string_view raw, std::string& out);
  void stuff_lone_dots(std::string_view raw, std::string& out);
  FileRange::Transform transform_;
  TransferDecoder decoder_;
  std::string staged_;  // transformed bytes on their way to the decoder
  bool line_start_ = true;  // the next byte begins a line
  bool dot_ahead_ = false;  // stuff_lone_dots: the last piece ended in a line's first "."
};

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Text, in order with the file ranges.
  virtual void send(std::string_view bytes) = 0;
  // The same, handing the string over: a large rendering is not copied.
  virtual void send(std::string&& bytes) { send(std::string_view(bytes)); }
  void send(const char* bytes) { send(std::string_view(bytes)); }
  virtual void send_file(FileRange range) = 0;
};

// A sink that keeps what it is given, in order.
class OutputRecord final : public OutputSink {
 public:
  using OutputSink::send;
  void send(std::string_view bytes) override;
  void send(std::string&& bytes) override;
  void send_file(FileRange range) override;

  // Passes everything on to `to`; the moving form hands the text over and
  // leaves the record empty.
  void replay(OutputSink& to) const&;
  void replay(OutputSink& to) &&;
  // Everything as one string, each range read with its transform from its
  // own descriptor. nullopt when a range cannot be read whole.
  std::optional<std::string> flatten() const;
  bool empty() const { return pieces_.empty(); }
  // Text bytes plus the ranges' lengths (before their transforms).
  std::uint64_t size() const { return size_; }
  // Whether size() is what goes out: no range changes its length as it is
  // sent (a transform or a decoder may).
  bool exact() const { return exact_; }
  void clear();

 private:
  struct Piece {
    std::string text;
    FileRange range;
    bool is_range = false;
  };
  std::vector<Piece> pieces_;
  std::uint64_t size_ = 0;
  bool exact_ = true;
};

}  // namespace velmor
