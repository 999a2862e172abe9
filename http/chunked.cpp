/*
 * Decodes chunked bodies as they arrive and writes them for output. feed() is a state machine over
 * five stages: the size line, the data, the CR LF after the data, the trailer lines, and the end.
 * Each stage consumes what it can from the rest of the input and moves on to the next, so one call
 * can decode many chunks. A call stops with need_more and leaves an unfinished line unconsumed. On
 * the writing side, chunk, chunk_size_line and last_chunk build the wire pieces, and ChunkedSink
 * passes them to the sink it wraps.
 */
#include "http/chunked.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/strfmt.h"
#include "core/util.h"
#include "http/chars.h"

namespace velmor::http {

namespace {

// ok means the size was stored; too_big means more than 15 significant hex digits.
enum class SizeLine { ok, bad, too_big };

// chunk-size [ BWS ";" extensions ]: hexadecimal digits and nothing before
// them; the extensions are skipped but may hold no control byte.
SizeLine read_size_line(std::string_view line, std::uint64_t& size) {
  // Leading zeros are skipped and not counted, so "0fffffffffffffff" passes with 15 digits while
  // "1000000000000000" (16 digits) is too big. Fifteen digits keep size below 2^60, so the sum
  // below cannot overflow.
  std::size_t i = 0;
  while (i < line.size() && line[i] == '0') ++i;
  std::size_t first = i;
  while (i < line.size() && hex_digit(line[i]) >= 0) ++i;
  // i is still 0 only when the first byte is neither '0' nor a hex digit, as in " 5" or "+5".
  // "000" gets here with i at 3 and reads as size 0.
  if (i == 0) return SizeLine::bad;
  if (i - first > 15) return SizeLine::too_big;
  size = 0;
  for (std::size_t k = first; k < i; ++k) size = size * 16 + static_cast<std::uint64_t>(hex_digit(line[k]));
  // For "0x5", the zero is read and 'x' stops the digits, so size is 0; the rest "x5" does not
  // start with ';', so the line is bad.
  std::string_view rest = line.substr(i);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return SizeLine::ok;
  if (rest.front() != ';') return SizeLine::bad;
  // The whole rest from ';' on is scanned, and tab is the only control byte allowed, so "5;a\x01"
  // is bad.
  bool clean = std::none_of(rest.begin(), rest.end(), [](char c) { return is_control(c) && c != '\t'; });
  return clean ? SizeLine::ok : SizeLine::bad;
}

}  // namespace

// The stored state and result make every later feed return the same failure with used 0.
ChunkStep ChunkedDecoder::fail(ChunkResult result, std::size_t used, std::string_view why) {
  state_ = State::failed;
  failure_ = result;
  error_ = why;
  return {result, used};
}

// pos moves only past whole lines and data bytes, and every return reports it. The caller drops
// exactly pos bytes and feeds the rest with the new bytes.
ChunkStep ChunkedDecoder::feed(std::string_view input, std::string* body) {
  std::size_t pos = 0;
  // A break leaves only the switch, so the loop goes on with the next state on what is left.
  for (;;) {
    std::string_view rest = input.substr(pos);
    switch (state_) {
      case State::size: {
        LineReader lines(false);
        std::string_view line;
        LineStep step = lines.next(rest, line);
        // Checked before the line's end is: a piece and the whole agree.
        if ((step == LineStep::line ? line.size() : lines.seen()) > limits_.max_line)
          return fail(ChunkResult::too_big, pos, "a size line too long");
        if (step == LineStep::bad) return fail(ChunkResult::bad, pos, "a size line not ended by CR LF");
        if (step == LineStep::need_more) return {ChunkResult::need_more, pos};
        std::uint64_t size = 0;
        SizeLine read = read_size_line(line, size);
        if (read == SizeLine::bad) return fail(ChunkResult::bad, pos, "a bad chunk size");
        // The subtraction cannot wrap, since decoded_ never exceeds max_body. With max_body 10 and
        // 5 bytes decoded, a size of 6 fails.
        if (read == SizeLine::too_big || size > limits_.max_body - decoded_)
          return fail(ChunkResult::too_big, pos, "the body is too big");
        // The line is consumed only after every check, so a failure reports pos before it.
        pos += lines.pos();
        left_ = size;
        state_ = size == 0 ? State::trailer : State::data;
        break;
      }
      case State::data: {
        // An empty rest gives n 0 and need_more while left_ is above 0.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        if (body) body->append(rest.substr(0, n));
        pos += n;
        left_ -= n;
        decoded_ += n;
        if (left_ > 0) return {ChunkResult::need_more, pos};
        state_ = State::data_end;
        break;
      }
      case State::data_end:
        // Only CR may follow the data, so extra data such as "5\r\nhelloX" fails at its first
        // byte.
        if (!rest.empty() && rest[0] != '\r') return fail(ChunkResult::bad, pos, "chunk data longer than its size");
        // A lone CR is not consumed, and it is looked at again on the next call.
        if (rest.size() < 2) return {ChunkResult::need_more, pos};
        if (rest[1] != '\n') return fail(ChunkResult::bad, pos, "chunk data longer than its size");
        pos += 2;
        state_ = State::size;
        break;
      case State::trailer: {
        LineReader lines(false);
        std::string_view line;
        LineStep step = lines.next(rest, line);
        // Every trailer line counts with its CR LF, the blank line included; an unfinished line
        // counts by the bytes seen so far.
        if (trailer_bytes_ + (step == LineStep::line ? lines.pos() : lines.seen()) > limits_.max_trailer_bytes)
          return fail(ChunkResult::too_big, pos, "the trailers are too long");
        if (step == LineStep::bad) return fail(ChunkResult::bad, pos, "a trailer line not ended by CR LF");
        if (step == LineStep::need_more) return {ChunkResult::need_more, pos};
        trailer_bytes_ += lines.pos();
        pos += lines.pos();
        // pos stops right after the blank line's CR LF, so bytes behind it are left for the next
        // message.
        if (line.empty()) {
          state_ = State::done;
          return {ChunkResult::done, pos};
        }
        if (!add_field_line(line, trailers_, FieldFold::refuse)) return fail(ChunkResult::bad, pos, "a bad trailer");
        // The count is checked after adding, so with a limit of 2 the third field fails.
        if (trailers_.size() > limits_.max_trailer_fields) return fail(ChunkResult::too_big, pos, "too many trailers");
        break;
      }
      case State::done:
        return {ChunkResult::done, pos};
      case State::failed:
        return {failure_, pos};
    }
  }
}

// Lower-case hex without leading zeros: 255 gives "ff\r\n".
std::string chunk_size_line(std::uint64_t size) {
  return strprintf("%llx\r\n", static_cast<unsigned long long>(size));
}

std::string chunk(std::string_view data) {
  // Empty data would write "0\r\n", the last chunk.
  if (data.empty()) return {};
  std::string out = chunk_size_line(data.size());
  out += data;
  out += "\r\n";
  return out;
}

std::string last_chunk(const HeaderList& trailers) { return "0\r\n" + trailers.text() + "\r\n"; }

void ChunkedSink::send(std::string_view bytes) {
  if (!bytes.empty()) to_.send(chunk(bytes));
}

// The moved string is sent as it is, between its size line and CR LF, rather than joined into one
// chunk string.
void ChunkedSink::send(std::string&& bytes) {
  if (bytes.empty()) return;
  to_.send(chunk_size_line(bytes.size()));
  to_.send(std::move(bytes));
  to_.send("\r\n");
}

void ChunkedSink::send_file(FileRange range) {
  if (range.length == 0) return;
  // A transform makes the wire length differ from range.length. Dot unstuffing turns "..dot\r\n"
  // (7 bytes) into ".dot\r\n" (6 bytes), so the size must come from the text as read.
  if (range.transform != FileRange::Transform::none) {
    OutputRecord text;
    text.send_file(range);
    if (std::optional<std::string> read = text.flatten()) return send(std::move(*read));
    // Unreadable: the range goes on as it is, and its sink's failure (a
    // connection sends its failure text and closes) cuts the body short.
    to_.send_file(std::move(range));
    return;
  }
  // Without a transform, the size line is taken from range.length.
  to_.send(chunk_size_line(range.length));
  to_.send_file(std::move(range));
  to_.send("\r\n");
}

void ChunkedSink::finish(const HeaderList& trailers) { to_.send(last_chunk(trailers)); }

}  // namespace velmor::http
