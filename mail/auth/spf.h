// Sender Policy Framework: whether the host that gave a message may send
// for the domain of its envelope sender (or, with an empty sender, of its
// HELO name). The domain's "v=spf1" TXT record is read through the loop's
// resolver (net_lookup_records) and evaluated mechanism by mechanism, with
// the limits that keep a hostile record cheap: ten mechanisms that need a
// lookup, two lookups that find nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/address.h"

namespace velmor::mail::auth {

enum class SpfResult { none, neutral, pass, fail, softfail, temperror, permerror };

// The result's name in an Authentication-Results field ("pass", "softfail"...).
std::string_view spf_result_name(SpfResult result);

struct SpfOutcome {
  SpfResult result = SpfResult::none;
  std::string domain;  // the domain checked (the sender's, or the HELO name)
  std::string reason;  // a short text for the field's comment; may be empty
};

// A check under way; destroying it cancels it (`done` is then never called).
class SpfCheck {
 public:
  virtual ~SpfCheck() = default;
};

// Checks `client` against the record of `domain`; `sender` is the envelope
// sender (local@domain, or empty for a bounce: then postmaster@<helo>) and
// `helo` the HELO name, both for the record's macros. `done` is called
// once, possibly before this returns.
std::unique_ptr<SpfCheck> spf_check(const IpAddress& client, std::string_view domain, std::string_view sender,
                                    std::string_view helo, std::function<void(SpfOutcome)> done);

}  // namespace velmor::mail::auth
