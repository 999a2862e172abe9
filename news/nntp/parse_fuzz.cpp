// The command line, ranges, and a posted article's acceptance.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "news/nntp/accept.h"
#include "news/nntp/parse.h"

// Runs the same bytes through the command parser, the range parser on the command's arguments and
// article acceptance. It traps when a result breaks a rule: an ok command with no word, a range
// starting below zero or ending past INT32_MAX, a clip to 5..1000 that leaves those bounds or
// reverses, or an accepted article lacking its end line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor; using namespace velmor::news;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  NntpCommand c = nntp_parse_command(text);
  if (c.shape == NntpCommand::Shape::ok && c.word.empty()) __builtin_trap();
  if (auto r = nntp_parse_range(c.args)) {
    if (r->first < 0 || r->first > INT32_MAX || r->last > INT32_MAX) __builtin_trap();
    if (auto k = nntp_clip(*r, 5, 1000); k && (k->first < 5 || k->last > 1000 || k->first > k->last)) __builtin_trap();
  }
  AcceptOptions o;
  o.server_name = "news.site";
  o.groups_post = "*,!secret.*";
  o.filter = "bad.word";
  o.remove_headers = "X-Trace";
  o.add_headers = "Organization: x";
  // The input length's parity picks the anonymous setting, so both settings get exercised.
  o.anonymous = size % 2;
  Accepted a = accept_article(text, o);
  if (a.verdict == AcceptVerdict::ok && !a.text.ends_with("\r\n.\r\n")) __builtin_trap();
  return 0;
}
