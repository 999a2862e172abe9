/*
 * Table-driven checks of the proxy access rules: whether a login is needed by peer, verdict and
 * allow list, Basic credential parsing, which targets a client may reach, the forbidden ports and
 * the own host names.
 */
#include "proxy/access.h"

#include <gtest/gtest.h>

#include "core/config.h"

namespace velmor::proxy {
namespace {

// Dereferences the parse result, so every case must hold a valid address.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

TEST(ProxyAccess, OnlyTheSitesOwnNetworksGoWithoutALogin) {
  const AddressList allow = {*address_rule_parse("198.51.100.0/24")};
  struct Case {
    const char* peer;
    Admission admission;
    bool allowed_list;
    bool must;
  } cases[] = {
      {"127.0.0.1", Admission::accepted, false, false},
      {"10.1.2.3", Admission::accepted, false, false},
      {"192.168.7.7", Admission::accepted, false, false},
      {"fd00::5", Admission::accepted, false, false},
      {"203.0.113.9", Admission::accepted, false, true},  // in no list: not an open proxy
      {"2001:db8::1", Admission::accepted, false, true},
      {"198.51.100.4", Admission::accepted, true, false},  // named in allow
      {"10.1.2.3", Admission::identify, false, true},      // named in auth
  };
  // A peer is checked against the allow list only when allowed_list is set, and against an empty
  // list otherwise.
  for (const Case& c : cases)
    EXPECT_EQ(must_authenticate(ip(c.peer), c.admission, c.allowed_list ? allow : AddressList{}), c.must) << c.peer;
}

TEST(ProxyAccess, BasicCredentials) {
  // Blanks around the scheme and token and a lower-case scheme are accepted; the expected user and
  // password are the ones asserted below.
  auto ok = basic_credentials("  basic   YW5uOnNlY3JldDp3aXRoOmNvbG9ucw== ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user, "ann");
  EXPECT_EQ(ok->password, "secret:with:colons");
  // A different scheme, no token, a decoded value with no colon and a scheme glued to its token
  // all give nothing.
  for (const char* bad : {"Digest YW5uOnNlY3JldA==", "Basic", "Basic YW5u" /* no colon */, "BasicYW5uOnM="})
    EXPECT_FALSE(basic_credentials(bad)) << bad;
}

TEST(ProxyAccess, StrangersNeverReachThisMachineNorMail) {
  struct Case {
    const char* client;
    const char* target;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "127.0.0.2", true},   {"::1", "::1", true},
      {"10.0.0.2", "127.0.0.1", false},   {"10.0.0.2", "127.255.0.9", false},
      {"10.0.0.2", "0.0.0.0", false},     {"10.0.0.2", "0.1.2.3", false},
      {"10.0.0.2", "::1", false},         {"10.0.0.2", "::", false},
      {"10.0.0.2", "::ffff:127.0.0.1", false}, {"10.0.0.2", "::ffff:0.0.0.0", false},
      {"10.0.0.2", "10.0.0.3", true},     {"10.0.0.2", "192.0.2.1", true},
      {"10.0.0.2", "::ffff:192.0.2.1", true}, {"10.0.0.2", "::2", true},
      {"10.0.0.2", "2001:db8::1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(target_allowed(ip(c.client), ip(c.target)), c.allowed) << c.client << " " << c.target;
  EXPECT_TRUE(port_forbidden(0));
  EXPECT_TRUE(port_forbidden(25));
  EXPECT_FALSE(port_forbidden(2525));
}

TEST(ProxyAccess, OwnHostNames) {
  // Sets the global hook and resets it at the end, so later tests see none.
  config.proxy_www_hook = "www.site.test";
  for (const char* own : {"localhost", "LocalHost", "LOOPBACK", "WWW.site.test"}) EXPECT_TRUE(is_own_host(own)) << own;
  for (const char* other : {"localhost.example", "site.test", ""}) EXPECT_FALSE(is_own_host(other)) << other;
  config.proxy_www_hook.reset();
}

}  // namespace
}  // namespace velmor::proxy
