// Any text read as a .webmailrc and as a .addresses file: what is written
// back reads as the same settings and, once written, the same book.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/apps/mail/files.h"

using namespace velmor::web::mail;

namespace {

bool same(const AddressEntry& a, const AddressEntry& b) {
  return a.alias == b.alias && a.name == b.name && a.email == b.email && a.address == b.address &&
         a.phone == b.phone && a.fax == b.fax && a.misc == b.misc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  MailSettings s = parse_settings(text);
  MailSettings back = parse_settings(settings_text(s));
  if (back.name != s.name || back.reply_to != s.reply_to || back.sent != s.sent || back.email != s.email)
    std::abort();
  std::vector<AddressEntry> once = parse_addresses(addresses_text(parse_addresses(text)));
  std::vector<AddressEntry> twice = parse_addresses(addresses_text(once));
  if (once.size() != twice.size()) std::abort();
  for (std::size_t i = 0; i < once.size(); ++i) {
    if (!same(once[i], twice[i])) std::abort();
  }
  return 0;
}
