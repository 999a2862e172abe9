// Any text as a DKIM-Signature field's value and as a key record: the tag
// parser never crashes and gives no empty or repeated name, and checking a
// signature made of it against the record (a fixed message) ends with a
// verdict, never a pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "mail/dkim/dkim.h"

using namespace velmor::mail::dkim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line is the signature's value, the rest the key record.
  std::size_t nl = text.find('\n');
  std::string_view value = text.substr(0, nl);
  std::string record(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
  for (std::string_view list : {value, std::string_view(record)}) {
    auto tags = parse_tags(list);
    if (!tags) continue;
    std::set<std::string> names;
    for (const Tag& t : *tags)
      if (t.name.empty() || !names.insert(t.name).second) std::abort();
  }
  static const std::string message = "From: a@b.example\r\nSubject: s\r\n\r\nbody\r\n";
  velmor::TextSource in(message);
  Check check = verify("DKIM-Signature:" + std::string(value), in, 0, Form::plain, record);
  if (check.result == Result::pass) std::abort();  // nobody can sign without the key
  return 0;
}
