/*
 * Runs the file manager that admin pages drive through "filer ..." functions and variables, inside
 * one current folder below the web root. function() handles a form's actions: changing folder,
 * listing, showing a file, and, when the request may change files, saving, deleting, renaming,
 * copying and stamping through change(). next() steps a page loop over the listing cached in
 * entries_, and variable() reads the current entry through the 1-based cursor at_. dir_, listed_,
 * entries_, at_, lost_ and result_ carry state between these calls, and a folder change marks the
 * listing stale so the next loop reads it again.
 */
#include "web/server/filer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/globals.h"
#include "core/log.h"
#include "core/safedir.h"
#include "core/util.h"
#include "web/server/pages.h"

namespace velmor::web {

namespace {

// Reading stops at this count before sorting, so which entries are kept depends on readdir order.
constexpr std::size_t kMaxEntries = 10000;
constexpr std::size_t kMaxPath = 1024;

// A name one step deep; filer_path_ok adds the length, control-character and "."/".." rules.
bool leaf_ok(std::string_view name) { return !name.empty() && name.find('/') == std::string_view::npos && filer_path_ok(name); }

}  // namespace

std::vector<ListingEntry> folder_entries(int fd, bool hidden) {
  std::vector<ListingEntry> entries;
  // fdopendir takes ownership of the descriptor it gets and closedir closes it, so it gets a
  // duplicate and the caller's fd stays open. If the duplication fails, fdopendir fails and the
  // list is empty.
  DIR* d = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!d) return entries;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    struct stat st {};
    // fstatat without following links, so symbolic links are neither folders nor regular files and
    // are left out below.
    if (n == "." || n == ".." || (!hidden && n.front() == '.') ||
        ::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    entries.push_back({n, S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size), st.st_mtime});
    if (entries.size() >= kMaxEntries) break;
  }
  ::closedir(d);
  // Folders come first, then names in byte order.
  std::sort(entries.begin(), entries.end(), [](const ListingEntry& a, const ListingEntry& b) {
    return a.folder != b.folder ? a.folder : a.name < b.name;
  });
  return entries;
}

bool filer_path_ok(std::string_view rel) {
  if (rel.size() > kMaxPath) return false;
  // An empty path is the top folder.
  if (rel.empty()) return true;
  if (std::any_of(rel.begin(), rel.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return false;
  // Every slash-separated step must be non-empty and not "." or "..", so leading, trailing and
  // doubled slashes fail. For "a/b" the steps are "a" (at 0) and "b" (at 2); the loop ends at 4.
  // For "a/" the second step is empty.
  for (std::size_t at = 0; at <= rel.size();) {
    std::size_t end = std::min(rel.find('/', at), rel.size());
    std::string_view step = rel.substr(at, end - at);
    if (step.empty() || step == "." || step == "..") return false;
    at = end + 1;
  }
  return true;
}

std::string Filer::field(const PageRequest& request, std::string_view name) const {
  // Body fields win over query fields, and the first case-insensitive name match is taken.
  for (const FormFields* fields : {&request.body_fields, &request.query_fields})
    for (const auto& [n, v] : *fields)
      if (str_iequals(n, name)) return v;
  return {};
}

std::string Filer::path_of(std::string_view leaf) const {
  return dir_.empty() ? std::string(leaf) : dir_ + "/" + std::string(leaf);
}

void Filer::list() {
  entries_.clear();
  listed_ = true;
  SafeDir root, dir;
  if (!SafeDir::open_root(paths.root, root).ok()) return;
  if (dir_.empty()) entries_ = folder_entries(root.fd(), true);
  else if (root.open_dir(dir_, false, dir).ok()) entries_ = folder_entries(dir.fd(), true);
}

bool Filer::function(std::string_view name, const PageRequest& request, bool admin, OutputSink& out) {
  // Returns false so that other handlers can take names not meant for the file manager.
  if (!str_istarts_with(name, "filer ")) return false;
  std::string_view what = trim_blanks(name.substr(6));
  if (!admin) {
    result_ = "refused";
    return true;
  }
  // After a failed folder change, every later function does nothing, and result_ keeps "bad name".
  if (lost_) return true;
  SafeDir root;
  if (!SafeDir::open_root(paths.root, root).ok()) {
    result_ = "failed";
    return true;
  }
  if (str_iequals(what, "cdir") || str_iequals(what, "parent")) {
    std::string dir = str_iequals(what, "cdir") ? field(request, "dir") : std::string(path_dir(dir_));
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    SafeDir sub;
    // An empty dir is the top folder and needs no opening.
    if (!filer_path_ok(dir) || (!dir.empty() && !root.open_dir(dir, false, sub).ok())) {
      result_ = "bad name";
      lost_ = true;  // nothing more acts in a folder other than the form meant
      return true;
    }
    dir_ = dir;
    // Marks the listing stale, so the next loop reads the new folder.
    listed_ = false;
    result_ = "done";
  } else if (str_iequals(what, "index init")) {
    list();
  } else if (str_iequals(what, "type")) {
    // The text always goes into the page escaped: a file may hold what a
    // stranger wrote (a log line, a message).
    std::string src = field(request, "src");
    // Only a single name in the current folder can be shown.
    std::optional<std::string> text = leaf_ok(src) ? read_small(root, path_of(src)) : std::nullopt;
    result_ = text ? "done" : "bad name";
    if (text) out.send(html_escape(*text));
  } else if (str_iequals(what, "settype") || str_iequals(what, "content type")) {
    result_ = "done";  // files here carry no type of their own
  } else {
    // Any other name is a changing function. Only "done" marks the listing stale and logs the
    // action with the user.
    result_ = request.may_change ? change(what, request) : "refused";
    if (result_ == "done") {
      listed_ = false;
      log_message("WEB file manager: " + std::string(what) + " by ", request.user);
    }
  }
  return true;
}

// The changing functions, in the current folder.
std::string Filer::change(std::string_view what, const PageRequest& request) {
  SafeDir root, dir;
  if (!SafeDir::open_root(paths.root, root).ok()) return "failed";
  // At the top, the root handle itself serves as the current folder.
  if (dir_.empty()) dir = std::move(root);
  else if (!root.open_dir(dir_, false, dir).ok()) return "bad name";
  std::string src = field(request, "src"), dest = field(request, "dest");
  if (str_iequals(what, "save")) {
    // An upload, or the text of the field "body", under "filename" (an
    // upload keeps its own name when none is given).
    std::string name = field(request, "filename");
    const FormFile* upload = nullptr;
    // When several files came up with names, the last one is used.
    for (const FormFile& f : request.body_files)
      if (!f.filename.empty()) upload = &f;
    if (name.empty() && upload) name = std::string(path_leaf(upload->filename));
    if (!leaf_ok(name)) return "bad name";
    std::string data = upload ? upload->data : field(request, "body");
    if (!upload) {
      // A browser's text area sends CR LF.
      std::string plain;
      // Drops a CR only when an LF follows, so "a\r\nb" becomes "a\nb" and a lone CR stays.
      for (std::size_t i = 0; i < data.size(); ++i)
        if (!(data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')) plain += data[i];
      data = std::move(plain);
    }
    struct stat st {};
    // An existing folder, link or other non-regular entry under that name is refused rather than
    // replaced.
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) return "bad name";
    return dir.replace_file(name, data, 0640) == 0 ? "done" : "failed";
  }
  if (str_iequals(what, "delete")) {
    std::vector<std::string> names;
    for (const auto& [n, v] : request.body_fields)
      if (str_iequals(n, "selected") || str_iequals(n, "filename")) names.push_back(v);
    if (names.empty()) return "bad name";
    // Every name must open as a file before any is removed, so one bad name removes nothing.
    for (const std::string& n : names) {
      UniqueFd fd;
      if (!leaf_ok(n) || !dir.open_file(n, O_RDONLY, fd).ok()) return "bad name";
    }
    // The results of the removals are not checked; only the folder sync decides "done".
    for (const std::string& n : names) dir.remove(n);
    return dir.sync() == 0 ? "done" : "failed";
  }
  if (!leaf_ok(src)) return "bad name";
  UniqueFd in;
  if (!dir.open_file(src, O_RDONLY, in).ok()) return "bad name";
  // futimens with null times sets the access and modification times to now.
  if (str_iequals(what, "stamp")) return ::futimens(in.get(), nullptr) == 0 ? "done" : "failed";
  if (!leaf_ok(dest) || dest == src) return "bad name";
  // Rename and copy never overwrite an existing dest.
  if (dir.has(dest)) return "exists";
  if (str_iequals(what, "rename")) return dir.rename(src, dest) == 0 && dir.sync() == 0 ? "done" : "failed";
  if (str_iequals(what, "copy")) {
    std::optional<std::string> text = read_small(dir, src);
    // Any nullopt from read_small is reported as "too large".
    if (!text) return "too large";
    return dir.replace_file(dest, *text, 0640) == 0 ? "done" : "failed";
  }
  return "unknown";
}

std::optional<std::string> Filer::variable(std::string_view name, bool admin) {
  if (!str_istarts_with(name, "filer ")) return std::nullopt;
  std::string_view what = trim_blanks(name.substr(6));
  // The result is readable without admin, so a page can show "refused".
  if (str_iequals(what, "result")) return result_;
  if (!admin) return std::string();
  if (str_iequals(what, "dir")) return dir_;
  // "verify" only checks that the current folder still opens; "exists X" also looks for X in it.
  if (str_istarts_with(what, "exists ") || str_iequals(what, "verify")) {
    std::string leaf = str_iequals(what, "verify") ? std::string() : std::string(trim_blanks(what.substr(7)));
    SafeDir root, dir;
    if (!SafeDir::open_root(paths.root, root).ok()) return std::string();
    if (!dir_.empty() && !root.open_dir(dir_, false, dir).ok()) return std::string();
    if (leaf.empty()) return "ok";  // the current folder is there
    return leaf_ok(leaf) && (dir_.empty() ? root : dir).has(leaf) ? "ok" : "";
  }
  // at_ is 1-based: 0 before a loop and past the end after one, and both give empty values.
  if (at_ == 0 || at_ > entries_.size()) return std::string();
  const ListingEntry& e = entries_[at_ - 1];
  if (str_iequals(what, "leaf")) return e.name;
  if (str_iequals(what, "path")) return path_of(e.name);
  if (str_iequals(what, "alt") || str_iequals(what, "type")) return std::string(e.folder ? "dir" : "file");
  if (str_iequals(what, "size")) return e.folder ? std::string() : std::to_string(e.size);
  if (str_istarts_with(what, "stamp")) {
    std::string_view format = trim_blanks(what.substr(5));
    // With no format given, stamps read like "2027-11-24 18:00".
    return date_text(e.stamp, format.empty() ? std::string_view("%Y-%m-%d %H:%M") : format);
  }
  return std::string();
}

LoopStep Filer::next(bool first, bool admin) {
  // Lists only when a folder change or an edit left the listing stale, so the same loop repeated
  // within one page reuses it.
  if (first) {
    if (!listed_ && admin) list();
    at_ = 0;
  }
  if (!admin || lost_ || at_ >= entries_.size()) {
    // Puts at_ past the end so that variables read after the loop come back empty.
    at_ = entries_.size() + 1;
    return LoopStep::end;
  }
  // The first "again" leaves at_ at 1, which variable() reads as entries_[0].
  ++at_;
  return LoopStep::again;
}

}  // namespace velmor::web
