// Group option sets and the groups file.
#include "users/groups.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <unordered_map>

#include "core/config.h"
#include "core/filecache.h"
#include "core/log.h"
#include "core/strfmt.h"
#include "core/textfile.h"
#include "core/util.h"

namespace velmor {

namespace {

// Picks which of the five flag words of GroupOptions holds a flag option's bit; no_word marks
// options that are not flags. It indexes kFlagWords, so the two orders must match.
enum FlagWord { mail_word, news_word, proxy_word, web_word, misc_word, no_word };

// A key's position in kOptions is also its slot in a set's values and sizes_kb; word and bit
// matter only for flags.
struct OptionInfo {
  std::string_view key;
  GroupOptionKind kind;
  FlagWord word = no_word;
  std::uint32_t bit = 0;
};

using K = GroupOptionKind;

// Every option, in the order the file is written.
constexpr OptionInfo kOptions[] = {
    {"group.name", K::string},
    {"mail.address.send.block", K::list},
    {"mail.address.send.allow", K::list},
    {"mail.address.recv.block", K::list},
    {"mail.address.recv.allow", K::list},
    {"mail.block.redirect", K::string},
    {"mail.msg.size", K::size},
    {"mail.large.redirect", K::string},
    {"mail.box.size", K::size},
    {"mail.box.warn", K::size},
    {"mail.dir.size", K::size},
    {"mail.dir.warn", K::size},
    {"mail.pop.fetch", K::permission},
    {"mail.imap.fetch", K::permission},
    {"mail.smtp.send", K::permission},
    {"mail.web.fetch", K::permission},
    {"mail.web.send", K::permission},
    {"mail.web.headers", K::string},
    {"mail.web.templates", K::string},
    {"mail.web.sigfile", K::string},
    {"mail.filter", K::string},
    {"mail.filter.redirect", K::string},
    {"mail.web.headers.own", K::flag, mail_word, gflag::mail_web_headers_own},
    {"mail.web.sig.own", K::flag, mail_word, gflag::mail_web_sig_own},
    {"mail.web.templates.own", K::flag, mail_word, gflag::mail_web_templates_own},
    {"mail.web.taglines", K::flag, mail_word, gflag::mail_web_taglines},
    {"mail.forward", K::flag, mail_word, gflag::mail_forward},
    {"mail.vacation", K::flag, mail_word, gflag::mail_vacation},
    {"mail.override", K::flag, mail_word, gflag::mail_override},
    {"news.nntp.read", K::permission},
    {"news.nntp.post", K::permission},
    {"news.anon.post", K::flag, news_word, gflag::news_anon_post},
    {"news.web.read", K::permission},
    {"news.web.post", K::permission},
    {"news.groups.read", K::string},
    {"news.groups.post", K::string},
    {"news.filter", K::string},
    {"news.web.headers", K::string},
    {"news.web.templates", K::string},
    {"news.web.sigfile", K::string},
    {"news.web.sig.own", K::flag, news_word, gflag::news_web_sig_own},
    {"news.web.headers.own", K::flag, news_word, gflag::news_web_headers_own},
    {"news.web.templates.own", K::flag, news_word, gflag::news_web_templates_own},
    {"news.active.add", K::flag, news_word, gflag::news_active_add},
    {"proxy.web.local.access", K::permission},
    {"proxy.web.http.access", K::permission},
    {"proxy.web.ftp.access", K::permission},
    {"proxy.web.gopher.access", K::permission},
    {"proxy.telnet.access", K::permission},
    {"proxy.dynamic.access", K::flag, proxy_word, gflag::proxy_dynamic_access},
    {"proxy.spoof", K::string},
    {"proxy.socks", K::permission},
    {"proxy.raudio", K::permission},
    {"proxy.external.access", K::permission},
    {"proxy.filter", K::string},
    {"proxy.filter.note", K::flag, proxy_word, gflag::proxy_filter_note},
    {"proxy.url_allow.file", K::string},
    {"proxy.url_block.file", K::string},
    {"proxy.log", K::flag, proxy_word, gflag::proxy_log},
    {"proxy.cache", K::flag, proxy_word, gflag::proxy_cache},
    {"web.access", K::permission},
    {"web.cgi", K::flag, web_word, gflag::web_cgi},
    {"misc.execcmds", K::flag, misc_word, gflag::misc_execcmds},
    {"misc.ftpsu", K::flag, misc_word, gflag::misc_ftpsu},
    {"misc.config", K::flag, misc_word, gflag::misc_config},
    {"misc.desklock", K::flag, misc_word, gflag::misc_desklock},
    {"misc.dialin", K::flag, misc_word, gflag::misc_dialin},
    {"misc.telnet.shell", K::string},
    {"misc.default.dir", K::string},
};
// Both values and sizes_kb are resized to this count once any option of their kind is set.
constexpr std::size_t kOptionCount = std::size(kOptions);

// Pointers to members in FlagWord order; set.*kFlagWords[word] selects one of a set's uint32 flag
// fields.
constexpr std::uint32_t GroupOptions::*kFlagWords[] = {
    &GroupOptions::mail_flags, &GroupOptions::news_flags, &GroupOptions::proxy_flags,
    &GroupOptions::web_flags, &GroupOptions::misc_flags};

// These kinds are stored as text in values, sizes are stored in sizes_kb, and flags are stored as
// bits.
bool holds_text(GroupOptionKind kind) {
  return kind == K::string || kind == K::permission || kind == K::list;
}

// The table index of a key, or -1. Services pass the keys in lower case, so
// the exact map answers them; other spellings fall back to a scan.
int option_index(std::string_view key) {
  // Built once, on the first call; the map's views point at the string literals in kOptions.
  static const auto exact = [] {
    std::unordered_map<std::string_view, int> map;
    for (std::size_t i = 0; i < kOptionCount; ++i) map.emplace(kOptions[i].key, static_cast<int>(i));
    return map;
  }();
  if (auto it = exact.find(key); it != exact.end()) return it->second;
  // "Mail.Msg.Size" misses the map and is then found by a case-insensitive scan over the whole
  // table.
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (str_iequals(kOptions[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}

// The stored text of a string, permission or list option, or nullptr.
const std::optional<std::string>* text_slot(const GroupOptions& set, std::string_view key) {
  int i = option_index(key);
  // values can be shorter than the table, or empty, until group_option first sets a text option in
  // this set.
  if (i < 0 || !holds_text(kOptions[i].kind) || static_cast<std::size_t>(i) >= set.values.size()) {
    return nullptr;
  }
  return &set.values[static_cast<std::size_t>(i)];
}

// "100" -> 100; digits after optional blanks, anything else is 0 (no limit).
std::uint64_t parse_kilobytes(std::string_view value) {
  // kMax is the largest kilobyte count whose byte value fits in 64 bits; larger numbers, including
  // ones out of range for from_chars, are capped there. " 100k" gives 100, since parsing stops at
  // 'k'; "-5" and "" give 0, since from_chars rejects a sign for an unsigned type.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() / 1024;
  value = trim_blanks(value);
  std::uint64_t kb = 0;
  auto result = std::from_chars(value.data(), value.data() + value.size(), kb);
  if (result.ec == std::errc::result_out_of_range) return kMax;
  return result.ec == std::errc() ? std::min(kb, kMax) : 0;
}

// The sets are kept in file order, and the first one is the default group. path is kept for
// groups_save.
struct GroupList {
  std::vector<std::shared_ptr<GroupOptions>> sets;
  std::string path;
};

GroupList& groups() {
  static GroupList g;
  return g;
}

// "#12" (blanks allowed after "#", text after the number ignored): the number.
// A "#" line without a number is a comment.
std::optional<int> group_line_number(std::string_view line) {
  // line[0] is '#'. "#+12 staff" gives 12, "#-3" gives -3, and "# note" gives nothing.
  std::string_view rest = trim_blanks(line.substr(1));
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  int number = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return number;
}

std::string_view drop_leading_blanks(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return text.substr(i);
}

}  // namespace

// An unknown, non-text or unset key yields a static empty string, so this cannot tell unset from
// empty; has() can.
const std::string& GroupOptions::text(std::string_view key) const {
  static const std::string empty;
  const std::optional<std::string>* slot = text_slot(*this, key);
  return slot && *slot ? **slot : empty;
}

bool GroupOptions::has(std::string_view key) const {
  const std::optional<std::string>* slot = text_slot(*this, key);
  return slot && slot->has_value();
}

std::uint32_t GroupOptions::size(std::string_view key) const {
  int i = option_index(key);
  if (i < 0 || kOptions[i].kind != K::size || static_cast<std::size_t>(i) >= sizes_kb.size()) {
    return 0;
  }
  // The stored kilobytes become bytes, capped at 0xffffffff: 5000000 KB is 5120000000 bytes, which
  // reads as 4294967295. An unknown or unset key gives 0.
  std::uint64_t bytes = sizes_kb[static_cast<std::size_t>(i)] * 1024;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 0xffffffffu));
}

bool GroupOptions::flag(std::string_view key) const {
  int i = option_index(key);
  if (i < 0 || kOptions[i].kind != K::flag) return false;
  return (this->*kFlagWords[kOptions[i].word] & kOptions[i].bit) != 0;
}

bool GroupOptions::permits(std::string_view key, std::time_t now) const {
  int i = option_index(key);
  if (i < 0 || kOptions[i].kind != K::permission) return false;
  const std::optional<std::string>* slot = text_slot(*this, key);
  // An unset permission is passed to access_granted as an empty view, the same as an empty text.
  return access_granted(slot && *slot ? std::string_view(**slot) : std::string_view(), now);
}

bool group_option(GroupOptions& set, std::string_view key, std::string_view value) {
  int i = option_index(key);
  // An unknown key, or a value that contains CR, LF or NUL, is refused with nothing changed; the
  // explicit length 3 keeps the NUL among the characters searched for.
  if (i < 0 || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return false;
  }
  value = drop_leading_blanks(value);
  const OptionInfo& info = kOptions[i];
  auto slot = static_cast<std::size_t>(i);
  switch (info.kind) {
    case K::size:
      set.sizes_kb.resize(kOptionCount);
      set.sizes_kb[slot] = parse_kilobytes(value);
      break;
    case K::flag:
      bits_set(set.*kFlagWords[info.word], info.bit, yes_no_word(value) != 0);
      break;
    default:
      set.values.resize(kOptionCount);
      // The value is stored after dropping leading blanks only, so an empty value becomes
      // set-but-empty rather than unset.
      set.values[slot] = std::string(value);
      break;
  }
  return true;
}

std::optional<std::string> group_option(const GroupOptions& set, std::string_view key) {
  int i = option_index(key);
  if (i < 0) return std::nullopt;
  const OptionInfo& info = kOptions[i];
  auto slot = static_cast<std::size_t>(i);
  switch (info.kind) {
    case K::size:
      return std::to_string(slot < set.sizes_kb.size() ? set.sizes_kb[slot] : 0);
    case K::flag:
      return std::string((set.*kFlagWords[info.word] & info.bit) ? "yes" : "no");
    default:
      // An unset text reads as an empty string, the same as an empty value; groups_text checks the
      // slots itself to tell the two apart.
      return slot < set.values.size() && set.values[slot] ? *set.values[slot] : std::string();
  }
}

void group_copy(const GroupOptions& from, GroupOptions& to) {
  // Every field is copied except number, so the target keeps its group number.
  int number = to.number;
  to = from;
  to.number = number;
}

int groups_load(const std::string& path) {
  GroupList& g = groups();
  g.path = path;
  // The list is cleared before reading, so a failed read leaves no groups, and group_default then
  // returns null.
  g.sets.clear();
  try {
    std::optional<std::string> text = path.empty() ? std::nullopt : read_text_file(path);
    if (!text) return 1;
    return groups_parse(*text);
  } catch (const std::bad_alloc&) {
    // 2 means memory ran out; 1 means there was no path or read_text_file returned nothing.
    return 2;
  }
}

int groups_parse(std::string_view file_text) {
  GroupList& g = groups();
  g.sets.clear();
  // The sets are built in a local vector and moved into the list only at the end, or on running
  // out of memory.
  std::vector<std::shared_ptr<GroupOptions>> sets;
  // A key's value is applied when the next key line, group line or the end of
  // the file is reached, so continuation lines can extend it first.
  std::optional<std::string> key;
  std::string value;
  // Writes the pending key into the last set. A refused value is logged only for a known key, so
  // unknown keys are dropped silently. The pending key is cleared in every case.
  auto apply = [&] {
    if (key && !sets.empty() && !group_option(*sets.back(), *key, value) &&
        option_index(*key) >= 0) {
      log_message("Group option value refused: ", *key);
    }
    key.reset();
  };
  auto read_line = [&](std::string_view text) {
    // Empty lines and '|' lines do not apply the pending key, so a continuation line after them
    // still extends it.
    if (text.empty() || text[0] == '|') return;
    if (text[0] == '#') {
      if (auto number = group_line_number(text)) {
        apply();
        // A repeated group number makes a second set with that number; group_find returns the
        // first one.
        sets.push_back(std::make_shared<GroupOptions>());
        sets.back()->number = *number;
      }
      return;  // a "#" without a number is a comment
    }
    if (text[0] == '%') {
      apply();
      // apply() has just run, so a key line before the first group leaves nothing pending.
      if (sets.empty()) return;  // a key before the first group
      std::size_t colon = text.find(':');
      // The key is the text between '%' and the first ':', with blanks trimmed; without a ':' the
      // whole rest is the key and the value is empty. "% mail.msg.size : 200" gives key
      // "mail.msg.size" and value "200".
      key = std::string(trim_blanks(text.substr(1, colon == std::string_view::npos ? colon : colon - 1)));
      value = colon == std::string_view::npos ? std::string()
                                               : std::string(drop_leading_blanks(text.substr(colon + 1)));
      return;
    }
    std::string_view more = drop_leading_blanks(text);
    if (!key || more.empty()) return;
    // Continuations are joined with ','. For example, "%mail.address.send.block: a@x" followed by
    // "  b@y" gives "a@x,b@y", and there is no leading comma when the value was empty. A
    // blank-only line adds nothing.
    if (!value.empty()) value += ',';
    value += more;
  };
  try {
    for_each_line(file_text, read_line);
    apply();
  } catch (const std::bad_alloc&) {
    // The key pending at that moment may not have been applied.
    g.sets = std::move(sets);  // the sets read so far stay
    return 2;
  }
  g.sets = std::move(sets);
  return 0;
}

std::string groups_text() {
  std::string text;
  for (const auto& set : groups().sets) {
    strappendf(text, "#%d\n", set->number);
    for (std::size_t i = 0; i < kOptionCount; ++i) {
      // An unset text option is left out, so it reloads unset rather than
      // as an empty value.
      if (holds_text(kOptions[i].kind) && (i >= set->values.size() || !set->values[i])) continue;
      std::string_view key = kOptions[i].key;
      text += '%';
      text += key;
      text += ": ";
      text += *group_option(*set, key);
      text += '\n';
    }
  }
  return text;
}

int groups_save() {
  GroupList& g = groups();
  // ENOENT when the list was loaded with no path; nothing is written.
  if (g.path.empty()) return ENOENT;
  int err = file_write_atomic(g.path, groups_text(), true, 0600);
  if (err != 0) log_message("Couldn't save user group file: ", g.path + ": " + std::strerror(err));
  return err;
}

namespace {

// Changes the list, saves it, and puts the old list back when that fails.
int change_groups(const std::function<bool(std::vector<std::shared_ptr<GroupOptions>>&)>& change) {
  auto& sets = groups().sets;
  // Only the pointers are copied, so putting old back restores the list's membership but not
  // changes made inside a shared set.
  std::vector<std::shared_ptr<GroupOptions>> old = sets;
  // A change that returns false gives ENOENT without saving.
  if (!change(sets)) return ENOENT;
  int err = groups_save();
  if (err != 0) sets = std::move(old);
  return err;
}

}  // namespace

int group_store(std::shared_ptr<GroupOptions> set) {
  return change_groups([&](auto& sets) {
    auto at = std::find_if(sets.begin(), sets.end(), [&](const auto& s) { return s->number == set->number; });
    // A set with the same number is replaced where it stands, so the default keeps its first
    // place; a new number is appended at the end.
    if (at != sets.end()) *at = std::move(set);
    else sets.push_back(std::move(set));
    return true;
  });
}

int group_remove(int number) {
  return change_groups([&](auto& sets) {
    auto at = std::find_if(sets.begin(), sets.end(), [&](const auto& s) { return s->number == number; });
    if (at == sets.end()) return false;
    sets.erase(at);
    return true;
  });
}

std::shared_ptr<const GroupOptions> group_find(int number) {
  for (const auto& set : groups().sets) {
    if (set->number == number) return set;
  }
  return nullptr;
}

// The first set in file order, or null when no sets are loaded.
std::shared_ptr<const GroupOptions> group_default() {
  const auto& sets = groups().sets;
  return sets.empty() ? nullptr : sets.front();
}

const std::vector<std::shared_ptr<GroupOptions>>& group_list() { return groups().sets; }

GroupOptionKind group_option_kind(std::string_view key) {
  int i = option_index(key);
  // An unknown key is reported as a string option.
  return i < 0 ? K::string : kOptions[i].kind;
}

const std::vector<std::string_view>& group_option_keys() {
  // The keys in table order, which is the order groups_text writes them; the list is built once.
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const OptionInfo& info : kOptions) out.push_back(info.key);
    return out;
  }();
  return keys;
}

}  // namespace velmor
