// Logging in, the same for every service that takes a password (SMTP AUTH,
// POP3, IMAP, and later news and the web): the failed-login throttle
// (core/login_throttle.h), the user database, the group's permission for the
// service, and one line in the main log for every attempt, made or refused:
//
//   "POP3 login: ann from 10.0.0.5 (TLS)"
//   "IMAP login failed: ann from 198.51.100.2 (plain)"
//   "SMTP login refused: ann from 198.51.100.2 (TLS): too many failed logins"
//
// The password is never logged; the name is, cut to 64 characters with its
// control characters shown as "?".
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

namespace velmor {

class Connection;
struct GroupOptions;
struct UserRecord;

// Attempts a connection may make before it is closed.
inline constexpr int kLoginTriesPerConnection = 3;

enum class LoginResult {
  ok,         // `user` is the account, `group` its set
  wrong,      // no such user, or a wrong password
  held,       // too many failed logins lately: refused without looking at the password
  forbidden,  // the password is right, but the user's group may not use the service
};

struct Login {
  LoginResult result = LoginResult::wrong;
  const UserRecord* user = nullptr;
  std::shared_ptr<const GroupOptions> group{};
  // How long to wait before answering a refusal: a wrong password longer as
  // failures mount, so guessing is slow however many connections try.
  std::chrono::milliseconds delay{0};
};

// Checks `name` and `password` for a login to `service` ("SMTP", "POP3",
// "IMAP" ...) over connection `c`; `permission` is the group option the
// service needs ("" for none).
Login login_check(const Connection& c, std::string_view service, std::string_view name, std::string_view password,
                  std::string_view permission = {});

}  // namespace velmor
