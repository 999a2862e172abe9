// The administration pages' application, "config": users, group option
// sets and scheduled tasks for members of an administering group (the
// option misc.config), and every user's own password. Each change is made
// through the store's own save and seen by the other services at once.
//
// Every changing action needs a request fit to change things (a POST with
// the user's form token from this site); without misc.config the loops
// have no items and only "update user" acts.
#pragma once

#include <memory>
#include <string_view>

#include "web/lang/apps.h"

namespace velmor::web::config {

// The results the pages show ("result").
enum class Result {
  ok = 0,
  mismatch = 1,   // the two passwords differ, or the current one is wrong
  exists = 2,     // the login or group is taken, or a group is still used
  no_home = 3,    // the home folder could not be made
  bad_field = 4,  // a field is missing or holds what its file cannot carry
  refused = 5,    // no right, or not a changing request
  not_saved = 6,  // the file could not be written
};

std::unique_ptr<Application> open_config(const PageRequest& request, std::string_view path);
void config_register();

}  // namespace velmor::web::config
