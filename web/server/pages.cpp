#include "web/server/pages.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/config.h"
#include "core/safedir.h"
#include "web/server/session.h"

namespace velmor::web {

std::optional<std::string> read_small(const SafeDir& dir, const std::string& rel, SafeResult* why) {
  UniqueFd fd;
  SafeResult r = dir.open_file(rel, O_RDONLY, fd);
  if (why) *why = r;
  if (!r.ok()) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 1024 * 1024) return std::nullopt;
  }
  return text;
}

std::string web_root() {
  const std::string& dir = text_of(config.web_dir);
  return dir.empty() ? std::string("wwwpages") : dir;
}

std::string error_page_dir() {
  const std::string& dir = text_of(config.web_error_path);
  std::string rel = dir.empty() ? std::string("errors") : dir;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  return web_root() + "/" + rel;
}

std::optional<std::string> render_error_page(const Request*, std::string_view page) {
  SafeDir dir;
  if (!SafeDir::open_root(error_page_dir(), dir).ok()) return std::nullopt;
  for (const char* ext : {"", ".html", ".shtml"}) {
    if (std::optional<std::string> text = read_small(dir, std::string(page) + ext)) return text;
  }
  return std::nullopt;
}

}  // namespace velmor::web
