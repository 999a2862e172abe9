#include "core/transfer.h"

#include <ctime>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/hooks.h"
#include "core/link.h"
#include "core/log.h"

namespace velmor {

namespace {

// When a client reports a connection that never shows up, the transfer is
// over once this long has passed, so the link is not held open.
constexpr std::time_t kStartGrace = 60;
// A transfer waits this long for the link before it gives up.
constexpr std::time_t kLinkWait = 600;

struct Transfer {
  TransferPhase phase = TransferPhase::idle;
  std::vector<TransferClient> clients;
  std::time_t waiting_since = 0;  // dialling
  std::time_t started_at = 0;     // started
  // Whether the kicks of this transfer started any connection, and whether
  // a client was seen running (one counted from its kick on may be over,
  // with a fast server, before the next poll looks).
  bool work = false;
  bool clients_seen = false;
};
Transfer transfer;

void hang_up() {
  if (hooks.disconnect) hooks.disconnect();
}

// Kicks every client (each of them, in the order they joined); true when
// any started a connection.
bool start_clients() {
  bool any = false;
  for (const TransferClient& c : transfer.clients)
    if (c.start && c.start()) any = true;
  return any;
}

bool clients_running() {
  for (const TransferClient& c : transfer.clients)
    if (c.running && c.running()) return true;
  return false;
}

bool line_held() {
  if (clients_running()) return true;
  for (const TransferClient& c : transfer.clients)
    if (c.holding && c.holding()) return true;
  return false;
}

}  // namespace

const char* transfer_phase_name(TransferPhase phase) {
  switch (phase) {
    case TransferPhase::idle: return "idle";
    case TransferPhase::requested: return "requested";
    case TransferPhase::dialling: return "dialling";
    case TransferPhase::link_up: return "link up";
    case TransferPhase::started: return "started";
    case TransferPhase::transferring: return "transferring";
  }
  return "?";
}

TransferPhase transfer_phase() { return transfer.phase; }

void transfer_event(TransferEvent event) {
  TransferPhase& phase = transfer.phase;
  switch (event) {
    case TransferEvent::request:
      phase = TransferPhase::requested;
      break;
    case TransferEvent::cancel:
      phase = TransferPhase::idle;
      break;
    case TransferEvent::link_proved:
      if (phase == TransferPhase::dialling) phase = TransferPhase::link_up;
      break;
    case TransferEvent::dial_failed:
      if (phase != TransferPhase::dialling) break;
      phase = TransferPhase::idle;
      log_message("Mail transfer - dial failed, going idle");
      break;
    case TransferEvent::gave_up:
      if (phase != TransferPhase::dialling) break;
      phase = TransferPhase::idle;
      log_message("Mail transfer - link not up after 10 minutes, going idle");
      hang_up();
      break;
    case TransferEvent::clients_done:
      if (phase != TransferPhase::transferring) break;
      phase = TransferPhase::idle;
      hang_up();
      log_message("Mail transfer complete, disconnecting");
      break;
  }
}

void transfer_join(TransferClient client) {
  for (TransferClient& c : transfer.clients) {
    if (c.name == client.name) {
      c = std::move(client);
      return;
    }
  }
  transfer.clients.push_back(std::move(client));
}

void transfer_poll() {
  switch (transfer.phase) {
    case TransferPhase::requested:
      if (link_is_up()) {
        // On line already: the clients run, and nobody hangs up after them.
        transfer.phase = TransferPhase::idle;
        start_clients();
      } else {
        log_message("Mail transfer - connecting...");
        transfer.phase = TransferPhase::dialling;
        transfer.waiting_since = server_now;
        if (hooks.dial) hooks.dial();
      }
      break;
    case TransferPhase::dialling:
      // A dial that has failed (or a line hung up meanwhile) will not bring
      // the link, and neither will a wait without end: the transfer goes
      // idle, so that a later request can dial again.
      if (hooks.dialler_busy && !hooks.dialler_busy()) {
        transfer_event(TransferEvent::dial_failed);
      } else if (server_now - transfer.waiting_since >= kLinkWait) {
        transfer_event(TransferEvent::gave_up);
      }
      break;
    case TransferPhase::link_up:
      log_message("Mail transfer - connected, and starting transfer");
      transfer.phase = TransferPhase::started;
      transfer.started_at = server_now;
      transfer.work = start_clients();
      transfer.clients_seen = clients_running();
      break;
    case TransferPhase::started:
      if (transfer.clients_seen || clients_running() || !transfer.work ||
          server_now - transfer.started_at >= kStartGrace)
        transfer.phase = TransferPhase::transferring;
      break;
    case TransferPhase::transferring:
      if (!line_held()) transfer_event(TransferEvent::clients_done);
      break;
    case TransferPhase::idle:
      break;
  }
}

void transfer_reset() { transfer = Transfer{}; }

}  // namespace velmor
