/*
 * Runs spf_check against an in-memory TestZone built from a fixed record table and compares each
 * outcome with a table of expected results, once with answers given at once and once with answers
 * held until pump(). Further tests check that the lookup limits cap how many queries a check asks,
 * that destroying a running check cancels its held lookup so done never runs, and that macro
 * expansion gives the listed strings or a syntax error.
 */
#include "mail/auth/spf.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mail/auth/records.h"
#include "mail/auth/test_zone.h"

namespace velmor::mail::auth {
namespace {

// One record for TestZone::add: owner name, type ("FAIL" makes every lookup at that name fail) and
// data text.
struct ZoneLine {
  const char* name;
  const char* type;
  const char* data;
};

// A name may carry several records: pass.example's TXT that lacks "v=spf1" must not disturb its
// pass, while two.example's two v=spf1 records make a permerror.
const ZoneLine kZone[] = {
    {"pass.example", "TXT", "v=spf1 ip4:192.0.2.0/24 -all"},
    {"pass.example", "TXT", "an unrelated text record"},
    {"soft.example", "TXT", "v=spf1 ~all"},
    {"neutral.example", "TXT", "v=spf1 ?all"},
    {"nomatch.example", "TXT", "v=spf1 ip4:192.0.2.1"},
    {"norecord.example", "TXT", "v=spf10 -all"},
    {"case.example", "TXT", "V=SPF1 -ALL"},
    {"two.example", "TXT", "v=spf1 -all"},
    {"two.example", "TXT", "v=spf1 +all"},
    {"badip.example", "TXT", "v=spf1 ip4:192.0.2.300 -all"},
    {"badmech.example", "TXT", "v=spf1 foo:bar -all"},
    {"badlater.example", "TXT", "v=spf1 +all ip4:192.0.2"},
    {"badcidr.example", "TXT", "v=spf1 ip4:192.0.2.0/33 -all"},
    {"onelabel.example", "TXT", "v=spf1 a:localhost -all"},
    {"badmacro.example", "TXT", "v=spf1 exists:%{x}.example -all"},
    {"tab.example", "TXT", "v=spf1 a:h.example\t-all"},
    {"a.example", "TXT", "v=spf1 a -all"},
    {"a.example", "A", "192.0.2.10"},
    {"acidr.example", "TXT", "v=spf1 a:hosts.acidr.example/28 -all"},
    {"hosts.acidr.example", "A", "192.0.2.16"},
    {"a6.example", "TXT", "v=spf1 a//64 -all"},
    {"a6.example", "AAAA", "2001:db8:1:1::1"},
    {"ip6.example", "TXT", "v=spf1 ip6:2001:db8::/32 ip4:192.0.2.0/24 -all"},
    {"mx.example", "TXT", "v=spf1 mx -all"},
    {"mx.example", "MX", "mx1.mx.example"},
    {"mx.example", "MX", "mx2.mx.example"},
    {"mx1.mx.example", "A", "198.51.100.1"},
    {"mx2.mx.example", "A", "192.0.2.50"},
    {"mxmany.example", "TXT", "v=spf1 mx ?all"},
    {"ptr.example", "TXT", "v=spf1 ptr -all"},
    {"77.2.0.192.in-addr.arpa", "PTR", "elsewhere.example"},
    {"77.2.0.192.in-addr.arpa", "PTR", "host.ptr.example"},
    {"78.2.0.192.in-addr.arpa", "PTR", "host.ptr.example"},
    {"host.ptr.example", "A", "192.0.2.77"},
    {"exists.example", "TXT", "v=spf1 exists:%{ir}.%{v}._spf.%{d} -all"},
    {"77.2.0.192.in-addr._spf.exists.example", "A", "127.0.0.2"},
    {"users.example", "TXT", "v=spf1 exists:%{l}.%{o}._users.%{d2} -all"},
    {"alice.users.example._users.users.example", "A", "127.0.0.2"},
    {"postmaster.helo.example._users.users.example", "A", "127.0.0.2"},
    {"include.example", "TXT", "v=spf1 include:soft.example include:pass.example -all"},
    {"incnone.example", "TXT", "v=spf1 include:norecord.example -all"},
    {"loop.example", "TXT", "v=spf1 include:loop.example -all"},
    {"redirect.example", "TXT", "v=spf1 redirect=pass.example"},
    {"redirnone.example", "TXT", "v=spf1 redirect=norecord.example"},
    {"redirall.example", "TXT", "v=spf1 ?all redirect=pass.example"},
    {"redirtwice.example", "TXT", "v=spf1 redirect=pass.example redirect=soft.example"},
    {"modifiers.example", "TXT", "v=spf1 exp=why.%{d} x-custom=%{h}  +all"},
    {"ten.example", "TXT",
     "v=spf1 a:h.example a:h.example a:h.example a:h.example a:h.example "
     "a:h.example a:h.example a:h.example a:h.example a:h.example ip4:192.0.2.1 -all"},
    {"eleven.example", "TXT",
     "v=spf1 a:h.example a:h.example a:h.example a:h.example a:h.example "
     "a:h.example a:h.example a:h.example a:h.example a:h.example a:h.example ip4:192.0.2.1 -all"},
    {"h.example", "A", "203.0.113.1"},
    {"twovoid.example", "TXT", "v=spf1 a:v1.example mx:v2.example +all"},
    {"threevoid.example", "TXT", "v=spf1 a:v1.example mx:v2.example exists:v3.example +all"},
    {"servfail.example", "FAIL", ""},
    {"temp.example", "FAIL", ""},
    {"inctemp.example", "TXT", "v=spf1 include:temp.example -all"},
    {"atemp.example", "TXT", "v=spf1 a:temp.example -all"},
    {"ptrtemp.example", "TXT", "v=spf1 ptr:temp.example -all"},
};

// One expectation; an empty sender makes the check use postmaster at the HELO name, which check()
// passes as "helo.example".
struct Case {
  const char* domain;
  const char* client;
  SpfResult expected;
  const char* sender = "";
};

const Case kCases[] = {
    {"pass.example", "192.0.2.9", SpfResult::pass},
    {"pass.example", "198.51.100.9", SpfResult::fail},
    {"PASS.example.", "192.0.2.9", SpfResult::pass},
    {"soft.example", "192.0.2.9", SpfResult::softfail},
    {"neutral.example", "192.0.2.9", SpfResult::neutral},
    {"nomatch.example", "192.0.2.9", SpfResult::neutral},
    {"norecord.example", "192.0.2.9", SpfResult::none},
    {"absent.example", "192.0.2.9", SpfResult::none},
    {"nodot", "192.0.2.9", SpfResult::none},
    {"case.example", "192.0.2.9", SpfResult::fail},
    {"two.example", "192.0.2.9", SpfResult::permerror},
    {"badip.example", "192.0.2.9", SpfResult::permerror},
    {"badmech.example", "192.0.2.9", SpfResult::permerror},
    {"badlater.example", "192.0.2.9", SpfResult::permerror},
    {"badcidr.example", "192.0.2.9", SpfResult::permerror},
    {"onelabel.example", "192.0.2.9", SpfResult::permerror},
    {"badmacro.example", "192.0.2.9", SpfResult::permerror},
    {"tab.example", "192.0.2.9", SpfResult::permerror},
    {"a.example", "192.0.2.10", SpfResult::pass},
    {"a.example", "192.0.2.11", SpfResult::fail},
    {"acidr.example", "192.0.2.31", SpfResult::pass},
    {"acidr.example", "192.0.2.32", SpfResult::fail},
    {"a6.example", "2001:db8:1:1::99", SpfResult::pass},
    {"a6.example", "2001:db8:1:2::1", SpfResult::fail},
    {"ip6.example", "2001:db8:ff::1", SpfResult::pass},
    {"ip6.example", "2001:db9::1", SpfResult::fail},
    {"ip6.example", "192.0.2.200", SpfResult::pass},
    {"mx.example", "192.0.2.50", SpfResult::pass},
    {"mx.example", "192.0.2.51", SpfResult::fail},
    {"mxmany.example", "192.0.2.1", SpfResult::permerror},
    {"ptr.example", "192.0.2.77", SpfResult::pass},
    {"ptr.example", "192.0.2.78", SpfResult::fail},
    {"ptr.example", "192.0.2.79", SpfResult::fail},
    {"exists.example", "192.0.2.77", SpfResult::pass},
    {"exists.example", "192.0.2.78", SpfResult::fail},
    {"users.example", "192.0.2.1", SpfResult::pass, "alice@users.example"},
    {"users.example", "192.0.2.1", SpfResult::fail, "bob@users.example"},
    {"users.example", "192.0.2.1", SpfResult::pass, ""},
    {"include.example", "192.0.2.9", SpfResult::pass},
    {"include.example", "198.51.100.9", SpfResult::fail},
    {"incnone.example", "192.0.2.9", SpfResult::permerror},
    {"loop.example", "192.0.2.9", SpfResult::permerror},
    {"redirect.example", "192.0.2.9", SpfResult::pass},
    {"redirect.example", "198.51.100.9", SpfResult::fail},
    {"redirnone.example", "192.0.2.9", SpfResult::permerror},
    {"redirall.example", "192.0.2.9", SpfResult::neutral},
    {"redirtwice.example", "192.0.2.9", SpfResult::permerror},
    {"modifiers.example", "192.0.2.9", SpfResult::pass},
    {"ten.example", "192.0.2.1", SpfResult::pass},
    {"eleven.example", "192.0.2.1", SpfResult::permerror},
    {"twovoid.example", "192.0.2.1", SpfResult::pass},
    {"threevoid.example", "192.0.2.1", SpfResult::permerror},
    {"servfail.example", "192.0.2.1", SpfResult::temperror},
    {"inctemp.example", "192.0.2.1", SpfResult::temperror},
    {"atemp.example", "192.0.2.1", SpfResult::temperror},
    {"ptrtemp.example", "192.0.2.1", SpfResult::fail},
};

// A fresh fixture per test; within one test the zone and its counters are shared by every check,
// so asked keeps growing unless reset.
class SpfTest : public ::testing::Test {
 protected:
  SpfTest() {
    for (const ZoneLine& z : kZone) zone.add(z.name, z.type, z.data);
    // mxmany.example gets eleven MX names, m0 to m10, generated here rather than listed, and its
    // case expects permerror.
    for (int k = 0; k < 11; ++k) zone.add("mxmany.example", "MX", "m" + std::to_string(k) + ".example");
  }
  // Runs one case and returns its outcome, or nothing if done was never called.
  std::optional<SpfOutcome> check(const Case& c) {
    std::optional<SpfOutcome> got;
    auto client = IpAddress::parse(c.client);
    // running must live until pump() is done: destroying the check cancels its held lookups, and
    // with deferred answers done would then never run.
    auto running = spf_check(zone.lookup(), *client, c.domain, c.sender, "helo.example",
                             [&](SpfOutcome o) { got = std::move(o); });
    // With deferred answers this answers each held lookup, and those the answers start, until the
    // check ends; with immediate answers done has already run and nothing is held.
    zone.pump();
    return got;
  }
  testing::TestZone zone;
};

// Every case gives the same result whether the answers come at once or later.
TEST_F(SpfTest, RecordsGiveTheirResults) {
  // The second pass repeats every case with deferred answers, so a result that depends on when
  // answers arrive shows up as a mismatch there.
  for (bool deferred : {false, true}) {
    zone.deferred = deferred;
    for (const Case& c : kCases) {
      auto got = check(c);
      ASSERT_TRUE(got) << c.domain << " " << c.client;
      EXPECT_EQ(spf_result_name(got->result), spf_result_name(c.expected))
          << c.domain << " " << c.client << " " << c.sender << (deferred ? " deferred" : "") << ": " << got->reason;
      // The outcome's domain is the caller's text unchanged, so "PASS.example." keeps its case and
      // trailing dot.
      EXPECT_EQ(got->domain, c.domain);
    }
  }
}

// For eleven.example, one TXT query plus ten A queries for its a:h.example terms makes 11, and the
// eleventh term ends the check without asking; for loop.example, one TXT query plus one per
// include of itself, up to ten, also makes 11.
TEST_F(SpfTest, LimitsStopTheLookups) {
  // The eleventh address lookup is never asked, and a loop ends there too.
  for (const char* domain : {"eleven.example", "loop.example"}) {
    // Reset for each domain so the bound holds for each check on its own.
    zone.asked = 0;
    auto got = check({domain, "192.0.2.1", SpfResult::permerror});
    EXPECT_LE(zone.asked, 11) << domain;
    // Both must end with a reason naming the lookup limit, so the self-include is stopped by that
    // count.
    EXPECT_NE(got->reason.find("10 lookups"), std::string::npos) << got->reason;
  }
}

TEST_F(SpfTest, DestroyingACheckCancelsItsLookup) {
  zone.deferred = true;
  bool called = false;
  auto running = spf_check(zone.lookup(), *IpAddress::parse("192.0.2.50"), "mx.example", "", "h.example",
                           [&](SpfOutcome) { called = true; });
  // Only the query for mx.example's record is held: every later query depends on its answer.
  ASSERT_EQ(zone.held(), 1u);
  // Destroying the check removes its held lookup through the zone's cancel function, which counts
  // it.
  running.reset();
  EXPECT_EQ(zone.cancelled, 1);
  // Nothing is left to answer, so done could only run if the lookup had outlived its check.
  zone.pump();
  EXPECT_FALSE(called);
}

// v6 differs from v4 only in its client, so %{ir} gives the 32 reversed nibbles and %{v} gives
// "ip6" in place of "in-addr".
TEST(SpfMacroTest, ExpandsAsTheExamplesSay) {
  // Sender domain and checked domain are both email.example.com here, so %{d2} keeps the last two
  // labels, example.com, and %{dr} reverses all three.
  SpfMacroContext v4{"strong-bad@email.example.com", "email.example.com", *IpAddress::parse("192.0.2.3"), "mx.example.org"};
  SpfMacroContext v6 = v4;
  v6.client = *IpAddress::parse("2001:db8::cb01");
  struct {
    const SpfMacroContext& context;
    const char* text;
    const char* expanded;  // nullptr: a syntax error
  } cases[] = {
      {v4, "%{s}", "strong-bad@email.example.com"},
      {v4, "%{o}", "email.example.com"},
      {v4, "%{d}", "email.example.com"},
      {v4, "%{d4}", "email.example.com"},
      {v4, "%{d3}", "email.example.com"},
      {v4, "%{d2}", "example.com"},
      {v4, "%{d1}", "com"},
      {v4, "%{dr}", "com.example.email"},
      {v4, "%{d2r}", "example.email"},
      {v4, "%{l}", "strong-bad"},
      {v4, "%{l-}", "strong.bad"},
      {v4, "%{lr}", "strong-bad"},
      {v4, "%{lr-}", "bad.strong"},
      {v4, "%{l1r-}", "strong"},
      {v4, "%{ir}.%{v}._spf.%{d2}", "3.2.0.192.in-addr._spf.example.com"},
      {v4, "%{lr-}.lp._spf.%{d2}", "bad.strong.lp._spf.example.com"},
      {v4, "%{lr-}.lp.%{ir}.%{v}._spf.%{d2}", "bad.strong.lp.3.2.0.192.in-addr._spf.example.com"},
      {v4, "%{ir}.%{v}.%{l1r-}.lp._spf.%{d2}", "3.2.0.192.in-addr.strong.lp._spf.example.com"},
      {v4, "%{d2}.trusted-domains.example.net", "example.com.trusted-domains.example.net"},
      {v6, "%{ir}.%{v}._spf.%{d2}",
       "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6._spf.example.com"},
      {v4, "%{S}", "strong-bad%40email.example.com"},
      {v4, "%{h}%%%_%-%{p}", "mx.example.org% %20unknown"},
      {v4, "%{l-+}", "strong.bad"},
      {v4, "%{x}", nullptr},
      {v4, "%{d0}", nullptr},
      {v4, "%{c}", nullptr},
      {v4, "%{d", nullptr},
      {v4, "50%", nullptr},
      {v4, "%a", nullptr},
  };
  // Among the cases, %{S} URL-escapes so '@' becomes %40, "%%", "%_" and "%-" give a percent sign,
  // a blank and "%20", and %{p} gives "unknown" with no validated name.
  for (const auto& c : cases) {
    auto got = spf_expand(c.text, c.context);
    if (c.expanded) {
      EXPECT_EQ(got.value_or("(syntax error)"), c.expanded) << c.text;
    } else {
      // The streamed *got is only evaluated when the expectation fails, that is when got holds a
      // value.
      EXPECT_FALSE(got) << c.text << " -> " << *got;
    }
  }
}

}  // namespace
}  // namespace velmor::mail::auth
