/*
 * Runs the far side of a relay. On open it tells the client's RelayClient, so the two can be
 * linked. If it closes before opening, it passes the close reason to the client. While a user name
 * remains, it answers the host's login and password prompts before relaying what arrived.
 */
#include "proxy/relay_target.h"

#include <cctype>

#include "core/relay.h"
#include "proxy/access.h"

namespace velmor::proxy {

bool TargetSession::may_connect(const IpAddress& a) { return target_allowed(client_address_, a); }

void TargetSession::on_open(Connection& up) {
  up.hear_half_close();
  opened_ = true;
  Connection* c = client_.get();
  RelayClient* s = client_.session<RelayClient>();
  if (!c || !s) return up.close_now();
  s->upstream_open(*c, up);
}

void TargetSession::on_input(Connection& up) {
  // Runs only while a name is left to send; log_in empties user_ once its part is done.
  if (!user_.empty()) log_in(up.buffered(), up);
  relay_input(up);
}

void TargetSession::on_close(Connection& up, CloseReason reason) {
  Connection* c = client_.get();
  RelayClient* s = client_.session<RelayClient>();
  if (!c || !s) return;
  if (!opened_) return s->upstream_failed(*c, reason);
  if (c->partner() == &up) c->unlink();
  c->close_after_send();
}

// Watches what the host says (the tail of the last piece kept, so a prompt
// split between reads is seen) for its prompts.
void TargetSession::log_in(std::string_view said, Connection& up) {
  seen_.append(said);
  for (char& ch : seen_) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!sent_user_ && seen_.find("ogin") != std::string::npos) {
    up.send(user_ + "\r");
    sent_user_ = true;
    seen_.clear();
    if (password_.empty()) user_.clear();  // done
  } else if (sent_user_ && seen_.find("ssword") != std::string::npos) {
    up.send(password_ + "\r");
    user_.clear();
    password_.clear();
  }
  // Keeps the last 8 bytes, enough for either word split across reads: "pass" then "word:" still
  // match.
  if (seen_.size() > 8) seen_.erase(0, seen_.size() - 8);
}

}  // namespace velmor::proxy
