/*
 * Passes each side's buffered input to the tee, then to the partner, before consuming it; a peer's
 * finish becomes the partner's finish, or a close when no partner is left.
 */
#include "core/relay.h"

namespace velmor {

void relay_input(Connection& from, OutputSink* tee) {
  Connection* to = from.partner();
  std::string_view bytes = from.buffered();
  if (!bytes.empty()) {
    if (tee) tee->send(bytes);
    if (to) to->send(bytes);
    from.consume(bytes.size());
  }
  if (!from.peer_finished()) return;
  if (to) {
    to->finish_sending();
  } else {
    from.close_after_send();  // nobody left to hear the rest
  }
}

void RelaySession::on_close(Connection& c, CloseReason) {
  if (Connection* other = c.partner()) other->close_after_send();
}

}  // namespace velmor
