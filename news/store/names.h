// Names that become paths or keys: newsgroup names (dots become folders,
// so a name is checked before it is ever joined to a spool folder) and
// message IDs; and the group pattern lists of the group options.
#pragma once

#include <string_view>

namespace velmor::news {

inline constexpr std::size_t kNameMax = 250;

// Dot-separated components of letters, digits, "+", "-" and "_", none
// empty, none all digits (it would meet an article's number) and none
// "overview" (the group's overview file), at most 250 characters.
bool group_name_valid(std::string_view name);

// "<", printable characters other than blanks, ">", at most 250 in all,
// with nothing but the closing ">" being ">".
bool message_id_valid(std::string_view id);

// A list of patterns separated by commas, each optionally behind "!",
// ended by a space, CR or LF: a matching "!" pattern answers no at once, a
// matching plain one makes the answer yes and the scan goes on.
bool group_patterns_match(std::string_view list, std::string_view group);

}  // namespace velmor::news
