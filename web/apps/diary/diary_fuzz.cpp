// Any .diary file: reading ends, and what it reads is written back in a
// form that reads as the same entries (so a save never changes a diary).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/apps/diary/diary.h"

using namespace velmor::web::diary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string once = format_diary(parse_diary(text));
  Diary again = parse_diary(once);
  if (format_diary(again) != once) std::abort();
  for (const Entry& e : again.entries)
    if (e.number < 1 || e.number >= again.next_number) std::abort();
  return 0;
}
