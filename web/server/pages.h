// Where the web server's folders are, and the pages it renders through the
// page language: .shtml pages, error pages from their templates and the
// folder listing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/lang/page.h"

namespace velmor {
class SafeDir;
struct SafeResult;
}

namespace velmor::web {

// A whole small file (a template, an auth file, at most 1 MB) below `dir`;
// nullopt when it cannot be read (`why`, when given, tells: missing or not).
std::optional<std::string> read_small(const SafeDir& dir, const std::string& rel, SafeResult* why = nullptr);

// The web root (web.dir, else "wwwpages" in the installation).
std::string web_root();
// The error templates' folder below the web root (web.error.path, else "errors").
std::string error_folder();
// The error page `page` (the template "page", else "page.html", else
// "page.shtml" in the error folder) rendered for `request`; nullopt when no
// template can be read or it does not render to a page at once.
std::optional<std::string> render_error_page(PageRequest request, std::string_view page);

}  // namespace velmor::web
