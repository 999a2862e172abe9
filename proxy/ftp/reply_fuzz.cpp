// Arbitrary bytes as what an FTP server says, line by line: every reply
// read has a three-digit code and bounded text, and the numbers read from
// it stay in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/ftp/reply.h"

using namespace velmor::proxy::ftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ReplyReader reader;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (reader.feed(line) == ReplyReader::Step::reply) {
      const Reply& r = reader.reply();
      if (r.code < 0 || r.code > 999 || r.text.size() > kMaxReplyText) std::abort();
      if (auto port = passive_port(r.text); port && *port == 0) std::abort();
      (void)reply_size(r.text);
    }
  }
  return 0;
}
