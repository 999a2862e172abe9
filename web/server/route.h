// From a request target to what it names: the path decoded and checked, the
// query kept as sent, and a user's page told apart. Pure: no file is looked
// at here.
#pragma once

#include <string>
#include <string_view>

namespace velmor::web {

enum class RouteVerdict {
  ok,
  bad,        // not a target this server can read (400)
  forbidden,  // a way out of the tree, a NUL or a control byte (403)
  hidden,     // a step that starts with "." (404)
};

struct Route {
  RouteVerdict verdict = RouteVerdict::ok;
  std::string path;    // decoded, starting with "/", empty steps dropped; a final "/" kept
  std::string query;   // after "?", still escaped
  bool has_query = false;
  std::string user;    // "/~ann/...": the page owner ("" = the web root)
  bool user_slash = false;  // the owner's name was followed by a "/"
  bool has_caret = false;   // a '^' (refused without up_dir)
};

// `target` as the request line sent it (origin or absolute form).
Route route_target(std::string_view target);

// The path to send a client to, safe for a Location field: every byte
// outside the path characters escaped, so no CR or LF can reach the head.
std::string location_for(std::string_view path, std::string_view query, bool has_query);

}  // namespace velmor::web
