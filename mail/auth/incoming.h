// The checks of a message arriving from outside: every DKIM signature
// (up to a few) verified with its key, looked up through the loop's
// resolver, then DMARC over those and the SPF result of the transaction.
// Nothing waits: the lookups answer later, a large message is hashed in
// slices of background work, and the owner hears once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/background.h"
#include "core/source.h"
#include "mail/dkim/dkim.h"
#include "mail/auth/results.h"

namespace velmor::mail::auth {

// More signatures than this on one message are not looked at.
inline constexpr std::size_t kMaxSignatures = 5;

class IncomingCheck {
 public:
  // The message at `offset` of `in` in its queued form; `in` must stay as
  // it is until the check has ended. `done` is called once, from start(),
  // a lookup's answer, spf(), a slice of the hashing or expire(); the owner
  // must not destroy the check inside it.
  IncomingCheck(ByteSource& in, std::uint64_t offset, std::function<void()> done);
  ~IncomingCheck();
  IncomingCheck(const IncomingCheck&) = delete;
  IncomingCheck& operator=(const IncomingCheck&) = delete;

  void start();
  // The transaction's SPF result, when it is known (before or after start).
  void spf(const SpfOutcome& outcome);
  // Gives up on what is still being looked up or hashed: those count as
  // temporary errors.
  void expire();
  bool finished() const { return finished_; }
  Verdict& verdict() { return verdict_; }

 private:
  struct Signature {
    std::string field;
    std::uint64_t lookup = 0;
    bool answered = false;
    bool failed = false;  // the lookup found no answer
    std::optional<std::string> record;
  };
  void key_answer(std::size_t index, bool failed, std::optional<std::string> record);
  void advance();
  void begin_verifying();
  bool hash_some();
  void conclude();
  void finish();

  ByteSource& in_;
  std::uint64_t offset_;
  std::function<void()> done_;
  std::vector<Signature> signatures_;
  bool started_ = false;
  bool have_spf_ = false;
  bool begun_ = false;     // every key is in: the signatures are being verified
  bool hashed_ = false;    // ... and all of them are
  bool concluded_ = false; // their results are in the verdict; DMARC follows
  std::vector<std::unique_ptr<dkim::Verification>> verifying_;
  std::size_t next_ = 0;   // the first of them not done
  BackgroundWork work_;
  bool finished_ = false;
  bool dmarc_asked_ = false, dmarc_answered_ = false;
  std::unique_ptr<DmarcCheck> dmarc_;
  Verdict verdict_;
};

// The one address of the From field(s) of `fields`: its domain, lower
// case; empty unless there is exactly one From with one address.
std::string from_domain(const std::vector<std::string>& fields);

}  // namespace velmor::mail::auth
