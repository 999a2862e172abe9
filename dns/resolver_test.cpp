#include "dns/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/config.h"
#include "core/globals.h"
#include "core/link.h"
#include "core/network.h"
#include "core/test_fixture.h"
#include "core/transfer.h"
#include "dns/service.h"

namespace velmor::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct FakeTransport : Transport {
  struct Sent {
    SocketId socket;
    IpAddress server;
    Bytes packet;
  };
  std::vector<Sent> sent, streams;
  std::set<SocketId> open_sockets;
  SocketId next = 0;
  SocketId open() override {
    open_sockets.insert(++next);
    return next;
  }
  int send(SocketId s, const IpAddress& server, std::span<const std::uint8_t> p) override {
    sent.push_back({s, server, Bytes(p.begin(), p.end())});
    return 0;
  }
  SocketId open_stream(const IpAddress& server, std::span<const std::uint8_t> p) override {
    streams.push_back({++next, server, Bytes(p.begin(), p.end())});
    open_sockets.insert(next);
    return next;
  }
  void close(SocketId s) override { open_sockets.erase(s); }
};

Bytes wire_name(std::string_view name) {
  Bytes out;
  while (!name.empty()) {
    std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

struct Rr {
  std::string name;
  std::uint16_t type;
  std::uint32_t ttl;
  Bytes rdata;
};

// The answer to `query` (its identifier and question, without its OPT
// record) with `answers`.
Bytes response(const Bytes& query, const std::vector<Rr>& answers) {
  Bytes m(query.begin(), query.end() - (query[11] ? 11 : 0));
  m[11] = 0;
  m[2] = 0x81;
  m[3] = 0x80;
  m[7] = static_cast<std::uint8_t>(answers.size());
  for (const Rr& rr : answers) {
    Bytes n = wire_name(rr.name);
    m.insert(m.end(), n.begin(), n.end());
    const std::uint8_t fields[] = {0, static_cast<std::uint8_t>(rr.type), 0, 1,
                                   static_cast<std::uint8_t>(rr.ttl >> 24), static_cast<std::uint8_t>(rr.ttl >> 16),
                                   static_cast<std::uint8_t>(rr.ttl >> 8), static_cast<std::uint8_t>(rr.ttl),
                                   0, static_cast<std::uint8_t>(rr.rdata.size())};
    m.insert(m.end(), std::begin(fields), std::end(fields));
    m.insert(m.end(), rr.rdata.begin(), rr.rdata.end());
  }
  return m;
}

const IpAddress kServer1 = *IpAddress::parse("127.0.0.1");
const IpAddress kServer2 = *IpAddress::parse("127.0.0.2");

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_reset(true);
    status_bits = status::link_established;
    transfer_reset();
    resolver.configure({{kServer1, kServer2}, 5, 2, ""});
    resolver.on_end([this](QueryId id, QueryState s) { ended.emplace_back(id, s); });
  }
  void TearDown() override {
    link_reset();
    transfer_reset();
  }
  void at(std::time_t t) {
    clock = t;
    resolver.poll();
  }
  void answer(const FakeTransport::Sent& s, const std::vector<Rr>& rrs) {
    resolver.receive(s.socket, s.server, 53, response(s.packet, rrs));
  }

  FakeTransport net;
  std::time_t clock = 1000;
  Resolver resolver{net, [this] { return clock; }};
  std::vector<std::pair<QueryId, QueryState>> ended;
};

TEST_F(ResolverTest, TriesEachServerInTurnThenTimesOutAndAsksForProbes) {
  QueryId q = resolver.client_start("www.example.org", 1, 1);
  ASSERT_EQ(resolver.state(q), QueryState::waiting);
  ASSERT_EQ(net.sent.size(), 1u);  // the first datagram leaves at once
  QueryId other = resolver.client_start("ftp.example.org", 1, 1);
  for (std::time_t t = 1001; t <= 1019; ++t) at(t);
  std::vector<IpAddress> servers;
  for (const auto& s : net.sent)
    if (s.socket == net.sent[0].socket) servers.push_back(s.server);
  EXPECT_EQ(servers, (std::vector<IpAddress>{kServer1, kServer2, kServer1, kServer2}));
  EXPECT_EQ(net.sent.size(), 8u);  // both lookups' due resends leave in the same pass
  resolver.client_discard(other);
  EXPECT_EQ(resolver.state(q), QueryState::waiting);
  EXPECT_FALSE(link_probe_due());
  at(1020);
  EXPECT_EQ(resolver.state(q), QueryState::failed);
  EXPECT_EQ(ended, (std::vector<std::pair<QueryId, QueryState>>{{q, QueryState::failed}}));
  EXPECT_TRUE(link_probe_due());
  EXPECT_FALSE(net.open_sockets.count(net.sent[0].socket));
}

TEST_F(ResolverTest, SixUnansweredProbesBreakTheLinkAndProbingStopsTwoMinutesLater) {
  resolver.configure({{kServer1, kServer2}, 30, 2, ""});
  QueryId waiting = resolver.client_start("slow.example.org", 1, 1);
  net.sent.clear();
  link_doubted();
  for (std::time_t t = 1001; t <= 1006; ++t) at(t);
  ASSERT_EQ(net.sent.size(), 6u);
  EXPECT_TRUE(link_is_up());
  at(1007);
  EXPECT_FALSE(link_is_up());
  EXPECT_EQ(status_bits, 0x80u | status::changed);
  EXPECT_EQ(resolver.state(waiting), QueryState::failed);  // losing the link fails what still waits
  net.sent.clear();
  for (std::time_t t = 1008; t <= 1140; ++t) at(t);
  EXPECT_EQ(net.sent.size(), 119u);  // once a second until 119 s after the break
  net.sent.clear();
  // A new lookup fails at once with the link down, but wants to know again.
  EXPECT_EQ(resolver.state(resolver.client_start("again.example.org", 1, 1)), QueryState::failed);
  at(1141);
  ASSERT_EQ(net.sent.size(), 1u);
  transfer_event(TransferEvent::request);
  transfer_poll();  // dialling
  answer(net.sent[0], {});
  EXPECT_TRUE(link_is_up());
  EXPECT_TRUE(status_bits & status::link_established);
  EXPECT_EQ(transfer_phase(), TransferPhase::link_up);
}

TEST_F(ResolverTest, CachedAnswersExpireWithTheirTtl) {
  QueryId q = resolver.client_start("WWW.example.org", 1, 1);
  answer(net.sent.at(0), {{"www.example.org", 5, 10, wire_name("web.example.org")},
                          {"web.example.org", 1, 100, {10, 0, 0, 7}},
                          {"web.example.org", 1, 0, {10, 0, 0, 8}}});
  ASSERT_EQ(resolver.state(q), QueryState::complete);
  EXPECT_EQ(resolver.client_ipaddr(q), inet_addr("10.0.0.7"));
  clock = 1009;
  QueryId again = resolver.client_start("www.EXAMPLE.org", 1, 1);
  EXPECT_EQ(resolver.state(again), QueryState::complete);
  EXPECT_EQ(resolver.client_ipaddr(again), inet_addr("10.0.0.7"));
  ASSERT_EQ(resolver.answers(again)->size(), 2u);  // the TTL-0 record served only its own lookup
  clock = 1010;  // the CNAME has expired
  EXPECT_EQ(resolver.state(resolver.client_start("www.example.org", 1, 1)), QueryState::waiting);
}

TEST_F(ResolverTest, MailExchangersComeBackByPreference) {
  QueryId q = resolver.client_start("example.org", 1, rrtype::mx);
  Bytes mx20 = {0, 20}, mx5 = {0, 5};
  Bytes b = wire_name("b.example.org"), a = wire_name("a.example.org");
  mx20.insert(mx20.end(), b.begin(), b.end());
  mx5.insert(mx5.end(), a.begin(), a.end());
  answer(net.sent.at(0), {{"example.org", 15, 60, mx20}, {"example.org", 15, 60, mx5}});
  auto hosts = resolver.client_mx(q);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].preference, 5);
  EXPECT_EQ(hosts[0].host, "a.example.org");
}

// TXT records come back one string a record, their pieces joined, found
// through a CNAME; a piece whose length runs past the data ends there.
TEST_F(ResolverTest, TextRecordsJoinTheirStringsAtTheEndOfTheChain) {
  QueryId q = resolver.client_start("sel._domainkey.example.org", 1, rrtype::txt);
  Bytes target = wire_name("keys.example.net");
  Bytes two = {3, 'v', '=', 'D', 2, 'K', 'I'}, cut = {9, 'a', 'b'};
  answer(net.sent.at(0), {{"sel._domainkey.example.org", rrtype::cname, 60, target},
                          {"keys.example.net", rrtype::txt, 60, two},
                          {"keys.example.net", rrtype::txt, 60, cut}});
  EXPECT_EQ(resolver.client_records(q, rrtype::txt), (std::vector<std::string>{"v=DKI", "ab"}));
  EXPECT_TRUE(resolver.client_records(q, rrtype::a).empty());
}

// A mail route needs to know why: no such name, no records of the type,
// or no answer at all.
TEST_F(ResolverTest, AFailedLookupSaysWhy) {
  QueryId nx = resolver.client_start("gone.example", 1, rrtype::mx);
  Bytes reply = response(net.sent.at(0).packet, {});
  reply[3] |= 3;  // name error
  resolver.receive(net.sent.at(0).socket, net.sent.at(0).server, 53, reply);
  EXPECT_EQ(resolver.failure(nx), Failure::no_such_name);
  QueryId empty = resolver.client_start("plain.example", 1, rrtype::mx);
  answer(net.sent.at(1), {});
  EXPECT_EQ(resolver.failure(empty), Failure::no_records);
  QueryId silent = resolver.client_start("slow.example", 1, rrtype::mx);
  EXPECT_EQ(resolver.failure(silent), Failure::none);
  for (std::time_t t = 1001; t <= 1020; ++t) at(t);
  EXPECT_EQ(resolver.state(silent), QueryState::failed);
  EXPECT_EQ(resolver.failure(silent), Failure::no_answer);
}

// A truncated answer passes the same checks as any, and only then is the
// question asked again over TCP of the server that sent it; the stream's
// answer is checked the same way.
TEST_F(ResolverTest, ATruncatedAnswerIsAskedAgainOverTcp) {
  QueryId q = resolver.client_start("example.org", 1, rrtype::mx);
  const auto first = net.sent.at(0);
  auto truncated = [&](const FakeTransport::Sent& to, const IpAddress& from, int id_change) {
    Bytes m = response(to.packet, {});
    m[2] |= 0x02;
    m[1] = static_cast<std::uint8_t>(m[1] + id_change);
    resolver.receive(to.socket, from, 53, m);
  };
  truncated(first, kServer2, 0);  // from a server never asked
  truncated(first, kServer1, 1);  // with another identifier
  EXPECT_TRUE(net.streams.empty());
  truncated(first, kServer1, 0);
  truncated(first, kServer1, 0);  // one stream at a time
  ASSERT_EQ(net.streams.size(), 1u);
  const auto stream = net.streams[0];
  EXPECT_EQ(stream.server, kServer1);
  EXPECT_EQ(stream.packet, first.packet);
  Bytes mx = {0, 10};
  Bytes host = wire_name("mx.example.org");
  mx.insert(mx.end(), host.begin(), host.end());
  resolver.receive(stream.socket, kServer2, 53, response(stream.packet, {{"example.org", 15, 60, mx}}));
  EXPECT_EQ(resolver.state(q), QueryState::waiting);  // the stream's answer comes from its server only
  // A stream that ended without an answer makes room for another.
  resolver.stream_ended(stream.socket);
  EXPECT_FALSE(net.open_sockets.count(stream.socket));
  truncated(first, kServer1, 0);
  ASSERT_EQ(net.streams.size(), 2u);
  resolver.receive(net.streams[1].socket, kServer1, 53, response(stream.packet, {{"example.org", 15, 60, mx}}));
  ASSERT_EQ(resolver.state(q), QueryState::complete);
  EXPECT_EQ(resolver.client_mx(q).at(0).host, "mx.example.org");
  EXPECT_FALSE(net.open_sockets.count(net.streams[1].socket));
}

// A server that does not understand EDNS0 answers a format error: the
// question goes again without it.
TEST_F(ResolverTest, AFormatErrorDropsEdns) {
  QueryId q = resolver.client_start("www.example.org", 1, 1);
  const auto first = net.sent.at(0);
  EXPECT_EQ(first.packet[11], 1);  // the OPT record
  Bytes reply = response(first.packet, {});
  reply[3] |= rcode::format_error;
  resolver.receive(first.socket, first.server, 53, reply);
  ASSERT_EQ(net.sent.size(), 2u);
  EXPECT_EQ(net.sent[1].packet[11], 0);
  EXPECT_EQ(net.sent[1].packet.size(), first.packet.size() - 11);
  Bytes again = response(net.sent[1].packet, {});
  again[3] |= rcode::format_error;
  resolver.receive(net.sent[1].socket, net.sent[1].server, 53, again);  // only once
  EXPECT_EQ(net.sent.size(), 2u);
  answer(net.sent[1], {{"www.example.org", 1, 60, {10, 0, 0, 1}}});
  EXPECT_EQ(resolver.client_ipaddr(q), inet_addr("10.0.0.1"));
}

// AAAA answers pass the checks A answers do: only the server asked, from
// port 53, with the query's identifier and its question; an IPv6 server
// is asked and probed like an IPv4 one.
TEST_F(ResolverTest, AaaaAnswersPassTheSameForgeryChecks) {
  const IpAddress six = *IpAddress::parse("2001:db8::53");
  resolver.configure({{six}, 5, 2, ""});
  QueryId q = resolver.client_start("www.example.org", 1, rrtype::aaaa);
  const auto sent = net.sent.at(0);
  EXPECT_EQ(sent.server, six);
  const Bytes address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const Bytes good = response(sent.packet, {{"www.example.org", rrtype::aaaa, 60, address}});
  Bytes wrong_id = good, wrong_question = good;
  wrong_id[1] ^= 1;
  wrong_question[13] = 'x';  // "xww.example.org"
  const struct {
    const char* name;
    IpAddress from;
    std::uint16_t port;
    const Bytes& message;
  } forgeries[] = {
      {"another server", *IpAddress::parse("2001:db8::54"), 53, good},
      {"the IPv4 twin", kServer1, 53, good},
      {"another port", six, 5353, good},
      {"another identifier", six, 53, wrong_id},
      {"another question", six, 53, wrong_question},
  };
  for (const auto& f : forgeries) {
    resolver.receive(sent.socket, f.from, f.port, f.message);
    EXPECT_EQ(resolver.state(q), QueryState::waiting) << f.name;
  }
  resolver.receive(sent.socket, six, 53, good);
  ASSERT_EQ(resolver.state(q), QueryState::complete);
  EXPECT_EQ(resolver.client_addresses(q), std::vector<IpAddress>{*IpAddress::parse("2001:db8::9")});
  EXPECT_EQ(resolver.client_ipaddr(q), 0u);
  // Cached under its own type: the AAAA question is answered at once, an A one is sent.
  EXPECT_EQ(resolver.state(resolver.client_start("www.example.org", 1, rrtype::aaaa)), QueryState::complete);
  EXPECT_EQ(resolver.state(resolver.client_start("www.example.org", 1, rrtype::a)), QueryState::waiting);
  // A literal asked as AAAA needs no server.
  QueryId literal = resolver.client_start("2001:db8::7", 1, rrtype::aaaa);
  EXPECT_EQ(resolver.client_addresses(literal), std::vector<IpAddress>{*IpAddress::parse("2001:db8::7")});
  // The link is probed with the server's own reverse name.
  net.sent.clear();
  link_doubted();
  at(1001);
  const Bytes reverse = wire_name("3.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
  EXPECT_TRUE(std::any_of(net.sent.begin(), net.sent.end(), [&](const FakeTransport::Sent& p) {
    return std::search(p.packet.begin(), p.packet.end(), reverse.begin(), reverse.end()) != p.packet.end();
  }));
}

TEST(DnsServers, BothFamiliesAndTheOrderToConnect) {
  EXPECT_EQ(parse_servers(" 10.0.0.1, fd00::53 ,bogus, 163.com, [::1], ::1, 10.0.0.2"),
            (std::vector<IpAddress>{*IpAddress::parse("10.0.0.1"), *IpAddress::parse("fd00::53"),
                                    *IpAddress::parse("::1")}));
  auto list = [](std::initializer_list<const char*> texts) {
    std::vector<IpAddress> out;
    for (const char* t : texts) out.push_back(*IpAddress::parse(t));
    return out;
  };
  const struct {
    std::vector<IpAddress> in, out;
  } orders[] = {
      {list({"192.0.2.1", "192.0.2.2", "2001:db8::1"}), list({"2001:db8::1", "192.0.2.1", "192.0.2.2"})},
      {list({"192.0.2.1", "2001:db8::1", "2001:db8::2", "192.0.2.2"}),
       list({"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"})},
      {list({"192.0.2.1", "192.0.2.1"}), list({"192.0.2.1"})},
      {{}, {}},
  };
  for (const auto& o : orders) EXPECT_EQ(connect_order(o.in), o.out);
}

TEST(DnsCache, KeepsTenThousandNamesDroppingTheLeastRecentlyUsed) {
  Cache cache;
  auto record = [](int i) { return Record{Section::answer, "n" + std::to_string(i), 1, 1, 60, 0, "abcd"}; };
  for (int i = 0; i < 10000; ++i) cache.store({record(i)}, 0);
  EXPECT_FALSE(cache.find("n0", 1).empty());  // used: n1 is now the oldest
  cache.store({record(10000)}, 1);
  EXPECT_EQ(cache.size(), 10000u);
  EXPECT_TRUE(cache.find("n1", 1).empty());
  EXPECT_FALSE(cache.find("n0", 1).empty());
  // A fresh answer replaces the name's records of that type.
  Record fresh = record(0);
  fresh.data = "wxyz";
  fresh.ttl = 7 * 86400;
  cache.store({fresh}, 1);
  auto kept = cache.find("n0", 1);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].data, "wxyz");
  EXPECT_TRUE(cache.find("n0", 1 + 86400).empty());  // a TTL counts a day at most
}

// The binding to the loop: an outward connection waits in phase lookup for
// the resolver; closing it cancels its lookup then and there, and a lookup
// the cache answers at once still reaches it through the loop.
struct DnsService : SuiteTest {
  struct Idle : Session {
    void on_input(Connection&) override {}
  };
  void SetUp() override {
    SuiteTest::SetUp();
    config.dns_servers = "127.255.255.254";
    config.dns_timeout = 5;
    config.dns_retries = 2;
    dns_register();
    dns_start();
    link_reset(true);
  }
  void TearDown() override {
    dns_shutdown();
    SuiteTest::TearDown();
  }
};

TEST_F(DnsService, ClosingAConnectionCancelsItsLookupAtOnce) {
  Connection* c = connect_to(svc::smtp_client, "far.example.org", 25, std::make_unique<Idle>());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->phase(), Phase::lookup);
  EXPECT_EQ(dns_resolver().waiting(), 2u);  // its A and AAAA questions
  c->close_now();
  EXPECT_EQ(dns_resolver().waiting(), 0u);
  EXPECT_EQ(connection_count(svc::smtp_client), 0);
}

TEST_F(DnsService, AnAnswerFromTheCacheReachesTheConnection) {
  LoopbackPeer server;
  dns_resolver().cache().store({Record{Section::answer, "cached.example", 1, 1, 60, 0, std::string("\x7f\0\0\x01", 4)}},
                               server_now);
  Connection* c = connect_to(svc::smtp_client, "cached.example", server.port, std::make_unique<Idle>());
  // The AAAA question waits for a server that never answers: the cached A
  // record is used at the next tick.
  net_pass(10);
  EXPECT_EQ(c->phase(), Phase::lookup);
  dns_poll();
  for (int i = 0; i < 100 && c->phase() != Phase::open; ++i) net_pass(10);
  EXPECT_EQ(c->phase(), Phase::open);
  EXPECT_EQ(c->peer().text, "127.0.0.1");
}

}  // namespace
}  // namespace velmor::dns
