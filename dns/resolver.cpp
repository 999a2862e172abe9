// The caching resolver and the link monitor (see resolver.h).
#include "dns/resolver.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/globals.h"
#include "core/hooks.h"
#include "core/link.h"
#include "core/log.h"
#include "core/strfmt.h"

namespace velmor::dns {

namespace {

// Read in monitor: each call that finds a probe due while the link is up raises probe_count_.
// Calls raising it to 1 through 6 send a probe. The call raising it to 7 declares the link broken
// and sends nothing. hung_up starts the count at 2, so fewer probes are sent before that happens.
constexpr int kProbesBeforeBroken = 6;
// Once now minus broken_at_ exceeds this, monitor sends nothing more. client_start and
// restart_probing set broken_at_ back to 0, which lifts the limit.
constexpr std::time_t kProbeFor = 119;  // seconds of probing after the link was declared broken

// Callers test this before building strprintf text, so the formatting is only paid for when the
// dns bit of the log mask is set.
bool debugging() { return (log_mask & logfac::dns) != 0; }
void debug(std::string_view text, std::string_view value = {}) {
  if (debugging()) log_message(text, value, logfac::dns);
}

// Only four dotted decimal parts make an address: "163.com" is a name.
std::optional<std::uint32_t> dotted_quad(std::string_view name) {
  // Quick refusals before parsing: more than 15 characters cannot be four decimal parts, and a
  // first character that is not a digit means a name.
  if (name.size() > 15 || name.empty() || name[0] < '0' || name[0] > '9') return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view need not be.
  std::string text(name);
  in_addr a{};
  // An all-zero result is refused as well, so 0 keeps meaning "no address" (client_ipaddr returns
  // 0 for none).
  if (inet_pton(AF_INET, text.c_str(), &a) != 1 || a.s_addr == 0) return std::nullopt;
  return a.s_addr;
}

// Reads two random bytes, retrying a read interrupted by a signal up to 8 times. Any other error
// gives nullopt, and prepare_query then fails.
std::optional<std::uint16_t> random_id() {
  std::uint16_t id = 0;
  for (int tries = 0; tries < 8; ++tries) {
    if (getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) return id;
    if (errno != EINTR) break;
  }
  return std::nullopt;
}

// A question of class any accepts a record of every class; otherwise the classes must be equal.
bool class_matches(std::uint16_t asked, std::uint16_t rclass) { return asked == kClassAny || asked == rclass; }

}  // namespace

std::vector<IpAddress> parse_servers(std::string_view text) {
  std::vector<IpAddress> servers;
  while (!text.empty() && servers.size() < 3) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // With no comma left, text becomes empty, so this item is the last.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '\r' || item.back() == '\n'))
      item.remove_suffix(1);
    // Dotted quads are tried first; only an item holding a colon is handed to IpAddress::parse as
    // IPv6.
    if (auto address = dotted_quad(item)) {
      servers.push_back(IpAddress::v4(*address));
    } else if (auto six = item.find(':') != std::string_view::npos ? IpAddress::parse(item) : std::nullopt) {
      servers.push_back(*six);
    }
  }
  return servers;
}

// Duplicates are dropped, keeping the first occurrence, and then the families alternate, IPv6
// first. Example: [4a, 6a, 4b, 4c, 6a] splits into six=[6a] and four=[4a,4b,4c], giving 6a, 4a,
// 4b, 4c.
std::vector<IpAddress> connect_order(const std::vector<IpAddress>& addresses) {
  std::vector<IpAddress> six, four, out;
  for (const IpAddress& a : addresses) {
    if (std::find(six.begin(), six.end(), a) != six.end() || std::find(four.begin(), four.end(), a) != four.end())
      continue;
    (a.is_v6() ? six : four).push_back(a);
  }
  for (std::size_t i = 0; i < std::max(six.size(), four.size()); ++i) {
    if (i < six.size()) out.push_back(six[i]);
    if (i < four.size()) out.push_back(four[i]);
  }
  return out;
}

// The transport is held by reference and used again by the destructor through clear, so it must
// outlive the resolver.
Resolver::Resolver(Transport& transport, Clock clock) : transport_(transport), clock_(std::move(clock)) {}

Resolver::~Resolver() { clear(); }

// Waiting queries read settings_.servers on every transmit, so a new list takes effect at their
// next send. transmit wraps an index that is past the end.
void Resolver::configure(Settings settings) {
  if (settings.servers.size() > 3) settings.servers.resize(3);
  settings_ = std::move(settings);
}

// Returns a pointer into a std::map node. It stays valid while other entries are inserted or
// erased, which receive and poll depend on while they change the map.
Resolver::Query* Resolver::find(QueryId id) {
  auto it = queries_.find(id);
  return it == queries_.end() ? nullptr : &it->second;
}

const Resolver::Query* Resolver::find(QueryId id) const {
  auto it = queries_.find(id);
  return it == queries_.end() ? nullptr : &it->second;
}

// Counts lookups only; probes are excluded.
std::size_t Resolver::waiting() const {
  return static_cast<std::size_t>(std::count_if(queries_.begin(), queries_.end(), [](const auto& e) {
    return e.second.kind == Kind::lookup && e.second.state == QueryState::waiting;
  }));
}

// ---- starting a lookup ---------------------------------------------------------

QueryId Resolver::client_start(std::string_view name, int qclass, int qtype) {
  // Returns 0, which is never issued as a handle because next_query_ starts at 1.
  if (name.empty() || qclass < 0 || qclass > 0xffff || qtype < 0 || qtype > 0xffff) return 0;
  // A new lookup wants to know about the link again.
  broken_at_ = 0;
  const QueryId qid = next_query_++;
  Query& q = queries_[qid];
  q.kind = Kind::lookup;
  q.name = std::string(without_final_dot(name));
  // Decided on the name as given, so "host." is not searched but "host" is.
  q.may_search = name.find('.') == std::string_view::npos;
  q.qclass = static_cast<std::uint16_t>(qclass == 0 ? kClassAny : qclass);
  q.qtype = static_cast<std::uint16_t>(qtype == 0 ? rrtype::any : qtype);
  q.created = now();
  if (debugging())
    debug(strprintf("client_start - addr:%s, class:%d, type:%d", q.name.c_str(), q.qclass, q.qtype));

  // Runs before the link check, so a dotted quad asked as A completes even while the link is down.
  // The answer data is the 4 bytes of s_addr, in network order, as client_addresses reads them
  // back.
  if (q.qtype == rrtype::a) {
    if (auto address = dotted_quad(q.name)) {
      q.answers.push_back({q.name, rrtype::a, kClassIn, 0, 0, std::string(reinterpret_cast<const char*>(&*address), 4)});
      q.state = QueryState::complete;
      return qid;
    }
  }
  // The colon check keeps ordinary names from being parsed. An address that parses but is not IPv6
  // falls through to a normal lookup.
  if (q.qtype == rrtype::aaaa && q.name.find(':') != std::string::npos) {
    if (auto address = IpAddress::parse(q.name); address && address->is_v6()) {
      const auto& b = address->bytes();
      q.answers.push_back({q.name, rrtype::aaaa, kClassIn, 0, 0, std::string(b.begin(), b.end())});
      q.state = QueryState::complete;
      return qid;
    }
  }
  // Fails without consulting the cache and without notifying; failure() reports no_answer for it.
  if (!link_is_up()) {
    q.state = QueryState::failed;
    return qid;
  }
  if (cache_answers(q)) {
    debug("domain in cache");
    return qid;
  }
  // cache_answers can itself fail the lookup (a CNAME loop in the cache), and that must not be
  // sent.
  if (q.state == QueryState::failed) return qid;
  q.socket = transport_.open();
  // Failures here do not notify (notify is false): the caller reads the state from the returned
  // handle.
  if (q.socket == 0 || !prepare_query(qid, q) || !transmit(q)) {
    finish(qid, q, QueryState::failed, false);
    return qid;
  }
  // Registered only after the first send succeeded, so receive can map replies on this socket back
  // to the lookup.
  by_socket_[q.socket] = qid;
  q.state = QueryState::waiting;
  return qid;
}

// The cache answers when the chain from the name (8 CNAMEs at most) ends in
// unexpired records of the asked type. A name without a dot is looked for
// with the search domain too, as the wire lookup would ask it.
bool Resolver::cache_answers(Query& q) {
  const std::time_t t = now();
  std::string current = q.name;
  // Holds the name_key of each name visited; its size counts the names on the chain.
  std::vector<std::string> seen{name_key(current)};
  bool tried_search = false;
  q.answers.clear();
  for (;;) {
    std::vector<CachedRecord> records = cache_.find(current, t);
    if (records.empty()) {
      // The search domain is tried only for the first name, only once, and only for a name without
      // a dot.
      if (seen.size() == 1 && !tried_search && q.may_search && !settings_.search.empty()) {
        tried_search = true;
        current = q.name + "." + settings_.search;
        seen = {name_key(current)};
        continue;
      }
      q.answers.clear();
      return false;
    }
    // Set even if the chain later misses. The wire lookup then asks the searched name directly and
    // will not append the domain again on a name error.
    if (seen.size() == 1 && tried_search) {
      q.name = current;
      q.searched = true;
    }
    auto copy = [&](const CachedRecord& r) {
      // The TTL given is the seconds left until the cached record expires.
      q.answers.push_back({current, r.type, r.rclass, static_cast<std::uint32_t>(r.expires - t), r.preference, r.data});
    };
    // CNAMEs are followed only for specific types; any and cname take the records at the name as
    // they stand.
    if (q.qtype != rrtype::any && q.qtype != rrtype::cname) {
      auto cname = std::find_if(records.begin(), records.end(), [&](const CachedRecord& r) {
        return r.type == rrtype::cname && class_matches(q.qclass, r.rclass);
      });
      if (cname != records.end()) {
        copy(*cname);
        std::string next = name_key(cname->data);
        // Sizes 1 through 8 pass, so 8 links are followed and a ninth fails. A target already seen
        // fails at once as a loop.
        if (seen.size() > static_cast<std::size_t>(kMaxCnameLinks) ||
            std::find(seen.begin(), seen.end(), next) != seen.end()) {
          debug("client_ipaddr: bad record decode:", q.name);
          q.answers.clear();
          q.state = QueryState::failed;
          return false;
        }
        seen.push_back(next);
        current = cname->data;
        continue;
      }
    }
    // At the chain's end, every record of the asked type (every type for any) in a matching class
    // is copied. If there are none, the answers are cleared so copied CNAMEs are not left behind.
    bool found = false;
    for (const CachedRecord& r : records) {
      if (!class_matches(q.qclass, r.rclass) || (q.qtype != rrtype::any && r.type != q.qtype)) continue;
      copy(r);
      found = true;
    }
    if (!found) {
      q.answers.clear();
      return false;
    }
    q.state = QueryState::complete;
    return true;
  }
}

// The old identifier is freed first, so a re-asked question gets a new one. Up to 64 draws look
// for an identifier no other query holds, and a failed random read ends the search at once.
bool Resolver::prepare_query(QueryId qid, Query& q) {
  release_id(q);
  std::optional<std::uint16_t> id;
  for (int tries = 0; tries < 64 && !id; ++tries) {
    id = random_id();
    if (!id) return false;
    if (ids_.count(*id)) id.reset();
  }
  if (!id) return false;
  if (debugging())
    debug(strprintf("Calling res_mkquery:addr:%s, class:%d, type:%d", q.name.c_str(), q.qclass, q.qtype));
  // build_query refuses names it cannot encode, such as a 64-character label.
  auto packet = build_query(*id, q.name, q.qtype, q.qclass, q.edns);
  if (!packet) {
    debug("res_mkquery failed");
    return false;
  }
  Header h;
  std::vector<Question> questions;
  // The packet is decoded back to keep the question exactly as sent; receive compares a reply's
  // question with it.
  if (decode(*packet, h, questions, nullptr) != DecodeResult::ok || questions.size() != 1) return false;
  q.question = questions[0].name;
  q.packet = std::move(*packet);
  q.id = *id;
  q.has_id = true;
  ids_[*id] = qid;
  // Re-preparing gives the query a full new round: retries and the server position start over.
  q.retries = 0;
  q.server_index = 0;
  q.sent_to.clear();
  if (debugging()) debug(strprintf("res_mkquery OK, id:%d, len:%d", q.id, static_cast<int>(q.packet.size())));
  return true;
}

// Walks the list; stepping past the last server counts a pass. With 2 servers and retries 2: s0,
// s1, s0, s1, then the fifth call fails. A retries setting of 0 allows no transmission at all.
bool Resolver::transmit(Query& q) {
  const auto& servers = settings_.servers;
  if (servers.empty()) return false;
  if (q.server_index >= servers.size()) {
    ++q.retries;
    q.server_index = 0;
  }
  if (q.retries >= settings_.retries) return false;
  const IpAddress server = servers[q.server_index++];
  if (debugging()) debug(strprintf("querying :id:%d, retries:%d", q.id, q.retries));
  int error = transport_.send(q.socket, server, q.packet);
  // Logged on every send error, and on success only when debugging. An IPv4 server is printed as
  // hex in host order.
  if (error != 0 || debugging()) {
    const std::string where = server.is_v4() ? strprintf("%x", ntohl(server.v4_nbo())) : server.text();
    log_message(strprintf("client_sendquery - sent, addr:%s, port:%d, len:%d, errno:%d", where.c_str(), 53,
                          static_cast<int>(q.packet.size()), error),
                {}, logfac::dns);
  }
  // The server is recorded even when send reported an error, so a later answer from any server
  // asked is accepted.
  if (std::find(q.sent_to.begin(), q.sent_to.end(), server) == q.sent_to.end()) q.sent_to.push_back(server);
  // poll resends once timeout seconds have passed since this time.
  q.last_sent = now();
  return true;
}

// The mapping is erased only if it still names this very Query, compared by address, so an
// identifier now held by another query stays registered.
void Resolver::release_id(Query& q) {
  if (!q.has_id) return;
  auto it = ids_.find(q.id);
  if (it != ids_.end() && queries_.count(it->second) && &queries_.at(it->second) == &q) ids_.erase(it);
  q.has_id = false;
}

// Closes the stream and then the socket, unregistering each. End notifications are only queued
// here; notify_ended delivers them after the resolver's bookkeeping is done.
void Resolver::finish(QueryId qid, Query& q, QueryState end, bool notify) {
  release_id(q);
  if (q.stream != 0) {
    by_socket_.erase(q.stream);  // first: closing may report the stream's end
    transport_.close(std::exchange(q.stream, 0));
  }
  if (q.socket != 0) {
    by_socket_.erase(q.socket);
    transport_.close(q.socket);
    q.socket = 0;
  }
  q.state = end;
  // A more specific reason already set (no_such_name, no_records) is kept.
  if (end == QueryState::failed && q.failure == Failure::none) q.failure = Failure::no_answer;
  // Probes never notify, and neither do calls with notify false.
  if (notify && q.kind == Kind::lookup) ended_.emplace_back(qid, end);
}

// A handler may start or discard lookups and so queue more ends. Each batch is moved out first,
// and the loop runs until no batch is left. Lookups discarded meanwhile are skipped.
void Resolver::notify_ended() {
  while (!ended_.empty()) {
    auto ended = std::move(ended_);
    ended_.clear();
    for (auto [qid, end] : ended)
      if (on_end_ && queries_.count(qid)) on_end_(qid, end);
  }
}

// ---- reading a finished lookup ---------------------------------------------------------

QueryState Resolver::state(QueryId id) const {
  const Query* q = find(id);
  // An unknown handle reads as failed.
  return q ? q->state : QueryState::failed;
}

Failure Resolver::failure(QueryId id) const {
  const Query* q = find(id);
  // An unknown handle reports no_answer.
  if (!q) return Failure::no_answer;
  if (q->state != QueryState::failed) return Failure::none;
  return q->failure == Failure::none ? Failure::no_answer : q->failure;
}

// Points into the lookup; it dangles once client_discard or clear removes it.
const std::vector<Answer>* Resolver::answers(QueryId id) const {
  const Query* q = find(id);
  return q ? &q->answers : nullptr;
}

std::string Resolver::answered_name(QueryId id) const {
  const Query* q = find(id);
  return q ? q->name : std::string();
}

namespace {

// The last name of the CNAME chain from `name` through `answers`; nullopt
// for a chain longer than the limit (a loop is one).
std::optional<std::string> chain_end(const std::vector<Answer>& answers, std::string name) {
  // Example: from "a", with CNAME a→b, CNAME b→c and an A record for c, the result is "c". A loop
  // a→b, b→a keeps matching until links reaches 8, giving nullopt; so 8 links are followed and a
  // ninth fails.
  for (int links = 0;; ++links) {
    auto cname = std::find_if(answers.begin(), answers.end(), [&](const Answer& a) {
      return a.type == rrtype::cname && same_name(a.name, name);
    });
    if (cname == answers.end()) return name;
    if (links == kMaxCnameLinks) return std::nullopt;
    name = cname->data;
  }
}

}  // namespace

std::vector<IpAddress> Resolver::client_addresses(QueryId id) const {
  std::vector<IpAddress> out;
  const Query* q = find(id);
  if (!q || q->state != QueryState::complete || q->answers.empty() || q->name.empty()) return out;
  if (auto end = chain_end(q->answers, q->name)) {
    for (const Answer& a : q->answers) {
      // Only records named as the chain's end count; addresses under intermediate names are
      // ignored.
      if (!same_name(a.name, *end)) continue;
      // The size checks skip records whose data length does not fit the type.
      if (a.type == rrtype::a && a.data.size() == 4) {
        std::uint32_t address;
        // The stored bytes are already in network order, and they are copied as they are.
        std::memcpy(&address, a.data.data(), 4);
        out.push_back(IpAddress::v4(address));
      } else if (a.type == rrtype::aaaa && a.data.size() == 16) {
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), a.data.data(), 16);
        out.push_back(IpAddress::v6(bytes));
      }
    }
  }
  if (out.empty()) debug("client_ipaddr: bad record decode:", q->name);
  if (!out.empty() && debugging()) debug(strprintf("client_ipaddr:id:%d addr:%s", q->id, out.front().text().c_str()));
  return out;
}

std::uint32_t Resolver::client_ipaddr(QueryId id) const {
  for (const IpAddress& a : client_addresses(id))
    if (a.is_v4()) return a.v4_nbo();
  return 0;
}

std::vector<MxHost> Resolver::client_mx(QueryId id) const {
  std::vector<MxHost> hosts;
  const Query* q = find(id);
  if (!q || q->state != QueryState::complete) return hosts;
  auto end = chain_end(q->answers, q->name);
  if (!end) return hosts;
  for (const Answer& a : q->answers)
    if (a.type == rrtype::mx && same_name(a.name, *end)) hosts.push_back({a.preference, a.data});
  // stable_sort keeps the answer's order among hosts of equal preference.
  std::stable_sort(hosts.begin(), hosts.end(),
                   [](const MxHost& a, const MxHost& b) { return a.preference < b.preference; });
  return hosts;
}

std::vector<std::string> Resolver::client_records(QueryId id, std::uint16_t type) const {
  std::vector<std::string> out;
  if (type == rrtype::mx) {
    // MX goes through client_mx so the hosts come out sorted.
    for (MxHost& h : client_mx(id)) out.push_back(std::move(h.host));
    return out;
  }
  const Query* q = find(id);
  if (!q || q->state != QueryState::complete) return out;
  auto end = chain_end(q->answers, q->name);
  if (!end) return out;
  for (const Answer& a : q->answers) {
    if (a.type != type || !same_name(a.name, *end)) continue;
    if (type != rrtype::txt) {
      out.push_back(a.data);
      continue;
    }
    // Character strings, each behind its length byte; a length that runs
    // past the data ends the record there.
    std::string joined;
    // Example: data holding length 3, "abc", length 2, "de" joins to "abcde". A length byte of 5
    // with 2 bytes left takes those 2 and ends the record.
    for (std::size_t i = 0; i < a.data.size();) {
      std::size_t n = static_cast<unsigned char>(a.data[i++]);
      n = std::min(n, a.data.size() - i);
      joined.append(a.data, i, n);
      i += n;
    }
    out.push_back(std::move(joined));
  }
  return out;
}

void Resolver::client_discard(QueryId id) {
  Query* q = find(id);
  if (!q) return;
  if (debugging()) debug(strprintf("client_discard: id:%d", q->id));
  // A waiting lookup is ended as failed, without notifying. It is then erased, so the handle finds
  // nothing afterwards.
  finish(id, *q, q->state == QueryState::waiting ? QueryState::failed : q->state, false);
  queries_.erase(id);
}

void Resolver::clear() {
  // Forgotten before their sockets close: a closing stream reports its end.
  auto queries = std::move(queries_);
  queries_.clear();
  by_socket_.clear();
  for (auto& [qid, q] : queries) {
    if (q.stream != 0) transport_.close(q.stream);
    if (q.socket != 0) transport_.close(q.socket);
  }
  // Pending end notifications are dropped along with the lookups.
  ids_.clear();
  ended_.clear();
}

// ---- answers ---------------------------------------------------------------------------

void Resolver::receive(SocketId socket, const IpAddress& source, std::uint16_t port,
                       std::span<const std::uint8_t> data) {
  // Oversized datagrams are dropped before any decoding.
  if (data.size() > kMaxMessage) {
    debug("Datagram too large, dropped");
    return;
  }
  Header h;
  if (!decode_header(data, h)) return;
  if (debugging())
    debug(strprintf("recv %d: rc:%d qr:%d tc:%d id:%d op:%d rd:%d qd:%d an:%d ns:%d ar:%d",
                    static_cast<int>(data.size()), h.rcode, h.qr, h.tc, h.id, h.opcode, h.rd, h.qdcount,
                    h.ancount, h.nscount, h.arcount));
  if (!h.qr) return;  // a query: the suite answers none
  auto owner = by_socket_.find(socket);
  Query* found = owner == by_socket_.end() ? nullptr : find(owner->second);
  // Only the server a query went to, from its port 53, with the query's
  // identifier: anything else is somebody guessing.
  if (!found || port != 53 || h.id != found->id || !found->has_id ||
      std::find(found->sent_to.begin(), found->sent_to.end(), source) == found->sent_to.end()) {
    debug("Received unknown id");
    return;
  }
  // The handle comes from the socket map, since the query was found through it.
  const QueryId qid = owner->second;
  Query& q = *found;
  // Only a waiting query takes a reply; a query in any other state ignores it.
  if (q.state != QueryState::waiting) {
    debug("Query already answered");
    return;
  }
  std::vector<Question> questions;
  // Only standard queries (opcode 0) are taken, and the reply must repeat our name, type and
  // class.
  if (h.opcode != 0 || decode(data, h, questions, nullptr) != DecodeResult::ok || questions.size() != 1 ||
      !same_name(questions[0].name, q.question) || questions[0].type != q.qtype ||
      questions[0].qclass != q.qclass) {
    debug("Bad reply");
    return;
  }
  // Any reply passing these checks proves the link, whatever its rcode.
  link_proved();
  // A probe ends on any such reply. It is erased at once and never notifies.
  if (q.kind == Kind::probe) {
    finish(qid, q, QueryState::complete, false);
    queries_.erase(qid);
    return;
  }
  if (h.tc) {
    // Cut to fit a datagram: the same question over TCP, of the server that
    // said so (one stream at a time; without one the query is resent or
    // times out as ever).
    if (q.stream == 0 && socket == q.socket) {
      q.stream = transport_.open_stream(source, q.packet);
      if (q.stream != 0) {
        by_socket_[q.stream] = qid;
        q.last_sent = now();  // a whole time-out for the stream's answer
        debug("Truncated answer, asking again over TCP, id:", std::to_string(q.id));
      }
    }
    return;
  }
  // prepare_query gives a new identifier and restarts the round from the first server.
  if (h.rcode == rcode::format_error && q.edns) {
    // A server that does not understand EDNS0: the question again without it.
    debug("Format error, asking again without EDNS, id:", std::to_string(q.id));
    q.edns = false;
    if (!prepare_query(qid, q) || !transmit(q)) finish(qid, q, QueryState::failed, true);
    notify_ended();
    return;
  }
  if (h.rcode == rcode::name_error) {
    // Example: "mail" with search "example.org" is asked again as "mail.example.org", once, with a
    // new identifier and a fresh round.
    if (q.may_search && !q.searched && !settings_.search.empty()) {
      q.searched = true;
      q.name += "." + settings_.search;
      debug("adding search:", q.name);
      if (!prepare_query(qid, q) || !transmit(q)) finish(qid, q, QueryState::failed, true);
    } else {
      q.failure = Failure::no_such_name;
      finish(qid, q, QueryState::failed, true);
    }
    notify_ended();
    return;
  }
  // Other rcodes leave the query waiting.
  if (h.rcode != rcode::no_error) {
    debug("Bad reply");  // another server may do better: resent at the time-out
    return;
  }
  std::vector<Record> records;
  DecodeResult result = decode(data, h, questions, &records);
  // A reply that does not decode also leaves the query waiting for another answer.
  if (result != DecodeResult::ok) {
    debug(result == DecodeResult::bad_name ? "Bad DNS name expansion:" : "Bad record expand:", q.name);
    return;
  }
  take_answer(qid, q, records);
  notify_ended();
}

// Only a registered stream is handled. Clearing q.stream lets a later truncated reply open
// another. The UDP socket is untouched, so the query keeps waiting.
void Resolver::stream_ended(SocketId stream) {
  auto owner = by_socket_.find(stream);
  if (owner == by_socket_.end()) return;
  const QueryId qid = owner->second;
  by_socket_.erase(owner);
  Query* q = find(qid);
  if (q && q->stream == stream) q->stream = 0;
  transport_.close(stream);
}

// Keeps the answer-section records on the chain from the question: the
// CNAMEs (8 at most) and the asked type (any type for 255). The lookup is
// complete when the chain ends in a record of the asked type.
void Resolver::take_answer(QueryId qid, Query& q, const std::vector<Record>& records) {
  const bool follow = q.qtype != rrtype::cname && q.qtype != rrtype::any;
  std::string current = q.question;
  std::vector<std::string> chain{name_key(current)};
  auto on_chain = [&](const std::string& name) {
    return std::find(chain.begin(), chain.end(), name_key(name)) != chain.end();
  };
  while (follow) {
    auto cname = std::find_if(records.begin(), records.end(), [&](const Record& r) {
      return r.section == Section::answer && r.type == rrtype::cname && class_matches(q.qclass, r.rclass) &&
             same_name(r.name, current);
    });
    if (cname == records.end()) break;
    // The same limit as cache_answers: a ninth link or a name seen before fails the lookup.
    if (chain.size() > static_cast<std::size_t>(kMaxCnameLinks) || on_chain(cname->data)) {
      debug("client_ipaddr: bad record decode:", q.name);
      finish(qid, q, QueryState::failed, true);
      return;
    }
    current = cname->data;
    chain.push_back(name_key(current));
  }
  std::vector<Record> kept;
  bool found = false;
  for (const Record& r : records) {
    if (r.section != Section::answer || !class_matches(q.qclass, r.rclass) || !on_chain(r.name)) continue;
    const bool asked = q.qtype == rrtype::any || r.type == q.qtype;
    // When following, the chain's CNAMEs are kept alongside the asked type.
    if (!asked && !(follow && r.type == rrtype::cname)) continue;
    kept.push_back(r);
    // Only a record of the asked type at the chain's end completes the lookup; such records at
    // earlier names are kept but do not count.
    if (asked && same_name(r.name, current)) found = true;
  }
  // A CNAME-only answer or an empty answer section ends here.
  if (!found) {
    q.failure = Failure::no_records;
    finish(qid, q, QueryState::failed, true);
    return;
  }
  // Only the kept records are cached, stamped with the current time.
  cache_.store(kept, now());
  q.answers.clear();
  for (const Record& r : kept) q.answers.push_back({r.name, r.type, r.rclass, r.ttl, r.preference, r.data});
  debug("all done, dropping to `complete' state");
  finish(qid, q, QueryState::complete, true);
}

// ---- time: resends, time-outs and the link monitor -------------------------------------

void Resolver::fail_waiting() {
  // Probes are left to poll's own time-out.
  for (auto& [qid, q] : queries_)
    if (q.kind == Kind::lookup && q.state == QueryState::waiting) finish(qid, q, QueryState::failed, true);
}

void Resolver::poll() {
  const std::time_t t = now();
  // A timeout setting below one second counts as one.
  const int timeout = std::max(settings_.timeout, 1);
  if (!link_is_up()) fail_waiting();
  std::vector<QueryId> stale_probes;
  for (auto& [qid, q] : queries_) {
    if (q.state != QueryState::waiting) continue;
    if (q.kind == Kind::probe) {
      // Probes time out from their creation and are discarded without notifying.
      if (t - q.created >= timeout) stale_probes.push_back(qid);
      continue;
    }
    if (t < q.last_sent + timeout) continue;
    // Transmissions are used up, so the lookup times out. link_doubted asks for probes, and
    // probe_count_ restarts so that six fresh probes are sent before the link is declared broken.
    if (!transmit(q)) {
      link_doubted();
      probe_count_ = 0;
      log_message(strprintf("query_poll - timedout, id:%d", q.id), {}, logfac::dns);
      finish(qid, q, QueryState::failed, true);
    }
  }
  // Discarded after the loop, because client_discard erases from queries_ while the loop iterates
  // it.
  for (QueryId qid : stale_probes) client_discard(qid);
  if (!link_is_up() || link_probe_due()) monitor();
  // Runs last, so handlers see every end from this tick, including those monitor's link_broken
  // queued.
  notify_ended();
}

void Resolver::monitor() {
  const std::time_t t = now();
  // last_probe_ allows one probe per second.
  if (t <= last_probe_) return;  // once a second
  if (broken_at_ != 0 && t - broken_at_ > kProbeFor) return;
  const auto& servers = settings_.servers;
  if (servers.empty()) return;
  // While the link is down the count is not raised, so probing goes on uncounted. link_broken's
  // failures are delivered by poll's notify_ended.
  if (link_is_up() && link_probe_due() && ++probe_count_ > kProbesBeforeBroken) {
    link_broken();
    if (hooks.link_watch) hooks.link_watch();  // a dialler on line may hang up now
    return;
  }
  last_probe_ = t;
  // Servers take turns.
  const IpAddress server = servers[next_probe_server_++ % servers.size()];
  const auto& b = server.bytes();
  const QueryId qid = next_query_++;
  Query& p = queries_[qid];
  p.kind = Kind::probe;
  if (server.is_v6()) {
    // The server's own reverse name, nibble by nibble.
    for (int i = 15; i >= 0; --i) p.name += strprintf("%x.%x.", b[i] & 0xf, b[i] >> 4);
    p.name += "ip6.arpa";
  } else {
    // Bytes reversed: an address whose bytes() are 10,1,2,3 gives "3.2.1.10.in-addr.arpa".
    p.name = strprintf("%d.%d.%d.%d.in-addr.arpa", b[3], b[2], b[1], b[0]);
  }
  p.qtype = rrtype::ptr;
  p.created = t;
  p.socket = transport_.open();
  // A probe that cannot be prepared disappears without notifying.
  if (p.socket == 0 || !prepare_query(qid, p)) {
    finish(qid, p, QueryState::failed, false);
    queries_.erase(qid);
    return;
  }
  by_socket_[p.socket] = qid;
  // A send error is only logged; the probe still waits until poll discards it.
  int error = transport_.send(p.socket, server, p.packet);
  p.sent_to = {server};
  p.last_sent = t;
  p.state = QueryState::waiting;
  debug("Ping send:", std::to_string(error));
  if (hooks.link_watch) hooks.link_watch();
}

// Resets the count of unanswered probes; on a change from down to up it also calls the hook, logs
// and clears broken_at_.
void Resolver::link_proved() {
  probe_count_ = 0;
  if (!link_is_up()) {
    if (hooks.link_watch) hooks.link_watch();
    log_message("DNS - Network link established");
    broken_at_ = 0;
  }
  link_answered();  // a transfer waiting for the link goes on
}

void Resolver::link_broken() {
  log_message("DNS - Network link broken");
  // The qualified name calls the core link function, not this member.
  velmor::link_broken();
  broken_at_ = now();
  fail_waiting();
}

}  // namespace velmor::dns
