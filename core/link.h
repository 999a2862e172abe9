// The external link as the suite knows it, kept in one place. The link
// monitor (dns/) proves it up when an answer comes and declares it broken
// when probes go unanswered; the dialler ends it when it hangs up; everyone
// else only reads it. Coming up sets the status bit and moves a transfer
// that waits for the link on (core/transfer.h).
#pragma once

namespace velmor {

// Up: an answer has come from outside since the link was last lost.
bool link_is_up();
// The monitor should probe: a query went unanswered, or the line was hung up.
bool link_probe_due();

// ---- the link monitor ----------------------------------------------------------
// An answer came: the link is up and nothing needs probing. True when it
// was down (the status bit is set, a waiting transfer goes on).
bool link_answered();
// A query went unanswered: the link is in doubt until probes settle it.
void link_doubted();
// Probes went unanswered: the link is down.
void link_broken();

// ---- the dialler -----------------------------------------------------------------
// The line was hung up: down, and probed again (the monitor is told).
void link_hung_up();
// The dial script has ended: down until an answer proves it; probing
// starts at once (the monitor is told).
void link_script_done();

// The start state, or (tests) a link already up.
void link_reset(bool up = false);

}  // namespace velmor
