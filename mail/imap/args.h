// The words of an IMAP command: its arguments in wire form, sequence sets
// and dates, and what of a client's word may be echoed in a reply.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/search.h"

namespace velmor::mail::imap {

// What may be echoed of a client's word in a reply.
std::string printable(std::string_view s);

std::string quoted(std::string_view s);

// The arguments of a command in their wire form: atoms, quoted strings
// ("\\" and "\"" escapes), literals "{n}" CR LF and n bytes, lists.
class Args {
 public:
  explicit Args(std::string_view text) : t_(text) {}
  bool end() const { return i_ >= t_.size(); }
  bool peek(char c) const { return i_ < t_.size() && t_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool space() { return eat(' '); }
  // A word up to a blank or a parenthesis (`wild` lets "%" and "*" in,
  // as list patterns need).
  std::string_view atom() {
    std::size_t from = i_;
    while (i_ < t_.size()) {
      auto u = static_cast<unsigned char>(t_[i_]);
      if (u <= ' ' || u == 0x7f || t_[i_] == '(' || t_[i_] == ')' || t_[i_] == '"' || t_[i_] == '{') break;
      ++i_;
    }
    return t_.substr(from, i_ - from);
  }
  // A quoted string or a literal.
  std::optional<std::string> string() {
    if (eat('"')) {
      std::string s;
      while (i_ < t_.size() && t_[i_] != '"') {
        char c = t_[i_++];
        if (c == '\r' || c == '\n') return std::nullopt;
        if (c == '\\' && i_ < t_.size() && (t_[i_] == '\\' || t_[i_] == '"')) c = t_[i_++];
        s += c;
      }
      if (!eat('"')) return std::nullopt;
      return s;
    }
    if (peek('{')) {
      std::size_t close = t_.find('}', i_);
      if (close == std::string_view::npos) return std::nullopt;
      std::uint64_t n = 0;
      auto r = std::from_chars(t_.data() + i_ + 1, t_.data() + close, n);
      if (r.ec != std::errc() || r.ptr != t_.data() + close || t_.substr(close + 1, 2) != "\r\n") return std::nullopt;
      std::size_t from = close + 3;
      if (n > t_.size() - std::min(from, t_.size())) return std::nullopt;
      i_ = from + static_cast<std::size_t>(n);
      return std::string(t_.substr(from, static_cast<std::size_t>(n)));
    }
    return std::nullopt;
  }
  // An atom, a quoted string or a literal.
  std::optional<std::string> astring() {
    if (peek('"') || peek('{')) return string();
    std::string_view a = atom();
    if (a.empty()) return std::nullopt;
    return std::string(a);
  }
  std::string_view rest() {
    std::string_view r = t_.substr(std::min(i_, t_.size()));
    i_ = t_.size();
    return r;
  }
  std::size_t position() const { return i_; }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

using Range = SearchRange;

// A sequence set, "*" standing for `star`; the ranges sorted and joined.
// nullopt when malformed.
std::optional<std::vector<Range>> parse_set(std::string_view text, std::uint32_t star);

bool in_set(const std::vector<Range>& set, std::uint32_t n);

// Identifiers as a set, in the order given: runs of consecutive ones as
// "low:high" (COPYUID pairs the source's with the target's by position).
std::string uid_text(const std::vector<std::uint32_t>& uids);

// "1-Feb-2026" as a day number (days since 1970 of that calendar date).
std::optional<std::int64_t> parse_day(std::string_view s);

// An APPEND date-time "dd-Mon-yyyy hh:mm:ss +zzzz"; nullopt when malformed.
std::optional<std::time_t> parse_date_time(std::string_view s);

}  // namespace velmor::mail::imap
