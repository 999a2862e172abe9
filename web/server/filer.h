// The file manager of the administration pages: lists, shows, saves
// (from a text field or an upload), copies, renames, stamps and deletes the
// files of the installation's folder for members of an administering group
// (misc.config). Every name is a path below that folder, taken step by step
// from its descriptor without following links; "..", "." and empty steps,
// absolute paths and control characters are refused, and nothing read from
// a file reaches a page unescaped.
//
// The current folder is the form's "dir" (set by "filer cdir"); the other
// functions name files in it ("src", "dest", "filename", "selected").
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/output.h"
#include "web/lang/page.h"

namespace velmor::web {

// One entry of a folder, as a listing shows it.
struct ListingEntry {
  std::string name;
  bool folder = false;
  std::uint64_t size = 0;
  std::time_t stamp = 0;
};

// The folders and regular files of the open folder `fd` (links and special
// files left out; names starting with '.' only when `hidden`), folders
// first, each group by name.
std::vector<ListingEntry> folder_entries(int fd, bool hidden);

// A relative path whose every step is a plain name: no "", ".", ".." step,
// no leading '/', no control character. "" (the folder itself) passes.
bool filer_path_ok(std::string_view rel);

class Filer {
 public:
  // Whether `name` ("filer ...") was a function of the file manager; it has
  // run then (or been refused: "filer result" tells).
  bool function(std::string_view name, const PageRequest& request, bool admin, OutputSink& out);
  std::optional<std::string> variable(std::string_view name, bool admin);
  // The "filer list" loop over the current folder.
  LoopStep next(bool first, bool admin);

 private:
  std::string field(const PageRequest& request, std::string_view name) const;
  std::string path_of(std::string_view leaf) const;
  std::string change(std::string_view name, const PageRequest& request);
  void list();

  std::string dir_;     // the current folder, relative to the root ("" the root)
  std::string result_;  // of the last function
  std::vector<ListingEntry> entries_;
  bool listed_ = false;
  bool lost_ = false;   // the form's folder was refused
  std::size_t at_ = 0;  // 1-based position in the loop, 0 none
};

}  // namespace velmor::web
