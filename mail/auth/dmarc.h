// Domain-based message authentication: whether a message's From domain is
// vouched for by an aligned SPF pass or DKIM signature, and what the
// domain's "_dmarc" record asks done with mail that is not. The record is
// looked up at the From domain, then at its organisational domain.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/auth/spf.h"

namespace velmor::mail::auth {

enum class DmarcResult { none, pass, fail, temperror, permerror };
enum class DmarcPolicy { none, quarantine, reject };

// The result's name in an Authentication-Results field.
std::string_view dmarc_result_name(DmarcResult result);

struct DmarcInput {
  std::string from_domain;                      // the one From address's domain
  SpfOutcome spf;                               // the MAIL FROM check
  std::vector<std::string> dkim_pass_domains;   // d= of every signature that verified
};

struct DmarcOutcome {
  DmarcResult result = DmarcResult::none;
  DmarcPolicy policy = DmarcPolicy::none;  // p= (sp= for a subdomain), after pct=
  std::string domain;                      // the domain whose record was used
};

class DmarcCheck {
 public:
  virtual ~DmarcCheck() = default;
};

// `done` is called once, possibly before this returns; destroying the
// check cancels it.
std::unique_ptr<DmarcCheck> dmarc_check(DmarcInput input, std::function<void(DmarcOutcome)> done);

// The organisational domain of `domain`: its last two labels, or three
// when the second-to-last is a short registry label under a country code
// ("example.co.uk").
std::string organisational_domain(std::string_view domain);

}  // namespace velmor::mail::auth
