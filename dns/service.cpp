// Binds the resolver engine to the suite: UDP sockets (datagram endpoints) on the
// loop, the main-loop clock, the dns.* keys, the lookups of outward
// connections and the control channel's "lookup".
#include "dns/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "core/config.h"
#include "core/connection.h"
#include "core/datagram.h"
#include "core/fileio.h"
#include "core/globals.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/network.h"

namespace velmor {

namespace {

// Caps the questions held across the three callback maps: an address lookup counts as two and an
// MX or record lookup as one, so with 4095 pending an address lookup is refused while an MX one is
// still taken; a refused lookup gets its `done` at once with an empty answer and returns 0.
constexpr std::size_t kMaxCallbackLookups = 4096;

// Declared ahead so StreamSession and UdpTransport can hand input to the resolver before these are
// defined.
void dns_read(dns::SocketId id, std::string_view bytes, std::size_t size, const DatagramAddress& from);
void stream_answer(dns::SocketId id, const Connection& c, std::span<const std::uint8_t> message);
void stream_closed(dns::SocketId id);

// A question asked again over TCP (RFC 7766): the message behind its
// two-byte length, and the answer read the same way, whatever the input
// buffer's size. The connection ends with the answer.
class StreamSession final : public Session {
 public:
  // The query is copied into query_ behind a big-endian length, so the caller's span need not
  // outlive the session; a 45-byte packet gives 0x00, 0x2D, then its 45 bytes.
  StreamSession(dns::SocketId id, std::span<const std::uint8_t> packet) : id_(id) {
    query_.push_back(static_cast<char>(packet.size() >> 8));
    query_.push_back(static_cast<char>(packet.size() & 0xff));
    query_.append(reinterpret_cast<const char*>(packet.data()), packet.size());
  }
  // The whole framed question goes out once, when the connection opens.
  void on_open(Connection& c) override { c.send(query_); }
  void on_input(Connection& c) override {
    // The length first, then the message: two steps, perhaps in one read.
    for (std::string_view in = c.buffered(); !in.empty(); in = c.buffered()) {
      // Until two bytes are held only the rest of the length is taken, then only the rest of the
      // message; with the length 0x00 0x20, expected() is 34, so after the prefix `want` is 32,
      // and bytes past the message stay unconsumed.
      std::size_t want = answer_.size() < 2 ? 2 - answer_.size() : expected() - answer_.size();
      std::size_t take = std::min(want, in.size());
      answer_.append(in.substr(0, take));
      c.consume(take);
      // The size check comes first because expected() reads answer_[0] and answer_[1]; a zero
      // length completes with the prefix alone and passes an empty message.
      if (answer_.size() >= 2 && answer_.size() == expected()) {
        // The resolver gets the message without its length prefix; close_now then leads to
        // on_close and so to stream_closed.
        stream_answer(id_, c, std::span(reinterpret_cast<const std::uint8_t*>(answer_.data()) + 2, answer_.size() - 2));
        c.close_now();
        return;
      }
    }
  }
  // Every close, answered or not, is reported; stream_closed tells the resolver only if the
  // transport still tracks the stream.
  void on_close(Connection&, CloseReason) override { stream_closed(id_); }

 private:
  // Total bytes wanted, the two-byte prefix included.
  std::size_t expected() const {
    return 2 + ((static_cast<std::size_t>(static_cast<unsigned char>(answer_[0])) << 8) |
                static_cast<unsigned char>(answer_[1]));
  }
  dns::SocketId id_;
  std::string query_, answer_;
};

class UdpTransport : public dns::Transport {
 public:
  // Until dns_start sets this, and again after dns_shutdown clears it, open and open_stream return
  // 0 and create nothing.
  bool ready = false;  // the loop is up (dns_start ran)

  // Each socket gets a fresh id, captured by its receive callback, so datagrams reach the resolver
  // tagged with the socket they arrived on; 0 means no socket.
  dns::SocketId open() override {
    if (!ready) return 0;
    const dns::SocketId id = ++next_;
    DatagramEndpoint socket;
    if (!socket.open_udp([id](std::string_view bytes, std::size_t size, const DatagramAddress& from) {
          dns_read(id, bytes, size, from);
        }))
      return 0;
    fds_[id] = std::move(socket);
    return id;
  }

  // An unknown id gives EBADF; otherwise send_to's result is returned, and the destination port is
  // always 53.
  int send(dns::SocketId id, const IpAddress& server, std::span<const std::uint8_t> packet) override {
    auto it = fds_.find(id);
    if (it == fds_.end()) return EBADF;
    return it->second.send_to(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()),
                              DatagramAddress::of(server, 53));
  }

  // The question is asked again over a TCP connection to port 53 whose session frames it; the
  // ConnectionRef lets close() reach that connection later.
  dns::SocketId open_stream(const IpAddress& server, std::span<const std::uint8_t> packet) override {
    if (!ready) return 0;
    const dns::SocketId id = ++next_;
    Connection* c = connect_to(svc::dns, server.text(), 53, dns_stream_session(id, packet));
    if (!c) return 0;
    streams_[id] = ConnectionRef(*c);
    return id;
  }

  // A stream is erased before close_now, so the on_close that follows finds nothing in
  // forget_stream and stream_ended is not reported for a close the resolver itself asked for.
  void close(dns::SocketId id) override {
    if (auto s = streams_.find(id); s != streams_.end()) {
      Connection* c = s->second.get();
      streams_.erase(s);
      if (c) c->close_now();
      return;
    }
    auto it = fds_.find(id);
    if (it == fds_.end()) return;
    fds_.erase(it);  // closes the socket, even from inside its own receive
  }
  // The stream's connection has ended.
  bool forget_stream(dns::SocketId id) { return streams_.erase(id) > 0; }

 private:
  std::unordered_map<dns::SocketId, DatagramEndpoint> fds_;
  std::unordered_map<dns::SocketId, ConnectionRef> streams_;  // to their connections
  dns::SocketId next_ = 0;
};

// A single static instance, reached only through glue(), holds the transport, the resolver on the
// main-loop clock, and the callbacks of lookups still waiting.
struct Glue {
  UdpTransport transport;
  dns::Resolver resolver{transport, [] { return server_now; }};
  // dns_lookup's: its two questions, under the handle given out (the first's).
  struct AddressLookup {
    QueryId a = 0, aaaa = 0;
    // Questions not yet ended; `done` runs when this reaches 0.
    int waiting = 0;
    std::vector<IpAddress> found;
    std::function<void(std::vector<IpAddress>)> done;
  };
  // An address lookup appears here under each waiting question, both keys sharing one
  // AddressLookup.
  std::unordered_map<QueryId, std::shared_ptr<AddressLookup>> callbacks;  // by either question
  std::unordered_map<QueryId, std::function<void(MxAnswer)>> mx_callbacks;
  struct RecordLookup {
    int type = 0;
    std::function<void(RecordAnswer)> done;
  };
  std::unordered_map<QueryId, RecordLookup> record_callbacks;
  // Counts questions, not lookups.
  std::size_t waiting() const { return callbacks.size() + mx_callbacks.size() + record_callbacks.size(); }
  // The key texts last applied, so a "reload config" is noticed.
  std::string servers_text, search_text;
  // Start at -1 so the first apply_settings reaches configure unless the keys hold -1 and empty
  // texts.
  int timeout = -1, retries = -1;
};
Glue& glue() {
  static Glue g;
  return g;
}

// Runs at every entry point and reconfigures the resolver only when a dns.* key has changed since
// the last call.
void apply_settings() {
  auto& g = glue();
  const std::string& servers = text_of(config.dns_servers);
  const std::string& search = text_of(config.dns_search);
  if (servers == g.servers_text && search == g.search_text && config.dns_timeout == g.timeout &&
      config.dns_retries == g.retries)
    return;
  g.servers_text = servers;
  g.search_text = search;
  g.timeout = config.dns_timeout;
  g.retries = config.dns_retries;
  dns::Settings s;
  s.servers = dns::parse_servers(servers);
  s.timeout = config.dns_timeout;
  s.retries = config.dns_retries;
  // Leading and trailing dots and spaces go, so " .example.org. " becomes "example.org".
  std::string_view domain = search;
  while (!domain.empty() && (domain.front() == '.' || domain.front() == ' ')) domain.remove_prefix(1);
  while (!domain.empty() && (domain.back() == '.' || domain.back() == ' ')) domain.remove_suffix(1);
  s.search = std::string(domain);
  g.resolver.configure(std::move(s));
}

// A complete lookup gives its hosts in the order client_mx returns them, none if it found none;
// otherwise no-such-name and no-records keep their meaning and any other failure becomes
// MxResult::failed.
MxAnswer mx_answer(QueryId id) {
  auto& r = glue().resolver;
  MxAnswer a;
  if (r.state(id) == dns::QueryState::complete) {
    for (dns::MxHost& h : r.client_mx(id)) a.hosts.push_back(std::move(h.host));
    a.result = a.hosts.empty() ? MxResult::none : MxResult::found;
    return a;
  }
  switch (r.failure(id)) {
    case dns::Failure::no_such_name: a.result = MxResult::no_such_domain; break;
    case dns::Failure::no_records: a.result = MxResult::none; break;
    default: a.result = MxResult::failed; break;
  }
  return a;
}

// The same mapping as mx_answer, with the records of the asked type.
RecordAnswer record_answer(QueryId id, int type) {
  auto& r = glue().resolver;
  RecordAnswer a;
  if (r.state(id) == dns::QueryState::complete) {
    a.records = r.client_records(id, static_cast<std::uint16_t>(type));
    a.result = a.records.empty() ? MxResult::none : MxResult::found;
    return a;
  }
  switch (r.failure(id)) {
    case dns::Failure::no_such_name: a.result = MxResult::no_such_domain; break;
    case dns::Failure::no_records: a.result = MxResult::none; break;
    default: a.result = MxResult::failed; break;
  }
  return a;
}

void address_answered(Glue::AddressLookup& lookup, QueryId id, dns::QueryState state);

// The resolver's end hook: each entry leaves its map before `done` runs, so `done` may start or
// discard lookups freely, and the answer is read before the question is discarded.
void lookup_ended(QueryId id, dns::QueryState state) {
  auto& g = glue();
  if (auto mx = g.mx_callbacks.find(id); mx != g.mx_callbacks.end()) {
    auto done = std::move(mx->second);
    g.mx_callbacks.erase(mx);
    MxAnswer answer = mx_answer(id);
    g.resolver.client_discard(id);
    done(std::move(answer));
    return;
  }
  if (auto rec = g.record_callbacks.find(id); rec != g.record_callbacks.end()) {
    auto lookup = std::move(rec->second);
    g.record_callbacks.erase(rec);
    RecordAnswer answer = record_answer(id, lookup.type);
    g.resolver.client_discard(id);
    lookup.done(std::move(answer));
    return;
  }
  auto cb = g.callbacks.find(id);
  if (cb == g.callbacks.end()) return;
  // Copying the shared_ptr keeps the lookup alive after its map entry is erased.
  auto lookup = cb->second;
  g.callbacks.erase(cb);
  address_answered(*lookup, id, state);
}

void dns_read(dns::SocketId id, std::string_view bytes, std::size_t size, const DatagramAddress& from) {
  // A datagram whose sender address is empty is dropped.
  if (from.address().empty()) return;
  // A reported size beyond the bytes read means the datagram did not fit the buffer; the partial
  // message is dropped.
  if (size > bytes.size()) {
    log_message("Datagram too large, dropped", {}, logfac::dns);
    return;
  }
  glue().resolver.receive(id, from.address(), from.port(),
                          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void stream_answer(dns::SocketId id, const Connection& c, std::span<const std::uint8_t> message) {
  // The connection's peer supplies address and port, so a stream's answer meets the same source
  // checks as a datagram.
  glue().resolver.receive(id, c.peer().ip, c.peer().port, message);
}

// One question of an address lookup has ended; the other's end calls `done`.
void address_answered(Glue::AddressLookup& lookup, QueryId id, dns::QueryState state) {
  auto& g = glue();
  // An id of 0, a question that could not start, counts as ended with no addresses.
  if (id && state == dns::QueryState::complete)
    for (const IpAddress& a : g.resolver.client_addresses(id)) lookup.found.push_back(a);
  if (id) g.resolver.client_discard(id);
  // `done` runs once, when the second question ends, with both families' addresses in connect
  // order.
  if (--lookup.waiting == 0) lookup.done(dns::connect_order(lookup.found));
}

void stream_closed(dns::SocketId id) {
  auto& g = glue();
  // Only a stream the transport still tracked, one that ended on its own, is reported to the
  // resolver.
  if (g.transport.forget_stream(id)) g.resolver.stream_ended(id);
}

// The control channel gets the addresses joined by single spaces, or an empty text when none were
// found.
void control_lookup(std::string_view name, std::function<void(std::string_view)> done) {
  dns_lookup(name, [done = std::move(done)](std::vector<IpAddress> addresses) {
    std::string text;
    for (const IpAddress& a : addresses) text += (text.empty() ? "" : " ") + a.text();
    done(text);
  });
}

}  // namespace

// Hooks the resolver's ends, applies the keys and installs lookup, cancel, MX and record entry
// points for outward connections.
void dns_register() {
  auto& g = glue();
  g.resolver.on_end(lookup_ended);
  apply_settings();
  net_set_resolver({.start = [](std::string_view name, std::function<void(std::vector<IpAddress>)> done) {
                      return dns_lookup(name, std::move(done));
                    },
                    .cancel = client_discard,
                    .mail_exchangers = dns_mail_exchangers,
                    .records = dns_records});
  hooks.lookup = control_lookup;
  hooks.link_probe_restart = [] { glue().resolver.restart_probing(); };
  hooks.link_hung_up = [] { glue().resolver.hung_up(); };
}

void dns_start() {
  glue().transport.ready = true;
  apply_settings();
  // Polling here sends the first probe without waiting for a tick.
  glue().resolver.poll();  // the first probe need not wait for a tick
}

void dns_poll() {
  apply_settings();
  auto& g = glue();
  g.resolver.poll();
  // An address lookup with one family's answer does not wait longer than
  // this tick for the other's (a server that drops AAAA questions would
  // hold every connection up for its whole time-out).
  std::vector<std::pair<QueryId, std::shared_ptr<Glue::AddressLookup>>> partial;
  // Lookups are gathered first because erasing from callbacks while walking it would break the
  // loop; a non-empty `found` means one question completed, so the one still keyed here is the
  // other.
  for (const auto& [id, lookup] : g.callbacks)
    if (!lookup->found.empty()) partial.emplace_back(id, lookup);
  for (auto& [id, lookup] : partial) {
    g.callbacks.erase(id);
    g.resolver.client_discard(id);
    // Zeroing waiting stops a later end of the discarded question from calling `done` a second
    // time.
    lookup->waiting = 0;
    lookup->done(dns::connect_order(lookup->found));
  }
}

// Pending callbacks are dropped without being called.
void dns_shutdown() {
  auto& g = glue();
  g.callbacks.clear();
  g.mx_callbacks.clear();
  g.record_callbacks.clear();
  g.resolver.clear();
  g.transport.ready = false;
}

dns::Resolver& dns_resolver() { return glue().resolver; }

// Applying the keys first lets a reloaded config reach the next question.
QueryId client_start(std::string_view name, int qclass, int qtype) {
  apply_settings();
  return glue().resolver.client_start(name, qclass, qtype);
}
dns::QueryState query_state(QueryId id) { return glue().resolver.state(id); }
std::vector<dns::MxHost> client_mx(QueryId id) { return glue().resolver.client_mx(id); }
// Either question's id cancels a whole address lookup; other ids fall through to the MX and record
// maps and the resolver.
void client_discard(QueryId id) {
  auto& g = glue();
  if (auto cb = g.callbacks.find(id); cb != g.callbacks.end()) {
    // An address lookup asks two questions: both go.
    auto lookup = cb->second;
    for (QueryId q : {lookup->a, lookup->aaaa}) {
      g.callbacks.erase(q);
      g.resolver.client_discard(q);
    }
  }
  glue().mx_callbacks.erase(id);
  glue().record_callbacks.erase(id);
  glue().resolver.client_discard(id);
}

std::unique_ptr<Session> dns_stream_session(dns::SocketId id, std::span<const std::uint8_t> packet) {
  return std::make_unique<StreamSession>(id, packet);
}

QueryId dns_lookup(std::string_view name, std::function<void(std::vector<IpAddress> addresses)> done) {
  auto& g = glue();
  auto lookup = std::make_shared<Glue::AddressLookup>();
  lookup->done = std::move(done);
  // Two slots are needed for the A and AAAA questions.
  if (g.waiting() + 2 > kMaxCallbackLookups) {
    lookup->done({});
    return 0;
  }
  lookup->a = client_start(name, 1, dns::rrtype::a);
  lookup->aaaa = client_start(name, 1, dns::rrtype::aaaa);
  lookup->waiting = 2;
  QueryId handle = 0;
  for (QueryId q : {lookup->a, lookup->aaaa}) {
    // A question that could not start, id 0, is treated as already failed.
    const dns::QueryState state = q ? g.resolver.state(q) : dns::QueryState::failed;
    if (state == dns::QueryState::waiting) {
      g.callbacks[q] = lookup;
      if (!handle) handle = q;
    } else {
      // Ended at once (a literal, the cache, no link): `done` may run now.
      address_answered(*lookup, q, state);
    }
  }
  // 0 means `done` has already run; otherwise the handle is the first waiting question, the AAAA
  // one if the A question ended at once, and client_discard accepts it.
  return lookup->waiting > 0 ? handle : 0;
}

QueryId dns_mail_exchangers(std::string_view domain, std::function<void(MxAnswer)> done) {
  auto& g = glue();
  // Type 15 is MX; when the question ends at once or cannot start, `done` runs before this returns
  // 0.
  QueryId id = g.waiting() < kMaxCallbackLookups ? client_start(domain, 1, 15) : 0;
  if (id && g.resolver.state(id) == dns::QueryState::waiting) {
    g.mx_callbacks[id] = std::move(done);
    return id;
  }
  MxAnswer answer = id ? mx_answer(id) : MxAnswer{};
  if (id) g.resolver.client_discard(id);
  done(std::move(answer));
  return 0;
}

QueryId dns_records(std::string_view name, int type, std::function<void(RecordAnswer)> done) {
  auto& g = glue();
  // Only types 1 to 254 are asked; any other type, or a full table, gives an empty RecordAnswer
  // through `done` at once.
  QueryId id = type > 0 && type < 255 && g.waiting() < kMaxCallbackLookups ? client_start(name, 1, type) : 0;
  if (id && g.resolver.state(id) == dns::QueryState::waiting) {
    g.record_callbacks[id] = {type, std::move(done)};
    return id;
  }
  RecordAnswer answer = id ? record_answer(id, type) : RecordAnswer{};
  if (id) g.resolver.client_discard(id);
  done(std::move(answer));
  return 0;
}

}  // namespace velmor
