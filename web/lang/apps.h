// The suite's applications by name ("webmail", "webnews", "proxy",
// "config", "diary"). Each registers how it opens once, at start; a folder
// bound to one by its auth file, or a page's "external task", then opens
// it for one request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/lang/page.h"

namespace velmor::web {

// Opens the application for one request and the template at `path`;
// nullptr when it cannot serve this request (the page renders without it).
using ApplicationMaker = std::function<std::unique_ptr<Application>(const PageRequest& request, std::string_view path)>;

void register_application(std::string name, ApplicationMaker make);
// Forgets every application (tests).
void clear_applications();

// The registered application `name` names: compared case-insensitively, a
// whole name first, else the first registered whose name `name` begins
// ("web" opens the first of "webmail" and "webnews" registered). Null when
// none does.
const ApplicationMaker* find_application(std::string_view name);
std::unique_ptr<Application> open_application(std::string_view name, const PageRequest& request,
                                              std::string_view path);

}  // namespace velmor::web
