/*
 * Counts failed logins in two bounded tables, one keyed by peer address (an IPv6 peer by its /64)
 * and one by lowercased account, each entry holding a failure count and the time of the last
 * failure. gate reads the address entry first and the account entry only when that is open; failed
 * bumps both and returns the delay before answering; succeeded erases them. Entries quiet for
 * kQuietPeriod are dropped when next looked up, and a full table is swept before a new key goes
 * in.
 */
#include "core/login_throttle.h"

#include <algorithm>
#include <cctype>

#include "core/connection.h"
#include "core/strfmt.h"

namespace velmor {

namespace {

// The hold after `failures` failures, in seconds: 1, 2, 4 ... from the first
// failure past the free ones.
std::time_t hold_after(int failures) {
  // Callers pass only counts above kFreeFailures, so the shift is never negative: 4 failures give
  // 1 s, 5 give 2 s, 8 give 16 s, and the exponent stops at 20.
  return std::time_t{1} << std::min(failures - LoginThrottle::kFreeFailures - 1, 20);
}

std::string address_key(const IpAddress& peer) {
  if (!peer.is_v6()) return peer.text();
  auto bytes = peer.bytes();
  // Zeroing the low 64 bits makes 2001:db8:5::1 and 2001:db8:5:0:ffff::9 one key.
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return IpAddress::v6(bytes).text() + "/64";
}

std::string account_key(std::string_view account) {
  // At most 64 bytes, lowercased, so "Ann" and "ann" share a count.
  std::string key(account.substr(0, 64));
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

}  // namespace

template <class Key>
LoginThrottle::Count* LoginThrottle::live(std::unordered_map<Key, Count>& table, const Key& key, std::time_t now) {
  auto it = table.find(key);
  if (it == table.end()) return nullptr;
  if (now - it->second.last >= kQuietPeriod) {  // quiet long enough: forgotten
    table.erase(it);
    return nullptr;
  }
  return &it->second;
}

template <class Key>
LoginThrottle::Count& LoginThrottle::add(std::unordered_map<Key, Count>& table, const Key& key, std::time_t now) {
  if (Count* c = live(table, key, now)) return *c;
  // A full table first drops every quiet entry, then, if it is still full, evicts the one with the
  // oldest last failure, so it never grows past kMaxEntries.
  if (table.size() >= kMaxEntries) {
    std::erase_if(table, [&](const auto& e) { return now - e.second.last >= kQuietPeriod; });
    if (table.size() >= kMaxEntries)
      table.erase(std::min_element(table.begin(), table.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
  }
  return table[key];
}

LoginThrottle::Gate LoginThrottle::gate_of(const Count* count, std::time_t now, std::time_t& until) {
  if (!count || count->failures <= kFreeFailures) return Gate::open;
  if (count->failures >= kRefuseAfter) {
    until = count->last + kQuietPeriod;
    return Gate::refused;
  }
  // With 5 failures, the last at T+1, until is T+3: a look at T+2 is held, one at T+3 is open.
  until = count->last + hold_after(count->failures);
  return now < until ? Gate::held : Gate::open;
}

LoginThrottle::Verdict LoginThrottle::gate(std::string_view account, const IpAddress& peer, std::time_t now) {
  Verdict v;
  if (peer.is_private()) return v;
  v.by_address = true;
  v.gate = gate_of(live(addresses_, address_key(peer), now), now, v.until);
  if (v.gate != Gate::open || account.empty()) return v;
  v.by_address = false;
  v.gate = gate_of(live(accounts_, account_key(account), now), now, v.until);
  return v;
}

std::chrono::milliseconds LoginThrottle::failed(std::string_view account, const IpAddress& peer, std::time_t now,
                                                std::string* note) {
  const bool local = peer.is_private();
  int worst = 0;
  auto count = [&](Count& c, const std::string& who) {
    ++c.failures;
    c.last = now;
    worst = std::max(worst, c.failures);
    // Notes are written only for counts 4 to 10; past 10 the key is already refused and there is
    // nothing new to say.
    if (local || !note || c.failures <= kFreeFailures || c.failures > kRefuseAfter) return;
    if (!note->empty()) *note += "; ";
    *note += c.failures == kRefuseAfter
                 ? strprintf("%s refused for %d minutes after %d failures", who.c_str(),
                             static_cast<int>(kQuietPeriod / 60), c.failures)
                 : strprintf("%s held for %lld s after %d failures", who.c_str(),
                             static_cast<long long>(hold_after(c.failures)), c.failures);
  };
  if (note) note->clear();
  count(add(addresses_, address_key(peer), now), "logins from " + address_key(peer));
  if (!local && !account.empty()) {
    std::string key = account_key(account);
    count(add(accounts_, key, now), "logins for " + key);
  }
  if (worst <= kFreeFailures) return kMinDelay;
  // A worst of 8 gives 16 s, clamped to 15 s; a worst of 4 gives 1 s.
  return std::clamp(std::chrono::milliseconds(std::chrono::seconds(hold_after(std::min(worst, kRefuseAfter)))),
                    kMinDelay, kMaxDelay);
}

void LoginThrottle::succeeded(std::string_view account, const IpAddress& peer) {
  addresses_.erase(address_key(peer));
  // The real user inside does not clear what strangers ran up.
  if (!account.empty() && !peer.is_private()) accounts_.erase(account_key(account));
}

void LoginThrottle::clear() {
  addresses_.clear();
  accounts_.clear();
}

LoginThrottle& login_throttle() {
  static LoginThrottle throttle;
  return throttle;
}

}  // namespace velmor
