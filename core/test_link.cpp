/*
 * Runs one connection against an in-memory peer for unit tests: Memory is its transport, reading
 * from from_peer_, which feed, finish and vanish fill or mark, and writing into to_peer_ within
 * window_ bytes, which take hands back. Each change pumps the connection while it can read, then
 * settles the after-pass hooks and yielded passes; advance moves a clock in now_ms_, firing the
 * timer and the idle close.
 */
#include "core/test_link.h"

#include <arpa/inet.h>

#include <stdexcept>
#include <utility>

#include "core/config.h"
#include "core/globals.h"
#include "core/network.h"

namespace velmor {

namespace {

// Far above the loop's own ids, so marks keyed by id never meet.
std::uint64_t next_test_id() {
  static std::uint64_t id = std::uint64_t{1} << 48;
  return ++id;
}

Peer loopback_peer() { return peer_at("127.0.0.1", 40000); }

}  // namespace

// A reset outranks everything, and eof shows only once from_peer_ is drained; room 4 over "HELLO"
// gives got 4 and leaves "O".
Transport::Io TestLink::Memory::read(char* to, std::size_t room, std::size_t& got) {
  got = 0;
  if (link.reset_) return Io::failed;
  if (link.from_peer_.empty()) return link.eof_ ? Io::closed : Io::would_block;
  got = std::min(room, link.from_peer_.size());
  link.from_peer_.copy(to, got);
  link.from_peer_.erase(0, got);
  return Io::ok;
}

// Each part goes in only up to window_, which shrinks as it fills: window 3 with parts "ab", "cd"
// puts 3 and returns ok; window 0 returns would_block.
Transport::Io TestLink::Memory::write(std::span<const std::string_view> parts, std::size_t& put) {
  put = 0;
  if (link.reset_) return Io::failed;
  ++link.writes_;
  for (std::string_view p : parts) {
    std::size_t n = std::min(p.size(), link.window_);
    link.to_peer_.append(p.substr(0, n));
    link.window_ -= n;
    put += n;
    if (n < p.size()) return put ? Io::ok : Io::would_block;
  }
  return Io::ok;
}

TestLink::TestLink(int service, Peer peer) {
  const ServiceDescriptor* desc = service_find(service);
  if (!desc) throw std::logic_error("TestLink: service not registered");
  connection_ = ConnectionCore::make(*this, next_test_id(), service, static_cast<std::size_t>(socket_buffer_size()));
  begin(std::move(peer));
  start_accepted(*connection_, *desc);
  settle();
}

TestLink::TestLink(std::unique_ptr<Session> session, std::size_t input_capacity, Peer peer) {
  connection_ = ConnectionCore::make(*this, next_test_id(), 0, input_capacity);
  begin(std::move(peer));
  ConnectionCore::set_session(*connection_, std::move(session));
  ConnectionCore::open(*connection_);
  settle();
}

void TestLink::begin(Peer peer) {
  if (peer.text.empty()) peer = loopback_peer();
  // No real descriptor stands behind this transport, hence -1.
  ConnectionCore::set_transport(*connection_, std::make_unique<Memory>(*this), -1);
  ConnectionCore::set_peer(*connection_, std::move(peer));
}

TestLink::~TestLink() {
  if (!connection_->closed()) connection_->close_now(CloseReason::shutdown);
}

void TestLink::release(Connection& c) { reason_ = ConnectionCore::close_reason(c); }

// Turns while the connection can take what the peer sent (the loop would
// be told "readable" again and again).
void TestLink::pump() {
  Connection& c = *connection_;
  ConnectionCore::serve(c, true);
  // After the first serve, only fed bytes, eof or a reset keep it going; a serve that consumes
  // nothing ends the loop unless a reset is pending.
  while (!c.closed() && ConnectionCore::wants_read(c) && (!from_peer_.empty() || eof_ || reset_)) {
    const std::size_t before = from_peer_.size();
    ConnectionCore::serve(c, true);
    if (from_peer_.size() == before && !reset_) break;  // eof already seen
  }
}

// What the end of a pass does: the after-pass hooks, then turns for what
// they (or anything outside the connection's own turn) changed.
void TestLink::settle() {
  // At most 64 rounds, each only while touched_ stayed set after the hooks.
  for (int round = 0; round < 64; ++round) {
    run_after_pass();
    if (!touched_ || connection_->closed()) break;
    touched_ = false;
    pump();
  }
  while (!hold_passes_ && pass()) {
  }
}

bool TestLink::pass() {
  if (!yielded_ || connection_->closed()) return false;
  yielded_ = false;
  ConnectionCore::resume_turn(*connection_);
  // The nested settle runs no further passes; the outer settle repeats passes while each yields
  // again.
  const bool held = std::exchange(hold_passes_, true);  // one pass, not the ones it asks for
  pump();
  settle();
  hold_passes_ = held;
  return true;
}

void TestLink::feed(std::string_view bytes, std::size_t piece) {
  // With piece 0 all is fed at once; feed("abcde", 2) sends "ab", "cd", "e", each followed by pump
  // and settle.
  if (piece == 0) piece = bytes.size() ? bytes.size() : 1;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    from_peer_.append(bytes.substr(at, piece));
    pump();
    settle();
  }
}

void TestLink::finish() {
  eof_ = true;
  pump();
  settle();
}

void TestLink::vanish() {
  reset_ = true;
  pump();
  settle();
}

std::string TestLink::take() {
  std::string fresh = to_peer_.substr(taken_);
  taken_ = to_peer_.size();
  return fresh;
}

void TestLink::peer_window(std::size_t bytes) {
  window_ = bytes;
  turn();
}

void TestLink::turn() {
  pump();
  settle();
}

void TestLink::advance(std::chrono::milliseconds by) {
  const std::int64_t before = now_ms_;
  now_ms_ += by.count();
  // Adds the whole seconds crossed: 900 ms plus 200 gives 1100, one second more.
  server_now += static_cast<std::time_t>(now_ms_ / 1000 - before / 1000);
  while (due_ != 0 && due_ <= now_ms_ && !connection_->closed()) {
    // Cleared before firing, so a timer set again for a time already due fires within this same
    // call.
    due_ = 0;
    ConnectionCore::fire_timer(*connection_);
    settle();
  }
  if (!connection_->closed() && connection_->idle_expired()) {
    connection_->close_now(CloseReason::timed_out);
    settle();
  }
}

}  // namespace velmor
