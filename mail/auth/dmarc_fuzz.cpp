// Any text as DMARC records and a From domain: the check ends once with a
// result, a policy only comes with a failure, and the organisational domain
// is a suffix of the domain that stays put when taken again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/util.h"
#include "mail/auth/records.h"
#include "mail/auth/test_zone.h"

using namespace velmor;
using namespace velmor::mail::auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Line 1: the From domain; 2: its record; 3: its organisational domain's
  // record; 4: the domains of signatures that verified, blank-separated.
  std::vector<std::string_view> lines;
  for (int k = 0; k < 4; ++k) {
    std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  std::string from(lines[0]);
  std::string organisational = organisational_domain(from);
  std::string lower = str_lower(from);
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  if (lower.size() < organisational.size() || lower.compare(lower.size() - organisational.size(), std::string::npos, organisational) != 0)
    std::abort();
  if (organisational_domain(organisational) != organisational) std::abort();

  testing::TestZone zone;
  zone.add("_dmarc." + from, "TXT", lines[1]);
  zone.add("_dmarc." + organisational, "TXT", lines[2]);
  DmarcInput input;
  input.from_domain = from;
  input.spf = SpfOutcome{SpfResult::pass, std::string(lines[3].substr(0, lines[3].find(' '))), ""};
  std::string_view dkim = lines[3];
  while (!dkim.empty()) {
    std::size_t sp = dkim.find(' ');
    input.dkim_pass_domains.emplace_back(dkim.substr(0, sp));
    dkim = sp == std::string_view::npos ? std::string_view() : dkim.substr(sp + 1);
  }
  int calls = 0;
  auto check = dmarc_check(zone.lookup(), input, static_cast<int>(size % 100), [&](DmarcOutcome o) {
    ++calls;
    if (o.result != DmarcResult::fail && o.policy != DmarcPolicy::none) std::abort();
  });
  if (calls != 1) std::abort();
  return 0;
}
