/*
 * Keeps the link state in one file-local record that the monitor's and dialler's calls change;
 * each change keeps the link_established status bit in step, and coming up also sends link_proved
 * to the transfer.
 */
#include "core/link.h"

#include "core/globals.h"
#include "core/hooks.h"
#include "core/transfer.h"

namespace velmor {

namespace {

struct LinkState {
  bool up = false;
  bool probe_due = false;
};
LinkState state;

void note_down() {
  if (!(status_bits & status::link_established)) return;
  status_bits &= ~status::link_established;
  status_bits |= status::network_changed | status::changed;
}

}  // namespace

bool link_is_up() { return state.up; }
bool link_probe_due() { return state.probe_due; }

// Only the first answer after the link was down returns true and fires the transfer event; later
// ones just clear the pending probe.
bool link_answered() {
  state.probe_due = false;
  if (state.up) return false;
  state.up = true;
  if (!(status_bits & status::link_established))
    status_bits |= status::link_established | status::network_changed | status::changed;
  transfer_event(TransferEvent::link_proved);
  return true;
}

void link_doubted() { state.probe_due = true; }

void link_broken() {
  state.up = false;
  state.probe_due = false;
  note_down();
}

void link_hung_up() {
  state.probe_due = true;
  if (hooks.link_hung_up) hooks.link_hung_up();
  state.up = false;
  // Clears the bit without raising the change bits that link_broken raises.
  status_bits &= ~status::link_established;
}

void link_script_done() {
  state.up = false;
  if (hooks.link_probe_restart) hooks.link_probe_restart();
}

void link_reset(bool up) { state = LinkState{up, false}; }

}  // namespace velmor
