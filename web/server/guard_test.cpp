/*
 * Checks the request guards against fixed inputs. Form tokens are tested across days, users,
 * tampering and secrets. A table of header sets is run through same_origin. Sessions are checked
 * for lifetime and closing, and cookies for parsing and the Set-Cookie text.
 */
#include "web/server/guard.h"

#include <gtest/gtest.h>

namespace velmor::web {
namespace {

TEST(Guard, FormTokensAreTheUsersOfTodayOrYesterday) {
  set_site_secret("");
  // With an empty secret every token is empty, and an empty token is refused.
  EXPECT_FALSE(form_token_ok("ann", form_token("ann", 0), 0));  // no secret: nothing is valid
  set_site_secret(std::string(64, 'a'));
  // `now` falls 5 seconds into day 1000, so `now + day` is day 1001 and `now + 2 * day` is day
  // 1002.
  const std::time_t day = 86400, now = 1000 * day + 5;
  std::string token = form_token("ann", now);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(form_token_ok("ann", token, now));
  // The next day still accepts it as yesterday's token; two days on it has lapsed.
  EXPECT_TRUE(form_token_ok("ann", token, now + day));
  EXPECT_FALSE(form_token_ok("ann", token, now + 2 * day));
  EXPECT_FALSE(form_token_ok("bob", token, now));
  // One changed character at the end is enough to fail.
  EXPECT_FALSE(form_token_ok("ann", token.substr(0, 31) + "x", now));
  EXPECT_FALSE(form_token_ok("", token, now));
  set_site_secret(std::string(64, 'b'));
  EXPECT_FALSE(form_token_ok("ann", token, now));  // another installation's
}

TEST(Guard, SameOrigin) {
  struct Case {
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    bool secure, same;
  } cases[] = {
      {{{"Host", "site:8000"}, {"Origin", "http://site:8000"}}, false, true},
      {{{"Host", "SITE"}, {"Referer", "http://site/page?x"}}, false, true},
      {{{"Host", "site"}, {"Origin", "https://site"}}, true, true},
      {{{"Host", "site"}, {"Origin", "http://site"}}, true, false},
      {{{"Host", "site:8000"}, {"Origin", "http://site:8001"}}, false, false},
      {{{"Host", "site"}, {"Origin", "http://evil.example"}, {"Referer", "http://site/"}}, false, false},
      {{{"Host", "site"}, {"Origin", "null"}, {"Referer", "http://site/"}}, false, true},
      {{{"Host", "site"}}, false, false},
      {{{"Origin", "http://site"}}, false, false},
  };
  // Each case builds headers in order. The evil.example case shows an Origin wins over a matching
  // Referer, while a "null" Origin lets the Referer decide.
  for (const Case& c : cases) {
    http::HeaderList h;
    for (auto& [name, value] : c.fields) h.add(name, value);
    EXPECT_EQ(same_origin(h, c.secure), c.same) << h.text();
  }
}

TEST(Guard, SessionsAndCookies) {
  LoginSessions s;
  std::string id = s.open("ann", 100);
  // 24 random bytes, written as hex, make a 48-character id.
  EXPECT_EQ(id.size(), 48u);
  EXPECT_NE(s.open("ann", 100), id);
  EXPECT_EQ(s.user_of(id, 100 + LoginSessions::kLifetime - 1), "ann");
  // At exactly the expiry second the session counts as gone.
  EXPECT_FALSE(s.user_of(id, 100 + LoginSessions::kLifetime));
  std::string other = s.open("bob", 100);
  s.close(other);
  EXPECT_FALSE(s.user_of(other, 101));

  http::HeaderList h;
  h.add("Cookie", "a=1; velmor_session=abc; b=2");
  EXPECT_EQ(cookie_value(h, kSessionCookie), "abc");
  EXPECT_FALSE(cookie_value(h, "c"));
  EXPECT_EQ(session_cookie("abc", true), "velmor_session=abc; Path=/; HttpOnly; SameSite=Lax; Max-Age=28800; Secure");
  // An empty id yields the clearing cookie, Max-Age=0 and no Secure flag on a plain connection.
  EXPECT_EQ(session_cookie("", false), "velmor_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
}

}  // namespace
}  // namespace velmor::web
