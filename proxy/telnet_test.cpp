#include "proxy/telnet.h"

#include <gtest/gtest.h>

namespace velmor::proxy {
namespace {

TEST(TelnetTarget, HostAndPortAsPeopleTypeThem) {
  struct Case {
    const char* line;
    const char* host;  // nullptr: no target
    int port;
  } cases[] = {
      {"open far.test 2323", "far.test", 2323}, {"OPEN far.test", "far.test", 23},
      {"connect far.test,24", "far.test", 24},  {"telnet far.test:25", "far.test", 25},
      {"  far.test:80  ", "far.test", 80},      {"10.0.0.9", "10.0.0.9", 23},
      {"[2001:db8::1]:2300", "2001:db8::1", 2300}, {"opener.test", "opener.test", 23},
      {"far.test:0", nullptr, 0},               {"far.test 70000", nullptr, 0},
      {"open", nullptr, 0},                     {"far.test x", nullptr, 0},
  };
  for (const Case& c : cases) {
    auto t = telnet_target(c.line);
    if (!c.host) {
      EXPECT_FALSE(t) << c.line;
      continue;
    }
    ASSERT_TRUE(t) << c.line;
    EXPECT_EQ(t->host, c.host) << c.line;
    EXPECT_EQ(t->port, c.port) << c.line;
  }
}

}  // namespace
}  // namespace velmor::proxy
