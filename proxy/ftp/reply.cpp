/*
 * Reads an FTP server's replies one line at a time and takes numbers out of a reply's text.
 * ReplyReader keeps the code and first-line text of the latest reply; a line with the code and '-'
 * opens a multi-line reply that ends only at a line with the same code followed by a blank or
 * nothing. passive_port and reply_size work on text already taken from a reply.
 */
#include "proxy/ftp/reply.h"

#include <charconv>

namespace velmor::proxy::ftp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Called only after has_code has seen three digits: "227" gives 2*100 + 2*10 + 7 = 227.
int code_of(std::string_view line) { return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'); }

bool has_code(std::string_view line) {
  return line.size() >= 3 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]) &&
         (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

}  // namespace

ReplyReader::Step ReplyReader::feed(std::string_view line) {
  if (open_) {
    // After "220-" opened a reply, "220 ready" or a bare "220" closes it, while "221 x" or
    // "220-more" is only more text.
    if (has_code(line) && (line.size() == 3 || line[3] == ' ') && code_of(line) == reply_.code) {
      open_ = false;
      return Step::reply;
    }
    return Step::more;
  }
  if (!has_code(line)) return Step::bad;
  reply_.code = code_of(line);
  // The text starts after the code and its separator; a bare "200" leaves it empty.
  reply_.text = std::string(line.substr(line.size() > 3 ? 4 : 3, kMaxReplyText));
  if (line.size() > 3 && line[3] == '-') {
    open_ = true;
    return Step::more;
  }
  return Step::reply;
}

std::optional<std::uint16_t> passive_port(std::string_view text) {
  std::size_t at = text.find('(');
  if (at == std::string_view::npos) {
    // Without a parenthesis the numbers start at the first digit, as in "Entering Passive Mode
    // 10,0,0,1,4,1".
    at = 0;
    while (at < text.size() && !is_digit(text[at])) ++at;
  } else {
    ++at;
  }
  unsigned numbers[6];
  for (int i = 0; i < 6; ++i) {
    while (at < text.size() && text[at] == ' ') ++at;
    unsigned n = 0;
    // from_chars skips no blanks, which is why they are skipped just above; a non-digit fails the
    // parse.
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), n);
    if (ec != std::errc() || n > 255) return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    numbers[i] = n;
    if (i < 5) {
      if (at >= text.size() || text[at] != ',') return std::nullopt;
      ++at;
    }
  }
  // The last two numbers give the port: 4,1 makes 4*256 + 1 = 1025.
  unsigned port = numbers[4] * 256 + numbers[5];
  if (port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::uint64_t> reply_size(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return n;
}

}  // namespace velmor::proxy::ftp
