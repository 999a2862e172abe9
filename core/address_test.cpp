/*
 * Unit tests for IpAddress, the mail-literal and host-port helpers, and AddressRule. Most tests
 * run a table of inputs through a parser and check the printed text, the family, a round trip, or
 * matches against sample peers. A null expected text marks an input that must be refused, so one
 * loop covers both accepted and refused items. The socket test round-trips through to_sockaddr and
 * from_sockaddr and checks that an IPv4-mapped peer arrives as IPv4. Address rules are read
 * loosely by default; a separate test reads them strictly, where what loose reading forgives is
 * refused.
 */
#include "core/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace velmor {
namespace {

// The IPv6 cases show that output is lower-cased and that only a run of two or more zero fields
// folds into "::". When two runs compete, the longer one folds, so "2001:0:0:1:0:0:0:1" becomes
// "2001:0:0:1::1".
TEST(IpAddress, ParseAndPrint) {
  const struct {
    const char* in;
    const char* text;  // nullptr: refused
    Family family;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", Family::v4},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", Family::v6},  // lower case, longest zero run folded
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", Family::v6},  // a single zero field stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", Family::v6},   // the longer run folds
      {"[::1]", "::1", Family::v6},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", Family::v6},  // a literal as written
      {"10.0.0.300", nullptr, Family::none},
      {"10.0.0", nullptr, Family::none},
      {"2001:db8::1::2", nullptr, Family::none},
      {"[::1", nullptr, Family::none},
      {"", nullptr, Family::none},
  };
  for (const auto& c : cases) {
    auto a = IpAddress::parse(c.in);
    // A null text means the input must be refused; the other checks are skipped for it.
    if (!c.text) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->text(), c.text);
    EXPECT_EQ(a->family(), c.family);
  }
  // These views carry embedded NUL bytes with explicit lengths, so the parser must look at the
  // whole view. Bytes after an otherwise valid address, or inside brackets, make the address
  // invalid.
  EXPECT_FALSE(IpAddress::parse(std::string_view("192.0.2.1\0x", 11)));
  EXPECT_FALSE(IpAddress::parse(std::string_view("::\0]", 4)));
  EXPECT_EQ(IpAddress::parse("2001:db8::1")->literal(), "[IPv6:2001:db8::1]");
  EXPECT_EQ(IpAddress::parse("192.0.2.1")->literal(), "[192.0.2.1]");
  // inet_addr gives the address in network byte order, which is what v4_nbo must return.
  EXPECT_EQ(IpAddress::parse("192.0.2.1")->v4_nbo(), inet_addr("192.0.2.1"));
  // The defaulted ordering compares family, then the byte array, so two IPv4 addresses order by
  // their bytes from the first octet on.
  EXPECT_LT(*IpAddress::parse("10.0.0.1"), *IpAddress::parse("10.0.0.2"));
}

// A dual-stack socket delivers an IPv4 peer as ::ffff:192.0.2.7. from_sockaddr must unmap it and
// still report sin6_port in host order (4000).
TEST(IpAddress, SocketAddressesAndMappedPeers) {
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(4000);
  inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr);
  std::uint16_t port = 0;
  auto peer = IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped, &port);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->is_v4());  // shown and matched as IPv4
  EXPECT_EQ(peer->text(), "192.0.2.7");
  EXPECT_EQ(port, 4000);

  // Each family round-trips through a sockaddr_storage with port 25; the length that to_sockaddr
  // returns is the one from_sockaddr is given back.
  for (const char* text : {"2001:db8::5", "198.51.100.4"}) {
    sockaddr_storage storage{};
    const IpAddress a = *IpAddress::parse(text);
    socklen_t length = a.to_sockaddr(storage, 25);
    port = 0;
    EXPECT_EQ(IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length, &port), a) << text;
    EXPECT_EQ(port, 25);
    // A length too short for its family is refused, never read past.
    EXPECT_FALSE(IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length - 1));
  }
}

TEST(IpAddress, LoopbackAndTheSitesOwnNetworks) {
  const struct {
    const char* address;
    bool loopback, is_private;
  } cases[] = {
      {"127.0.0.1", true, true},    {"127.255.0.9", true, true},  {"10.9.9.9", false, true},
      {"172.16.0.1", false, true},  {"172.31.255.255", false, true}, {"172.32.0.1", false, false},
      {"192.168.1.1", false, true}, {"192.169.1.1", false, false}, {"8.8.8.8", false, false},
      {"::1", true, true},          {"::2", false, false},         {"fc00::1", false, true},
      {"fdff:ffff::1", false, true}, {"fe00::1", false, false},     {"fe80::1", false, true},
      {"febf::1", false, true},      {"fec0::1", false, false},     {"2001:db8::1", false, false},
  };
  for (const auto& c : cases) {
    const IpAddress a = *IpAddress::parse(c.address);
    EXPECT_EQ(a.loopback(), c.loopback) << c.address;
    EXPECT_EQ(a.is_private(), c.is_private) << c.address;
  }
  // A default IpAddress has family none and lies in no network.
  EXPECT_FALSE(IpAddress{}.is_private());
}

// The IPv6 tag matches in any case ("ipv6"). Brackets without the tag are not a literal. An IPv4
// address behind the tag is refused, and an unbracketed address is not a literal.
TEST(IpAddress, MailLiteralsAndHostsWithPorts) {
  const struct {
    const char* domain;
    const char* address;  // nullptr: not a literal
  } literals[] = {
      {"[192.0.2.1]", "192.0.2.1"},     {"[IPv6:2001:db8::1]", "2001:db8::1"}, {"[ipv6:::1]", "::1"},
      {"[::1]", nullptr},               {"[IPv6:192.0.2.1]", nullptr},       {"192.0.2.1", nullptr},
      {"[IPv6:[::1]]", nullptr},        {"[]", nullptr},                      {"example.org", nullptr},
  };
  for (const auto& l : literals) {
    auto a = address_literal(l.domain);
    EXPECT_EQ(a ? a->text() : std::string("-"), l.address ? l.address : "-") << l.domain;
  }
  // ::1 is loopback and so always own. The expected false for 2001:db8::dead relies on no
  // interface of the machine holding it.
  EXPECT_TRUE(address_is_own(*IpAddress::parse("::1")));
  EXPECT_FALSE(address_is_own(*IpAddress::parse("2001:db8::dead")));

  // An unbracketed IPv6 address is taken whole as the host with port 0. A closing bracket must be
  // followed by ":" or the end. An empty port, a port above 65535, or an empty host is refused.
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  } hosts[] = {
      {"relay.example", "relay.example", 0}, {"relay.example:587", "relay.example", 587},
      {"[2001:db8::1]:587", "2001:db8::1", 587}, {"[2001:db8::1]", "2001:db8::1", 0},
      {"2001:db8::1", "2001:db8::1", 0},       {"[2001:db8::1]587", nullptr, 0},
      {"[2001:db8::1", nullptr, 0},            {"relay:", nullptr, 0},
      {"relay:70000", nullptr, 0},             {":25", nullptr, 0},
      {"[[odd]:25", "[odd", 25},  // written back in brackets, or it would not read back
  };
  for (const auto& h : hosts) {
    auto parsed = host_port_parse(h.text);
    ASSERT_EQ(parsed.has_value(), h.host != nullptr) << h.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, h.host);
    EXPECT_EQ(parsed->port, h.port);
    // host_port_text must bracket any host that would not read back alone, so the parsed host
    // survives a write and a read, even "[odd" with its stray bracket.
    EXPECT_EQ(host_port_parse(host_port_text(parsed->host, parsed->port))->host, h.host) << h.text;
  }
}

TEST(AddressRule, ParsePrintAndMatch) {
  const struct {
    const char* item;
    const char* text;     // as written back; nullptr: dropped
    const char* inside;   // a peer it matches ("" none)
    const char* outside;  // a peer it does not
  } cases[] = {
      {"2001:db8::/32", "2001:db8::/32", "2001:db8:ffff::1", "2001:db9::1"},
      {"fe80::/10", "fe80::/10", "febf::1", "fec0::1"},
      {"::1", "::1/128", "::1", "127.0.0.1"},
      {"2001:db8::1/129", "2001:db8::1/128", "2001:db8::1", "2001:db8::2"},  // a bad prefix: the host
      {"2001:db8:0:0:1::/33", "2001:db8:0:0:1::/33", "2001:db8:7fff::", "2001:db8:8000::"},
      {"::/0", "::/0", "2001:db8::1", "192.0.2.1"},  // every IPv6 address, no IPv4 one
      {"0.0.0.0/0", "0.0.0.0/0", "192.0.2.1", "::1"},
      {"10.0.0.0 255.0.255.0", "10.0.0.0 255.0.255.0", "10.9.0.7", "10.9.1.7"},
      {"all", "all", "::1", ""},
      {"none", "none", "", "0.0.0.0"},
      {"[::1]", nullptr, "", ""},
      {"2001:db8::1 ffff::", "2001:db8::1/128", "2001:db8::1", "2001:db8::2"},  // masks are IPv4's
      {"fe80::1%eth0", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto rule = address_rule_parse(c.item);
    if (!c.text) {
      EXPECT_FALSE(rule);
      continue;
    }
    ASSERT_TRUE(rule);
    EXPECT_EQ(address_rule_text(*rule), c.text);
    EXPECT_EQ(address_rule_parse(address_rule_text(*rule)), rule);
    // An empty peer string means there is no peer to try on that side: "all" has no outside and
    // "none" no inside.
    if (*c.inside) {
      EXPECT_TRUE(rule->matches(*IpAddress::parse(c.inside)));
    }
    if (*c.outside) {
      EXPECT_FALSE(rule->matches(*IpAddress::parse(c.outside)));
    }
  }
}

// Strict reading refuses what loose reading forgives: a prefix out of range, one with trailing
// text, leading zeros or no digits, a mask after an IPv6 address, a three-part dotted mask, words
// after "all", and brackets. Trailing blanks and any case of "all" still pass.
TEST(AddressRule, StrictReadingForTheConfigurationCheck) {
  for (const char* good : {"2001:db8::/32", "::1", "fe80::/10 ", "10.0.0.0/8", "10.0.0.0 255.0.0.0", "ALL", "*"})
    EXPECT_TRUE(address_rule_parse(good, RuleSyntax::strict)) << good;
  for (const char* bad : {"2001:db8::/129", "2001:db8::/32x", "2001:db8::1 ffff::", "10.0.0.0/33", "10.0.0.0/008",
                          "10.0.0.0 255.0.0", "all 10.0.0.1", "2001:db8::/", "[::1]"})
    EXPECT_FALSE(address_rule_parse(bad, RuleSyntax::strict)) << bad;
}

}  // namespace
}  // namespace velmor
