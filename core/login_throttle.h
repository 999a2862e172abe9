// The failed-login throttle: one for every service that takes a password
// (SMTP AUTH, POP3, IMAP and their TLS listeners, and later news and the
// web), so guessing spread over many connections and listeners counts as
// what it is. users/login.h is the login path that consults it.
//
// Failures are counted per peer address and per account (only accounts
// that exist, so made-up names cannot crowd the real ones out). After
// kFreeFailures, each further failure holds that address or account for a
// growing while (1, 2, 4 ... seconds) in which no password is looked at;
// at kRefuseAfter failures it is refused until it has been quiet for
// kQuietPeriod. An attempt made while held or refused counts as a failure
// too. A success clears the address's count, and from outside the
// account's.
//
// The site's own networks (loopback and the private ranges) are never held
// or refused and do not count against an account, so an attack from
// outside never locks the real user out from inside; their failures are
// still answered later and later.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/address.h"

namespace velmor {

class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr int kRefuseAfter = 10;
  static constexpr std::time_t kQuietPeriod = 15 * 60;  // seconds
  static constexpr std::size_t kMaxEntries = 10000;       // per table
  static constexpr std::chrono::milliseconds kMinDelay{1000}, kMaxDelay{15000};

  enum class Gate {
    open,     // the password may be looked at
    held,     // a growing wait after repeated failures
    refused,  // too many failures: nothing is looked at until it is quiet
  };
  struct Verdict {
    Gate gate = Gate::open;
    bool by_address = false;  // held or refused for the address (else the account)
    std::time_t until = 0;    // when a hold ends; a refusal ends kQuietPeriod after the last attempt
  };

  // May a password for `account` (empty: not a known account) from `peer`
  // be looked at, at `now`?
  Verdict gate(std::string_view account, const IpAddress& peer, std::time_t now);
  // An attempt that did not log in (wrong password, unknown account, or
  // refused unlooked): counts against the address, and against `account`
  // unless it is empty or the peer is the site's own. How long to wait
  // before answering it; `note` gets what changed for the log ("" nothing).
  std::chrono::milliseconds failed(std::string_view account, const IpAddress& peer, std::time_t now,
                                   std::string* note = nullptr);
  void succeeded(std::string_view account, const IpAddress& peer);
  void clear();

 private:
  struct Count {
    int failures = 0;
    std::time_t last = 0;  // the last failure
  };
  template <class Key>
  static Count* live(std::unordered_map<Key, Count>& table, const Key& key, std::time_t now);
  template <class Key>
  static Count& add(std::unordered_map<Key, Count>& table, const Key& key, std::time_t now);
  static Gate gate_of(const Count* count, std::time_t now, std::time_t& until);

  // By address; an IPv6 peer by its /64, the least a site is given, so a
  // guesser cannot walk through the addresses of its own network.
  std::unordered_map<std::string, Count> addresses_;
  std::unordered_map<std::string, Count> accounts_;
};

// The suite's one throttle.
LoginThrottle& login_throttle();

}  // namespace velmor
