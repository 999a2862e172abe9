/*
 * Runs one login attempt: the user is looked up by name, the failed-login throttle is asked
 * whether the account and peer may try, and the password is checked only when it says yes. A
 * refusal is reported to the throttle, which yields the answer delay, and is logged. A right
 * password clears the throttle, then the user's group set must grant the service's permission.
 */
#include "users/login.h"

#include <ctime>
#include <string>

#include "core/connection.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/login_throttle.h"
#include "users/groups.h"
#include "users/users.h"

namespace velmor {

namespace {

constexpr std::size_t kNameLimit = 64;
constexpr std::size_t kPasswordLimit = 256;

void log_attempt(const Connection& c, std::string_view service, std::string_view name, std::string_view outcome,
                 std::string_view why = {}) {
  std::string shown(name.substr(0, kNameLimit));
  // Bytes below space and DEL become "?", so a name cannot break or forge a log line.
  for (char& ch : shown)
    if (static_cast<unsigned char>(ch) < ' ' || ch == 0x7f) ch = '?';
  std::string line(service);
  // The outcome carries its own leading space (" failed") or is empty, giving "POP3 login: ann".
  line.append(" login").append(outcome).append(": ").append(shown);
  line.append(" from ").append(c.peer().text).append(c.secure() ? " (TLS)" : " (plain)");
  if (!why.empty()) line.append(": ").append(why);
  log_write(line, logchan::main, kLogUnbuffered);
}

}  // namespace

Login login_check(const Connection& c, std::string_view service, std::string_view name, std::string_view password,
                  std::string_view permission) {
  const std::time_t now = server_now ? server_now : std::time(nullptr);
  const IpAddress& peer = c.peer().ip;
  Login out;
  out.result = LoginResult::ok;
  // Names over 64 characters are never looked up and count as no account.
  const UserRecord* user = !name.empty() && name.size() <= kNameLimit ? user_find(name) : nullptr;
  // Only real accounts are counted by name, so made-up ones crowd none out.
  std::string_view account = user ? std::string_view(user->login) : std::string_view();
  LoginThrottle& throttle = login_throttle();
  // The gate comes first, so a held attempt costs no password hash.
  const LoginThrottle::Verdict gate = throttle.gate(account, peer, now);
  if (gate.gate != LoginThrottle::Gate::open) {
    out.result = LoginResult::held;
  } else if (!user || password.empty() || password.size() > kPasswordLimit ||
             user_check_password(user->login, password) != 0) {
    out.result = LoginResult::wrong;
  }
  if (out.result != LoginResult::ok) {
    std::string note;
    out.delay = throttle.failed(account, peer, now, &note);
    // Nothing was looked at: answered soon, the cost is the client's.
    if (out.result == LoginResult::held) out.delay = LoginThrottle::kMinDelay;
    log_attempt(c, service, name, out.result == LoginResult::held ? " refused" : " failed",
                out.result == LoginResult::held ? "too many failed logins" : "");
    if (!note.empty()) log_write(std::string(service) + ": " + note, logchan::main, kLogUnbuffered);
    return out;
  }
  // This runs before the permission check, so a forbidden login still counts as a right password.
  throttle.succeeded(account, peer);
  out.user = user;
  // A user whose group number has no set gets the default; with no groups file this is null and
  // any permission is refused.
  out.group = user_group(user->login);
  if (!permission.empty() && !group_permits(out.group, permission)) {
    out.result = LoginResult::forbidden;
    log_attempt(c, service, user->login, " refused", std::string("the group lacks ") + std::string(permission));
    return out;
  }
  log_attempt(c, service, user->login, "");
  return out;
}

}  // namespace velmor
