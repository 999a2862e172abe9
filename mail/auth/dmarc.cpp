// The DMARC evaluator: the policy record is read at the From domain, else
// at its organisational domain, and the message passes when an SPF pass or
// a verified DKIM signature is aligned with the From domain.
#include "mail/auth/dmarc.h"

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/util.h"
#include "mail/auth/records.h"
#include "mail/dkim/dkim.h"

namespace velmor::mail::auth {

std::string_view dmarc_result_name(DmarcResult result) {
  switch (result) {
    case DmarcResult::none: return "none";
    case DmarcResult::pass: return "pass";
    case DmarcResult::fail: return "fail";
    case DmarcResult::temperror: return "temperror";
    case DmarcResult::permerror: return "permerror";
  }
  // Used only for values outside the enum's listed cases.
  return "none";
}

namespace {

// Trailing dots are removed and the name is lower-cased, so "Example.COM." and "example.com"
// compare equal.
std::string plain_domain(std::string_view domain) {
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  return str_lower(domain);
}

// Empty labels are kept: "a..b" gives "a", "", "b", and an empty name gives one empty label.
std::vector<std::string_view> labels_of(std::string_view domain) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (std::size_t k = 0; k <= domain.size(); ++k) {
    if (k == domain.size() || domain[k] == '.') {
      labels.push_back(domain.substr(start, k - start));
      start = k + 1;
    }
  }
  return labels;
}

// A usable domain: two labels or more, each 1 to 63 characters.
bool valid_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  auto labels = labels_of(domain);
  return labels.size() >= 2 &&
         std::all_of(labels.begin(), labels.end(), [](std::string_view l) { return !l.empty() && l.size() <= 63; });
}

// Whether a TXT record is a DMARC record: it starts "v=DMARC1" (blanks
// around the '=' allowed) and the tag ends there.
bool dmarc_record(std::string_view txt) {
  // The 'v' and "DMARC1" must match case exactly. "v = DMARC1;p=none" passes, but "v=DMARC10"
  // fails because the tag goes on.
  txt = trim_blanks(txt);
  if (txt.empty() || txt[0] != 'v') return false;
  txt = trim_blanks(txt.substr(1));
  if (txt.empty() || txt[0] != '=') return false;
  txt = trim_blanks(txt.substr(1));
  if (txt.substr(0, 6) != "DMARC1") return false;
  txt.remove_prefix(6);
  return txt.empty() || txt[0] == ';' || txt[0] == ' ' || txt[0] == '\t';
}

std::optional<DmarcPolicy> policy_value(const std::string* value) {
  // This gives nullopt both for an absent tag and for an unknown value; parse_policy tells the two
  // apart by the tag text itself.
  if (!value) return std::nullopt;
  if (str_iequals(*value, "none")) return DmarcPolicy::none;
  if (str_iequals(*value, "quarantine")) return DmarcPolicy::quarantine;
  if (str_iequals(*value, "reject")) return DmarcPolicy::reject;
  return std::nullopt;
}

// The defaults are relaxed alignment, pct 100, and no sp, which means subdomains follow p.
struct Policy {
  DmarcPolicy p = DmarcPolicy::none;
  std::optional<DmarcPolicy> sp;
  bool strict_dkim = false;
  bool strict_spf = false;
  int pct = 100;
};

// A record's policy; nothing when it is broken beyond use.
std::optional<Policy> parse_policy(std::string_view txt) {
  auto tags = dkim::parse_tags(txt);
  if (!tags) return std::nullopt;
  Policy policy;
  auto p = policy_value(dkim::tag_value(*tags, "p"));
  const std::string* sp_text = dkim::tag_value(*tags, "sp");
  auto sp = policy_value(sp_text);
  // This covers a p that is missing or unknown, or an sp that is written but unknown. A rua value
  // with a ':' saves the record as p=none, and sp is dropped, so subdomains get none as well.
  if (!p || (sp_text && !sp)) {
    // Without a usable policy a record that names where reports go still
    // asks for monitoring: it counts as p=none.
    const std::string* rua = dkim::tag_value(*tags, "rua");
    if (!rua || rua->find(':') == std::string::npos) return std::nullopt;
    p = DmarcPolicy::none;
    sp.reset();
  }
  policy.p = *p;
  policy.sp = sp;
  auto mode = [&](std::string_view name) {
    const std::string* v = dkim::tag_value(*tags, name);
    return v && str_iequals(*v, "s");
  };
  policy.strict_dkim = mode("adkim");
  policy.strict_spf = mode("aspf");
  if (const std::string* pct = dkim::tag_value(*tags, "pct")) {
    // Only one to three digits are read. "150" is clamped to 100; "1000", "-1" or "" keep 100.
    // Because only digits reach stoi, it never throws.
    if (!pct->empty() && pct->size() <= 3 &&
        std::all_of(pct->begin(), pct->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      policy.pct = std::min(100, std::stoi(*pct));
    }
  }
  return policy;
}

bool aligned(std::string_view identifier, std::string_view from, bool strict) {
  std::string a = plain_domain(identifier);
  if (a.empty()) return false;
  if (strict) return a == from;
  // Relaxed alignment compares organisational domains, so "mail.example.co.uk" aligns with
  // "example.co.uk".
  return organisational_domain(a) == organisational_domain(from);
}

// start either finishes at once or calls look for the From domain; look may call look once more
// for the organisational domain, then ends in finish or evaluate, and evaluate ends in finish.
class Evaluation final : public DmarcCheck {
 public:
  Evaluation(RecordLookup lookup, DmarcInput input, int sample, std::function<void(DmarcOutcome)> done)
      : queue_(std::move(lookup)), input_(std::move(input)), sample_(sample), done_(std::move(done)) {}

  void start() {
    from_ = plain_domain(input_.from_domain);
    if (!valid_domain(from_)) return finish(DmarcResult::none);
    look(from_);
  }

 private:
  void look(const std::string& domain) {
    // domain is captured by value because the fallback call passes a local string. this is
    // captured too, so the check must outlive the query held in queue_.
    queue_.ask("_dmarc." + domain, kTypeTxt, [this, domain](RecordAnswer answer) {
      outcome_.domain = domain;
      // A failed lookup ends with temperror without trying the organisational domain.
      if (answer.result == MxResult::failed) return finish(DmarcResult::temperror);
      std::vector<const std::string*> records;
      if (answer.result == MxResult::found)
        for (const std::string& txt : answer.records)
          if (dmarc_record(txt)) records.push_back(&txt);
      if (records.empty()) {
        std::string organisational = organisational_domain(from_);
        // The fallback happens at most once. When from_ is already organisational, the first empty
        // answer ends with none.
        if (domain != organisational) return look(organisational);
        outcome_.domain.clear();
        return finish(DmarcResult::none);
      }
      if (records.size() > 1) return finish(DmarcResult::permerror);
      auto policy = parse_policy(*records[0]);
      if (!policy) return finish(DmarcResult::permerror);
      // The second argument is true only for a record found by the fallback, which makes sp apply.
      evaluate(*policy, domain != from_);
    });
  }

  void evaluate(const Policy& policy, bool at_organisational) {
    // A verified DKIM domain that is aligned passes the message even when SPF does not.
    bool pass = input_.spf.result == SpfResult::pass && aligned(input_.spf.domain, from_, policy.strict_spf);
    for (const std::string& d : input_.dkim_pass_domains) pass = pass || aligned(d, from_, policy.strict_dkim);
    if (pass) return finish(DmarcResult::pass);
    DmarcPolicy applied = at_organisational && policy.sp ? *policy.sp : policy.p;
    // A message outside the sample gets the next milder treatment.
    if (sample_ >= policy.pct) {
      applied = applied == DmarcPolicy::reject ? DmarcPolicy::quarantine : DmarcPolicy::none;
    }
    outcome_.policy = applied;
    finish(DmarcResult::fail);
  }

  void finish(DmarcResult result) {
    outcome_.result = result;
    // done_ is moved out first, because the callback may destroy this object and no member may be
    // touched after it runs.
    auto done = std::move(done_);
    done(std::move(outcome_));  // may destroy this check
  }

  LookupQueue queue_;
  DmarcInput input_;
  int sample_;
  std::function<void(DmarcOutcome)> done_;
  std::string from_;
  DmarcOutcome outcome_;
};

}  // namespace

std::string organisational_domain(std::string_view domain) {
  std::string name = plain_domain(domain);
  auto labels = labels_of(name);
  // A name with an empty label has no organisation to find.
  if (labels.size() <= 2 || std::any_of(labels.begin(), labels.end(), [](std::string_view l) { return l.empty(); }))
    return name;
  std::size_t keep = 2;
  std::string_view top = labels.back();
  std::string_view second = labels[labels.size() - 2];
  static constexpr std::string_view registries[] = {"ac",  "co",  "com", "edu", "gob", "gov", "govt",
                                                    "ltd", "mil", "ne",  "net", "nom", "or",  "org",
                                                    "plc", "sch", "go",  "gv",  "ad",  "ed",  "lg"};
  bool country = top.size() == 2 && std::all_of(top.begin(), top.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  // Three labels are kept under a two-letter top label whose second label is in the list:
  // "a.example.co.uk" gives "example.co.uk", "x.example.com" gives "example.com".
  if (country && std::find(std::begin(registries), std::end(registries), second) != std::end(registries)) keep = 3;
  // The labels point into name, so pointer subtraction gives the offset where the kept suffix
  // starts.
  std::size_t start = labels[labels.size() - keep].data() - name.data();
  return name.substr(start);
}

std::unique_ptr<DmarcCheck> dmarc_check(RecordLookup lookup, DmarcInput input, int sample,
                                        std::function<void(DmarcOutcome)> done) {
  auto check = std::make_unique<Evaluation>(std::move(lookup), std::move(input), sample, std::move(done));
  // start runs before the pointer is returned, so a From domain that is not usable calls done
  // inside this call.
  check->start();
  return check;
}

std::unique_ptr<DmarcCheck> dmarc_check(DmarcInput input, std::function<void(DmarcOutcome)> done) {
  // One generator, seeded once, serves every call. The remainder by 100 gives a sample from 0 to
  // 99.
  static std::minstd_rand draw{std::random_device{}()};
  int sample = static_cast<int>(draw() % 100);
  return dmarc_check(resolver_lookup(), std::move(input), sample, std::move(done));
}

}  // namespace velmor::mail::auth
