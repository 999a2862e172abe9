// Any auth file text, read as the first file of a web root and again as a
// deeper one in a home: no crash, and a home never gains code to run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/server/auth_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  velmor::web::AuthSettings s;
  velmor::web::auth_apply(text, s, velmor::web::AuthPlace::web_root);
  velmor::web::AuthSettings home;
  velmor::web::auth_apply(text, home, velmor::web::AuthPlace::home);
  velmor::web::auth_apply(text, home, velmor::web::AuthPlace::home);
  if (home.cgi_exec || !home.external_task.empty()) std::abort();
  if (home.homepage_dir.find('/') != std::string_view::npos || home.homepage_dir.starts_with(".")) std::abort();
  (void)s.time_blocked(0);
  return 0;
}
