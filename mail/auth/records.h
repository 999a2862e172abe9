// The DNS side of the checks of where mail came from: how SPF and DMARC
// ask for records (the loop's resolver in the daemon, a table in tests),
// and the evaluators behind spf_check and dmarc_check with that seam open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/address.h"
#include "core/network.h"
#include "mail/auth/dmarc.h"
#include "mail/auth/spf.h"

namespace velmor::mail::auth {

enum RecordType : int { kTypeA = 1, kTypePtr = 12, kTypeMx = 15, kTypeTxt = 16, kTypeAaaa = 28 };

// Asks for the records of a type at a name with net_lookup_records's
// contract: `done` once, possibly before `start` returns (then 0), else a
// handle that `cancel` drops without calling `done`.
struct RecordLookup {
  std::function<std::uint64_t(std::string_view name, int type, std::function<void(RecordAnswer)> done)> start{};
  std::function<void(std::uint64_t handle)> cancel{};
};
// The loop's resolver.
RecordLookup resolver_lookup();

// One lookup at a time on behalf of a check: an answer that comes at once
// is handled after `start` returns, so a run of them is a loop rather than
// a deepening stack; destroying it cancels the lookup under way.
class LookupQueue {
 public:
  explicit LookupQueue(RecordLookup lookup);
  ~LookupQueue();
  LookupQueue(const LookupQueue&) = delete;
  LookupQueue& operator=(const LookupQueue&) = delete;
  // `then` may destroy this queue's owner.
  void ask(std::string_view name, int type, std::function<void(RecordAnswer)> then);

 private:
  void drive();
  RecordLookup lookup_;
  std::function<void(RecordAnswer)> then_;
  RecordAnswer answer_;
  std::uint64_t handle_ = 0;
  bool answered_ = false;
  bool starting_ = false;
  bool driving_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// spf_check through `lookup`.
std::unique_ptr<SpfCheck> spf_check(RecordLookup lookup, const IpAddress& client, std::string_view domain,
                                    std::string_view sender, std::string_view helo,
                                    std::function<void(SpfOutcome)> done);

// What a record's macros expand from.
struct SpfMacroContext {
  std::string sender;  // local@domain, as the check was given it (postmaster@helo when empty)
  std::string domain;  // the domain whose record is being read
  IpAddress client;
  std::string helo;
};
// A record's macro string expanded; nothing when its syntax is wrong.
// %{p} is always "unknown": its check would cost lookups that no limit
// counts, and a result may not rest on it anyway.
std::optional<std::string> spf_expand(std::string_view text, const SpfMacroContext& context);

// dmarc_check through `lookup`; `sample` (0 to 99) is this message's draw
// against pct=: the policy applies when it is below pct.
std::unique_ptr<DmarcCheck> dmarc_check(RecordLookup lookup, DmarcInput input, int sample,
                                        std::function<void(DmarcOutcome)> done);

}  // namespace velmor::mail::auth
