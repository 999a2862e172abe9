// The list-editing forms of the administration pages (scheduled tasks, mail
// aliases, cache requests): one form edits several items of a list, its
// fields read in the order they stand.
//
//   delete=...     the next key field removes the item it names
//   old=NAME       the next key field changes the item whose key is NAME
//   KEY=VALUE      with "old": that item gets the key VALUE (or goes, with
//                  "delete"); without: a new item VALUE at the list's head.
//                  It becomes the current item.
//   FIELD=VALUE    fills the current item (set, or appended for a list of
//                  targets such as an alias's entries)
//
// Nothing changes unless every value can be stored: a value the list's
// file could not carry (a line end, its separator) refuses the whole form.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/lang/page.h"

namespace velmor::web::config {

struct ListItem {
  std::string key;
  std::vector<std::pair<std::string, std::string>> fields;  // in order

  const std::string& get(std::string_view name) const;
};

struct ListForm {
  std::string key_field;            // "command", "alias", "url"
  std::vector<std::string> fill;    // the fields that fill the current item
  bool append = false;              // fill fields are appended, not set
  bool rename_clears = false;       // a changed key drops the item's fields
  std::string follows;              // append: the field that must come just before "type"
  // Whether `value` of the field `name` may be stored (the key field too).
  std::function<bool(std::string_view name, std::string_view value)> storable;
};

enum class ListEdit { changed, unchanged, refused };

ListEdit walk_list_form(const FormFields& fields, const ListForm& form, std::vector<ListItem>& items);

// No CR, LF or NUL, and none of `separators`.
bool plain_value(std::string_view value, std::string_view separators = {});

}  // namespace velmor::web::config
