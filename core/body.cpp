/*
 * Implements the body readers. read adapts any reader to a Connection, and the three take methods
 * frame a body by count, by the peer's end, or by a lone "." line, over whatever bytes are
 * buffered. Each take reports how many input bytes it used, and only those are consumed, so an
 * unfinished line or the bytes after a finished body stay buffered for the next call or the next
 * command. DotBody keeps its line-start, head and done state across calls, so the same reader must
 * be called again on what it left.
 */
#include "core/body.h"

#include <algorithm>

#include "core/connection.h"

namespace velmor {

// Only the bytes take used are consumed, so anything after a finished body stays buffered for the
// protocol's next command.
BodyStatus BodyReader::read(Connection& c, std::string& out) {
  const BodyInput in{.bytes = c.buffered(), .full = c.input_full(), .ended = c.peer_finished()};
  std::size_t used = 0;
  const BodyStatus status = take(in, out, used);
  c.consume(used);
  return status;
}

BodyStatus CountedBody::take(const BodyInput& in, std::string& out, std::size_t& used) {
  // Takes at most what is still owed: with 5 left and "hello world" buffered, it uses 5 and leaves
  // " world". The result never exceeds the buffer size, so the cast cannot truncate.
  used = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.bytes.size()));
  out.append(in.bytes.substr(0, used));
  left_ -= used;
  // A zero length is done at once, taking nothing.
  if (left_ == 0) return BodyStatus::done;
  return in.ended ? BodyStatus::truncated : BodyStatus::more;
}

BodyStatus UntilCloseBody::take(const BodyInput& in, std::string& out, std::size_t& used) {
  used = in.bytes.size();
  out.append(in.bytes);
  return in.ended ? BodyStatus::done : BodyStatus::more;
}

// in_head_ is cleared first, so head_end runs only once.
void DotBody::end_head(std::string& out) {
  in_head_ = false;
  if (head_end) head_end(out);
}

BodyStatus DotBody::take(const BodyInput& in, std::string& out, std::size_t& used) {
  const std::string_view input = in.bytes;
  std::size_t pos = 0;
  while (!done_ && pos < input.size()) {
    const std::size_t lf = input.find('\n', pos);
    if (lf == std::string_view::npos) {
      // No line end yet. Only a line longer than the whole buffer is passed
      // on unfinished, in parts; a CR at the very end may be the first half
      // of its line end, so it waits.
      if (!in.full || pos != 0) break;
      std::string_view part = input;
      if (part.back() == '\r') part.remove_suffix(1);
      if (part.empty()) break;
      pos = part.size();
      // Only a line's first part is at a line start; later parts are never unstuffed or taken as a
      // terminator.
      if (line_start_) {
        if (options_.unstuff && part.front() == '.') part.remove_prefix(1);
        if (in_head_ && head_line) head_line(part, false);
      }
      out += part;
      line_start_ = false;
      break;
    }
    std::string_view line = input.substr(pos, lf - pos);
    std::string_view ending = "\n";
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      ending = "\r\n";
    }
    pos = lf + 1;
    if (line_start_) {
      // The terminator is tested before unstuffing, so ".." is a stuffed dot line. ".\r\r\n" keeps
      // ".\r" after one CR is stripped, so it is not a terminator.
      if (line == ".") {
        if (in_head_) end_head(out);
        if (options_.keep_terminator) out += ".\r\n";
        done_ = true;
        break;
      }
      if (options_.unstuff && !line.empty() && line.front() == '.') line.remove_prefix(1);
      if (in_head_) {
        // The empty line is still appended after head_end, so lines added by head_end land before
        // it.
        if (line.empty()) {
          end_head(out);
        } else if (head_line) {
          head_line(line, true);
        }
      }
    }
    out += line;
    out += options_.crlf ? std::string_view("\r\n") : ending;
    line_start_ = true;
  }
  used = pos;
  if (done_) return BodyStatus::done;
  // done wins over the peer's end; without a terminator, an ended input is truncated.
  return in.ended ? BodyStatus::truncated : BodyStatus::more;
}

}  // namespace velmor
