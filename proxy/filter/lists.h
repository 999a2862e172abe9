// The filter's list files: URL allow and block lists and banned phrases,
// one pattern a line. Each file is read once and kept until its stamp
// (modification time, size, inode) changes on disk, so an administrator's
// edit counts from the next request without a reload.
//
// A list file is the administrator's: a file over the size limit is left
// where it is, logged once and ignored; a block list grown by the content
// filter is written back whole through a hidden file, a sync and a rename,
// with every line it had (comments too) and the new URLs after them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::proxy::filter {

enum class ListKind { phrases, block, allow };

// Longer lines are cut to this; a file larger than kMaxListBytes is ignored.
inline constexpr std::size_t kMaxPatternBytes = 252;
inline constexpr std::int64_t kMaxListBytes = 1048576;

// The patterns of a list file's text, in file order: one a line (CR or LF
// ends it), empty lines and lines beginning with '|' left out, lower-cased
// (every match ignores case) and cut to kMaxPatternBytes.
std::vector<std::string> parse_list(std::string_view text);

struct FileStamp {
  std::int64_t mtime_ns = 0, size = -1;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

struct ListFile {
  std::string path;
  ListKind kind = ListKind::block;
  FileStamp stamp;
  std::vector<std::string> entries;  // the file's patterns, then `added`
  std::vector<std::string> added;    // grown in memory, not yet in the file
  bool too_large = false;
};

class Lists {
 public:
  // The patterns of `path` (read again when its stamp changed), or nullptr
  // for an empty path, a missing or unreadable file, or one over the limit.
  const ListFile* load(const std::string& path, ListKind kind);
  // Adds `url` to a block list and starts writing the file. False when the
  // list cannot be had.
  bool grow(const std::string& path, std::string_view url);
  // Writes every grown list that is not being written already.
  void save_dirty();
  void clear() { files_.clear(); }

 private:
  void save(ListFile& list);
  std::map<std::string, std::unique_ptr<ListFile>, std::less<>> files_;
  std::map<std::string, bool, std::less<>> saving_;
};

Lists& suite_lists();

}  // namespace velmor::proxy::filter
