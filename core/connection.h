// One connection layer under every protocol. The core owns the Connection:
// its descriptor behind a Transport, the input buffer and its line reader,
// the output queue of byte chunks and file ranges, its phase, its timers and
// its partner. A protocol owns one Session per connection and keeps its own
// state inside it; it reads lines or bytes from the Connection and queues its
// replies there, and never touches a descriptor, the event loop or another
// connection's fields. A service describes itself to the loop in
// core/network.h; "Writing a protocol" in docs/ARCHITECTURE.md shows a whole
// one in thirty lines.
//
// The rules the core keeps for every session:
// - on_input runs only while input is not paused and the output is below the
//   high-water mark; read_line() says need_more as soon as either stops, so
//   "while there is a line, run the command" never overruns anything. Once
//   the output drains below the low-water mark (or input is resumed) the
//   session is offered its input again, in the same pass.
// - Every way out goes through one close path: on_close runs exactly once,
//   with the reason, after the callback that asked for the close returns.
//   close_after_send() sends what is queued first; a peer that vanished is
//   closed at once; a peer that only finished sending gets its last complete
//   lines served and its replies sent before the close.
// - No exception leaves a session callback: the core catches it, writes one
//   line to the error log and closes that connection (CloseReason::failed).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/address.h"
#include "core/fileio.h"
#include "core/output.h"

namespace velmor {

struct GroupOptions;  // users/groups.h; the core only carries it
class Connection;
class ConnectionHost;
struct ConnectionCore;

// Only the core moves a connection from phase to phase.
enum class Phase {
  listening,   // a listener: accepts, never reads
  lookup,      // an outward connection waiting for its host's address
  connecting,  // an outward connection whose connect is in progress
  open,        // accepted, or connected: input and output flow
  closing,     // sending what is queued, then closing; no more input
};

// Why a connection ended (told to Session::on_close).
enum class CloseReason {
  requested,       // the session (or a partner's) asked for it
  peer_closed,     // the peer finished sending; what it asked for was sent
  peer_reset,      // the peer vanished (reset, broken pipe): closed at once
  timed_out,       // idle longer than its time-out
  session_limit,   // open longer than its service allows in all
  login_limit,     // accepted, and not logged in within sock.login.max
  displaced,       // not logged in, and the longest idle when a newcomer needed its place
  connect_failed,  // an outward connect was refused or failed
  lookup_failed,   // an outward connection's host has no address
  address_refused, // every address the lookup gave was one the session may not reach
  shutdown,        // the suite is stopping
  failed,          // a session callback threw, or the core could not go on
  tls_failed,      // the TLS handshake failed (garbage, no common ground, an
                   // unverified peer), or TLS is off where it was required
};
const char* close_reason_text(CloseReason reason);

enum class LineResult {
  line,       // `line` holds the next line, without its line end
  need_more,  // no whole line yet, or input is held back (paused, output full)
  overlong,   // a line longer than the limit: reported once, the rest of it
              // is discarded as it arrives, whatever the buffer size
};

// What ends a line. CR LF and a bare LF always do; `cr_too` also takes a
// bare CR (its LF, when it follows, even in a later read, belongs to it).
enum class LineEnds { lf, cr_too };

struct Peer {
  IpAddress ip{};        // empty for a peer with no address (a pipe, a test)
  std::uint16_t port = 0;
  std::string text{};    // the address as text (RFC 5952 for IPv6), for logs and replies
  bool loopback() const { return ip.loopback(); }
};
// A peer at `address` (IPv4 or IPv6 text) and `port`: for tests and drivers.
Peer peer_at(std::string_view address, std::uint16_t port);

// Who speaks first in a TLS handshake, and how a client checks the server.
enum class TlsRole { server, client };
enum class TlsVerify {
  none,  // encrypt without asking who answers (opportunistic STARTTLS)
  peer,  // the certificate must chain to the system's trusted roots and name the host
};
// What a connection upgraded to TLS (Connection::start_tls).
struct TlsPlan {
  TlsRole role = TlsRole::server;
  std::string host{};  // client: the server's name (SNI, and checked with TlsVerify::peer)
  TlsVerify verify = TlsVerify::none;
};

// How bytes leave and arrive: a plain socket, or TLS over it (core/tls.h).
// A transport that must exchange bytes of its own before data can move (a
// handshake, or a record cut off mid-way) says so through needs(), and the
// core drives it with advance() at every turn; sessions never see any of it.
class Transport {
 public:
  enum class Io { ok, would_block, closed, failed };
  // What the transport waits for before its data can move.
  enum class Need { none, read, write };
  virtual ~Transport() = default;
  // Reads up to `room` bytes. ok with `got` > 0; closed at the peer's end of
  // data; failed when the connection broke.
  virtual Io read(char* to, std::size_t room, std::size_t& got) = 0;
  // Writes from the parts in order; `put` is how many bytes went. After
  // would_block the next call starts with the same bytes (maybe more of them,
  // maybe at another address), as a TLS record cut off mid-way needs.
  virtual Io write(std::span<const std::string_view> parts, std::size_t& put) = 0;
  // Encrypted, with the handshake done.
  virtual bool secure() const { return false; }
  // One step of the transport's own work: ok = data may flow; would_block =
  // waiting for needs(); failed = it cannot go on (the connection closes).
  virtual Io advance() { return Io::ok; }
  virtual Need needs() const { return Need::none; }
  // Bytes may be read without the descriptor becoming readable (decrypted
  // bytes held inside the transport).
  virtual bool read_ready() const { return false; }
  // Ends this side's sending (the peer reads its end of data) while reading
  // goes on: a socket's write side is shut, TLS sends its close_notify.
  virtual void finish_sending() {}
  // Why the last failure happened, for the log ("" = not known).
  virtual std::string failure() const { return {}; }
  // What protects the data, for the log ("TLSv1.3, cipher ..."; "" = nothing).
  virtual std::string describe() const { return {}; }
  // Whether upgrade() can work now (TLS is on, for the server role).
  virtual bool can_upgrade(const TlsPlan&) const { return false; }
  // The same connection under TLS; this transport hands its descriptor over
  // and is dropped. nullptr when it cannot.
  virtual std::unique_ptr<Transport> upgrade(const TlsPlan&) { return nullptr; }
};

// The plain transport over a connected, non-blocking socket (owned).
class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(UniqueFd fd) : fd_(std::move(fd)) {}
  Io read(char* to, std::size_t room, std::size_t& got) override;
  Io write(std::span<const std::string_view> parts, std::size_t& put) override;
  bool can_upgrade(const TlsPlan& plan) const override;
  std::unique_ptr<Transport> upgrade(const TlsPlan& plan) override;
  void finish_sending() override;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Any other descriptor (a pipe end, a socket pair, a terminal), made
// non-blocking: read and written with read(2) and writev(2). A write-only
// one (a child's input) never has anything to read.
class DescriptorTransport final : public Transport {
 public:
  explicit DescriptorTransport(UniqueFd fd);
  Io read(char* to, std::size_t room, std::size_t& got) override;
  Io write(std::span<const std::string_view> parts, std::size_t& put) override;
  void finish_sending() override;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  bool write_only_ = false;
};

class Session {
 public:
  virtual ~Session() = default;
  // Accepted, or an outward connect completed: greet, or send the first line.
  virtual void on_open(Connection&) {}
  // Input arrived (or may be served again): read lines or bytes until
  // read_line says need_more, or until the session waits for something.
  virtual void on_input(Connection&) = 0;
  // The output fell below the low-water mark after reaching the high-water
  // mark: a session producing a long listing queues the next part here.
  virtual void on_drained(Connection&) {}
  // The time asked for with wake_after() has come.
  virtual void on_timer(Connection&) {}
  // Connection::wake() was called: something the session waits for
  // happened elsewhere (a mailbox it shows changed).
  virtual void on_wake(Connection&) {}
  // The connection is ending, for `reason`; called once, whatever the way
  // out. Let go of everything held for it here (marks, files, waiters).
  virtual void on_close(Connection&, CloseReason) {}
  // An outward connection's lookup gave `address`: may it be tried? Checked
  // on what the resolver answered, so a name cannot lead where its text
  // would not (a proxy keeps strangers off this machine's own services).
  // When no address may, the connection closes with address_refused.
  virtual bool may_connect(const IpAddress&) { return true; }
  // What the connection is busy with, for the status pages: the URL it
  // serves and its state in a few words (both empty when it says nothing).
  struct Activity {
    std::string url;
    std::string state;
  };
  virtual Activity activity() const { return {}; }
  // The session this one has handed its connection to, which then hears
  // everything (the proxy hands a request for the suite's own pages to the
  // web server's session); `session_as` finds that one's type too.
  virtual Session* handed_to() const { return nullptr; }
};

class Connection final : public OutputSink {
 public:
  // Output above this stops input; below the low-water mark input resumes.
  static constexpr std::size_t kHighWater = 64 * 1024;
  static constexpr std::size_t kLowWater = 16 * 1024;

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Never reused within a run: marks a connection holds (a mailbox's in-use
  // mark, a waiting reply) are keyed by it, never by a descriptor.
  std::uint64_t id() const { return id_; }
  int service() const { return service_; }
  Phase phase() const { return phase_; }
  const Peer& peer() const { return peer_; }
  // Encrypted, with the handshake done.
  bool secure() const;
  bool closed() const { return closed_; }

  // ---- TLS in place (STARTTLS, STLS) -----------------------------------------
  enum class TlsStart {
    started,      // the upgrade is under way
    unavailable,  // TLS is off (no certificate loaded): answer as for no TLS
    already,      // secure already, or an upgrade is under way
  };
  // Upgrades this connection to TLS as the server: what the session queued
  // before the call (its "ready" reply) is sent in the clear, then the
  // handshake runs, then everything queued after the call goes encrypted.
  // Input the peer sent before the handshake (bytes behind the command in
  // the same packet, anything sent while the reply went out) is discarded,
  // never read as a command of the encrypted session; the session is offered
  // no input until the handshake has finished, and should forget what the
  // clear-text part of the dialogue told it. A failed handshake closes the
  // connection with CloseReason::tls_failed.
  TlsStart start_tls();
  // The same as the client of `plan.host` (after the server's "ready" reply
  // was read; a reply's unread rest is discarded the same way).
  TlsStart start_tls_client(std::string host, TlsVerify verify);

  // ---- input ---------------------------------------------------------------
  // The next line, without its line end; the view stays valid until the
  // session returns. A complete line refreshes the idle clock of a service
  // paced by lines.
  LineResult read_line(std::string_view& line);
  // Everything received and not yet consumed (exact byte counts: literals,
  // message bodies, relays); consume() drops bytes from its front.
  std::string_view buffered();
  void consume(std::size_t n);
  // The input buffer is full: nothing more arrives until the session consumes.
  bool input_full() const;
  // Longest line (without its line end); 0 = the input buffer's size.
  void set_line_limit(std::size_t limit) { line_limit_ = limit; }
  void set_line_ends(LineEnds ends) { line_ends_ = ends; }
  // The peer has finished sending: what is buffered is all there will be.
  bool peer_finished() const { return peer_eof_; }
  // While paused the session is not offered input (e.g. waiting for a disk
  // commit or a delayed reply); resume offers what is buffered again.
  void pause_input();
  void resume_input();
  bool input_paused() const { return paused_; }
  // The session has used its share of this pass (a client pipelining
  // hundreds of commands) and stops with input left: on_input is offered
  // again at the loop's next pass, after the other connections had their
  // turn, whether or not more input arrives meanwhile. Until then it is not
  // offered input, and a peer that finished sending is not closed on.
  void yield_turn();
  bool yielded() const { return yielded_; }

  // ---- output --------------------------------------------------------------
  // Queues bytes; the core sends them in order with the queued file ranges.
  // Ignored once the connection is closing or closed. A string handed over
  // is queued as it is, without a copy (a large rendering).
  using OutputSink::send;
  void send(std::string_view bytes) override;
  void send(std::string&& bytes) override;
  void send_file(FileRange range) override;
  // Bytes queued and not yet sent (file ranges by their remaining length).
  std::size_t pending() const { return pending_; }
  // At or over the high-water mark: a session producing a long answer stops
  // here and goes on in on_drained, which comes below the low-water mark.
  bool output_full() const { return pending_ >= kHighWater; }
  // Phase closing: input stops, the queue is sent, then the connection closes.
  void close_after_send();
  // Closes at once (what is queued is dropped); on_close is told `reason`.
  void close_now(CloseReason reason = CloseReason::requested);

  // ---- time ----------------------------------------------------------------
  // on_timer after `delay`, without holding anything up; a later call
  // replaces the time, zero cancels.
  void wake_after(std::chrono::milliseconds delay);
  // on_wake in this pass of the loop, once the callback that asked (if any)
  // has returned; several calls before it runs make one.
  void wake();
  // Seconds without a complete line (or a send) before the connection is
  // closed; 0 = never. Set from the service's time-out key at the start.
  void set_idle_timeout(int seconds) { idle_timeout_ = seconds; }
  int idle_timeout() const { return idle_timeout_; }
  // Idle longer than its time-out by the loop's clock: the tick closes it.
  bool idle_expired() const;
  // Seconds an accepted connection may last in all; 0 = no limit.
  void set_session_limit(int seconds) { session_limit_ = seconds; }
  int session_limit() const { return session_limit_; }
  std::time_t created() const { return created_; }
  std::time_t last_active() const { return last_active_; }

  // ---- who (settled by the session; the core carries them for logs) ---------
  void set_user(std::string user) { user_ = std::move(user); }
  const std::string& user() const { return user_; }
  void set_group(std::shared_ptr<const GroupOptions> group) { group_ = std::move(group); }
  const std::shared_ptr<const GroupOptions>& group() const { return group_; }
  // The client has shown what it came for: logged in (for SMTP: started a
  // transaction). Until then the accepted connection has sock.login.max
  // seconds to do so, and may be closed to make room for a newcomer while
  // its service is full.
  void mark_established() { established_ = true; }
  bool established() const { return established_; }

  // ---- relays ---------------------------------------------------------------
  // The peer's half-close does not end the connection: the session is
  // offered its input once more with peer_finished() true and keeps sending
  // (a tunnel, a reply still on its way), until it closes, or until it has
  // called finish_sending() too and all is sent.
  void hear_half_close() { hear_half_close_ = true; }
  // Sends what is queued, then ends this side's sending while reading goes
  // on; nothing queued afterwards is sent. The connection closes once the
  // peer has finished as well.
  void finish_sending();
  bool sending_finished() const { return finish_ != Finish::none; }
  // Pairs two connections: reading from either pauses while the other's
  // output is over the high-water mark. A close unlinks both.
  void link(Connection& partner);
  void unlink();
  Connection* partner() const { return partner_; }

  // ---- the session ----------------------------------------------------------
  Session* session() const { return session_.get(); }
  // The session as its own type; nullptr when it is another kind.
  template <class T>
  T* session_as() const {
    if (T* own = dynamic_cast<T*>(session_.get())) return own;
    Session* handed = session_ ? session_->handed_to() : nullptr;
    return handed ? dynamic_cast<T*>(handed) : nullptr;
  }

  std::uint64_t bytes_received() const { return bytes_in_; }
  std::uint64_t bytes_sent() const { return bytes_out_; }

 private:
  friend struct ConnectionCore;
  Connection(ConnectionHost& host, std::uint64_t id, int service, std::size_t capacity);

  struct OutItem {
    std::string bytes;      // a byte chunk (consecutive sends join one chunk) ...
    FileRange file;         // ... or a file range
    bool is_file = false;
    bool upgrade = false;   // ... or the point where TLS starts (tls_plan_)
    std::size_t done = 0;   // of `bytes`, or of `stage`
    std::string stage;      // the file's next bytes, transformed
    RangeFilter filter;     // the file's transform, where it stands
  };

  bool gate_open() const;
  bool sending() const;
  TlsStart begin_tls(TlsPlan plan);
  bool upgrade_transport();
  void advance();
  std::string_view data() const { return {in_.get() + in_start_, in_end_ - in_start_}; }
  void drop_input(std::size_t n);
  void swallow_lf();
  void note_line();
  bool fill_stage(OutItem& item);
  void queued(std::size_t bytes);
  void flush();
  void read_some();
  void deliver();
  void settle();
  void finish(CloseReason reason);
  void note_fullness();
  template <class F>
  void call(const char* step, F&& f);

  ConnectionHost& host_;
  std::uint64_t id_;
  int service_;
  Phase phase_ = Phase::open;
  Peer peer_;
  int fd_ = -1;  // the descriptor the loop watches (the transport uses it)
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Session> session_;

  // Input: bytes [in_start_, in_end_) of a buffer of `capacity_` bytes,
  // made at the first read.
  std::unique_ptr<char[]> in_;
  std::size_t in_start_ = 0, in_end_ = 0;
  std::size_t capacity_;
  std::size_t line_limit_ = 0;
  LineEnds line_ends_ = LineEnds::lf;
  bool skipping_ = false;    // discarding the rest of an overlong line
  bool lf_pending_ = false;  // a bare CR ended the last line: its LF may follow
  bool peer_eof_ = false;
  bool paused_ = false;
  bool dirty_ = false;       // something changed since on_input last ran
  bool gated_ = false;       // on_input stopped because input was held back
  bool paced_by_lines_ = true;
  bool yielded_ = false;     // yield_turn(): on_input again at the next pass
  bool wake_pending_ = false;
  bool hear_half_close_ = false;
  // finish_sending(): asked for, then done (the transport has ended its side).
  enum class Finish { none, asked, done };
  Finish finish_ = Finish::none;

  // TLS in place: queued = the upgrade waits in the output queue (nothing is
  // read meanwhile); handshaking = the new transport works on it.
  enum class TlsStep { none, queued, handshaking };
  TlsStep tls_step_ = TlsStep::none;
  std::unique_ptr<TlsPlan> tls_plan_;

  // Output.
  std::deque<OutItem> out_;
  std::size_t pending_ = 0;
  bool was_full_ = false;

  // Closing.
  bool closed_ = false;
  bool close_pending_ = false;
  CloseReason close_reason_ = CloseReason::requested;
  CloseReason after_send_reason_ = CloseReason::requested;
  int in_callback_ = 0;

  // Time.
  std::int64_t wake_due_ms_ = 0;
  int idle_timeout_ = 0;
  int session_limit_ = 0;
  std::time_t created_ = 0;
  std::time_t last_active_ = 0;

  std::string user_;
  std::shared_ptr<const GroupOptions> group_;
  bool established_ = false;
  Connection* partner_ = nullptr;
  std::uint64_t bytes_in_ = 0, bytes_out_ = 0;
  std::uint64_t lookup_ = 0;  // the pending host lookup (phase lookup)
  std::uint16_t target_port_ = 0;
};

// A handle that finds a connection by its id, and its session, while it is
// open, and nothing once it has closed: what a callback that may outlive a
// connection (a group commit, a lookup) keeps instead of a pointer.
class ConnectionRef {
 public:
  ConnectionRef() = default;
  explicit ConnectionRef(const Connection& c) : id_(c.id()) {}
  explicit ConnectionRef(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const { return id_; }
  // The open connection; nullptr once it has closed (or for no id).
  Connection* get() const;
  // Its session as type T; nullptr when closed or of another kind.
  template <class T>
  T* session() const {
    Connection* c = get();
    return c ? c->session_as<T>() : nullptr;
  }

 private:
  std::uint64_t id_ = 0;
};

}  // namespace velmor
