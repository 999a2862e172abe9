// What an FTP server says, read line by line, and the one reply whose
// numbers matter to a client (227, the passive port). Pure text work, so
// the fetch and the fuzzer drive it the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::proxy::ftp {

struct Reply {
  int code = 0;
  std::string text;  // the first line's text after the code (at most kMaxReplyText bytes)
};

inline constexpr std::size_t kMaxReplyText = 512;

// "123 text" is a whole reply; "123-text" opens one that runs to a line
// starting with the same code and a blank. Lines in between are its text
// whatever they begin with and are not kept, so a long greeting costs no
// memory.
class ReplyReader {
 public:
  enum class Step {
    more,   // the reply goes on
    reply,  // reply() holds a whole one
    bad,    // a line that opens no reply: the server is not speaking FTP
  };
  Step feed(std::string_view line);
  const Reply& reply() const { return reply_; }

 private:
  Reply reply_;
  bool open_ = false;  // inside a multi-line reply
};

// The port of a 227 reply's "h1,h2,h3,h4,p1,p2" (the six numbers found
// first in its text, with or without the parentheses). The address is
// never used: data connections go to the control connection's server.
// Nothing when the numbers are missing or out of range, or the port is 0.
std::optional<std::uint16_t> passive_port(std::string_view text);

// The size in a 213 reply to SIZE.
std::optional<std::uint64_t> reply_size(std::string_view text);

}  // namespace velmor::proxy::ftp
