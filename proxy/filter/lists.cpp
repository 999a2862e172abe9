#include "proxy/filter/lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/commit.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/strfmt.h"
#include "core/textfile.h"
#include "core/util.h"

namespace velmor::proxy::filter {

std::vector<std::string> parse_list(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '|') return;
    out.push_back(str_lower(line.substr(0, kMaxPatternBytes)));
  });
  return out;
}

namespace {

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

const ListFile* Lists::load(const std::string& path, ListKind kind) {
  if (path.empty()) return nullptr;
  auto it = files_.find(path);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Gone from the disk: its grown entries wait in memory for the next write.
    if (it == files_.end() || it->second->added.empty()) return nullptr;
    return it->second.get();
  }
  FileStamp now = stamp_of(st);
  if (it != files_.end() && it->second->stamp == now) return it->second->too_large ? nullptr : it->second.get();
  if (it == files_.end()) it = files_.emplace(path, std::make_unique<ListFile>()).first;
  ListFile& list = *it->second;
  list.path = path;
  list.kind = kind;
  list.stamp = now;
  list.entries.clear();
  list.too_large = now.size > kMaxListBytes;
  if (list.too_large) {
    // The administrator's file stays where it is; the group goes without it.
    log_write(strprintf("Proxy filter file (%s) was too large, ignored:", path.c_str()), logchan::errors,
              kLogUnbuffered);
    return nullptr;
  }
  std::optional<std::string> text = read_text_file(path);
  if (!text) return nullptr;
  list.entries = parse_list(*text);
  list.entries.insert(list.entries.end(), list.added.begin(), list.added.end());
  return &list;
}

bool Lists::grow(const std::string& path, std::string_view url) {
  if (path.empty() || url.empty()) return false;
  load(path, ListKind::block);
  auto it = files_.find(path);
  if (it == files_.end()) it = files_.emplace(path, std::make_unique<ListFile>()).first;
  ListFile& list = *it->second;
  list.path = path;
  list.kind = ListKind::block;
  // A URL is one line of the file: control bytes would make it several.
  std::string line;
  for (char ch : url.substr(0, kMaxPatternBytes))
    if (static_cast<unsigned char>(ch) > 0x20 && ch != 0x7f) line += ch;
  line = str_lower(line);
  if (line.empty()) return false;
  for (const std::string& e : list.entries)
    if (e == line) return true;
  list.added.push_back(line);
  list.entries.push_back(std::move(line));
  save(list);
  return true;
}

void Lists::save_dirty() {
  for (auto& [path, list] : files_)
    if (!list->added.empty()) save(*list);
}

// The file is written as it now is on the disk with the grown URLs after
// it, so an edit made meanwhile and every comment line are kept.
void Lists::save(ListFile& list) {
  if (saving_[list.path] || list.added.empty()) return;
  std::string text;
  if (file_size(list.path) <= kMaxListBytes) text = read_text_file(list.path).value_or(std::string());
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::size_t count = list.added.size();
  for (const std::string& url : list.added) text += url + "\n";
  std::string path = list.path;
  bool handed = commit_replace(path, text, [this, path, count](int error) {
    saving_[path] = false;
    auto it = files_.find(path);
    if (it == files_.end()) return;
    ListFile& l = *it->second;
    if (error != 0) {
      log_message("Proxy filter file not saved: " + path + ":", error_text(error));
      return;  // still grown: the next growth tries again
    }
    l.added.erase(l.added.begin(), l.added.begin() + static_cast<std::ptrdiff_t>(std::min(count, l.added.size())));
    if (!l.added.empty()) save(l);
  });
  if (!handed) {
    log_message("Proxy filter file not saved: " + path + ":", error_text(errno));
    return;
  }
  saving_[path] = true;
}

Lists& suite_lists() {
  static Lists lists;
  return lists;
}

}  // namespace velmor::proxy::filter
