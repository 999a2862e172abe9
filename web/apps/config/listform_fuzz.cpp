// Any list-editing form over a small task list: the walk ends, a refused
// form changes nothing, and whatever it keeps holds only storable values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/apps/config/listform.h"

using namespace velmor::web;
using namespace velmor::web::config;

// Splits the input as a form body, then builds a form keyed by alias for odd sizes and by command
// for even ones; only the odd form appends and clears fields on a rename. The walk then runs on
// the starting two-item list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  FormFields fields;
  while (!text.empty()) {  // "name=value&..." as the body holds them
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    std::size_t eq = pair.find('=');
    fields.emplace_back(std::string(pair.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
  }
  ListForm form;
  form.key_field = size % 2 ? "alias" : "command";
  form.fill = {"entry", "type", "mins", "hours"};
  form.append = size % 2;
  form.rename_clears = form.append;
  form.follows = "entry";
  // Empty values and any comma or colon are refused, matching the checks below.
  form.storable = [](std::string_view, std::string_view v) { return !v.empty() && plain_value(v, ",:"); };
  const std::vector<ListItem> start = {{"a", {{"mins", "1"}}}, {"b", {}}};
  std::vector<ListItem> items = start;
  ListEdit r = walk_list_form(fields, form, items);
  // An unchanged or refused walk can only leave the starting items, so their count must hold.
  if (r != ListEdit::changed && items.size() != start.size()) std::abort();
  for (const ListItem& i : items) {
    // The starting keys and values pass these checks, and every value the walk stores passed
    // storable, so any failure aborts.
    if (!plain_value(i.key, ",:") || i.key.empty()) std::abort();
    for (const auto& [n, v] : i.fields)
      if (!plain_value(v, ",:")) std::abort();
  }
  return 0;
}
