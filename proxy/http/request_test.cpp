#include "proxy/http/request.h"

#include <gtest/gtest.h>

namespace velmor::proxy {
namespace {

ProxyRequest read(std::string_view text) {
  http::RequestParser parser;
  EXPECT_EQ(parser.parse(text), http::HeadResult::complete) << text;
  return read_request(std::move(parser.head));
}

TEST(ProxyRequest, WhatIsAskedFor) {
  struct Case {
    const char* head;
    RequestKind kind;
    const char* host;
    int port;
    const char* url;
  } cases[] = {
      {"GET http://Example.COM/a/b?q=1#top HTTP/1.1\r\nHost: x\r\n\r\n", RequestKind::http, "example.com", 80,
       "http://example.com/a/b?q=1"},
      {"GET http://[2001:db8::1]:8080 HTTP/1.0\r\n\r\n", RequestKind::http, "2001:db8::1", 8080,
       "http://[2001:db8::1]:8080"},
      {"CONNECT secure.test:8443 HTTP/1.1\r\nHost: secure.test:8443\r\n\r\n", RequestKind::tunnel, "secure.test", 8443,
       "secure.test:8443"},
      {"CONNECT secure.test HTTP/1.0\r\n\r\n", RequestKind::tunnel, "secure.test", 443, "secure.test:443"},
      {"ABCDEFGHIJKLMN http://h/ HTTP/1.0\r\n\r\n", RequestKind::http, "h", 80, "http://h/"},  // 14: taken
      {"GET ftp://files.test/pub/ HTTP/1.0\r\n\r\n", RequestKind::ftp, "files.test", 21, ""},
      {"GET gopher://hole.test/ HTTP/1.0\r\n\r\n", RequestKind::gopher, "hole.test", 70, ""},
      {"GET ftp://files.test/a%0d%0aDELE%20x HTTP/1.0\r\n\r\n", RequestKind::bad, "", 0, ""},
      {"GET ftp://us%0Aer:pw@files.test/ HTTP/1.0\r\n\r\n", RequestKind::bad, "", 0, ""},
      {"GET ftp://user:p%00w@files.test/ HTTP/1.0\r\n\r\n", RequestKind::bad, "", 0, ""},
      {"GET gopher://hole.test/1sel%0d HTTP/1.0\r\n\r\n", RequestKind::bad, "", 0, ""},
      {"GET gopher://hole.test/7find?a%0a HTTP/1.0\r\n\r\n", RequestKind::bad, "", 0, ""},
      {"GET https://secure.test/ HTTP/1.0\r\n\r\n", RequestKind::unsupported, "secure.test", 443, ""},
      {"ABCDEFGHIJKLMNO http://h/ HTTP/1.0\r\n\r\n", RequestKind::bad, "", 0, ""},  // 15
      {"GET /no/host HTTP/1.0\r\n\r\n", RequestKind::bad, "", 0, ""},
      {"GET http:/no/authority HTTP/1.0\r\n\r\n", RequestKind::bad, "", 0, ""},
      {"CONNECT :443 HTTP/1.0\r\n\r\n", RequestKind::bad, "", 0, ""},
      {"POST http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", RequestKind::bad, "", 0, ""},
      {"POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", RequestKind::bad, "",
       0, ""},
  };
  for (const Case& c : cases) {
    ProxyRequest r = read(c.head);
    EXPECT_EQ(r.kind, c.kind) << c.head;
    if (r.kind == RequestKind::bad) continue;
    EXPECT_EQ(r.host, c.host) << c.head;
    EXPECT_EQ(r.port, c.port) << c.head;
    if (*c.url) {
      EXPECT_EQ(r.url_text(), c.url) << c.head;
    }
  }
}

TEST(ProxyRequest, TheFtpLoginAndWhetherItIsPrivate) {
  struct Case {
    const char* head;
    const char* user;
    const char* password;  // nullptr: none given
    bool is_private;
  } cases[] = {
      {"GET ftp://f.test/x HTTP/1.0\r\n\r\n", "", nullptr, false},
      {"GET ftp://anonymous@f.test/x HTTP/1.0\r\n\r\n", "anonymous", nullptr, false},
      {"GET ftp://anonymous:me@f.test/x HTTP/1.0\r\n\r\n", "anonymous", "me", true},
      {"GET ftp://f.test/x HTTP/1.0\r\nAuthorization: Basic ZnJlZDpzZWNyZXQ=\r\n\r\n", "fred", "secret", true},
      {"GET ftp://ann@f.test/x HTTP/1.0\r\nAuthorization: Basic ZnJlZDpzZWNyZXQ=\r\n\r\n", "ann", nullptr, true},
      {"GET http://f.test/x HTTP/1.0\r\nAuthorization: Basic ZnJlZDpzZWNyZXQ=\r\n\r\n", "", nullptr, false},
  };
  for (const Case& c : cases) {
    ProxyRequest r = read(c.head);
    EXPECT_EQ(r.ftp_user, c.user) << c.head;
    EXPECT_EQ(r.ftp_password.has_value(), c.password != nullptr) << c.head;
    if (c.password && r.ftp_password) {
      EXPECT_EQ(*r.ftp_password, c.password) << c.head;
    }
    EXPECT_EQ(r.private_login(), c.is_private) << c.head;
  }
  for (const char* bad : {"GET ftp://f.test/x HTTP/1.0\r\nAuthorization: Basic ZnJlZDphDQpi\r\n\r\n",
                          "GET ftp://f.test/x HTTP/1.0\r\nAuthorization: Bearer abc\r\n\r\n"}) {
    EXPECT_EQ(read(bad).kind, RequestKind::bad) << bad;
  }
}

TEST(ProxyRequest, OutwardHeadForTheOriginAndForAParent) {
  ProxyRequest r = read(
      "POST http://www.test:81/form?x=1 HTTP/1.1\r\n"
      "Host: other.test\r\n"
      "Proxy-Authorization: Basic YW5uOnM=\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "Connection: keep-alive, X-Hop\r\n"
      "X-Hop: 1\r\n"
      "X-Secret: 2\r\n"
      "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
      "Range: bytes=0-1\r\n"
      "Via: 1.0 first\r\n"
      "Content-Length: 5\r\n"
      "\r\n");
  ASSERT_EQ(r.kind, RequestKind::http);
  EXPECT_EQ(r.framing.length, 5u);
  Outward how{.client = "10.0.0.7", .via_long = true, .server = "gate", .remove = "x-sec*", .add = "X-Site: one\nbad line"};
  EXPECT_EQ(outward_head(r, how),
            "POST /form?x=1 HTTP/1.1\r\n"
            "Host: www.test:81\r\n"
            "Via: 1.0 first, 1.1 gate (Velmor Server Suite) for 10.0.0.7\r\n"
            "Content-Length: 5\r\n"
            "X-Site: one\r\n"
            "Connection: close\r\n"
            "\r\n");
  how = Outward{.server = "gate", .to_parent = true};
  ProxyRequest plain = read("GET http://h.test/p#frag HTTP/1.0\r\n\r\n");
  EXPECT_EQ(outward_head(plain, how),
            "GET http://h.test/p HTTP/1.0\r\n"
            "Host: h.test\r\n"
            "Via: 1.0 gate\r\n"
            "Connection: close\r\n"
            "\r\n");
}

}  // namespace
}  // namespace velmor::proxy
