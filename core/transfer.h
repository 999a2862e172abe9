// The dial-up transfer: bring the link up, let the clients that joined
// (the mail clients; news later) fetch and send, and hang up once they have
// all finished. One small state machine, owned here: its phases change only
// through named events, raised by the word "mailtransfer" and a subsystem's
// own request (request), the link monitor (link proved), and this module's
// poll, which watches the dialler (dial failed, gave up) and the clients
// (clients done).
#pragma once

#include <functional>
#include <string>

namespace velmor {

enum class TransferPhase {
  idle,
  requested,     // asked for: the next poll starts the clients, or dials
  dialling,      // waiting for an answer from outside to prove the link
  link_up,       // proved: the next poll starts the clients
  started,       // the clients were kicked; waiting for their connections
  transferring,  // waiting for every client to finish, then hanging up
};
const char* transfer_phase_name(TransferPhase phase);

enum class TransferEvent {
  request,       // a transfer is wanted: from any phase, it starts over
  cancel,        // "connect": the line is dialled by hand, no transfer runs
  link_proved,   // an answer came while dialling
  dial_failed,   // the dialler went idle while the transfer waited for the link
  gave_up,       // the link did not come within 10 minutes: hang up
  clients_done,  // every client has finished: hang up
};
void transfer_event(TransferEvent event);
TransferPhase transfer_phase();

// A client that takes part in every transfer.
struct TransferClient {
  std::string name;
  // Starts its work; true when that opened a connection (with nothing to
  // fetch or send there is nothing to wait for).
  std::function<bool()> start;
  // Its connections are at work (counted from `start` on).
  std::function<bool()> running;
  // Other work of the subsystem that keeps the line up at the end (an
  // incoming connection from the far side); optional.
  std::function<bool()> holding{};
};
// Joins every transfer from now on (a client of the same name is replaced).
void transfer_join(TransferClient client);

// Every tick while the transfer is not idle.
void transfer_poll();
// The start state, no clients (tests).
void transfer_reset();

}  // namespace velmor
