// A relay: two linked connections (Connection::link), each passing what it
// receives on to the other. Reading from one pauses while the other's
// output is backlogged, so a fast sender and a slow reader cost bounded
// memory. A peer that finishes sending is heard (a client may shut its
// write side and still wait for the answer): the other side sends what it
// has, then finishes its own sending; each side closes once both of its
// directions are done, and a side that closes takes the other along after
// what it has queued. A tee, when given, sees every byte one side receives
// (a cache filling as it relays).
#pragma once

#include "core/connection.h"

namespace velmor {

// Passes what `from` has received to its partner (and the tee), and its
// peer's finish on to the partner's sending: for a session that is a relay
// only for a while (a tunnel after its request).
void relay_input(Connection& from, OutputSink* tee = nullptr);

class RelaySession final : public Session {
 public:
  explicit RelaySession(OutputSink* tee = nullptr) : tee_(tee) {}
  void on_open(Connection& c) override { c.hear_half_close(); }
  void on_input(Connection& c) override { relay_input(c, tee_); }
  void on_close(Connection& c, CloseReason reason) override;

 private:
  OutputSink* tee_;
};

}  // namespace velmor
