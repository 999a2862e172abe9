// The process-wide words, and the name this host goes by.
#include "core/globals.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velmor {

std::time_t server_now = 0;
std::atomic<std::uint32_t> progress_code{0};
volatile std::sig_atomic_t quit_flag = 0;
std::uint32_t log_mask = 0;
std::uint32_t status_bits = 0;
SuitePaths paths;

const char* platform() {
  // Built once on first call; when uname fails the text is "[Linux]".
  static const std::string text = [] {
    utsname u{};
    if (::uname(&u) != 0) return std::string("[Linux]");
    return "[" + std::string(u.sysname) + "/" + u.machine + "]";
  }();
  return text.c_str();
}

const std::string& host_name() {
  static const std::string name = [] {
    // The environment's name wins over the system's; the domain is joined with a dot only when it
    // is set and not empty.
    const char* host = std::getenv("inet$hostname");
    if (host && *host) {
      std::string n = host;
      const char* domain = std::getenv("inet$localdomain");
      if (domain && *domain) n += std::string(".") + domain;
      return n;
    }
    std::vector<char> buf(256);
    while (gethostname(buf.data(), buf.size()) != 0 && buf.size() < 65536) buf.resize(buf.size() * 2);
    // The last byte is zeroed so the text ends inside the buffer even if gethostname filled it or
    // the loop stopped at 65536 bytes.
    buf.back() = 0;
    std::string n(buf.data());
    return n.empty() ? std::string("localhost") : n;
  }();
  return name;
}

}  // namespace velmor
