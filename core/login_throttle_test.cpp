#include "core/login_throttle.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace velmor {
namespace {

using Gate = LoginThrottle::Gate;
constexpr std::time_t T = 100000;

// One attempt after another against one throttle: the gate it finds, then
// (for a failure) the wait before its answer.
struct Step {
  std::time_t at;
  const char* peer;
  const char* account;
  enum { look, fail, succeed } act;
  Gate gate;
  int delay_s = 0;  // of a failure
};

TEST(LoginThrottle, GuessesFromOutsideAreHeldLongerThenRefusedAndTheSiteItselfStaysIn) {
  const char* stranger = "198.51.100.2";
  const char* other = "203.0.113.9";
  const char* third = "203.0.113.10";
  const char* inside = "192.168.1.5";
  const std::vector<Step> steps = {
      // Three free failures, answered a second late.
      {T, stranger, "ann", Step::fail, Gate::open, 1},
      {T, stranger, "ann", Step::fail, Gate::open, 1},
      {T, stranger, "ann", Step::fail, Gate::open, 1},
      // Then each one holds the address and the account for longer.
      {T, stranger, "ann", Step::fail, Gate::open, 1},
      {T, stranger, "bob", Step::look, Gate::held},    // the address is held whatever the name
      {T, other, "ann", Step::look, Gate::held},       // the account too, from anywhere outside
      {T, other, "", Step::look, Gate::open},          // an unknown name from elsewhere is not
      {T + 1, stranger, "ann", Step::fail, Gate::open, 2},
      {T + 2, stranger, "ann", Step::look, Gate::held},
      {T + 3, stranger, "ann", Step::fail, Gate::open, 4},  // 5 failures: held 4 s
      {T + 4, stranger, "ann", Step::fail, Gate::held, 8},  // tried while held: counted all the same
      {T + 4, other, "ann", Step::fail, Gate::held, 15},  // the account's eighth
      {T + 5, stranger, "ann", Step::fail, Gate::held, 15},
      {T + 5, stranger, "ann", Step::fail, Gate::held, 15},
      {T + 5, stranger, "ann", Step::fail, Gate::held, 15},  // the tenth: refused
      {T + 600, stranger, "ann", Step::look, Gate::refused},
      {T + 600, other, "ann", Step::look, Gate::refused},
      // The real user inside is never held, and logging in there leaves
      // the strangers' count on the account as it was.
      {T + 600, inside, "ann", Step::succeed, Gate::open},
      {T + 600, other, "ann", Step::look, Gate::refused},
      {T + 600, "127.0.0.1", "ann", Step::look, Gate::open},
      // Every attempt keeps the refusal going; quiet for the whole period
      // ends it.
      {T + 900, stranger, "ann", Step::fail, Gate::refused, 15},
      {T + 900 + LoginThrottle::kQuietPeriod - 1, stranger, "zed", Step::look, Gate::refused},
      {T + 900 + LoginThrottle::kQuietPeriod, stranger, "ann", Step::look, Gate::open},
      // Failures inside are answered later and later, never held.
      {T, inside, "cy", Step::fail, Gate::open, 1},
      {T, inside, "cy", Step::fail, Gate::open, 1},
      {T, inside, "cy", Step::fail, Gate::open, 1},
      {T, inside, "cy", Step::fail, Gate::open, 1},
      {T, inside, "cy", Step::fail, Gate::open, 2},
      {T, inside, "cy", Step::look, Gate::open},
      {T, other, "cy", Step::look, Gate::open},  // nor do they count against the account
      // A success from outside clears the address and the account.
      {T, third, "dan", Step::fail, Gate::open, 1},
      {T, third, "dan", Step::fail, Gate::open, 1},
      {T, third, "dan", Step::fail, Gate::open, 1},
      {T, third, "dan", Step::succeed, Gate::open},
      {T, third, "dan", Step::fail, Gate::open, 1},
      {T, third, "dan", Step::fail, Gate::open, 1},
      {T, third, "dan", Step::fail, Gate::open, 1},
      {T, third, "dan", Step::look, Gate::open},
      // An IPv6 stranger is one whatever address of its /64 it takes; the
      // site's own IPv6 ranges are inside.
      {T, "2001:db8:5::1", "", Step::fail, Gate::open, 1},
      {T, "2001:db8:5::2", "", Step::fail, Gate::open, 1},
      {T, "2001:db8:5::3", "", Step::fail, Gate::open, 1},
      {T, "2001:db8:5::4", "", Step::fail, Gate::open, 1},
      {T, "2001:db8:5:0:ffff::9", "", Step::look, Gate::held},
      {T, "2001:db8:5:1::1", "", Step::look, Gate::open},
      {T, "fd00::7", "", Step::fail, Gate::open, 1},
      {T, "fd00::7", "", Step::fail, Gate::open, 1},
      {T, "fd00::7", "", Step::fail, Gate::open, 1},
      {T, "fd00::7", "", Step::fail, Gate::open, 1},
      {T, "fd00::7", "", Step::look, Gate::open},
  };
  LoginThrottle throttle;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << ": " << s.peer << " " << s.account);
    const IpAddress peer = *IpAddress::parse(s.peer);
    EXPECT_EQ(throttle.gate(s.account, peer, s.at).gate, s.gate);
    if (s.act == Step::fail) {
      EXPECT_EQ(throttle.failed(s.account, peer, s.at), std::chrono::seconds(s.delay_s));
    } else if (s.act == Step::succeed) {
      throttle.succeeded(s.account, peer);
    }
  }
}

TEST(LoginThrottle, TheLogNamesEachHoldAndRefusalAndTheTablesStayBounded) {
  LoginThrottle throttle;
  const IpAddress peer = *IpAddress::parse("198.51.100.2");
  std::string note;
  for (int i = 1; i <= 3; ++i) throttle.failed("Ann", peer, T, &note);
  EXPECT_EQ(note, "");
  throttle.failed("Ann", peer, T, &note);
  EXPECT_EQ(note, "logins from 198.51.100.2 held for 1 s after 4 failures; logins for ann held for 1 s after 4 failures");
  for (int i = 5; i <= 10; ++i) throttle.failed("ann", peer, T, &note);
  EXPECT_EQ(note,
            "logins from 198.51.100.2 refused for 15 minutes after 10 failures; "
            "logins for ann refused for 15 minutes after 10 failures");
  throttle.failed("ann", peer, T, &note);
  EXPECT_EQ(note, "");  // still refused: nothing new to say
  // Addresses past the bound push out the quietest, never the table's size.
  for (std::uint32_t i = 1; i <= LoginThrottle::kMaxEntries; ++i) throttle.failed("", IpAddress::v4(htonl(0x0b000000 + i)), T + 1);
  EXPECT_EQ(throttle.gate("", peer, T + 1).gate, Gate::open);  // the oldest went first
  EXPECT_EQ(throttle.gate("ann", peer, T + 1).gate, Gate::refused);  // the account is its own table
}

}  // namespace
}  // namespace velmor
