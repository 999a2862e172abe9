// Any text as a domain's SPF record, with a zone the rest of the input
// writes: the check ends once, at once (the zone answers at once), with a
// result, and the limits hold its lookups to the most a record may cost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "mail/auth/records.h"
#include "mail/auth/test_zone.h"

using namespace velmor;
using namespace velmor::mail::auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  bool v6 = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  testing::TestZone zone;
  // Line 1 is the record of fuzz.example; each further line "name type data".
  std::size_t nl = text.find('\n');
  zone.add("fuzz.example", "TXT", text.substr(0, nl));
  while (nl != std::string_view::npos) {
    text.remove_prefix(nl + 1);
    nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::size_t a = line.find(' ');
    if (a == std::string_view::npos) continue;
    std::size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    zone.add(line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1));
  }
  auto client = IpAddress::parse(v6 ? "2001:db8::7" : "192.0.2.7");
  int calls = 0;
  auto check = spf_check(zone.lookup(), *client, "fuzz.example", "user@fuzz.example", "helo.fuzz.example",
                         [&](SpfOutcome) { ++calls; });
  if (calls != 1) std::abort();
  // The domain's record, then ten terms at most, an MX or PTR term asking
  // for eleven names' worth.
  if (zone.asked > 1 + 10 * 11) std::abort();
  return 0;
}
