/*
 * Keeps one process-wide list of named application makers: register_application adds a maker or
 * replaces the one whose name matches case-insensitively, find_application picks one by whole name
 * and then by prefix, and open_application calls the one it finds for a single request.
 */
#include "web/lang/apps.h"

#include <utility>
#include <vector>

#include "core/util.h"

namespace velmor::web {

namespace {

struct Registered {
  std::string name;
  ApplicationMaker make;
};

// A function-local static, so the list is built on first use whatever order the registering code
// runs in.
std::vector<Registered>& registry() {
  static std::vector<Registered> apps;
  return apps;
}

}  // namespace

// Registering "WebMail" after "webmail" swaps only the maker; the first spelling and its place in
// the list stay, and that place decides prefix matches.
void register_application(std::string name, ApplicationMaker make) {
  for (Registered& r : registry()) {
    if (str_iequals(r.name, name)) {
      r.make = std::move(make);
      return;
    }
  }
  registry().push_back({std::move(name), std::move(make)});
}

void clear_applications() { registry().clear(); }

const ApplicationMaker* find_application(std::string_view name) {
  // Without this, an empty name would begin every registered name and open the first one.
  if (name.empty()) return nullptr;
  for (const Registered& r : registry())
    if (str_iequals(r.name, name)) return &r.make;
  for (const Registered& r : registry())
    if (str_istarts_with(r.name, name)) return &r.make;
  return nullptr;
}

std::unique_ptr<Application> open_application(std::string_view name, const PageRequest& request,
                                              std::string_view path) {
  const ApplicationMaker* make = find_application(name);
  return make ? (*make)(request, path) : nullptr;
}

}  // namespace velmor::web
