/*
 * Reads a server reply line by line, keeping its code, a line count and its text joined by LF;
 * callers clear() after a complete or malformed reply.
 */
#include "mail/smtp/reply.h"

namespace velmor::mail {

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

ReplyRead SmtpReply::add(std::string_view line) {
  if (line.size() < 3 || line[0] < '2' || line[0] > '5' || !digit(line[1]) || !digit(line[2]))
    return ReplyRead::malformed;
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // Each later line must repeat the first code: "250-a" then "251 b" is malformed.
  if (lines_ > 0 && code != code_) return ReplyRead::malformed;
  if (++lines_ > kMaxLines) return ReplyRead::malformed;
  code_ = code;
  if (text_.size() < kMaxText) {
    if (!text_.empty()) text_ += '\n';
    // Text beyond kMaxText is cut, though lines still count.
    text_.append(line.substr(0, kMaxText - text_.size()));
  }
  if (line.size() == 3 || line[3] == ' ') return ReplyRead::complete;
  if (line[3] == '-') return ReplyRead::need_more;
  return ReplyRead::malformed;
}

void SmtpReply::clear() {
  code_ = 0;
  lines_ = 0;
  text_.clear();
}

}  // namespace velmor::mail
