/*
 * Applies a list-editing form to a copy of the list, field by field in order, and hands the copy
 * back only when something changed, so a refusal midway leaves the caller's list untouched. Marker
 * fields set pending state that only the next key field consumes, and fill fields act only on the
 * item that key field made current.
 */
#include "web/apps/config/listform.h"

#include <algorithm>
#include <optional>

#include "core/util.h"

namespace velmor::web::config {

namespace {
// An old name is cut to this many characters before it is matched.
constexpr std::size_t kMaxOld = 126;
}

// A name missing from the fields yields a reference to a static empty string, which stays valid
// for the caller.
const std::string& ListItem::get(std::string_view name) const {
  static const std::string none;
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return none;
}

bool plain_value(std::string_view value, std::string_view separators) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0' || separators.find(c) != std::string_view::npos) return false;
  return true;
}

ListEdit walk_list_form(const FormFields& fields, const ListForm& form, std::vector<ListItem>& items) {
  std::vector<ListItem> work = items;
  bool remove = false, changed = false;
  std::optional<std::string> old;
  // The item the fields that follow fill; kNone before one is named.
  // (A plain index: gcc 12 at -O2 misreads an optional one as uninitialised.)
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t current = kNone;
  std::string_view last;
  for (const auto& field : fields) {
    const std::string& name = field.first;
    const std::string& value = field.second;
    if (str_iequals(name, "delete")) {
      remove = true;
    } else if (str_iequals(name, "old")) {
      old = value.empty() ? std::nullopt : std::optional<std::string>(value.substr(0, kMaxOld));
    } else if (str_iequals(name, form.key_field)) {
      // Cleared first, so fill fields after an empty, unmatched or deleting key field go nowhere.
      current = kNone;
      if (!value.empty()) {
        // The key is checked before any lookup, even when it only confirms a deletion.
        if (!form.storable(name, value)) return ListEdit::refused;
        if (old) {
          auto at = std::find_if(work.begin(), work.end(), [&](const ListItem& i) { return str_iequals(i.key, *old); });
          if (at != work.end() && remove) {
            work.erase(at);
            changed = true;
          } else if (at != work.end()) {
            at->key = value;
            if (form.rename_clears) at->fields.clear();
            current = static_cast<std::size_t>(at - work.begin());
            changed = true;
          }
        } else if (!remove) {
          work.insert(work.begin(), ListItem{value, {}});
          current = 0;
          changed = true;
        }
      }
      // Delete and old apply to this key field only.
      remove = false;
      old.reset();
    } else if (current != kNone && std::any_of(form.fill.begin(), form.fill.end(),
                                      [&](const std::string& f) { return str_iequals(f, name); })) {
      // Stored under the lower-cased name, so Entry and entry are the same field.
      std::string key = str_lower(name);
      if (!form.storable(key, value)) return ListEdit::refused;
      auto& f = work[current].fields;
      if (form.append) {
        // In append mode a type counts only straight after the follows field; `last` is set for
        // every field, so in entry=a&type=x&type=y the y is dropped.
        bool dependent = key == "type" && !form.follows.empty();
        if (!dependent || str_iequals(last, form.follows)) f.emplace_back(key, value);
      } else {
        auto at = std::find_if(f.begin(), f.end(), [&](const auto& p) { return p.first == key; });
        if (at != f.end()) at->second = value;
        else f.emplace_back(key, value);
      }
      // Any fill counts as a change, even one that stores a value already held.
      changed = true;
    }
    last = name;
  }
  if (!changed) return ListEdit::unchanged;
  items = std::move(work);
  return ListEdit::changed;
}

}  // namespace velmor::web::config
