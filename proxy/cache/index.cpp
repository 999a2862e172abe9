/*
 * Reads and writes the cache index, one entry per line of seven TAB-separated fields, and maps a
 * file number to the path of its body. index_line writes what parse_line reads back, and both mask
 * flags with kStoredFlags. parse_index feeds each line to parse_line and drops any line that fails
 * or repeats an earlier URL or file number.
 */
#include "proxy/cache/index.h"

#include <charconv>
#include <unordered_set>

#include "core/strfmt.h"

namespace velmor::proxy::cache {

namespace {

// Accepts only a whole decimal number within [low, high]. from_chars takes no leading blanks or
// '+', so " 5" and "+5" fail, and "-1" fails the range when low is 0.
template <class T>
bool number_field(std::string_view text, T low, T high, T& out) {
  if (text.empty()) return false;
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v < low || v > high) return false;
  out = v;
  return true;
}

bool parse_line(std::string_view line, IndexEntry& e) {
  std::string_view fields[7];
  std::size_t n = 0;
  // Splits off at most seven fields; a line with fewer leaves n below 7 and is refused below.
  while (n < 7) {
    std::size_t tab = line.find('\t');
    fields[n++] = line.substr(0, tab);
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
    if (n == 7) return false;  // an eighth field
  }
  if (n != 7 || !url_storable(fields[0])) return false;
  std::int64_t modified = 0, expires = 0, size = 0, flags = 0, file = 0, type = 0;
  constexpr std::int64_t kTimeMax = std::int64_t{1} << 40;
  if (!number_field<std::int64_t>(fields[1], 0, kTimeMax, modified) ||
      !number_field<std::int64_t>(fields[2], 0, kTimeMax, expires) ||
      !number_field<std::int64_t>(fields[3], 0, 0xFFFF, type) ||
      !number_field<std::int64_t>(fields[4], 1, std::int64_t{1} << 50, size) ||
      !number_field<std::int64_t>(fields[5], 0, 255, flags) ||
      !number_field<std::int64_t>(fields[6], 0, kMaxFileNumber, file))
    return false;
  e.url = std::string(fields[0]);
  e.modified = static_cast<std::time_t>(modified);
  e.expires = static_cast<std::time_t>(expires);
  e.file_type = static_cast<int>(type);
  e.size = static_cast<std::uint64_t>(size);
  // Bits outside kStoredFlags are dropped, not refused: flags 7 reads as 7 & 5 = 5.
  e.flags = static_cast<unsigned>(flags) & kStoredFlags;
  e.file = static_cast<std::uint32_t>(file);
  return true;
}

}  // namespace

// Example: n = 5000 gives folders (5000 >> 10) & 255 = 4 and (5000 >> 6) & 255 = 78, so
// "dir/004/078/000000005000"; the precision pads with zeros.
std::string cache_file_path(std::string_view dir, std::uint32_t n) {
  return strprintf("%.*s/%.3u/%.3u/%.12u", static_cast<int>(dir.size()), dir.data(), (n >> 10) & 255u,
                   (n >> 6) & 255u, n);
}

bool url_storable(std::string_view url) {
  if (url.empty() || url.size() > kMaxUrl) return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string index_line(const IndexEntry& e) {
  return strprintf("%s\t%lld\t%lld\t%d\t%llu\t%u\t%u\n", e.url.c_str(), static_cast<long long>(e.modified),
                   static_cast<long long>(e.expires), e.file_type, static_cast<unsigned long long>(e.size),
                   e.flags & kStoredFlags, e.file);
}

std::vector<IndexEntry> parse_index(std::string_view text, std::size_t* dropped) {
  std::vector<IndexEntry> out;
  std::unordered_set<std::string_view> urls;
  std::unordered_set<std::uint32_t> files;
  std::size_t bad = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    IndexEntry e;
    // The URL is the line's first field, so the line's first e.url.size() bytes are that URL as a
    // view into the text. A line repeating an earlier URL or file number is dropped, and the first
    // one is kept.
    if (!parse_line(line, e) || urls.count(line.substr(0, e.url.size())) || files.count(e.file)) {
      ++bad;
      continue;
    }
    urls.insert(line.substr(0, e.url.size()));  // a view into `text`, which outlives the set
    files.insert(e.file);
    out.push_back(std::move(e));
  }
  if (dropped) *dropped = bad;
  return out;
}

}  // namespace velmor::proxy::cache
