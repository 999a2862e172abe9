/*
 * Tests the SOCKS message readers and reply writers against hand-built byte strings. A whole
 * message must read as complete and use exactly its own bytes. Every shorter prefix must read as
 * need_more, and wrong versions or overlong fields must read as bad. Each table case pairs its
 * bytes with a Reader, which wraps one reader and the object it fills, and a check lambda that
 * inspects that object after the read.
 */
#include "proxy/socks/message.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmor::proxy::socks {
namespace {

using namespace std::string_literals;

// Reads `in` with one of the readers; what it says and how much it used.
using Reader = std::function<Parse(std::string_view, std::size_t&)>;

// The Reader holds `out` by reference, so the case's check sees what the last read stored there;
// the Request4 must outlive the Reader.
Reader request4(Request4& out) {
  return [&out](std::string_view in, std::size_t& used) { return read_request4(in, out, used); };
}
Reader request5(Request5& out) {
  return [&out](std::string_view in, std::size_t& used) { return read_request5(in, out, used); };
}

// Each message whole, then with bytes behind it: read exactly, the rest
// untouched; every shorter prefix: not yet.
TEST(SocksMessage, ReadOnlyWholeAndExactly) {
  Request4 r4;
  Request5 r5;
  Greeting g;
  PasswordLogin l;
  const std::string user255(255, 'u');
  // bytes is one whole message, read runs one reader over a view of it, and check looks at the
  // object that reader filled.
  struct Case {
    std::string bytes;
    Reader read;
    std::function<void()> check;
  } cases[] = {
      {"\4\1\0\x50\xc0\0\2\1ann\0"s, request4(r4),
       [&] {
         EXPECT_EQ(r4.command, 1);
         EXPECT_EQ(r4.to.text(), "192.0.2.1");
         EXPECT_EQ(r4.to.port, 80);
         EXPECT_EQ(r4.user, "ann");
       }},
      {"\4\2\x1f\x90\0\0\0\7\0example.org\0"s, request4(r4),
       [&] {
         EXPECT_EQ(r4.command, 2);
         EXPECT_EQ(r4.to.host, "example.org");
         EXPECT_TRUE(r4.to.address.empty());
         EXPECT_EQ(r4.to.port, 8080);
       }},
      {"\5\3\0\1\2"s, [&](std::string_view in, std::size_t& used) { return read_greeting(in, g, used); },
       [&] { EXPECT_EQ(g.methods, "\0\1\2"s); }},
      {"\5\0"s, [&](std::string_view in, std::size_t& used) { return read_greeting(in, g, used); },
       [&] { EXPECT_EQ(g.methods, ""); }},
      {"\1\xff"s + user255 + "\3pw!", [&](std::string_view in, std::size_t& used) { return read_password_login(in, l, used); },
       [&] {
         // Version 1, a length byte of 0xff for the 255-byte user (the most one length byte can
         // give), then 3 for the password.
         EXPECT_EQ(l.user, user255);
         EXPECT_EQ(l.password, "pw!");
       }},
      {"\5\1\0\1\x7f\0\0\1\0\x19"s, request5(r5),
       [&] {
         // Type 1 with four address bytes; the port bytes 0x00 0x19 give 25.
         EXPECT_TRUE(r5.known_type);
         EXPECT_EQ(r5.to.text(), "127.0.0.1");
         EXPECT_EQ(r5.to.port, 25);
       }},
      {"\5\1\0\3\x0b" "example.org\1\xbb"s, request5(r5),
       [&] {
         // Type 3: a length byte of 0x0b (11) for the name, then port 0x01bb, which is 443.
         EXPECT_EQ(r5.to.host, "example.org");
         EXPECT_EQ(r5.to.port, 443);
       }},
      {"\5\3\0\4"s + std::string(15, '\0') + "\1\0\x35"s, request5(r5),
       [&] {
         // Type 4 with sixteen address bytes, fifteen zeros then 1, which is ::1; command 3 and
         // port 0x0035 (53).
         EXPECT_EQ(r5.command, 3);
         EXPECT_EQ(r5.to.text(), "::1");
         EXPECT_EQ(r5.to.port, 53);
       }},
      {"\5\1\0\7"s, request5(r5), [&] { EXPECT_FALSE(r5.known_type); }},  // no length to go by
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    // Every proper prefix, including the empty one, must say need_more, never bad or complete.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      std::size_t used = 99;
      ASSERT_EQ(c.read(std::string_view(c.bytes).substr(0, n), used), Parse::need_more) << n;
    }
    std::size_t used = 0;
    // Bytes that could begin another message follow, and they must stay unused: used equals the
    // message's own length.
    ASSERT_EQ(c.read(c.bytes + "\5\1rest", used), Parse::complete);
    EXPECT_EQ(used, c.bytes.size());
    c.check();
  }
}

TEST(SocksMessage, WrongVersionsAndOverlongFieldsAreBad) {
  Request4 r4;
  Request5 r5;
  Greeting g;
  PasswordLogin l;
  std::size_t used = 0;
  const std::string over(256, 'x');
  EXPECT_EQ(read_request4("\4\1\0\x50\1\2\3\4"s + over, r4, used), Parse::bad);             // user id never ends
  EXPECT_EQ(read_request4("\4\1\0\x50\0\0\0\1\0"s + over, r4, used), Parse::bad);           // nor the host
  EXPECT_EQ(read_request4("\4\1\0\x50\0\0\0\1\0\0"s, r4, used), Parse::bad);                // an empty host
  // 255 bytes of user id with no NUL may still end, so this is need_more, while the 256 bytes
  // above were bad.
  EXPECT_EQ(read_request4("\4\1\0\x50\1\2\3\4"s + std::string(255, 'x'), r4, used), Parse::need_more);
  // Each reader rejects the other protocol's version byte as bad.
  EXPECT_EQ(read_request4("\5\1"s, r4, used), Parse::bad);
  EXPECT_EQ(read_greeting("\4\1\0"s, g, used), Parse::bad);
  EXPECT_EQ(read_password_login("\5\1a\1b"s, l, used), Parse::bad);
  EXPECT_EQ(read_request5("\4\1\0\1"s, r5, used), Parse::bad);
}

TEST(SocksMessage, DatagramHeaders) {
  DatagramHeader h;
  std::size_t used = 0;
  // Two reserved zero bytes, fragment 0, type 1, four address bytes and two port bytes: 10 used,
  // and the payload is left.
  ASSERT_EQ(read_datagram_header("\0\0\0\1\xc0\0\2\7\0\x35payload"s, h, used), Parse::complete);
  EXPECT_EQ(h.to.text(), "192.0.2.7");
  EXPECT_EQ(h.to.port, 53);
  EXPECT_EQ(used, 10u);
  // A nonzero fragment (2 here) is reported in the header rather than refused; the name "x" has
  // length byte 1.
  ASSERT_EQ(read_datagram_header("\0\0\2\3\1x\0\1"s, h, used), Parse::complete);
  EXPECT_EQ(h.fragment, 2);
  EXPECT_EQ(h.to.host, "x");
  // A datagram comes whole, so a header cut short is bad rather than need_more; so are a nonzero
  // second byte, address type 9 and an empty datagram.
  for (std::string bad : {"\0\0\0\1\xc0\0\2"s, "\0\1\0\1\xc0\0\2\7\0\x35"s, "\0\0\0\x09\xc0\0\2\7\0\x35"s, ""s})
    EXPECT_EQ(read_datagram_header(bad, h, used), Parse::bad) << testing::PrintToString(bad);
}

TEST(SocksMessage, Replies) {
  // SOCKS 4 replies put the port (0x0438 = 1080) before the address; with no address given, both
  // are zeros.
  EXPECT_EQ(reply4(90, *IpAddress::parse("192.0.2.1"), 1080), "\0\x5a\4\x38\xc0\0\2\1"s);
  EXPECT_EQ(reply4(91), "\0\x5b\0\0\0\0\0\0"s);
  // SOCKS 5 replies give the address type and address before the port; given only a code, they
  // still carry type 1 with zero address and port.
  EXPECT_EQ(reply5(0, *IpAddress::parse("192.0.2.1"), 1080), "\5\0\0\1\xc0\0\2\1\4\x38"s);
  EXPECT_EQ(reply5(7), "\5\7\0\1\0\0\0\0\0\0"s);
  EXPECT_EQ(reply5(0, *IpAddress::parse("::1"), 1), "\5\0\0\4"s + std::string(15, '\0') + "\1\0\1"s);
  // A relayed answer's header reads back as the address it came from.
  DatagramHeader h;
  std::size_t used = 0;
  const std::string header = datagram_header(*IpAddress::parse("2001:db8::7"), 5353);
  ASSERT_EQ(read_datagram_header(header + "x", h, used), Parse::complete);
  EXPECT_EQ(used, header.size());
  EXPECT_EQ(h.to.text(), "2001:db8::7");
  EXPECT_EQ(h.to.port, 5353);
}

}  // namespace
}  // namespace velmor::proxy::socks
