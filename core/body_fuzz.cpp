// Arbitrary bytes through the body readers, whole and in arbitrary pieces
// through a buffer of arbitrary size (at least the three bytes a
// terminator line needs): both ways end the same way, and a finished body
// is the same with the same bytes left; a full buffer always makes progress; the end of
// the input always settles the body; a counted body is exactly its bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/body.h"

using namespace velmor;

namespace {

std::unique_ptr<BodyReader> make(std::uint8_t kind, std::uint64_t length) {
  switch (kind % 5) {
    case 0: return std::make_unique<DotBody>();
    case 1: return std::make_unique<DotBody>(DotBody::Options{.unstuff = false, .crlf = true, .keep_terminator = true});
    case 2: return std::make_unique<DotBody>(DotBody::Options{.unstuff = true, .crlf = false, .keep_terminator = false});
    case 3: return std::make_unique<CountedBody>(length);
    default: return std::make_unique<UntilCloseBody>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t kind = data[0];
  const std::size_t piece = data[1] % 17 + 1;
  const std::size_t capacity = data[2] + 3u;
  const std::uint64_t length = data[3] * 7u;
  const std::string_view input(reinterpret_cast<const char*>(data) + 4, size - 4);

  auto whole = make(kind, length);
  std::string whole_body;
  std::size_t whole_used = 0;
  const BodyStatus whole_status = whole->take({.bytes = input, .full = false, .ended = true}, whole_body, whole_used);
  if (whole_used > input.size() || whole_status == BodyStatus::more) __builtin_trap();

  auto split = make(kind, length);
  std::string body, buffer;
  std::size_t fed = 0;
  BodyStatus status = BodyStatus::more;
  for (;;) {
    const std::size_t room = capacity - buffer.size();
    const std::size_t n = std::min({room, piece, input.size() - fed});
    buffer.append(input.substr(fed, n));
    fed += n;
    const bool full = buffer.size() >= capacity;
    const bool ended = fed == input.size();
    std::size_t used = 0;
    status = split->take({.bytes = buffer, .full = full, .ended = ended}, body, used);
    if (used > buffer.size()) __builtin_trap();
    buffer.erase(0, used);
    if (status != BodyStatus::more) break;
    if (ended) __builtin_trap();                  // the end of input always settles the body
    if (full && used == 0) __builtin_trap();     // a full buffer must move on
  }
  const std::size_t used_total = fed - buffer.size();
  if (status != whole_status) __builtin_trap();
  // A body cut short may have passed on more of its last, unfinished line.
  if (status == BodyStatus::done ? body != whole_body || used_total != whole_used : !body.starts_with(whole_body))
    __builtin_trap();
  if (kind % 5 == 3 && status == BodyStatus::done && body != input.substr(0, length)) __builtin_trap();
  return 0;
}
