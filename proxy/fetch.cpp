/*
 * Runs the proxy's queued cache requests. A tick calls cache_requests_poll, which takes due
 * requests while under the running limit, inside the time window and with the link up. Each
 * request passes the default group's URL filter and its host's robots.txt, then is fetched over
 * its own connection by a FetchSession that tees a 200 body into the store and keeps a capped copy
 * in memory. The answer drives the queue: a 304 rereads the stored page for links, a redirect
 * relocates, a 200 queues the page's links, and anything else fails. Runner holds per-host
 * robots.txt state shared by these callbacks, and cache_requests_start installs the tick and the
 * hooks once.
 */
#include "proxy/fetch.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/commit.h"
#include "core/config.h"
#include "core/connection.h"
#include "core/globals.h"
#include "core/hooks.h"
#include "core/link.h"
#include "core/mime.h"
#include "core/log.h"
#include "core/network.h"
#include "core/strfmt.h"
#include "core/textfile.h"
#include "core/util.h"
#include "http/chunked.h"
#include "http/date.h"
#include "http/framing.h"
#include "http/head.h"
#include "http/headers.h"
#include "http/url.h"
#include "proxy/access.h"
#include "proxy/cache/links.h"
#include "proxy/cache/requests.h"
#include "proxy/cache/service.h"
#include "proxy/filter/filter.h"

namespace velmor::proxy {

using cache::CacheRequest;
using cache::Outcome;

namespace {


// Only the in-memory copy is capped at 4 MiB (4 << 20), so the store still gets the whole body
// while the link scan sees at most the first 4 MiB.
constexpr std::size_t kMaxScanBytes = 4 << 20;     // a page larger than this is read for links up to here
constexpr std::size_t kMaxRobotsBytes = 256 << 10;
// In seconds: a host's robots.txt is reused for an hour, then fetched again.
constexpr std::time_t kRobotsKept = 3600;
// Ticks poll at most every 4 seconds of server_now, unless kick has reset last_poll to 0.
constexpr std::time_t kPollEvery = 4;
// Seconds between queue saves when proxy_cache_index_save is not positive.
constexpr std::time_t kSaveEvery = 60;

void request_log(const std::string& line) { log_write(line, logchan::cache_request); }

// What one fetch brought back.
struct Fetched {
  // Defaults to failed, so a connection that closes before an answer reports failed unless it was
  // refused.
  enum class Kind { failed, refused, answered } kind = Kind::failed;
  int status = 0;
  http::HeaderList headers;
  std::string body;  // up to the cap given, for HTML pages and robots.txt
};

using FetchDone = std::function<void(Fetched)>;

// One GET over its own connection: the head read, the body framed and
// kept (in the cache when the store takes it, in memory up to `keep`).
class FetchSession final : public Session {
 public:
  // `keep` is how many body bytes are held for the callback, and `store` is whether a 200 body is
  // offered to the store.
  FetchSession(std::string url, std::string request, std::size_t keep, bool store, FetchDone done)
      : url_(std::move(url)), request_(std::move(request)), keep_(keep), store_(store), done_(std::move(done)) {}

  void on_open(Connection& c) override {
    // Lets peer_finished report the origin's half close, which ends until_close bodies and fails
    // truncated heads and bodies.
    c.hear_half_close();
    c.send(request_);
  }

  void on_input(Connection& c) override {
    // A head and the start of its body can arrive in one read, so the body is read in the same
    // call once the head is done.
    if (state_ == State::head) read_head(c);
    if (state_ == State::body) read_body(c);
  }

  void on_close(Connection&, CloseReason) override {
    // The fill is dropped before reporting. When complete has already reported, state_ is done and
    // nothing is reported twice.
    fill_.reset();  // a fill let go unfinished takes its entry along
    if (state_ == State::done) return;
    Fetched f;
    if (refused_) f.kind = Fetched::Kind::refused;
    report(std::move(f));
  }

  Activity activity() const override {
    return {url_, state_ == State::head ? "Cache request: head" : "Cache request: body"};
  }

  // A page's links are a stranger's words: whatever name a link uses, the
  // address it leads to is never this machine's own (its services trust it).
  bool may_connect(const IpAddress& address) override {
    if (!reaches_this_host(address)) return true;
    // Makes on_close report refused rather than failed, which kills the request instead of failing
    // it.
    refused_ = true;
    return false;
  }

 private:
  enum class State { head, body, done };

  void read_head(Connection& c) {
    // Each pass uses a fresh parser. Interim 1xx heads are consumed and skipped, and the next head
    // is parsed from the remaining buffer.
    for (;;) {
      http::ResponseParser parser;
      http::HeadResult r = parser.parse(c.buffered());
      if (r == http::HeadResult::need_more) {
        // No more input can complete the head once the peer has finished or the buffer is full.
        if (c.peer_finished() || c.input_full()) c.close_now(CloseReason::failed);
        return;
      }
      if (r != http::HeadResult::complete) return c.close_now(CloseReason::failed);
      c.consume(parser.used());
      if (parser.head.status >= 100 && parser.head.status < 200) continue;
      head_ = std::move(parser.head);
      framing_ = http::response_framing(head_, "GET");
      if (!framing_.ok()) return c.close_now(CloseReason::failed);
      // Only 200 answers are stored, under a synthetic GET for the URL with group_may_store true.
      // fill_ stays null when store() gives no fill.
      if (store_ && head_.status == 200) {
        http::RequestHead get;
        get.method = "GET";
        get.target = url_;
        fill_ = cache::suite_store().store(get, url_, head_, true, server_now);
      }
      left_ = framing_.length;
      state_ = State::body;
      return;
    }
  }

  void take(Connection& c, std::size_t n) {
    std::string_view bytes = c.buffered().substr(0, n);
    if (fill_) fill_->send(bytes);
    // The fill gets all n bytes, and body_ only what fits. Example: with keep_ 100 and body_ at
    // 95, a take of 20 bytes appends 5.
    if (body_.size() < keep_) body_.append(bytes.substr(0, keep_ - body_.size()));
    c.consume(n);
  }

  void read_body(Connection& c) {
    std::string_view data = c.buffered();
    switch (framing_.body) {
      case http::BodyKind::none:
        return complete(c);
      case http::BodyKind::length: {
        // Takes no more than the announced length even when more is buffered.
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size()));
        take(c, n);
        left_ -= n;
        if (left_ == 0) return complete(c);
        break;
      }
      case http::BodyKind::chunked: {
        // Kept as sent for the cache, and its data alone for the link scan.
        std::string text;
        // Decoded data is asked for only while body_ is below keep_, so no text is built once the
        // copy is full.
        http::ChunkStep step = chunks_.feed(data, body_.size() < keep_ ? &text : nullptr);
        if (fill_) fill_->send(data.substr(0, step.used));
        // The count is keep_ minus the size clamped at zero, so a full body_ appends nothing and
        // the subtraction cannot wrap.
        body_.append(text, 0, keep_ - std::min(keep_, body_.size()));
        c.consume(step.used);
        if (step.result == http::ChunkResult::done) return complete(c);
        // Any result other than done or need_more is bad framing.
        if (step.result != http::ChunkResult::need_more) return c.close_now(CloseReason::failed);
        break;
      }
      case http::BodyKind::until_close:
        take(c, data.size());
        if (c.peer_finished()) return complete(c);
        return;
    }
    // A length or chunked body whose peer finished before its end is truncated. Closing as failed
    // lets on_close drop the unfinished fill, which removes the entry.
    if (c.peer_finished()) c.close_now(CloseReason::failed);
  }

  void complete(Connection& c) {
    // finish must come before reset: a fill released unfinished removes its entry.
    if (fill_) fill_->finish();
    fill_.reset();
    Fetched f;
    f.kind = Fetched::Kind::answered;
    f.status = head_.status;
    f.headers = std::move(head_.headers);
    f.body = std::move(body_);
    // Reporting before close_now leaves state_ done, so on_close reports nothing more.
    report(std::move(f));
    c.close_now();
  }

  void report(Fetched f) {
    state_ = State::done;
    if (done_) {
      // The callback is moved out and cleared before it runs, so it runs at most once.
      FetchDone done = std::move(done_);
      done_ = nullptr;
      done(std::move(f));
    }
  }

  std::string url_, request_;
  std::size_t keep_;
  bool store_;
  FetchDone done_;
  State state_ = State::head;
  http::ResponseHead head_;
  http::Framing framing_;
  http::ChunkedDecoder chunks_;
  std::uint64_t left_ = 0;
  std::string body_;
  std::unique_ptr<cache::Fill> fill_;
  bool refused_ = false;  // every address the name gave was this machine's
};

bool start_fetch(const http::Url& url, const std::string& text, std::time_t since, std::size_t keep, bool store,
                 FetchDone done) {
  std::string request = strprintf("GET %s HTTP/1.0\r\nUser-Agent: %s\r\nHost: %s\r\n", url.target().c_str(), cache::kFetchAgent.data(),
                                  url.host_port().c_str());
  // The admin address is sent only when it holds no CR or LF, so it cannot split the request head.
  if (const std::string& from = text_of(config.admin_email); !from.empty() && from.find_first_of("\r\n") == std::string::npos)
    request += "From: " + from + "\r\n";
  // A positive `since` makes the GET conditional, so an unchanged page can answer 304.
  if (since > 0) request += "If-Modified-Since: " + http::http_date(since) + "\r\n";
  request += "\r\n";
  auto session = std::make_unique<FetchSession>(text, std::move(request), keep, store, std::move(done));
  return connect_to(svc::cache_request, url.host, static_cast<std::uint16_t>(url.effective_port()),
                    std::move(session)) != nullptr;
}

// ---- robots.txt ---------------------------------------------------------------------

struct Robots {
  std::string text;
  std::time_t fetched = 0;
  bool pending = false;
  std::vector<std::string> waiting;  // URLs that wait for it
};

struct Runner {
  // Entries are created on first use and never erased here.
  std::map<std::string, Robots> robots;  // by host:port
  std::time_t last_poll = 0;
  std::time_t last_save = 0;
  bool started = false;
};

Runner& runner() {
  static Runner r;
  return r;
}

// Declared ahead because the robots.txt callback reruns the requests that waited for it.
void run_request(const CacheRequest& r);

// What waits behind a request that ended starts at the next tick, not at
// the next poll: a crawl goes at the pace of its pages.
void kick() { runner().last_poll = 0; }

void finish(const std::string& url, Outcome outcome) {
  cache::suite_requests().finish(url, outcome, server_now);
  kick();
}

void failed(const CacheRequest& r) {
  request_log(std::string(r.period ? "Failed - redating > " : "Failed - removing > ") + r.url);
  finish(r.url, Outcome::failed);
}

void killed(const CacheRequest& r, std::string_view reason) {
  request_log(strprintf("Killed - %.*s > %s", static_cast<int>(reason.size()), reason.data(), r.url.c_str()));
  finish(r.url, Outcome::killed);
}

// The links of a fetched page join the queue: pages one level less deep
// (none below 0), objects to be fetched alone; with "stay on host" only
// those on the page's own host.
void queue_links(const CacheRequest& r, std::string_view html) {
  // A negative depth queues no links. Example: at depth 1, pages are queued at depth 0, and their
  // own links then add only objects, since 0 - 1 is below 0.
  if (r.depth < 0) return;
  cache::RequestQueue& q = cache::suite_requests();
  std::string host = cache::link_host(r.url);
  for (const cache::PageLink& link : cache::scan_links(html, r.url)) {
    if ((r.flags & cache::kStayOnHost) && cache::link_host(link.url) != host) continue;
    if (link.object) {
      q.add_link(link.url, false, -1, 0, 0, server_now);
    } else if (r.depth - 1 >= 0) {
      // Pages keep only the flag bits above the low twelve; objects get depth -1 and no flags.
      q.add_link(link.url, true, r.depth - 1, 0, r.flags & ~0xfffu, server_now);
    }
  }
}

// A stored page read back for its links (the origin said it had not changed).
std::optional<std::string> stored_page(std::string_view url) {
  cache::Store& store = cache::suite_store();
  const cache::Entry* e = store.find(url);
  // Only a complete HTML entry is reread. Anything else gives no links.
  if (!e || e->state != cache::EntryState::complete || e->data.file_type != kFiletypeHtml) return std::nullopt;
  return read_text_file(cache::cache_file_path(store.settings().dir, e->data.file));
}

constexpr std::string_view kOwnAddress = "Address of this machine";

void answered(const CacheRequest& r, Fetched f) {
  // A refused fetch counts as killed, not failed, so the log names the cause.
  if (f.kind == Fetched::Kind::refused) return killed(r, kOwnAddress);
  if (f.kind == Fetched::Kind::failed) return failed(r);
  if (f.status == 304) {
    request_log("This resource is already in cache and hasn't been modified: " + r.url);
    if (auto page = stored_page(r.url)) queue_links(r, *page);
    return finish(r.url, Outcome::not_modified);
  }
  // Only a 3xx with a Location header is followed. The value is cut at the first blank or tab and
  // resolved against the page's URL.
  if (f.status >= 300 && f.status < 400 && f.headers.has("Location")) {
    std::string_view location = *f.headers.get("Location");
    location = location.substr(0, location.find_first_of(" \t"));
    std::string to = cache::resolve_link(r.url, location);
    cache::RequestQueue& q = cache::suite_requests();
    // An unresolvable target, or a host change under kStayOnHost, removes the request instead of
    // failing it.
    if (to.empty() || ((r.flags & cache::kStayOnHost) && cache::link_host(to) != cache::link_host(r.url))) {
      request_log(strprintf("Bad relocate url for %s - killing", r.url.c_str()));
      q.remove(r.url);
      return kick();
    }
    request_log(strprintf("The server directed %s to be relocated as %s", r.url.c_str(), to.c_str()));
    q.relocate(r.url, to, server_now);
    return kick();
  }
  // Every other status fails, including a 3xx without Location.
  if (f.status != 200) return failed(r);
  request_log("Complete > " + r.url);
  auto type = f.headers.get("Content-Type");
  // Links come only from HTML, and only from the first kMaxScanBytes of it.
  if (type && filter::is_html(*type)) queue_links(r, f.body);
  finish(r.url, Outcome::complete);
}

void fetch_page(const CacheRequest& r) {
  std::optional<http::Url> url = http::parse_url(r.url);
  if (!url || url->host.empty()) {
    request_log("Bad cache request url");
    cache::suite_requests().remove(r.url);
    return;
  }
  std::time_t since = 0;
  // Unless kRefresh is set, a complete stored entry's modified time makes the fetch conditional.
  if (!(r.flags & cache::kRefresh))
    if (const cache::Entry* e = cache::suite_store().find(r.url); e && e->state == cache::EntryState::complete)
      since = e->data.modified;
  // The callback holds its own copy because the fetch outlives this call.
  CacheRequest copy = r;
  if (!start_fetch(*url, r.url, since, kMaxScanBytes, true, [copy](Fetched f) { answered(copy, std::move(f)); }))
    failed(r);
}

// The host's robots.txt is fetched once an hour; requests for the host wait for it.
void with_robots(const CacheRequest& r, const http::Url& url) {
  Runner& run = runner();
  std::string key = url.host_port();
  // operator[] creates the host's record on first sight.
  Robots& robots = run.robots[key];
  // While a fetch is under way, the request waits and reruns when robots.txt arrives.
  if (robots.pending) {
    robots.waiting.push_back(r.url);
    return;
  }
  // fetched of 0 means never fetched or refused, which forces a new fetch.
  if (robots.fetched && server_now - robots.fetched < kRobotsKept) {
    if (!cache::robots_allow(robots.text, url.target())) return killed(r, "Disallowed by robots.txt");
    return fetch_page(r);
  }
  robots.pending = true;
  robots.waiting.push_back(r.url);
  http::Url where = url;
  where.path = "/robots.txt";
  where.has_query = false;
  where.query.clear();
  auto done = [key](Fetched f) {
    Robots& rb = runner().robots[key];
    rb.pending = false;
    rb.fetched = server_now;
    // Anything but a 200 answer leaves the text empty.
    rb.text = f.kind == Fetched::Kind::answered && f.status == 200 ? std::move(f.body) : std::string();
    std::vector<std::string> waiting = std::move(rb.waiting);
    // The moved-from vector is cleared so it is surely empty.
    rb.waiting.clear();
    // A host that leads here is not asked again for its pages: they die with it.
    if (f.kind == Fetched::Kind::refused) rb.fetched = 0;
    // Waiters rerun through run_request, which checks the filter again. URLs no longer in the
    // queue are skipped.
    for (const std::string& u : waiting)
      if (const CacheRequest* waiter = cache::suite_requests().find(u)) {
        CacheRequest copy = *waiter;  // it may leave the queue on the way
        f.kind == Fetched::Kind::refused ? killed(copy, kOwnAddress) : run_request(copy);
      }
  };
  if (!start_fetch(where, where.text(), 0, kMaxRobotsBytes, false, done)) {
    // Clears the pending state so later requests for the host try robots.txt again.
    robots.pending = false;
    robots.waiting.clear();
    fetch_page(r);  // which fails the same way
  }
}

void run_request(const CacheRequest& r) {
  log_message("Cache request check: ", r.url, logfac::proxy);
  std::optional<http::Url> url = http::parse_url(r.url);
  // Only http URLs are fetched. Others leave the queue.
  if (!url || url->scheme != "http") {
    request_log("Unknown service > " + r.url);
    cache::suite_requests().remove(r.url);
    return;
  }
  // The cache serves everyone, so what it fetches passes the URL lists of
  // those who did not log in.
  if (filter::url_refused(group_default().get(), cache::kFetchAgent, r.url)) return killed(r, "Blocked by the URL filter");
  with_robots(r, *url);
}

// The run window: both times empty (equal) means always.
bool in_window() {
  std::tm local{};
  std::time_t now = server_now;
  // localtime_r fills a local copy, so no shared static result is used.
  localtime_r(&now, &local);
  return time_in_window(local, config.proxy_cache_request_start, config.proxy_cache_request_end);
}

void list_requests(const std::function<void(std::string_view)>& send) {
  // The listing is framed by "start cr" and "end cr". Rows are tab-separated and sent in batches
  // once past 8000 characters.
  std::string out = "start cr\n";
  for (const CacheRequest& r : cache::suite_requests().requests()) {
    out += strprintf("%s\t%d\t%s\t%s\t%s\tfailed %d\n", r.url.c_str(), r.depth, time_text(r.next_run).c_str(),
                     cache::period_text(r.period).c_str(),
                     r.state == cache::RequestState::running ? "running" : "waiting", r.failures);
    if (out.size() > 8000) {
      send(out);
      out.clear();
    }
  }
  if (!out.empty()) send(out);
  send("end cr\n");
}

// "URL DEPTH HOURS FLAGS", FLAGS "host", "refresh", both or "-".
std::string add_request(std::string_view args) {
  std::vector<std::string_view> words;
  // Words are split at spaces after trimming blanks, and exactly four are required.
  for (std::string_view rest = trim_blanks(args); !rest.empty(); rest = trim_blanks(rest)) {
    std::size_t end = rest.find(' ');
    words.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (words.size() != 4) return "cr:refused\n";
  int depth = std::atoi(std::string(words[1]).c_str());
  if (config.proxy_cache_request_max > 0) depth = std::min(depth, config.proxy_cache_request_max);
  std::int64_t hours = std::max(0, std::atoi(std::string(words[2]).c_str()));
  std::uint32_t flags = 0;
  http::for_each_list_item(words[3], [&](std::string_view f) {
    if (str_iequals(f, "host")) flags |= cache::kStayOnHost;
    if (str_iequals(f, "refresh")) flags |= cache::kRefresh;
  });
  // Hours are widened to 64 bits before multiplying by 3600, so large values do not overflow int.
  cache::AddResult r = cache::suite_requests().add(words[0], true, std::max(depth, -1), hours * 3600, flags, server_now);
  if (r != cache::AddResult::queued) return "cr:refused\n";
  // The queue is saved at once and polled at the next tick.
  cache::requests_save();
  kick();
  return "cr:queued\n";
}

}  // namespace

void cache_requests_poll() {
  Runner& run = runner();
  cache::RequestQueue& q = cache::suite_requests();
  // A non-positive maxrun falls back to kMaxRunning. Only the free slots, most minus running, are
  // filled.
  std::size_t most = config.proxy_cache_request_maxrun > 0 ? static_cast<std::size_t>(config.proxy_cache_request_maxrun)
                                                           : cache::kMaxRunning;
  if (q.running() < most && in_window() && link_is_up()) {
    for (const CacheRequest& r : q.take_due(server_now, most - q.running())) run_request(r);
  }
  std::time_t every = config.proxy_cache_index_save > 0 ? config.proxy_cache_index_save : kSaveEvery;
  // The queue is saved when it has changed and the save interval has passed.
  if (q.dirty() && server_now - run.last_save >= every) {
    run.last_save = server_now;
    cache::requests_save();
  }
}

// Each call reloads the queue, but the hooks and the tick are installed only once.
void cache_requests_start() {
  Runner& run = runner();
  cache::requests_load();
  // Setting last_save here makes the first save wait a full interval.
  run.last_save = server_now;
  if (run.started) return;
  run.started = true;
  hooks.list_cache_requests = list_requests;
  hooks.add_cache_request = add_request;
  every_tick([] {
    Runner& r = runner();
    // After quit_flag is set, no new requests start.
    if (quit_flag || server_now - r.last_poll < kPollEvery) return;
    r.last_poll = server_now;
    cache_requests_poll();
  });
}

void cache_requests_stop() {
  commit_run();  // a save under way lands first
  // Saves the queue even when nothing has changed.
  cache::requests_save();
}

}  // namespace velmor::proxy
