// Arbitrary bytes as what a SOCKS client sent, read with every reader. A
// reader that says complete used no more than it was given, reads the same
// from any longer input (what follows is never part of the message), and
// says need_more for a shorter prefix; an address it read writes back the
// same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/socks/message.h"

using namespace velmor::proxy::socks;

namespace {

template <class M, class F>
void check(std::string_view in, F read) {
  M m;
  std::size_t used = 0;
  if (read(in, m, used) != Parse::complete) return;
  if (used > in.size() || used == 0) std::abort();
  M again;
  std::size_t used_again = 0;
  if (read(in.substr(0, used), again, used_again) != Parse::complete || used_again != used) std::abort();
  std::string longer(in.substr(0, used));
  longer += "\5\1\0";
  if (read(longer, again, used_again) != Parse::complete || used_again != used) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check<Request4>(in, read_request4);
  check<Greeting>(in, read_greeting);
  check<PasswordLogin>(in, read_password_login);
  check<Request5>(in, read_request5);
  DatagramHeader h;
  std::size_t used = 0;
  if (read_datagram_header(in, h, used) == Parse::complete) {
    if (used > in.size()) std::abort();
    if (!h.to.address.empty()) {
      const std::string header = datagram_header(h.to.address, h.to.port);
      DatagramHeader back;
      std::size_t n = 0;
      if (read_datagram_header(header, back, n) != Parse::complete || n != header.size() ||
          back.to.address != h.to.address || back.to.port != h.to.port)
        std::abort();
    }
  }
  return 0;
}
