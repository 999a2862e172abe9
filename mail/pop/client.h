// The POP3 client (service 31): fetches the mailboxes the site holds at
// outside providers (pop.hosts) into the incoming queue, one connection per
// account, while the link is up. Each message becomes one incoming file
// marked as fetched ("POP3 MAIL FROM:<user@host>"), which debatch delivers
// by pop.headers or the aliases, and only to local mailboxes.
//
// A message ends at its terminator line, whatever size the server
// announced. It is deleted on the server (unless the account keeps its
// messages) only once its incoming file is synced and renamed into place:
// finished messages are committed in groups through the queue's group
// commit, and their DELE commands follow the commit. A connection that
// breaks, times out or cannot write leaves no partial file and deletes
// nothing that is not queued. Commands are pipelined when the server
// offers PIPELINING.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {
class Session;
}  // namespace velmor

namespace velmor::mail {

// How an account's connection is secured.
enum class PopTls {
  none,      // plain text, as ever
  implicit,  // "pop3s://": TLS from the first byte (port 995 unless given)
  stls,      // "pop3+stls://": STLS after the greeting, before the login
};

struct PopAccount {
  std::string user;
  std::string password;
  std::string host;
  std::uint16_t port = 110;
  bool keep = false;  // marked "-": the messages stay on the server
  PopTls tls = PopTls::none;
  // The account's address: the envelope of its fetched messages.
  std::string address() const { return user + "@" + host; }
};

// pop.hosts: entries separated by commas, CR or LF, each
// "[-][*][scheme://]user:password@host[:port]" (blanks around an entry are
// dropped). The scheme "pop3s" asks for TLS from the first byte (port 995
// unless given), "pop3+stls" for STLS on the plain port, "pop3" or none for
// plain text. A TLS account's server must show a certificate that verifies
// for the host against the system's trusted roots, or no password is sent.
// The user ends at the first ':' and the host follows the last '@', so a
// user name may hold '@' and a password '@' or ':'; no field is cut. An
// entry without ':' before its last '@', with an empty user or host, or
// with a blank in its host or a port that is not a number from 1 to 65535
// is skipped.
std::vector<PopAccount> pop_accounts_parse(std::string_view text);
// The list written back, one "<->*[scheme://]user:password@host[:port]" line
// per account (the port when it is not the scheme's own); it parses back to
// the same list.
std::string pop_accounts_show(const std::vector<PopAccount>& accounts);

// What the client remembers of an account: the UIDLs of the messages it
// has queued, so that a session cut short (before QUIT's answer, which
// lets the server delete them) never fetches them again. A UIDL is 1 to 70
// visible characters. The state file holds one per line behind a comment
// line that names the account; a line that is no UIDL (the comment holds
// blanks) is passed over. An identifier the server no longer lists is
// forgotten at the next session.
bool pop_uidl_valid(std::string_view uidl);
std::set<std::string> pop_state_parse(std::string_view text);
// The file's text; empty when nothing is to be remembered.
std::string pop_state_text(const PopAccount& account, const std::set<std::string>& ids);

// Registers service 31, the word "popkick" and its part in the dial-up transfer.
void pop_client_register();
// A fetch run: sets the next timed run pop.time minutes on and, while the
// link is up, opens a connection for every account of pop.hosts that has
// none. The number of connections opened.
int pop_fetch_run();
// The mail poll's fetch step: a run when the link is up, pop.time is set
// and the next timed run is due.
void pop_client_poll();

// The session of one account's connection (what pop_fetch_run connects
// with; tests drive it over a TestLink).
std::unique_ptr<Session> pop_client_session(PopAccount account);

}  // namespace velmor::mail
