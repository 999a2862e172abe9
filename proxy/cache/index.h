// The cache's files: where the body of file number n lives, and the index
// that lists every complete entry, one line each, seven TAB-separated
// fields: URL, modified, expires, file type, size, flags, file number.
// The loader only reads the file and hands the text to parse_index, which
// is what the fuzzer drives.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::proxy::cache {

// File numbers run from 0 to this; the name keeps twelve digits.
inline constexpr std::int64_t kMaxFileNumber = 999'999'999;
// A URL longer than this is never stored, so every index line reads back.
inline constexpr std::size_t kMaxUrl = 4096;

// Flags kept in the index.
inline constexpr unsigned kLocked = 0x01;          // never replaced or removed
inline constexpr unsigned kExplicitExpiry = 0x04;  // `expires` is the origin's deadline
inline constexpr unsigned kStoredFlags = kLocked | kExplicitExpiry;

struct IndexEntry {
  std::string url;
  std::time_t modified = 0;  // when it was fetched; its Last-Modified
  std::time_t expires = 0;   // the deadline (kExplicitExpiry), else the last use
  int file_type = 0;
  std::uint64_t size = 0;
  unsigned flags = 0;
  std::uint32_t file = 0;
  bool operator==(const IndexEntry&) const = default;
};

// "<dir>/<(n >> 10) & 255>/<(n >> 6) & 255>/<n>", the folders three digits
// and the leaf twelve.
std::string cache_file_path(std::string_view dir, std::uint32_t n);

// Whether a URL can be an index line's first field (no control byte, not
// too long, not empty).
bool url_storable(std::string_view url);

std::string index_line(const IndexEntry& e);

// The entries of an index text. A line is dropped when it does not hold
// seven fields, a field is not a number in its range, its size is 0, or
// its URL or file number was taken by a line before it. `dropped` counts them.
std::vector<IndexEntry> parse_index(std::string_view text, std::size_t* dropped = nullptr);

}  // namespace velmor::proxy::cache
