/*
 * Breaks address header values into words and builds an IMAP envelope's address list from them.
 * address_token_next moves a cursor shared with its caller, one token per call, consuming blanks,
 * comments and folds. mail_address_list calls it until the end, gathering words into a pending
 * name and address and closing an entry at each comma and at the end. Group marks come only from
 * ":" and ";" inside plain words.
 */
#include "mail/message/address.h"

namespace velmor::mail {

namespace {

constexpr std::size_t kWordLimit = 253;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// At a CR or LF: past the line end when a blank follows (the value goes on),
// else false (the value ends there; the cursor stays).
bool skip_fold(std::string_view v, std::size_t& i) {
  // Takes CR, LF or CR LF. "\r\n " moves the cursor to the blank, while "\r\nX" or a line end at
  // the very end leaves the cursor in place.
  std::size_t j = i;
  if (j < v.size() && v[j] == '\r') ++j;
  if (j < v.size() && v[j] == '\n') ++j;
  if (j == i || j >= v.size() || !is_blank(v[j])) return false;
  i = j;
  return true;
}

void add(std::string& word, char c) {
  // Past the limit characters are dropped while the cursor still moves on.
  if (word.size() < kWordLimit) word += c;
}

}  // namespace

AddressToken address_token_next(std::string_view v, std::size_t& i, std::string& word) {
  word.clear();
  for (;;) {
    while (i < v.size() && is_blank(v[i])) ++i;
    if (i >= v.size()) return AddressToken::end;
    char c = v[i];
    if (c == '\r' || c == '\n') {
      if (skip_fold(v, i)) continue;
      i = v.size();
      return AddressToken::end;
    }
    if (c == ',') {
      ++i;
      return AddressToken::comma;
    }
    if (c == '(') {  // a comment, nested ones counted
      // The opening "(" itself raises depth to 1, and the comment ends when depth falls back to 0:
      // "(a (b) c)x" leaves the cursor on "x". Escaped characters are skipped in pairs.
      int depth = 0;
      while (i < v.size()) {
        char d = v[i];
        if ((d == '\r' || d == '\n') && !skip_fold(v, i)) break;
        if (d == '\\' && i + 1 < v.size()) {
          i += 2;
          continue;
        }
        ++i;
        if (d == '(') ++depth;
        if (d == ')' && --depth == 0) break;
      }
      continue;
    }
    if (c == '"' || c == '<') {
      char close = c == '"' ? '"' : '>';
      ++i;
      while (i < v.size() && v[i] != close) {
        // An unfolded line end ends the token with what was gathered so far.
        if ((v[i] == '\r' || v[i] == '\n') && !skip_fold(v, i)) return c == '"' ? AddressToken::quoted : AddressToken::angle;
        if (c == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        // Blanks inside angle brackets are dropped, so "< a@b >" gives "a@b"; quoted text keeps
        // its blanks.
        if (c == '"' || !is_blank(v[i])) add(word, v[i]);
        ++i;
      }
      if (i < v.size()) ++i;  // the closing character
      return c == '"' ? AddressToken::quoted : AddressToken::angle;
    }
    while (i < v.size()) {
      char d = v[i];
      // ":", ";", "@" and ">" do not stop a word, so group marks stay inside it.
      if (is_blank(d) || d == ',' || d == '<' || d == '(' || d == '"' || d == '\r' || d == '\n') break;
      add(word, d);
      ++i;
    }
    return AddressToken::atom;
  }
}

std::vector<MailAddress> mail_address_list(std::string_view value) {
  std::vector<MailAddress> list;
  std::size_t cursor = 0;
  std::string word, name, address;
  bool in_group = false;
  auto close = [&] {
    if (!address.empty()) {
      // take stores only words holding "@", so "a@b@c" splits into "a@b" and "c".
      std::size_t at = address.rfind('@');
      list.push_back({name, address.substr(0, at), address.substr(at + 1)});
    }
    name.clear();
    address.clear();
  };
  auto take = [&](std::string_view w, bool quoted) {
    // A quoted word is always part of the name. A later unquoted address replaces an earlier one.
    if (!quoted && w.find('@') != std::string_view::npos) {
      address = w;
    } else if (!w.empty()) {
      if (!name.empty()) name += ' ';
      name += w;
    }
  };
  for (;;) {
    AddressToken t = address_token_next(value, cursor, word);
    if (t == AddressToken::comma || t == AddressToken::end) {
      close();
      if (t == AddressToken::comma) continue;
      if (in_group) list.push_back({{}, {}, {}, MailAddress::Kind::group_end});
      return list;
    }
    if (t != AddressToken::atom) {
      take(word, t == AddressToken::quoted);
      continue;
    }
    // A plain word may open a group ("name:") or close one (";").
    std::string_view rest = word;
    for (;;) {
      std::size_t mark = rest.find(in_group ? ';' : ':');
      // Once an address is pending, ":" opens no group. The single word "x:a@b;" gives a group
      // start x, the address a@b and an end.
      if (mark == std::string_view::npos || (!in_group && !address.empty())) {
        take(rest, false);
        break;
      }
      take(rest.substr(0, mark), false);
      if (in_group) {
        close();
        list.push_back({{}, {}, {}, MailAddress::Kind::group_end});
      } else if (address.empty()) {
        list.push_back({{}, name, {}, MailAddress::Kind::group_start});
        name.clear();
      }
      in_group = !in_group;
      rest.remove_prefix(mark + 1);
    }
  }
}

}  // namespace velmor::mail
