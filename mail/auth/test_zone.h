// A zone in memory for the SPF and DMARC tests and fuzzers: it answers a
// RecordLookup at once, or holds the answers until pump() when deferred,
// and counts what was asked and cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/address.h"
#include "core/util.h"
#include "mail/auth/records.h"

namespace velmor::mail::auth::testing {

class TestZone {
 public:
  // `type` "TXT", "A", "AAAA", "MX", "PTR" (A and AAAA data as address
  // text), or "FAIL": every lookup at the name fails.
  void add(std::string_view name, std::string_view type, std::string_view data) {
    std::string key = str_lower(name);
    names_.insert(key);
    if (type == "FAIL") {
      failing_.insert(key);
      return;
    }
    static const std::map<std::string_view, int> types = {
        {"TXT", kTypeTxt}, {"A", kTypeA}, {"AAAA", kTypeAaaa}, {"MX", kTypeMx}, {"PTR", kTypePtr}};
    auto t = types.find(type);
    if (t == types.end()) return;
    std::string value(data);
    if (t->second == kTypeA || t->second == kTypeAaaa) {
      auto ip = IpAddress::parse(data);
      if (!ip) return;
      value.assign(reinterpret_cast<const char*>(ip->bytes().data()), ip->is_v4() ? 4 : 16);
    }
    records_[{key, t->second}].push_back(std::move(value));
  }

  RecordAnswer answer(std::string_view name, int type) const {
    std::string key = str_lower(name);
    RecordAnswer a;
    if (failing_.count(key)) return a;
    auto r = records_.find({key, type});
    if (r != records_.end()) {
      a.result = MxResult::found;
      a.records = r->second;
    } else {
      a.result = names_.count(key) ? MxResult::none : MxResult::no_such_domain;
    }
    return a;
  }

  RecordLookup lookup() {
    return RecordLookup{[this](std::string_view name, int type, std::function<void(RecordAnswer)> done) -> std::uint64_t {
                          ++asked;
                          RecordAnswer a = answer(name, type);
                          if (!deferred) {
                            done(std::move(a));
                            return 0;
                          }
                          std::uint64_t handle = ++next_handle_;
                          pending_[handle] = [done = std::move(done), a = std::move(a)]() mutable { done(std::move(a)); };
                          return handle;
                        },
                        [this](std::uint64_t handle) { cancelled += static_cast<int>(pending_.erase(handle)); }};
  }

  // Answers held lookups, and those their answers ask, until none is left.
  void pump() {
    while (!pending_.empty()) {
      auto first = pending_.begin();
      auto answer = std::move(first->second);
      pending_.erase(first);
      answer();
    }
  }
  std::size_t held() const { return pending_.size(); }

  bool deferred = false;
  int asked = 0;
  int cancelled = 0;

 private:
  std::map<std::pair<std::string, int>, std::vector<std::string>> records_;
  std::set<std::string> names_;
  std::set<std::string> failing_;
  std::map<std::uint64_t, std::function<void()>> pending_;
  std::uint64_t next_handle_ = 0;
};

}  // namespace velmor::mail::auth::testing
