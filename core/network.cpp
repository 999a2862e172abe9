// The event loop (level-triggered epoll) and the services on it.
//
// Every descriptor the loop watches has a slot: a connection (listeners
// included) or a raw descriptor with its "readable" callback. Interest
// follows each connection's needs after every turn it gets: listeners read
// while their service is under its connection limit, connections read
// while their input has room and write while output is queued, so an idle
// suite sleeps in epoll_wait until its next timer or tick.
#include "core/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/accept_one.h"
#include "core/connection_core.h"
#include "core/globals.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/privileges.h"
#include "core/strfmt.h"
#include "core/tls.h"

namespace velmor {

namespace {

constexpr int kAcceptBatch = 128;  // per readiness event, so others are served too
constexpr int kTouchRounds = 8;
constexpr int kTurnAwaySeconds = 5;  // to hear why, for a client turned away

std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void serious(const std::string& text, int flags = 0) { log_write(text, logchan::errors, flags); }
std::string sys_error() { return std::strerror(errno); }

// Runs a hook or a raw descriptor's callback; an exception is logged and
// the loop goes on.
template <class F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    serious(strprintf("The %s failed: %s", what, e.what()), kLogUnbuffered);
  } catch (...) {
    serious(strprintf("The %s failed", what), kLogUnbuffered);
  }
}

struct Slot {
  std::uint32_t generation = 0;  // tells a reused descriptor from its predecessor
  std::uint64_t connection = 0;  // the connection on it, or 0 ...
  std::function<void()> ready;   // ... a raw descriptor's callback
  std::function<void()> writable;  // and its one writable wait
  bool watched = false;
  std::uint32_t events = 0;
};

// What the loop keeps about each connection besides the object.
struct Entry {
  std::unique_ptr<Connection> connection;
  bool counted = false;       // in its service's count
  bool accepted = false;      // made by accept: the session limit applies
  bool logs_in = false;       // ... and its service's clients log in
  bool peer_counted = false;  // in its peer's share
  std::time_t accept_paused_until = 0;  // listeners: out of descriptors
  // A listener for one connection (listen_once): whom it waits for, and the
  // session the connection gets.
  struct Once {
    IpAddress expected;
    std::unique_ptr<Session> session;
  };
  std::unique_ptr<Once> once{};
  // Outward connections while connecting: the addresses not yet tried, in
  // order, and the attempts under way (descriptor and address). A new
  // attempt starts every kAttemptDelayMs, or at once when one fails; the
  // first to connect wins and the others are closed.
  std::vector<IpAddress> untried{};
  std::vector<std::pair<int, IpAddress>> attempts{};
  std::int64_t next_attempt_ms = 0;
};

// How long an attempt to connect has before the next address is tried
// beside it (the delay RFC 8305 suggests).
constexpr std::int64_t kAttemptDelayMs = 250;

class Network final : public ConnectionHost {
 public:
  int epoll_fd = -1;
  std::vector<Slot> slots;  // by descriptor
  std::unordered_map<std::uint64_t, Entry> entries;
  std::vector<std::unique_ptr<Connection>> released;  // freed after the pass
  std::vector<ServiceDescriptor> services;            // in registration order
  std::map<int, int> counts;
  std::map<std::pair<int, IpAddress>, int> peers;  // connections per (service, peer)
  std::unordered_set<std::uint64_t> touched;
  std::vector<std::uint64_t> yielded;  // served again at the next pass
  std::priority_queue<std::pair<std::int64_t, std::uint64_t>, std::vector<std::pair<std::int64_t, std::uint64_t>>,
                      std::greater<>>
      timers;
  std::vector<std::function<void()>> pass_hooks, tick_hooks;
  NameResolver resolver;
  std::vector<std::pair<std::uint64_t, std::vector<IpAddress>>> lookups_done;
  std::set<std::pair<std::int64_t, std::uint64_t>> attempt_due;  // (when, connection)
  std::uint64_t last_id = 0;
  std::uint32_t generation = 0;
  std::uint64_t accepted = 0;
  std::time_t share_logged = 0;
  std::vector<epoll_event> events = std::vector<epoll_event>(256);

  // ConnectionHost
  void touch(Connection& c) override { touched.insert(c.id()); }
  void next_pass(Connection& c) override { yielded.push_back(c.id()); }
  void timer_changed(Connection& c, std::int64_t due) override {
    if (due) timers.emplace(due, c.id());
  }
  void release(Connection& c) override;
  std::int64_t now_ms() const override { return monotonic_ms(); }

  bool ensure_epoll();
  Slot* slot(int fd) {
    return fd >= 0 && static_cast<std::size_t>(fd) < slots.size() ? &slots[static_cast<std::size_t>(fd)] : nullptr;
  }
  Slot& claim(int fd) {
    if (static_cast<std::size_t>(fd) >= slots.size()) slots.resize(static_cast<std::size_t>(fd) + 64);
    Slot& s = slots[static_cast<std::size_t>(fd)];
    s = Slot{};
    s.generation = ++generation;
    return s;
  }
  bool set_events(int fd, Slot& s, std::uint32_t ev);
  // Forgets a raw descriptor's slot (out of the epoll set too).
  void drop_raw(int fd) {
    Slot* s = slot(fd);
    if (!s || s->connection) return;
    if (s->watched) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    *s = Slot{};
  }
  void sync(Connection& c);
  Connection& add(std::unique_ptr<Connection> c, int fd, bool counted);
  const ServiceDescriptor* service(int number) const {
    for (const auto& s : services)
      if (s.number == number) return &s;
    return nullptr;
  }
  int limit(int number) const {
    const ServiceDescriptor* s = service(number);
    return s && s->max ? *s->max : -1;
  }
  bool peer_may_connect(int number, const IpAddress& peer);
  bool make_room(const ServiceDescriptor& service, const Peer& newcomer);
  void note_once_a_second(const std::string& line);
  void accept_batch(Connection& listener);
  void accept_once(Connection& listener, Entry::Once& once);
  void connect_step(Connection& c, int fd);
  void start_connect(Connection& c, std::vector<IpAddress> addresses);
  void next_attempt(Connection& c);
  void close_attempt(int fd);
  void connected(Connection& c, int fd, const IpAddress& address);
  bool ipv6_missing = false;  // the host has no IPv6: listeners fell back to IPv4
  int listen_on(int service, const std::string& address, int port, std::string& where, std::string& reason);
  void settle_lookups();
  int run_timers();
  void serve_touched();
};

Network& net() {
  static Network n;
  return n;
}

bool Network::ensure_epoll() {
  if (epoll_fd >= 0) return true;
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    serious("epoll create failed: " + sys_error(), kLogUnbuffered);
    return false;
  }
  return true;
}

bool Network::set_events(int fd, Slot& s, std::uint32_t ev) {
  if (s.watched && s.events == ev) return true;
  epoll_event e{};
  e.events = ev;
  e.data.u64 = (static_cast<std::uint64_t>(s.generation) << 32) | static_cast<std::uint32_t>(fd);
  if (epoll_ctl(epoll_fd, s.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) != 0) return false;
  s.watched = true;
  s.events = ev;
  return true;
}

// Brings a connection's registration in line with what it waits for.
void Network::sync(Connection& c) {
  const int fd = ConnectionCore::fd(c);
  Slot* s = slot(fd);
  if (c.closed() || !s || s->connection != c.id()) return;
  std::uint32_t ev = 0;
  if (c.phase() == Phase::listening) {
    // A full service with words for the turned away still accepts, to make
    // room or to answer; one without leaves newcomers in the backlog.
    const Entry& e = entries[c.id()];
    const ServiceDescriptor* desc = service(c.service());
    int max = limit(c.service());
    if (e.accept_paused_until <= server_now &&
        (max < 0 || connection_count(c.service()) < max || (desc && desc->busy)))
      ev = EPOLLIN;
  } else {
    if (ConnectionCore::wants_read(c)) ev |= EPOLLIN;
    if (ConnectionCore::wants_write(c)) ev |= EPOLLOUT;
  }
  set_events(fd, *s, ev);
}

Connection& Network::add(std::unique_ptr<Connection> c, int fd, bool counted) {
  Connection& ref = *c;
  Entry& e = entries[c->id()];
  e.connection = std::move(c);
  e.counted = counted;
  if (counted) ++counts[ref.service()];
  if (fd >= 0) {
    Slot& s = claim(fd);
    s.connection = ref.id();
  }
  return ref;
}

void Network::release(Connection& c) {
  auto it = entries.find(c.id());
  if (it == entries.end()) return;
  const int fd = ConnectionCore::fd(c);
  if (Slot* s = slot(fd); s && s->connection == c.id()) {
    if (s->watched) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    *s = Slot{};
  }
  for (const auto& [attempt, address] : it->second.attempts) close_attempt(attempt);
  it->second.attempts.clear();
  if (std::uint64_t handle = ConnectionCore::lookup(c)) {
    ConnectionCore::set_lookup(c, 0);
    if (resolver.cancel) guarded("lookup cancel", [&] { resolver.cancel(handle); });
  }
  Entry& e = it->second;
  if (e.counted) {
    int& n = counts[c.service()];
    if (n > 0) --n;
  }
  if (e.peer_counted) {
    auto p = peers.find({c.service(), c.peer().ip});
    if (p != peers.end() && --p->second <= 0) peers.erase(p);
  }
  released.push_back(std::move(e.connection));
  entries.erase(it);
  touched.erase(c.id());
}

bool Network::peer_may_connect(int number, const IpAddress& peer) {
  if (peer.loopback()) return true;  // loopback: this machine's own programs
  int max = limit(number);
  if (max < 0) return true;
  auto it = peers.find({number, peer});
  return it == peers.end() || it->second < std::max(1, max / 4);
}

// A line in the main log at most once a second, however hard peers try.
void Network::note_once_a_second(const std::string& line) {
  if (share_logged == server_now) return;
  share_logged = server_now;
  log_message(line);
}

// The service is full: the connection that has not logged in and has been
// idle longest is told so and closed. False when every one has logged in.
bool Network::make_room(const ServiceDescriptor& desc, const Peer& newcomer) {
  if (!desc.logs_in) return false;
  Connection* idlest = nullptr;
  for (auto& [id, e] : entries) {
    Connection& c = *e.connection;
    if (!e.accepted || c.service() != desc.number || c.phase() != Phase::open || c.established()) continue;
    if (!idlest || c.last_active() < idlest->last_active()) idlest = &c;
  }
  if (!idlest) return false;
  note_once_a_second(strprintf("Service %d full: closed the idlest connection not logged in (from %s) for one from %s",
                               desc.number, idlest->peer().text.c_str(), newcomer.text.c_str()));
  turn_away(*idlest, desc.busy ? desc.busy() : std::string(), CloseReason::displaced);
  idlest->close_now(CloseReason::displaced);  // now, even when the words could not go: the place is needed
  return true;
}

void Network::accept_batch(Connection& listener) {
  progress_code = 140400;
  if (Entry::Once* once = entries[listener.id()].once.get()) return accept_once(listener, *once);
  const int number = listener.service();
  const ServiceDescriptor* desc = service(number);
  const int listen_fd = ConnectionCore::fd(listener);
  for (int i = 0; i < kAcceptBatch && desc; ++i) {
    int max = limit(number);
    const bool full = max >= 0 && connection_count(number) >= max;
    if (full && !desc->busy) return;  // the rest wait in the backlog
    if (log_mask & logfac::proxy) log_message("Accept request (service):", std::to_string(number), logfac::proxy);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: leave the backlog alone for a second rather
        // than spin on a listener that stays readable.
        serious("Accept failed: " + sys_error());
        entries[listener.id()].accept_paused_until = server_now + 1;
      }
      return;
    }
    Peer who;
    if (auto address = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer), len, &who.port)) {
      who.ip = *address;
      who.text = address->text();
    } else {
      who.text = "unknown";
    }
    if (log_mask & logfac::proxy) log_message("Accepted:", who.text, logfac::proxy);
    // Turned away (with the service's words, when it has some): an address
    // over its share, or a full service where nobody can make room.
    bool turned_away = false;
    if (!peer_may_connect(number, who.ip)) {
      note_once_a_second(strprintf("Service %d: connection refused, too many from ", number) + who.text);
      turned_away = true;
    } else if (full && !make_room(*desc, who)) {
      note_once_a_second(strprintf("Service %d full: connection from %s refused", number, who.text.c_str()));
      turned_away = true;
    }
    if (turned_away && !desc->busy) {
      ::close(fd);
      continue;
    }
    std::unique_ptr<Transport> transport;
    if (desc->implicit_tls) {
      transport = tls_transport(UniqueFd(fd), TlsPlan{});
      if (!transport) {  // no certificate: nothing to speak here
        tls_note_failure(who.text, number, "TLS is off (no certificate loaded)");
        continue;  // the descriptor closed with the failed attempt
      }
    } else {
      transport = std::make_unique<PlainTransport>(UniqueFd(fd));
    }
    auto made = ConnectionCore::make(*this, ++last_id, number, static_cast<std::size_t>(socket_buffer_size()));
    ConnectionCore::set_transport(*made, std::move(transport), fd);
    ConnectionCore::set_peer(*made, who);
    Connection& c = add(std::move(made), fd, !turned_away);
    Entry& e = entries[c.id()];
    e.accepted = true;
    e.logs_in = desc->logs_in;
    if (turned_away) {
      c.set_idle_timeout(kTurnAwaySeconds);  // a TLS handshake that stalls holds nothing long
      turn_away(c, desc->busy());
    } else {
      if (!who.ip.empty()) {
        ++peers[{number, who.ip}];
        e.peer_counted = true;
      }
      ++accepted;
      start_accepted(c, *desc);
    }
    sync(c);
  }
}

// One attempt of an outward connection became writable (or failed).
void Network::connect_step(Connection& c, int fd) {
  Entry& e = entries[c.id()];
  auto attempt = std::find_if(e.attempts.begin(), e.attempts.end(), [fd](const auto& a) { return a.first == fd; });
  if (attempt == e.attempts.end()) return;
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error == EINPROGRESS || error == EALREADY) return;
  if (error == 0) {
    const IpAddress address = attempt->second;
    e.attempts.erase(attempt);
    connected(c, fd, address);
    return;
  }
  close_attempt(fd);
  e.attempts.erase(attempt);
  if (!e.untried.empty() || e.attempts.empty()) next_attempt(c);  // the next address at once, or the end
}

void Network::close_attempt(int fd) {
  if (Slot* s = slot(fd)) {
    if (s->watched) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    *s = Slot{};
  }
  ::close(fd);
}

// `fd` connected to `address`: the connection takes it, the other attempts end.
void Network::connected(Connection& c, int fd, const IpAddress& address) {
  Entry& e = entries[c.id()];
  for (const auto& [other, unused] : e.attempts) close_attempt(other);
  e.attempts.clear();
  e.untried.clear();
  e.next_attempt_ms = 0;
  ConnectionCore::set_peer(c, Peer{address, ConnectionCore::target_port(c), address.text()});
  ConnectionCore::set_transport(c, std::make_unique<PlainTransport>(UniqueFd(fd)), fd);
  if (Slot* s = slot(fd); !s || s->connection != c.id()) claim(fd).connection = c.id();
  ConnectionCore::open(c);
  sync(c);
}

void Network::start_connect(Connection& c, std::vector<IpAddress> addresses) {
  Entry& e = entries[c.id()];
  e.untried = std::move(addresses);
  // Until one connects, the peer is the first address tried (for logs).
  ConnectionCore::set_peer(c, Peer{e.untried.front(), ConnectionCore::target_port(c), e.untried.front().text()});
  ConnectionCore::set_phase(c, Phase::connecting);
  next_attempt(c);
}

// Starts the next address's attempt; one that fails at once moves on to the
// next. With nothing left and no attempt under way, the connection fails.
void Network::next_attempt(Connection& c) {
  Entry& e = entries[c.id()];
  while (!e.untried.empty()) {
    const IpAddress address = e.untried.front();
    e.untried.erase(e.untried.begin());
    int fd = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (errno != EAFNOSUPPORT) serious("Socket create failed: " + sys_error());
      continue;
    }
    sockaddr_storage to{};
    const socklen_t to_length = address.to_sockaddr(to, ConnectionCore::target_port(c));
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), to_length);
    if (rc == 0) {
      connected(c, fd, address);
      return;
    }
    if (errno != EINPROGRESS) {
      ::close(fd);
      continue;
    }
    Slot& s = claim(fd);
    s.connection = c.id();
    set_events(fd, s, EPOLLOUT);
    e.attempts.emplace_back(fd, address);
    if (!e.untried.empty()) {
      e.next_attempt_ms = monotonic_ms() + kAttemptDelayMs;
      attempt_due.emplace(e.next_attempt_ms, c.id());
    }
    return;
  }
  if (e.attempts.empty()) c.close_now(CloseReason::connect_failed);
}

// Lookups that ended since the last look: their connections move on.
void Network::settle_lookups() {
  while (!lookups_done.empty()) {
    auto done = std::move(lookups_done);
    lookups_done.clear();
    for (auto& [id, addresses] : done) {
      auto it = entries.find(id);
      if (it == entries.end()) continue;
      Connection& c = *it->second.connection;
      if (c.phase() != Phase::lookup) continue;
      ConnectionCore::set_lookup(c, 0);
      const bool found = !addresses.empty();
      if (Session* s = c.session()) std::erase_if(addresses, [s](const IpAddress& a) { return !s->may_connect(a); });
      if (addresses.empty()) {
        c.close_now(found ? CloseReason::address_refused : CloseReason::lookup_failed);
      } else {
        start_connect(c, std::move(addresses));
      }
    }
  }
}

// Fires the timers that are due; the milliseconds until the next (-1 none).
int Network::run_timers() {
  const std::int64_t now = monotonic_ms();
  // Outward connections whose attempt has had its time: the next address too.
  while (!attempt_due.empty() && attempt_due.begin()->first <= now) {
    auto [due, id] = *attempt_due.begin();
    attempt_due.erase(attempt_due.begin());
    auto it = entries.find(id);
    if (it == entries.end() || it->second.next_attempt_ms != due) continue;  // connected or replaced
    Connection& c = *it->second.connection;
    if (c.phase() == Phase::connecting) next_attempt(c);
  }
  int attempt_ms = attempt_due.empty() ? -1 : static_cast<int>(attempt_due.begin()->first - now);
  while (!timers.empty()) {
    auto [due, id] = timers.top();
    if (due > now) return attempt_ms < 0 ? static_cast<int>(due - now) : std::min(attempt_ms, static_cast<int>(due - now));
    timers.pop();
    auto it = entries.find(id);
    if (it == entries.end()) continue;
    Connection& c = *it->second.connection;
    if (ConnectionCore::wake_due(c) != due) continue;  // replaced or cancelled
    ConnectionCore::fire_timer(c);
    sync(c);
  }
  return attempt_ms;
}

void Network::serve_touched() {
  for (int round = 0; round < kTouchRounds && !touched.empty(); ++round) {
    std::vector<std::uint64_t> ids(touched.begin(), touched.end());
    touched.clear();
    for (std::uint64_t id : ids) {
      auto it = entries.find(id);
      if (it == entries.end()) continue;
      Connection& c = *it->second.connection;
      if (c.phase() != Phase::listening && c.phase() != Phase::lookup && c.phase() != Phase::connecting)
        ConnectionCore::serve(c, false);
      sync(c);
    }
  }
}

}  // namespace

// ---- services -------------------------------------------------------------------

void service_register(ServiceDescriptor service) {
  auto& n = net();
  for (auto& s : n.services) {
    if (s.number == service.number) {
      s = std::move(service);
      return;
    }
  }
  n.services.push_back(std::move(service));
}

bool service_register_twin(int base, ServiceTwin twin) {
  const ServiceDescriptor* plain = service_find(base);
  if (!plain) return false;
  ServiceDescriptor d = *plain;
  d.number = twin.number;
  d.name = std::move(twin.name);
  d.enabled = twin.enabled;
  d.port = twin.port;
  d.max = twin.max;
  d.timeout = twin.timeout;
  d.implicit_tls = twin.implicit_tls;
  d.plain = base;
  service_register(std::move(d));
  return true;
}

const ServiceDescriptor* service_find(int number) { return net().service(number); }

std::vector<const ServiceDescriptor*> service_list() {
  std::vector<const ServiceDescriptor*> out;
  for (const auto& s : net().services) out.push_back(&s);
  return out;
}

Admission service_admit(const ServiceDescriptor& service, const IpAddress& peer) {
  progress_code = 140500;
  if (service.allow && address_list_match(*service.allow, peer)) return Admission::accepted;
  if (service.block && address_list_match(*service.block, peer)) return Admission::refused;
  if (service.auth && address_list_match(*service.auth, peer)) return Admission::identify;
  return Admission::accepted;
}

void turn_away(Connection& c, std::string_view words, CloseReason reason) {
  c.send(words);
  ConnectionCore::close_after_send(c, reason);
  ConnectionCore::serve(c, false);
}

namespace {

// A new connection takes its service's input rules and time-out, and the
// default group.
void take_service_rules(Connection& c, const ServiceDescriptor* service) {
  ConnectionCore::set_paced_by_lines(c, service ? service->paced_by_lines : true);
  if (service) {
    c.set_line_limit(service->line_limit);
    c.set_line_ends(service->line_ends);
    c.set_idle_timeout(service->timeout ? *service->timeout : 0);
  }
  if (hooks.default_group) c.set_group(hooks.default_group());
}

}  // namespace

void start_accepted(Connection& c, const ServiceDescriptor& service) {
  take_service_rules(c, &service);
  c.set_session_limit(config.sock_session_max);
  const Admission admission = service_admit(service, c.peer().ip);
  std::unique_ptr<Session> session;
  if (admission != Admission::refused && service.make_session) {
    try {
      session = service.make_session(c, admission);
    } catch (const std::exception& e) {
      serious(strprintf("Service %d: the session could not be made: %s", service.number, e.what()), kLogUnbuffered);
    }
  }
  if (!session) {
    // Refused: told so (when the service has words for it), then closed.
    turn_away(c, admission == Admission::refused && service.refusal ? service.refusal() : std::string());
    return;
  }
  ConnectionCore::set_session(c, std::move(session));
  ConnectionCore::open(c);
}

// A listener for one connection: anyone but the peer it waits for is closed
// on at once; the first from that peer gets the session, and the listener
// closes.
void Network::accept_once(Connection& listener, Entry::Once& once) {
  const int listen_fd = ConnectionCore::fd(listener);
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    Peer who;
    if (auto address = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer), len, &who.port)) {
      who.ip = *address;
      who.text = address->text();
    }
    if (who.ip.empty() || !(who.ip == once.expected)) {
      log_message("Unexpected data connection refused from", who.text.empty() ? "unknown" : who.text);
      ::close(fd);
      continue;
    }
    auto made = ConnectionCore::make(*this, ++last_id, listener.service(), static_cast<std::size_t>(socket_buffer_size()));
    ConnectionCore::set_transport(*made, std::make_unique<PlainTransport>(UniqueFd(fd)), fd);
    ConnectionCore::set_peer(*made, who);
    Connection& c = add(std::move(made), fd, true);
    take_service_rules(c, service(listener.service()));
    ConnectionCore::set_session(c, std::move(once.session));
    listener.close_now();
    ConnectionCore::open(c);
    if (!c.closed()) sync(c);
    return;
  }
}

// ---- start-up and shutdown -----------------------------------------------------------

namespace {

// Where listeners go: --bind's addresses, else server.bind's, else every
// address of both families on one socket ("").
std::vector<std::string> listen_addresses() {
  if (!paths.bind_addresses.empty()) return paths.bind_addresses;
  std::vector<std::string> out;
  for (std::string_view rest = text_of(config.server_bind); !rest.empty();) {
    std::size_t end = rest.find_first_of(", \t");
    if (end > 0) out.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (out.empty()) out.emplace_back();
  return out;
}

// How a listener's address reads in the log and in status: "127.0.0.1",
// "[::1]", "[::]" for every address of both families.
std::string listen_text(const IpAddress& address) {
  return address.is_v6() ? "[" + address.text() + "]" : address.text();
}

}  // namespace

// One listening socket on `address` ("" = every address: IPv6's any with
// IPv4 on the same socket, or IPv4's alone on a host without IPv6).
int Network::listen_on(int service, const std::string& address, int port, std::string& where, std::string& reason) {
  auto fail = [&](const std::string& msg, std::string why) {
    serious(msg, kLogUnbuffered);
    log_message(msg);
    reason = std::move(why);
    return -1;
  };
  const bool any = address.empty();
  std::optional<IpAddress> ip = any ? IpAddress::parse(ipv6_missing ? "0.0.0.0" : "::") : IpAddress::parse(address);
  if (!ip) return fail("Bind address not understood: " + address, "the address is not understood");
  int fd = ::socket(ip->is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && any && ip->is_v6() && errno == EAFNOSUPPORT) {
    ipv6_missing = true;
    log_message("No IPv6 on this host: listening on IPv4 addresses only");
    ip = IpAddress::parse("0.0.0.0");
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    std::string why = sys_error();
    std::string msg = strprintf("TCP Socket create for port:%d failed: %s", port, why.c_str());
    serious(msg);
    log_message(msg);
    reason = why;
    return -1;
  }
  UniqueFd owned(fd);
  where = listen_text(*ip);
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // IPv6's any takes IPv4 peers too (they arrive mapped, and are unmapped
  // at accept); a named IPv6 address is that address alone.
  if (ip->is_v6()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, any || ip->text() == "::" ? &zero : &one, sizeof one);
  sockaddr_storage a{};
  socklen_t length = ip->to_sockaddr(a, static_cast<std::uint16_t>(port));
  int bound;
  {
    BindingPrivileges root;  // the only step that may need root
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), length);
  }
  if (bound != 0) {
    std::string why = sys_error();
    return fail(strprintf("Bind Failed - is another server running on this port: %d", port), why);
  }
  if (::listen(fd, 128) != 0) {
    std::string why = sys_error();
    return fail(strprintf("Listen failed on port %d: %s", port, why.c_str()), why);
  }
  length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  std::uint16_t bound_port = 0;
  IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&a), length, &bound_port);
  auto made = ConnectionCore::make(*this, ++last_id, service, 0);
  ConnectionCore::set_transport(*made, std::make_unique<PlainTransport>(std::move(owned)), fd);
  ConnectionCore::set_phase(*made, Phase::listening);
  Connection& c = add(std::move(made), fd, false);
  sync(c);
  return bound_port;
}

int net_listen(int service, int port, std::string* error, std::vector<std::string>* where) {
  auto& n = net();
  if (!n.ensure_epoll()) {
    if (error) *error = "no event poll";
    return -1;
  }
  int first = -1;
  const std::vector<std::string> addresses = listen_addresses();
  for (const std::string& address : addresses) {
    std::string text, reason;
    // Every address takes the same port, an ephemeral one too.
    int bound = n.listen_on(service, address, first > 0 ? first : port, text, reason);
    if (bound < 0) {
      if (error) *error = addresses.size() > 1 ? address + ": " + reason : reason;
      return -1;
    }
    if (where) where->push_back(text);
    if (first < 0) first = bound;
  }
  return first;
}

int net_start(std::vector<ListenReport>* report) {
  auto& n = net();
  if (!n.ensure_epoll()) return 1;
  // Serving many clients needs many descriptors: take what the system allows.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 65536 : lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<ListenReport> wanted;  // copied: opening touches nothing of the list
  std::vector<int> numbers;
  for (const auto& s : n.services) {
    if (!s.port) continue;
    wanted.push_back({.service = s.name,
                      .addresses = {},
                      .port = *s.port,
                      .enabled = !s.enabled || *s.enabled,
                      .error = {}});
    numbers.push_back(s.number);
  }
  int rc = 0;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i].enabled && net_listen(numbers[i], wanted[i].port, &wanted[i].error, &wanted[i].addresses) < 0) {
      if (wanted[i].error.empty()) wanted[i].error = "failed";
      rc = 1;
    }
    if (wanted[i].addresses.empty())
      for (const std::string& a : listen_addresses()) wanted[i].addresses.push_back(a.empty() ? "[::]" : a);
  }
  if (report) *report = std::move(wanted);
  return rc;
}

void net_close_all() {
  auto& n = net();
  std::vector<std::uint64_t> ids;
  for (const auto& [id, e] : n.entries) ids.push_back(id);
  for (std::uint64_t id : ids) {
    auto it = n.entries.find(id);
    if (it != n.entries.end()) it->second.connection->close_now(CloseReason::shutdown);
  }
  for (std::size_t fd = 0; fd < n.slots.size(); ++fd)
    if (n.slots[fd].ready || n.slots[fd].writable) unwatch(static_cast<int>(fd));
  n.released.clear();
}

void net_reset() {
  auto& n = net();
  net_close_all();
  n.services.clear();
  n.pass_hooks.clear();
  n.tick_hooks.clear();
  n.resolver = {};
  n.touched.clear();
  n.yielded.clear();
  n.timers = {};
  n.lookups_done.clear();
  n.attempt_due.clear();
  n.counts.clear();
  n.peers.clear();
}

// ---- the loop --------------------------------------------------------------------------

void net_pass(int timeout_ms) {
  auto& n = net();
  n.released.clear();
  if (!n.ensure_epoll()) return;
  progress_code = 140100;
  n.settle_lookups();
  const int timer_ms = n.run_timers();
  for (std::uint64_t id : std::exchange(n.yielded, {})) {
    auto it = n.entries.find(id);
    if (it == n.entries.end()) continue;
    ConnectionCore::resume_turn(*it->second.connection);
    n.touched.insert(id);
  }
  n.serve_touched();
  for (auto& [id, e] : n.entries)
    if (e.connection->phase() == Phase::listening) n.sync(*e.connection);
  if (!n.touched.empty() || !n.lookups_done.empty()) timeout_ms = 0;
  if (timer_ms >= 0 && (timeout_ms < 0 || timer_ms < timeout_ms)) timeout_ms = timer_ms;
  int count = epoll_wait(n.epoll_fd, n.events.data(), static_cast<int>(n.events.size()), timeout_ms);
  for (int i = 0; i < count; ++i) {
    const epoll_event ev = n.events[static_cast<std::size_t>(i)];
    const int fd = static_cast<int>(ev.data.u64 & 0xffffffffu);
    Slot* s = n.slot(fd);
    // A descriptor closed earlier in this pass may already serve another.
    if (!s || s->generation != static_cast<std::uint32_t>(ev.data.u64 >> 32)) continue;
    if (s->ready || s->writable) {
      progress_code = 140106;
      const std::uint32_t generation = s->generation;
      if (s->writable && (ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        auto writable = std::move(s->writable);  // one wait, one call
        s->writable = nullptr;
        n.set_events(fd, *s, s->ready ? std::uint32_t{EPOLLIN} : 0u);
        guarded("descriptor handler", writable);
        s = n.slot(fd);  // the callback may have unwatched or reused it
        if (!s || s->generation != generation) continue;
        if (!s->ready && !s->writable) {
          n.drop_raw(fd);  // nothing waits on it any more
          continue;
        }
      }
      if (s->ready && (ev.events & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
        auto ready = s->ready;  // the callback may unwatch its own descriptor
        guarded("descriptor handler", ready);
      }
      continue;
    }
    auto it = n.entries.find(s->connection);
    if (it == n.entries.end()) continue;
    Connection& c = *it->second.connection;
    progress_code = 140104;
    switch (c.phase()) {
      case Phase::listening:
        n.accept_batch(c);
        break;
      case Phase::connecting:
        n.connect_step(c, fd);
        break;
      case Phase::lookup:
        break;
      default: {
        ConnectionCore::serve(c, (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0);
        // Gone without a word: nothing more can be read or sent.
        if (!c.closed() && ((ev.events & EPOLLERR) ||
                            ((ev.events & EPOLLHUP) && !ConnectionCore::wants_read(c))))
          c.close_now(CloseReason::peer_reset);
        break;
      }
    }
    n.sync(c);
  }
  if (count == static_cast<int>(n.events.size())) n.events.resize(n.events.size() * 2);
  n.settle_lookups();
  run_after_pass();
  n.serve_touched();
  progress_code = 140110;
}

void run_after_pass() {
  auto& n = net();
  for (std::size_t i = 0; i < n.pass_hooks.size(); ++i) {
    auto hook = n.pass_hooks[i];
    guarded("after-pass hook", hook);
  }
}

void net_tick() {
  auto& n = net();
  std::vector<std::uint64_t> ids;
  // Why a connection's time is up, if it is.
  auto expired = [](const Entry& e) -> std::optional<CloseReason> {
    const Connection& c = *e.connection;
    if (c.phase() == Phase::listening) return std::nullopt;
    if (c.idle_expired()) return CloseReason::timed_out;
    if (!e.accepted) return std::nullopt;
    if (c.session_limit() > 0 && server_now - c.created() > c.session_limit()) return CloseReason::session_limit;
    if (e.logs_in && !c.established() && config.sock_login_max > 0 && server_now - c.created() > config.sock_login_max)
      return CloseReason::login_limit;
    return std::nullopt;
  };
  for (const auto& [id, e] : n.entries)
    if (expired(e)) ids.push_back(id);
  for (std::uint64_t id : ids) {
    auto it = n.entries.find(id);
    if (it == n.entries.end()) continue;
    if (auto why = expired(it->second)) it->second.connection->close_now(*why);
  }
  for (std::size_t i = 0; i < n.tick_hooks.size(); ++i) {
    auto hook = n.tick_hooks[i];
    guarded("tick hook", hook);
  }
}

void after_pass(std::function<void()> hook) { net().pass_hooks.push_back(std::move(hook)); }
void every_tick(std::function<void()> hook) { net().tick_hooks.push_back(std::move(hook)); }

bool watch_readable(int fd, std::function<void()> ready) {
  auto& n = net();
  if (fd < 0 || !n.ensure_epoll()) return false;
  Slot* old = n.slot(fd);
  if (old && (old->connection || old->ready)) return false;
  Slot& s = old && old->writable ? *old : n.claim(fd);
  s.ready = std::move(ready);
  if (!n.set_events(fd, s, EPOLLIN | (s.writable ? std::uint32_t{EPOLLOUT} : 0u))) {
    serious(strprintf("Cannot watch descriptor %d: %s", fd, sys_error().c_str()), kLogUnbuffered);
    s.ready = nullptr;
    if (!s.writable) n.drop_raw(fd);
    return false;
  }
  return true;
}

bool watch_writable(int fd, std::function<void()> ready) {
  auto& n = net();
  if (fd < 0 || !ready || !n.ensure_epoll()) return false;
  Slot* s = n.slot(fd);
  if (s && s->connection) return false;
  // A slot still registered (its last wait is being answered) is kept.
  if (!s || (!s->ready && !s->writable && !s->watched)) s = &n.claim(fd);
  s->writable = std::move(ready);
  if (!n.set_events(fd, *s, (s->ready ? std::uint32_t{EPOLLIN} : 0u) | EPOLLOUT)) {
    serious(strprintf("Cannot watch descriptor %d: %s", fd, sys_error().c_str()), kLogUnbuffered);
    s->writable = nullptr;
    if (!s->ready) n.drop_raw(fd);
    return false;
  }
  return true;
}

void unwatch(int fd) {
  auto& n = net();
  Slot* s = n.slot(fd);
  if (!s || (!s->ready && !s->writable)) return;
  n.drop_raw(fd);
}

// ---- connections ----------------------------------------------------------------------

int connection_count(int service) {
  auto& c = net().counts;
  auto it = c.find(service);
  return it == c.end() ? 0 : it->second;
}

std::vector<ConnectionView> connection_list() {
  std::vector<ConnectionView> out;
  Network& n = net();
  for (const Slot& slot : n.slots) {
    if (!slot.connection) continue;
    auto it = n.entries.find(slot.connection);
    if (it == n.entries.end() || !it->second.connection) continue;
    const Connection& c = *it->second.connection;
    const Connection* partner = c.partner();
    Session::Activity doing = c.session() ? c.session()->activity() : Session::Activity{};
    out.push_back(ConnectionView{c.service(), c.peer().text, c.user(), c.last_active(),
                                 partner ? partner->service() : 0, std::move(doing.url), std::move(doing.state)});
  }
  return out;
}

std::size_t connection_total() {
  std::size_t total = 0;
  for (const auto& [service, count] : net().counts) total += static_cast<std::size_t>(count);
  return total;
}

std::uint64_t accepted_total() { return net().accepted; }

Connection* connect_to(int service, std::string_view host, std::uint16_t port, std::unique_ptr<Session> session) {
  auto& n = net();
  if (!n.ensure_epoll() || !session) return nullptr;
  auto made = ConnectionCore::make(n, ++n.last_id, service, static_cast<std::size_t>(socket_buffer_size()));
  Connection& c = n.add(std::move(made), -1, true);
  take_service_rules(c, n.service(service));
  ConnectionCore::set_session(c, std::move(session));
  ConnectionCore::set_phase(c, Phase::lookup);
  ConnectionCore::set_target_port(c, port);
  const std::uint64_t id = c.id();
  // The answer may come at once or later; either way it is taken up by the
  // loop, never inside this call.
  const std::uint64_t handle = net_lookup_host(
      host, [id](std::vector<IpAddress> addresses) { net().lookups_done.emplace_back(id, std::move(addresses)); });
  if (handle) ConnectionCore::set_lookup(c, handle);
  return &c;
}

Connection* listen_once(int service, const IpAddress& local, const IpAddress& expected, std::unique_ptr<Session> session,
                        std::uint16_t& port) {
  auto& n = net();
  if (!session || local.empty() || !n.ensure_epoll()) return nullptr;
  UniqueFd fd(::socket(local.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return nullptr;
  sockaddr_storage a{};
  socklen_t length = local.to_sockaddr(a, 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd.get(), 1) != 0) return nullptr;
  length = sizeof a;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) return nullptr;
  IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&a), length, &port);
  const int raw = fd.get();
  auto made = ConnectionCore::make(n, ++n.last_id, service, 0);
  ConnectionCore::set_transport(*made, std::make_unique<PlainTransport>(std::move(fd)), raw);
  ConnectionCore::set_phase(*made, Phase::listening);
  Connection& c = n.add(std::move(made), raw, false);
  n.entries[c.id()].once = std::make_unique<Entry::Once>(Entry::Once{expected, std::move(session)});
  n.sync(c);
  return &c;
}

IpAddress local_address(const Connection& c) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  if (getsockname(ConnectionCore::fd(c), reinterpret_cast<sockaddr*>(&a), &length) != 0) return {};
  return IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&a), length).value_or(IpAddress{});
}

Connection* attach_descriptor(int service, UniqueFd fd, std::unique_ptr<Session> session) {
  auto& n = net();
  if (!fd || !session || !n.ensure_epoll()) return nullptr;
  const int raw = fd.get();
  auto made = ConnectionCore::make(n, ++n.last_id, service, static_cast<std::size_t>(socket_buffer_size()));
  ConnectionCore::set_transport(*made, std::make_unique<DescriptorTransport>(std::move(fd)), raw);
  ConnectionCore::set_peer(*made, Peer{{}, 0, "local"});
  Connection& c = n.add(std::move(made), raw, true);
  take_service_rules(c, n.service(service));
  ConnectionCore::set_session(c, std::move(session));
  ConnectionCore::open(c);
  if (c.closed()) return nullptr;
  n.sync(c);
  return &c;
}

// ---- one expected connection ---------------------------------------------------------

Peer local_end(const Connection& c) {
  const int fd = ConnectionCore::fd(c);
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  Peer out;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return out;
  if (auto address = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&a), length, &out.port)) {
    out.ip = *address;
    out.text = address->text();
  }
  return out;
}

struct AcceptOne::State {
  UniqueFd fd;
  int service = 0;
  IpAddress from;
  Make make;
};

std::uint16_t AcceptOne::open(int service, IpAddress from, Make make) {
  close();
  // Both families on one socket where the host has IPv6 (IPv4 peers arrive
  // mapped, and are unmapped at accept).
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_storage a{};
  socklen_t length = 0;
  int off = 0;
  if (fd && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
    length = IpAddress::parse("::")->to_sockaddr(a, 0);
  } else {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    length = IpAddress::parse("0.0.0.0")->to_sockaddr(a, 0);
  }
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd.get(), 8) != 0) {
    serious("Listen for one connection failed: " + sys_error());
    return 0;
  }
  length = sizeof a;
  std::uint16_t port = 0;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
      !IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&a), length, &port))
    return 0;
  auto state = std::make_shared<State>(State{std::move(fd), service, from, std::move(make)});
  if (!watch_readable(state->fd.get(), [state] { ready(state); })) return 0;
  state_ = std::move(state);
  return port;
}

bool AcceptOne::waiting() const { return state_ && state_->fd; }

void AcceptOne::close() {
  if (!state_) return;
  if (state_->fd) {
    unwatch(state_->fd.get());
    state_->fd.close();
  }
  state_.reset();
}

void AcceptOne::ready(const std::shared_ptr<State>& state) {
  for (int i = 0; i < kAcceptBatch && state->fd; ++i) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    UniqueFd fd(accept4(state->fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    Peer who;
    auto address = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer), len, &who.port);
    if (!address || *address != state->from) {
      if (log_mask & logfac::proxy)
        log_message("Refused a connection not from the expected peer:", address ? address->text() : "unknown",
                    logfac::proxy);
      continue;  // closed here; the wait goes on
    }
    who.ip = *address;
    who.text = address->text();
    unwatch(state->fd.get());
    state->fd.close();  // one connection only
    auto& n = net();
    std::unique_ptr<Session> session;
    guarded("session start", [&] { session = state->make(); });
    if (!session) return;
    const int raw = fd.get();
    auto made = ConnectionCore::make(n, ++n.last_id, state->service, static_cast<std::size_t>(socket_buffer_size()));
    ConnectionCore::set_transport(*made, std::make_unique<PlainTransport>(std::move(fd)), raw);
    ConnectionCore::set_peer(*made, who);
    Connection& c = n.add(std::move(made), raw, true);
    take_service_rules(c, n.service(state->service));
    ConnectionCore::set_session(c, std::move(session));
    ConnectionCore::open(c);
    if (!c.closed()) n.sync(c);
    return;
  }
}

void net_set_resolver(NameResolver resolver) { net().resolver = std::move(resolver); }

std::uint64_t net_lookup_mail_exchangers(std::string_view domain, std::function<void(MxAnswer)> done) {
  auto& n = net();
  if (!n.resolver.mail_exchangers) {
    done(MxAnswer{});
    return 0;
  }
  return n.resolver.mail_exchangers(domain, std::move(done));
}

std::uint64_t net_lookup_records(std::string_view name, int type, std::function<void(RecordAnswer)> done) {
  auto& n = net();
  if (!n.resolver.records) {
    done(RecordAnswer{});
    return 0;
  }
  return n.resolver.records(name, type, std::move(done));
}

std::uint64_t net_lookup_host(std::string_view name, std::function<void(std::vector<IpAddress>)> done) {
  auto& n = net();
  if (auto literal = IpAddress::parse(name)) {
    done({*literal});
    return 0;
  }
  if (!n.resolver.start) {
    done({});
    return 0;
  }
  auto ended = std::make_shared<bool>(false);
  auto shared = std::make_shared<std::function<void(std::vector<IpAddress>)>>(std::move(done));
  std::uint64_t handle = n.resolver.start(name, [ended, shared](std::vector<IpAddress> addresses) {
    *ended = true;
    (*shared)(std::move(addresses));
  });
  if (*ended) return 0;
  if (!handle) (*shared)({});  // it could not even start
  return handle;
}

void net_cancel_lookup(std::uint64_t handle) {
  auto& n = net();
  if (handle && n.resolver.cancel) n.resolver.cancel(handle);
}

}  // namespace velmor
