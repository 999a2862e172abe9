/*
 * Implements the header's text rules. Envelope parsing is layered: parse_envelope_path checks the
 * keyword with envelope_keyword, takes the address with envelope_address, splits off what follows
 * as parameters, then grades the address with envelope_address_fits. The relay and clear-login
 * decisions look only at the peer address, the TLS state and the configuration. MessageReceiver
 * wraps a DotBody and hooks its header callbacks, so that a Date line already present is noticed
 * and a missing one is added at the end of the header.
 */
#include "mail/queue/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

#include "core/connection.h"
#include "core/util.h"

namespace velmor::mail {

std::string_view envelope_address(std::string_view line) {
  // Cutting at the line end first keeps the address from running into the next line, as in "RCPT
  // TO:<bob>\r\nMAIL".
  line = line_cut(line);
  std::size_t pos = line.find_first_of(":<");
  // The only result with a null data pointer; parse_envelope_path depends on that to tell "nothing
  // found" from an empty address.
  if (pos == std::string_view::npos) return {};
  bool bracketed = false;
  while (pos < line.size() && (line[pos] == ':' || line[pos] == '<' || line[pos] == ' ' || line[pos] == '\t')) {
    if (line[pos] == '<') bracketed = true;
    ++pos;
  }
  std::string_view rest = line.substr(pos);
  std::size_t end = bracketed ? rest.find('>') : rest.find_first_of(" \t");
  // An unclosed '<' takes the rest of the line as the address.
  if (end == std::string_view::npos) end = rest.size();
  rest = rest.substr(0, end);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return rest;
}

bool envelope_keyword(std::string_view argument, std::string_view keyword) {
  if (!str_istarts_with(argument, keyword)) return false;
  argument.remove_prefix(keyword.size());
  while (!argument.empty() && (argument.front() == ' ' || argument.front() == '\t')) argument.remove_prefix(1);
  return !argument.empty() && argument.front() == ':';
}

EnvelopePath parse_envelope_path(std::string_view argument, std::string_view keyword, bool allow_empty) {
  EnvelopePath path;
  if (!envelope_keyword(argument, keyword)) return path;
  path.address = envelope_address(argument);
  // The offset just past the address inside `argument`; with no address found, the whole argument
  // is used up and the parameters come out empty.
  std::size_t end = path.address.data() ? static_cast<std::size_t>(path.address.data() - argument.data()) +
                                              path.address.size()
                                        : argument.size();
  path.parameters = trim_blanks(argument.substr(std::min(end, argument.size())));
  if (!path.parameters.empty() && path.parameters.front() == '>') path.parameters = trim_blanks(path.parameters.substr(1));
  // The result stays `syntax`.
  if (path.address.empty() && !allow_empty) return path;
  // The length is checked before the characters, so a long address reports too_long even if it
  // also holds bad characters.
  if (path.address.size() > kMaxAddress) {
    path.result = PathResult::too_long;
  } else {
    path.result = envelope_address_fits(path.address) ? PathResult::ok : PathResult::bad_chars;
  }
  return path;
}

SizeParameter mail_size_parameter(std::string_view parameters, std::uint64_t& size) {
  while (!parameters.empty()) {
    std::size_t start = parameters.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    parameters.remove_prefix(start);
    std::string_view word = parameters.substr(0, parameters.find_first_of(" \t"));
    parameters.remove_prefix(word.size());
    // Words are separated by blanks. Only the first SIZE= word decides, and `size` is written only
    // when it is valid.
    if (!str_istarts_with(word, "SIZE=")) continue;
    std::string_view digits = word.substr(5);
    if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return SizeParameter::bad;
    size = 0;
    for (char c : digits) {
      unsigned d = static_cast<unsigned>(c - '0');
      // Saturates at UINT64_MAX. Once it is reached, each later digit keeps it there, because
      // UINT64_MAX is always larger than (UINT64_MAX - d) / 10.
      size = size > (UINT64_MAX - d) / 10 ? UINT64_MAX : size * 10 + d;
    }
    return SizeParameter::given;
  }
  return SizeParameter::absent;
}

bool envelope_address_fits(std::string_view address) {
  return address.size() <= kMaxAddress && std::none_of(address.begin(), address.end(), [](char c) {
           auto u = static_cast<unsigned char>(c);
           // `u <= ' '` covers the space, tab, CR, LF and NUL, so the "RCPT TO:<...>" line built
           // from the address cannot be split or closed early.
           return u <= ' ' || u == 0x7f || c == '<' || c == '>';
         });
}

std::string_view address_domain(std::string_view address) {
  std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view{} : address.substr(at + 1);
}

bool clear_login_allowed(const IpAddress& peer, bool secure) {
  return secure || config.tls_plain_login || peer.is_private();
}

bool relay_permitted(const IpAddress& peer, const AddressList& allow) {
  if (!allow.empty()) return address_list_match(allow, peer);
  return peer.is_private();
}

std::vector<std::string> filter_phrases(std::string_view filter) {
  std::vector<std::string> phrases;
  std::size_t pos = 0;
  while (pos < filter.size()) {
    while (pos < filter.size() && (filter[pos] == ' ' || filter[pos] == '\t')) ++pos;
    std::string phrase;
    // A quoted phrase runs to the next quote, or to the end when there is none. Anything between
    // the closing quote and the next comma is dropped.
    if (pos < filter.size() && filter[pos] == '\'') {
      std::size_t close = filter.find('\'', pos + 1);
      if (close == std::string_view::npos) close = filter.size();
      phrase = filter.substr(pos + 1, close - pos - 1);
      // With no comma after the phrase this yields npos, and the loop ends.
      pos = filter.find(',', close);
    } else {
      std::size_t comma = filter.find(',', pos);
      // A plain phrase runs to the comma, and its trailing blanks are trimmed. For example, "  buy
      // now ,cheap pills" gives "buy now" and "cheap pills".
      phrase = filter.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      while (!phrase.empty() && (phrase.back() == ' ' || phrase.back() == '\t')) phrase.pop_back();
      pos = comma;
    }
    if (phrase.size() > 60) phrase.resize(60);
    // Empty phrases are skipped, so " , ," yields no phrases.
    if (!phrase.empty()) phrases.push_back(std::move(phrase));
    if (pos == std::string_view::npos) break;
    ++pos;  // past the comma
  }
  return phrases;
}

std::string mail_date_text(std::time_t t) { return date_text(t, "%a, %d %b %Y %H:%M:%S %z"); }

void MessageReceiver::end_of_header(std::string& out) {
  // date_seen_ is set by the head_line hook, which runs before the header ends, so a Date line
  // anywhere in the header prevents the addition.
  if (date_seen_ || !add_date) return;
  out += "Date: ";
  out += mail_date_text(now ? now : std::time(nullptr));
  out += "\r\n";
  date_added_ = true;
}

std::size_t MessageReceiver::feed(std::string_view input, bool force, std::string& out,
                                  std::string* header_lines) {
  // Set at every call: the receiver is copied and assigned as a value.
  body_.head_line = [this, header_lines](std::string_view line, bool whole) {
    // The match is case-insensitive, so "DATE:" counts as well.
    if (str_istarts_with(line, "date:")) date_seen_ = true;
    if (whole && header_lines) {
      *header_lines += line;
      *header_lines += "\r\n";
    }
  };
  body_.head_end = [this](std::string& text) { end_of_header(text); };
  // The complete lines; then, when forced, the first part of the line that
  // has no end yet.
  std::size_t used = 0;
  // The first pass takes complete lines only; `used` counts the bytes consumed.
  body_.take({.bytes = input}, out, used);
  if (force && !body_.done() && used < input.size()) {
    std::size_t more = 0;
    // Passing the rest as full makes the DotBody treat it as the first part of a long line. A
    // trailing CR is still held back because it may begin a CR LF, and a "." that later continues
    // the line is not taken as the terminator.
    body_.take({.bytes = input.substr(used), .full = true}, out, more);
    used += more;
  }
  return used;
}

}  // namespace velmor::mail
