/*
 * Checks how telnet_target reads a line as people type it and how multiport_entry reads one relay
 * entry, using a table of typed lines and direct checks of each parsed field.
 */
#include "proxy/telnet.h"

#include <gtest/gtest.h>

namespace velmor::proxy {
namespace {

TEST(TelnetTarget, HostAndPortAsPeopleTypeThem) {
  // One typed line and what it must yield; a null host means the line must give no target, and
  // port is then unused.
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
  // "opener.test" stays a host because only a whole first word "open" is dropped, and "OPEN" shows
  // that the word is matched regardless of case.
  for (const Case& c : cases) {
    auto t = telnet_target(c.line);
    if (!c.host) {
      EXPECT_FALSE(t) << c.line;
      continue;
    }
    // ASSERT ends this test at the first missing target, so t is never dereferenced when it is
    // empty.
    ASSERT_TRUE(t) << c.line;
    EXPECT_EQ(t->host, c.host) << c.line;
    EXPECT_EQ(t->port, c.port) << c.line;
  }
}

TEST(MultiportEntry, PortHostAndLogin) {
  // Blanks around both fields are trimmed, the leading '-' sets quiet, and the password keeps its
  // own ':' because the user name ends at the first ':' and the password runs up to '@'.
  auto e = multiport_entry(" 2323 ; -ann:se:cret@far.test:2424 ");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->listen_port, 2323);
  EXPECT_TRUE(e->quiet);
  EXPECT_EQ(e->user, "ann");
  EXPECT_EQ(e->password, "se:cret");
  EXPECT_EQ(e->host, "far.test");
  EXPECT_EQ(e->port, 2424);
  e = multiport_entry("2323;bob@[2001:db8::1]");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->quiet);
  EXPECT_EQ(e->user, "bob");
  EXPECT_EQ(e->password, "");
  EXPECT_EQ(e->host, "2001:db8::1");
  EXPECT_EQ(e->port, 23);
  // The bad entries in turn: no ';', listen port 0, nothing after ';', an empty user before '@',
  // target port 0, and a listen port that is not a number.
  for (const char* bad : {"far.test", "0;far.test", "2323;", "2323;@far.test", "2323;far.test:0", "x;far.test"})
    EXPECT_FALSE(multiport_entry(bad)) << bad;
}

}  // namespace
}  // namespace velmor::proxy
