// Body readers: a message body read off a connection after its command,
// in whatever pieces the bytes arrive. Three framings live here: a body
// that ends at a line holding only "." (SMTP DATA, POP3 RETR, NNTP POST and
// IHAVE), a counted one (an IMAP literal, an HTTP Content-Length) and one
// that runs until the peer finishes sending; http/ adds chunked bodies on
// the same interface. A reader never sees a socket: it is handed the bytes
// received so far and says how many it took, so it is tested and fuzzed on
// plain strings, and `read` binds it to a Connection's input buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmor {

class Connection;

enum class BodyStatus {
  more,       // the body goes on: read again when more input has come
  done,       // the body is complete; the bytes behind it are not the body's
  truncated,  // the peer finished sending before the body ended
  bad,        // the framing is broken (a reader that checks one: chunked)
};

// The input as it stands.
struct BodyInput {
  std::string_view bytes{};  // received and not yet taken
  bool full = false;   // the input buffer is full: nothing arrives until some is taken
  bool ended = false;  // the peer has finished sending: `bytes` is all there is
};

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Takes the body's next bytes from the front of `in.bytes`, appends the
  // body they carry to `out`, and sets `used` to the input bytes taken (the
  // caller drops them). Called again with the bytes it left and whatever
  // came since.
  virtual BodyStatus take(const BodyInput& in, std::string& out, std::size_t& used) = 0;
  // The same on a connection's input buffer: what it has buffered is
  // taken, and consumed as far as it was used.
  BodyStatus read(Connection& c, std::string& out);
};

// Exactly `length` bytes (a literal, a Content-Length).
class CountedBody final : public BodyReader {
 public:
  explicit CountedBody(std::uint64_t length) : left_(length) {}
  BodyStatus take(const BodyInput& in, std::string& out, std::size_t& used) override;
  std::uint64_t left() const { return left_; }

 private:
  std::uint64_t left_;
};

// Everything until the peer finishes sending.
class UntilCloseBody final : public BodyReader {
 public:
  BodyStatus take(const BodyInput& in, std::string& out, std::size_t& used) override;
};

// A body that ends at a line holding only "." (CR LF, or a bare LF from a
// careless peer, ends a line). Lines are delivered one by one as they are
// complete; a line longer than the whole input buffer is delivered in parts
// as the buffer fills (a CR at the very end of a part waits, as it may be
// the first half of its line end).
class DotBody final : public BodyReader {
 public:
  struct Options {
    // A line that begins with "." loses that dot (transmission form to
    // plain text); otherwise lines are kept stuffed, as they were sent.
    bool unstuff = true;
    // Lines end in CR LF, whatever ended them on the wire; otherwise each
    // keeps the line end it came with.
    bool crlf = true;
    // The terminator line is delivered too, as ".\r\n".
    bool keep_terminator = false;
  };
  DotBody() = default;
  explicit DotBody(Options options) : options_(options) {}

  // The head: the lines before the first empty one (a message's header).
  // `head_line` is told each of them without its line end (`whole` false for
  // the first part of a line longer than the buffer); `head_end` is called
  // once where the head ends (at the empty line, or at the terminator of a
  // message that has no body), before anything of the body, and may append
  // header lines of its own to `out`.
  std::function<void(std::string_view line, bool whole)> head_line{};
  std::function<void(std::string& out)> head_end{};

  BodyStatus take(const BodyInput& in, std::string& out, std::size_t& used) override;
  bool done() const { return done_; }

 private:
  void end_head(std::string& out);
  Options options_{};
  bool in_head_ = true;
  bool line_start_ = true;
  bool done_ = false;
};

}  // namespace velmor
