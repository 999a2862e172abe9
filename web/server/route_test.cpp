/*
 * Tests route_target against a table of request targets, checking each verdict and, for accepted
 * targets, the decoded path, the page owner and the query. It then checks that location_for
 * escapes CR and LF in both the path and the query.
 */
#include "web/server/route.h"

#include <gtest/gtest.h>

namespace velmor::web {
namespace {

// The table covers plain paths, doubled slashes, percent escapes, absolute-form targets and user
// pages. It also covers ".." written plainly or escaped, NUL, CR LF and DEL bytes, steps starting
// with "." and the target "*".
TEST(Route, Targets) {
  struct Case {
    std::string_view target;
    RouteVerdict verdict;
    std::string_view path, user, query;
  } cases[] = {
      {"/a/b.html?x=%3C1", RouteVerdict::ok, "/a/b.html", "", "x=%3C1"},
      {"/dir//sub/", RouteVerdict::ok, "/dir/sub/", "", ""},
      {"/a%20b", RouteVerdict::ok, "/a b", "", ""},
      {"http://elsewhere.example/x/y", RouteVerdict::ok, "/x/y", "", ""},
      {"/~ann/pics/", RouteVerdict::ok, "/pics/", "ann", ""},
      {"/~ann", RouteVerdict::ok, "/", "ann", ""},
      // Ways out of the tree, however written.
      {"/../etc/passwd", RouteVerdict::forbidden, "", "", ""},
      {"/a/%2e%2e/%2E%2E/etc/passwd", RouteVerdict::forbidden, "", "", ""},
      {"/a%2f..%2f..%2fetc", RouteVerdict::forbidden, "", "", ""},
      {"/~ann/..", RouteVerdict::forbidden, "", "", ""},
      {"/index.html%00.txt", RouteVerdict::forbidden, "", "", ""},
      {"/a%0d%0aSet-Cookie:x", RouteVerdict::forbidden, "", "", ""},
      {"/a%7f", RouteVerdict::forbidden, "", "", ""},
      // Hidden files are no pages.
      {"/.htpasswd", RouteVerdict::hidden, "", "", ""},
      {"/a/%2egit/config", RouteVerdict::hidden, "", "", ""},
      {"/~ann/.ssh/id_rsa", RouteVerdict::hidden, "", "", ""},
      {"*", RouteVerdict::bad, "", "", ""},
  };
  for (const Case& c : cases) {
    Route r = route_target(c.target);
    EXPECT_EQ(r.verdict, c.verdict) << c.target;
    // For any verdict other than ok, only the verdict is compared; the other fields are not
    // checked.
    if (c.verdict != RouteVerdict::ok) continue;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.user, c.user) << c.target;
    EXPECT_EQ(r.query, c.query) << c.target;
  }
  // "/~ann" has no slash after the name, which is what makes open_tree redirect to "/~ann/".
  EXPECT_FALSE(route_target("/~ann").user_slash);
  EXPECT_TRUE(route_target("/a^b").has_caret);
}

TEST(Route, LocationsCarryNoControlBytes) {
  // CR LF becomes %0D%0A and a space becomes %20 in both parts, while the "?" joining the path and
  // the query is kept.
  EXPECT_EQ(location_for("/~a\r\nb/", "x=1\r\nSet-Cookie: y", true), "/~a%0D%0Ab/?x=1%0D%0ASet-Cookie:%20y");
  EXPECT_EQ(location_for("/dir/", "", false), "/dir/");
}

}  // namespace
}  // namespace velmor::web
