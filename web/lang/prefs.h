// Users' preference files in their homes: lines "%name: value", read by the
// "pref" variable and written by the "set pref" function. Everything below
// a home is reached from the home's verified descriptor without following
// links, and a preference file is one leaf name in the home itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/lang/page.h"

namespace velmor::web {

// Whether `name` may name a preference file: one leaf ("." and ".." and
// names with "/", NUL or control bytes are not).
bool pref_leaf(std::string_view name);
// The value of preference `name` in the user's file `file`, else in the same
// file of the group's default folder; nullopt when neither has it.
std::optional<std::string> pref_value(const PageRequest& request, std::string_view file, std::string_view name);
// Rewrites `home`/`file` from the fields whose names begin with '#': a line
// '%', the name without '#', ": ", the value (CR and LF dropped from both).
// The new file replaces the old by a rename. 0, or an errno value.
int write_prefs(const std::string& home, std::string_view file, const FormFields& fields);

}  // namespace velmor::web
