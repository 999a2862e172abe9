// A question asked again over TCP, against any bytes in any pieces: the
// query goes out behind its length, and the connection ends exactly when
// one whole answer (its two-byte length and that many bytes) has come.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/test_link.h"
#include "dns/service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  if (size < 1) return 0;
  const std::uint8_t packet[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 0, 0, 1, 0, 1};
  TestLink link(dns_stream_session(1, packet));
  if (link.output() != std::string("\0\x13", 2) + std::string(reinterpret_cast<const char*>(packet), sizeof packet))
    std::abort();
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  link.feed(input, data[0] % 16 + 1);
  const bool whole = input.size() >= 2 && input.size() - 2 >= ((std::size_t{std::uint8_t(input[0])} << 8) | std::uint8_t(input[1]));
  if (link.closed() != whole) std::abort();
  return 0;
}
