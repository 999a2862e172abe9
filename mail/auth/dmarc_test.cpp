/*
 * Tests organisational_domain on a table of names, and dmarc_check against a TestZone of "_dmarc"
 * TXT records. Each case gives a From domain, an SPF result and its domain, the domains of
 * verified DKIM signatures and a pct= sample. It expects a result, a policy and the domain whose
 * record was used. Every case runs twice: once with the zone answering at once, once with the zone
 * deferring answers until pump(), so both ways an answer can arrive are covered.
 */
#include "mail/auth/dmarc.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mail/auth/records.h"
#include "mail/auth/test_zone.h"

namespace velmor::mail::auth {
namespace {

// Case and trailing dots are dropped ("Mail.Example.COM." gives example.com). A short label under
// a two-letter code keeps three labels (shop.co.uk), but "a.co.com" keeps two. A name with an
// empty label comes back as given.
TEST(DmarcTest, OrganisationalDomains) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "example.com"},         {"a.b.example.com", "example.com"},
      {"Mail.Example.COM.", "example.com"},   {"www.shop.co.uk", "shop.co.uk"},
      {"shop.co.uk", "shop.co.uk"},           {"x.y.com.au", "y.com.au"},
      {"a.b.co.jp", "b.co.jp"},               {"a.co.com", "co.com"},
      {"a.b.de", "b.de"},                     {"com", "com"},
      {"x.example.com..", "example.com"},     {"a..example.com", "a..example.com"},
  };
  for (const auto& [domain, organisational] : cases) EXPECT_EQ(organisational_domain(domain), organisational) << domain;
}

TEST(DmarcTest, PoliciesAndAlignment) {
  testing::TestZone zone;
  // Blanks around "=" still read as the version ("v = DMARC1"). Two records at two.net, a missing
  // p= at nop.net and a repeated p= at dup.net are expected to give permerror. other.net has no
  // record that reads as DMARC1, so it counts as having none.
  const std::pair<const char*, const char*> records[] = {
      {"_dmarc.example.com", "v=DMARC1; p=reject; sp=quarantine; rua=mailto:d@example.com"},
      {"_dmarc.own.example.com", "v=DMARC1; p=none"},
      {"_dmarc.strict.org", "v=DMARC1;p=quarantine;adkim=s;aspf=s"},
      {"_dmarc.pct.net", "v = DMARC1; p=reject; pct=20"},
      {"_dmarc.two.net", "v=DMARC1; p=reject"},
      {"_dmarc.two.net", "v=DMARC1; p=none"},
      {"_dmarc.nop.net", "v=DMARC1; sp=reject"},
      {"_dmarc.dup.net", "v=DMARC1; p=reject; p=none"},
      {"_dmarc.rua.net", "v=DMARC1; p=bogus; rua=mailto:d@rua.net"},
      {"_dmarc.other.net", "v=spf1 -all"},
      {"_dmarc.other.net", "v=DMARC10; p=reject"},
      {"_dmarc.shop.co.uk", "v=DMARC1; p=reject"},
  };
  for (const auto& [name, txt] : records) zone.add(name, "TXT", txt);
  // The case for temp.net expects this entry to give temperror.
  zone.add("_dmarc.temp.net", "FAIL", "");

  struct Case {
    const char* from;
    SpfResult spf;
    const char* spf_domain;
    std::vector<std::string> dkim;
    int sample;
    DmarcResult result;
    DmarcPolicy policy;
    const char* domain;  // whose record was used
  };
  using R = DmarcResult;
  using P = DmarcPolicy;
  const SpfResult pass = SpfResult::pass, fail = SpfResult::fail;
  // With pct=20, sample 19 is below 20, so p=reject applies. Sample 20 is not below it, and
  // quarantine is expected instead. news.example.com falls back to example.com's sp=quarantine.
  // Under aspf=s, mail.strict.org does not align, while STRICT.org does, since case is ignored.
  const Case cases[] = {
      {"example.com", pass, "example.com", {}, 0, R::pass, P::none, "example.com"},
      {"example.com", pass, "bounce.example.com", {}, 0, R::pass, P::none, "example.com"},
      {"example.com", pass, "bounce.other.org", {}, 0, R::fail, P::reject, "example.com"},
      {"example.com", SpfResult::softfail, "example.com", {}, 0, R::fail, P::reject, "example.com"},
      {"example.com", fail, "example.com", {"other.org", "lists.example.com"}, 0, R::pass, P::none, "example.com"},
      {"Example.COM", fail, "", {"other.org"}, 0, R::fail, P::reject, "example.com"},
      {"news.example.com", fail, "", {}, 0, R::fail, P::quarantine, "example.com"},
      {"own.example.com", fail, "", {}, 0, R::fail, P::none, "own.example.com"},
      {"strict.org", fail, "", {"mail.strict.org"}, 0, R::fail, P::quarantine, "strict.org"},
      {"strict.org", pass, "mail.strict.org", {}, 0, R::fail, P::quarantine, "strict.org"},
      {"strict.org", pass, "STRICT.org", {}, 0, R::pass, P::none, "strict.org"},
      {"strict.org", fail, "", {"strict.org"}, 0, R::pass, P::none, "strict.org"},
      {"pct.net", fail, "", {}, 19, R::fail, P::reject, "pct.net"},
      {"pct.net", fail, "", {}, 20, R::fail, P::quarantine, "pct.net"},
      {"absent.net", fail, "", {}, 0, R::none, P::none, ""},
      {"other.net", fail, "", {}, 0, R::none, P::none, ""},
      {"temp.net", pass, "temp.net", {}, 0, R::temperror, P::none, "temp.net"},
      {"two.net", fail, "", {}, 0, R::permerror, P::none, "two.net"},
      {"nop.net", fail, "", {}, 0, R::permerror, P::none, "nop.net"},
      {"dup.net", fail, "", {}, 0, R::permerror, P::none, "dup.net"},
      {"rua.net", fail, "", {}, 0, R::fail, P::none, "rua.net"},
      {"mail.shop.co.uk", fail, "", {"co.uk"}, 0, R::fail, P::reject, "shop.co.uk"},
      {"nodot", pass, "nodot", {}, 0, R::none, P::none, ""},
  };
  for (bool deferred : {false, true}) {
    zone.deferred = deferred;
    for (const Case& c : cases) {
      std::optional<DmarcOutcome> got;
      DmarcInput input{c.from, SpfOutcome{c.spf, c.spf_domain, ""}, c.dkim};
      // running must live until pump(), since destroying the check cancels it.
      auto running = dmarc_check(zone.lookup(), input, c.sample, [&](DmarcOutcome o) { got = std::move(o); });
      // Delivers the answers the deferred zone held back; without this, got would stay empty in
      // the deferred pass.
      zone.pump();
      ASSERT_TRUE(got) << c.from;
      EXPECT_EQ(dmarc_result_name(got->result), dmarc_result_name(c.result)) << c.from << " " << c.spf_domain;
      EXPECT_EQ(static_cast<int>(got->policy), static_cast<int>(c.policy)) << c.from << " " << c.spf_domain;
      EXPECT_EQ(got->domain, c.domain) << c.from;
    }
  }
}

}  // namespace
}  // namespace velmor::mail::auth
