/*
 * Reads and writes a user's preference files. A value is looked up by file name in the user's
 * home, then in the group's default folder, as a line of the form "%name: value". write_prefs
 * rebuilds the whole file in the home from the form fields whose names start with '#'. Every file
 * name must pass pref_leaf, and folders are opened through SafeDir.
 */
#include "web/lang/prefs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/safedir.h"
#include "core/textfile.h"
#include "core/util.h"

namespace velmor::web {

namespace {

constexpr std::size_t kMaxPrefFile = 1 << 20;
constexpr std::size_t kMaxPrefValue = 250;

std::optional<std::string> read_leaf(const std::string& folder, std::string_view file) {
  SafeDir dir;
  UniqueFd fd;
  if (folder.empty() || !SafeDir::open_root(folder, dir).ok() || !dir.open_file(file, O_RDONLY, fd).ok())
    return std::nullopt;
  std::string text;
  char buffer[8192];
  // Stops once 1 MiB is held, so up to one buffer more may be kept; a read error ends the loop and
  // what came so far is used.
  while (text.size() < kMaxPrefFile) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

std::optional<std::string> find_pref(std::string_view text, std::string_view name) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    // The first byte of a line is skipped unchecked (write_prefs puts '%' there); the first
    // matching line wins. "%Sig:  hello " with name "sig" gives "hello", cut to 250 bytes.
    if (found || line.size() < 2) return;
    std::string_view rest = line.substr(1);
    if (!str_istarts_with(rest, name) || rest.size() <= name.size() || rest[name.size()] != ':') return;
    std::string_view value = trim_blanks(rest.substr(name.size() + 1));
    found = std::string(value.substr(0, kMaxPrefValue));
  });
  return found;
}

void append_clean(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
}

}  // namespace

bool pref_leaf(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::optional<std::string> pref_value(const PageRequest& request, std::string_view file, std::string_view name) {
  if (!pref_leaf(file) || name.empty()) return std::nullopt;
  // A file in the home that lacks the name falls through to the group's default folder.
  for (const std::string* folder : {&request.home, &request.default_pref_dir}) {
    if (std::optional<std::string> text = read_leaf(*folder, file)) {
      if (std::optional<std::string> value = find_pref(*text, name)) return value;
    }
  }
  return std::nullopt;
}

// Field "#sig" with "a\r\nb" becomes the line "%sig: ab": dropping CR and LF keeps a value from
// starting a line of its own. The result is 0 or an errno value.
int write_prefs(const std::string& home, std::string_view file, const FormFields& fields) {
  if (!pref_leaf(file)) return EINVAL;
  std::string text;
  for (const auto& [name, value] : fields) {
    if (name.empty() || name[0] != '#') continue;
    text += '%';
    append_clean(text, std::string_view(name).substr(1));
    text += ": ";
    append_clean(text, value);
    text += '\n';
  }
  SafeDir dir;
  SafeResult opened = SafeDir::open_root(home, dir);
  if (!opened.ok()) return opened.error ? opened.error : EACCES;
  return dir.replace_file(file, text);
}

}  // namespace velmor::web
