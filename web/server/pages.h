// Where the web server's folders are and the pages it makes itself: the
// error pages from their templates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor {
class SafeDir;
struct SafeResult;
}

namespace velmor::web {

struct Request;

// A whole small file (a template, an auth file, at most 1 MB) below `dir`;
// nullopt when it cannot be read (`why`, when given, tells: missing or not).
std::optional<std::string> read_small(const SafeDir& dir, const std::string& rel, SafeResult* why = nullptr);

// The web root (web.dir, else "wwwpages" in the installation).
std::string web_root();
// The error templates' folder (web.error.path below the web root, else "errors").
std::string error_page_dir();
// The error page `page` (the template "page", else "page.html", else
// "page.shtml" in the error folder) rendered for `request` (null: the
// request could not be read); nullopt when no template can be read.
std::optional<std::string> render_error_page(const Request* request, std::string_view page);

}  // namespace velmor::web
