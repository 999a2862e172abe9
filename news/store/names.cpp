/*
 * Checks the text forms that later become spool paths or lookup keys: newsgroup names split on
 * dots, message IDs held between angle brackets, and comma lists of wildcard patterns with an
 * optional "!" in front. Each check makes one pass over its input and keeps no state between
 * calls.
 */
#include "news/store/names.h"

#include "core/util.h"

namespace velmor::news {

bool group_name_valid(std::string_view name) {
  if (name.empty() || name.size() > kNameMax) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('.', start);
    // The last component runs to the end of the name; for "a.b", start 2 and end npos give "b".
    std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "overview") return false;
    bool digits = true;
    for (char c : part) {
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && c != '+' && c != '-' && c != '_') return false;
      digits = digits && c >= '0' && c <= '9';
    }
    // An all-digit component is refused wherever it stands, so "a.1.b" fails just as "a.b.1" does.
    if (digits) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool message_id_valid(std::string_view id) {
  if (id.size() < 3 || id.size() > kNameMax || id.front() != '<' || id.back() != '>') return false;
  // Only the characters between the brackets are scanned; "<>" has none, but the size check has
  // already refused it.
  for (std::size_t i = 1; i + 1 < id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c <= ' ' || c >= 127 || c == '>' || c == '<') return false;
  }
  return true;
}

bool group_patterns_match(std::string_view list, std::string_view group) {
  // Anything after the first blank or line end is ignored, so the list "a.b x.y" holds only the
  // pattern "a.b".
  list = list.substr(0, list.find_first_of(" \r\n"));
  bool yes = false;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view pattern = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    bool negated = !pattern.empty() && pattern.front() == '!';
    if (negated) pattern.remove_prefix(1);
    // An empty pattern, such as one between two commas or a bare "!", is skipped and matches
    // nothing.
    if (pattern.empty() || !wildcard_match(group, pattern)) continue;
    // A matching negated pattern wins wherever it stands, so "!local.test,local.*" and
    // "local.*,!local.test" both answer no for local.test.
    if (negated) return false;
    yes = true;
  }
  return yes;
}

}  // namespace velmor::news
