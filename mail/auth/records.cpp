/*
 * Connects the checks to DNS: resolver_lookup wraps the loop's resolver, and LookupQueue runs one
 * lookup at a time. An answer that arrives while start is still running is handled in drive's loop
 * rather than by nested calls.
 */
#include "mail/auth/records.h"

#include <utility>

namespace velmor::mail::auth {

RecordLookup resolver_lookup() {
  return RecordLookup{
      [](std::string_view name, int type, std::function<void(RecordAnswer)> done) {
        return net_lookup_records(name, type, std::move(done));
      },
      [](std::uint64_t handle) { net_cancel_lookup(handle); }};
}

LookupQueue::LookupQueue(RecordLookup lookup) : lookup_(std::move(lookup)) {}

LookupQueue::~LookupQueue() {
  *alive_ = false;
  if (handle_ && lookup_.cancel) lookup_.cancel(handle_);
}

void LookupQueue::ask(std::string_view name, int type, std::function<void(RecordAnswer)> then) {
  then_ = std::move(then);
  answered_ = false;
  starting_ = true;
  // The callback holds its own alive flag, so an answer that comes after destruction is ignored.
  std::uint64_t handle = lookup_.start(name, type, [this, alive = alive_](RecordAnswer answer) {
    if (!*alive) return;
    handle_ = 0;
    answer_ = std::move(answer);
    answered_ = true;
    if (!starting_ && !driving_) drive();
  });
  starting_ = false;
  // A lookup already answered leaves handle_ at 0, so there is nothing to cancel.
  if (!answered_) {
    handle_ = handle;
  } else if (!driving_) {
    drive();
  }
}

void LookupQueue::drive() {
  driving_ = true;
  std::shared_ptr<bool> alive = alive_;
  while (answered_) {
    answered_ = false;
    auto then = std::move(then_);
    then(std::move(answer_));
    // `then` may destroy this queue; the local copy of alive outlives it and says so.
    if (!*alive) return;
  }
  driving_ = false;
}

}  // namespace velmor::mail::auth
