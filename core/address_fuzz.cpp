// Any text as an address, an address rule and an address list: nothing
// crashes, what is printed reads back to the same address or rule, and a
// list written out reads back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/address.h"
#include "core/config.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = IpAddress::parse(text)) {
    if (IpAddress::parse(a->text()) != a) std::abort();
    sockaddr_storage storage{};
    socklen_t length = a->to_sockaddr(storage, 25);
    auto back = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
    // A mapped IPv4 literal comes back from a socket as IPv4; all else as it went.
    if (!back || (back != a && back->text() != a->text().substr(7))) std::abort();
  }
  for (RuleSyntax syntax : {RuleSyntax::loose, RuleSyntax::strict}) {
    if (auto rule = address_rule_parse(text, syntax)) {
      if (address_rule_parse(address_rule_text(*rule)) != rule) std::abort();
      if (address_rule_parse(address_rule_text(*rule), RuleSyntax::strict) != rule) std::abort();
      (void)rule->matches(rule->address);
    }
  }
  AddressList list = address_list_parse(text);
  if (address_list_parse(address_list_text(list)) != list) std::abort();
  return 0;
}
