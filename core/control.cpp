// The control channel: a local datagram socket. Each request is one datagram
// of command text; replies go back to the sender's own bound address. Replies
// never hold the loop up: a short reply that finds the reader's queue full is
// lost, and a queue listing, longer than any reader's queue, goes out from a
// socket of its own as fast as the reader takes it.
#include "core/control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <vector>

#include "core/commands.h"
#include "core/config.h"
#include "core/datagram.h"
#include "core/fileio.h"
#include "core/globals.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/network.h"
#include "core/strfmt.h"
#include "core/tls.h"
#include "core/util.h"

namespace velmor {

namespace {

constexpr std::size_t kMaxRequest = 250;
constexpr std::size_t kMaxWord = 62;

struct ControlSocket {
  dev_t dev = 0;  // the socket file this process made
  ino_t ino = 0;
  bool made = false;
  DatagramEndpoint endpoint;  // the socket now open, for replies sent after the request's pass
};
ControlSocket& control() {
  static ControlSocket c;
  return c;
}

bool make_address(const std::string& path, sockaddr_un& a, socklen_t& len) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// A socket file left by a crashed suite answers nobody; one that a running
// suite still serves is left alone (bind then fails and says so).
void remove_stale_socket(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  sockaddr_un a;
  socklen_t len;
  if (!make_address(path, a, len)) return;
  int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return;
  bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&a), len) == 0;
  int error = errno;
  ::close(probe);
  if (!alive && error == ECONNREFUSED) unlink(path.c_str());
}

std::time_t last_send_failure_log = -1;

// Sends one reply datagram without waiting. A failure is logged, at most
// once a second, so a client that never reads cannot flood the log.
void send_reply(const DatagramAddress& to, std::string_view text, const char* failure_text) {
  auto& endpoint = control().endpoint;
  if (!endpoint.is_open() || !to.answerable()) return;  // an unbound sender cannot be answered
  const int error = endpoint.send_to(text, to);
  if (error == 0) return;
  if (failure_text && last_send_failure_log != server_now) {
    last_send_failure_log = server_now;
    log_message(failure_text, std::strerror(error));
  }
}

// ---- listings ------------------------------------------------------------------

// A queue listing on its way: a socket connected to the reader, so that the
// loop can wait until the reader's queue has room (an unconnected socket
// cannot be told that), and the datagrams still to send.
struct Listing {
  DatagramEndpoint socket;
  std::deque<std::string> datagrams;
  std::time_t progress = 0;  // when the reader last took one
};
// A reader that takes nothing for this long has gone: its listing is dropped.
constexpr std::time_t kListingStall = 30;
// Listings at once; a new one beyond this drops the oldest.
constexpr std::size_t kMaxListings = 32;
std::list<Listing>& listings() {
  static std::list<Listing> l;
  return l;
}

void end_listing(std::list<Listing>::iterator it) { listings().erase(it); }

// Sends what the reader can take now; waits for room for the rest.
void send_listing(std::list<Listing>::iterator it) {
  Listing& l = *it;
  while (!l.datagrams.empty()) {
    if (int error = l.socket.send(l.datagrams.front()); error != 0) {
      if (error != EAGAIN && error != EWOULDBLOCK) break;  // the reader has gone
      const int fd = l.socket.fd();
      if (l.socket.when_writable([fd] {
            auto& all = listings();
            for (auto i = all.begin(); i != all.end(); ++i)
              if (i->socket.fd() == fd) return send_listing(i);
          }))
        return;
      break;
    }
    l.datagrams.pop_front();
    l.progress = server_now;
  }
  end_listing(it);
}

// Starts sending a listing to the reader at `to`; false when no socket of
// its own can reach the reader (the caller then sends what it can at once).
bool start_listing(const DatagramAddress& to, std::vector<std::string> datagrams) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), to.get(), to.length) != 0) return false;
  DatagramEndpoint socket;
  if (!socket.adopt(std::move(fd), nullptr)) return false;
  auto& all = listings();
  if (all.size() >= kMaxListings) end_listing(all.begin());
  all.push_back(Listing{std::move(socket), {}, server_now});
  for (std::string& d : datagrams) all.back().datagrams.push_back(std::move(d));
  send_listing(std::prev(all.end()));
  return true;
}

// Every tick: a listing whose reader took nothing for too long is dropped;
// the others are offered their next datagrams again, so that a wake-up
// missed for any reason costs a tick, not the rest of the listing.
void tend_listings() {
  auto& all = listings();
  for (auto it = all.begin(); it != all.end();) {
    auto next = std::next(it);
    if (server_now - it->progress > kListingStall) {
      end_listing(it);
    } else {
      send_listing(it);
    }
    it = next;
  }
}

bool is_listing(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return str_iequals(text, "listmq") || str_iequals(text, "listnq");
}

// "log WORD" / "nolog WORD": switches one facility of the main log.
void switch_facility(std::string_view text) {
  static const struct {
    const char* word;
    std::uint32_t bit;
  } kFacilities[] = {
      {"house", logfac::house},         {"smtp", logfac::smtp},
      {"pop", logfac::pop},             {"imap", logfac::imap},
      {"maildebatch", logfac::maildebatch}, {"newsfetch", logfac::newsfetch},
      {"newsserver", logfac::newsserver}, {"newsdebatch", logfac::newsdebatch},
      {"web", logfac::web},             {"proxy", logfac::proxy},
      {"dns", logfac::dns},             {"fcache", logfac::fcache},
      {"schedule", logfac::schedule},   {"dialler", logfac::dialler},
      {"utils", logfac::utils},
  };
  const bool on = text[0] == 'l' || text[0] == 'L';
  const std::size_t word_len = on ? 3 : 5;
  if (text.size() <= word_len || text[word_len] != ' ') return;
  std::string_view name = text.substr(word_len + 1);
  for (const auto& f : kFacilities) {
    std::size_t n = std::strlen(f.word);
    if (name.size() >= n && str_ncasecmp(name, f.word, n) == 0) {
      bits_set(log_mask, f.bit, on);
      return;
    }
  }
}

// "change pass USER OLD NEW" -> "1" old password wrong, "2" changed, "0" the
// change failed. The text is never logged.
std::string change_password(std::string_view text) {
  std::vector<std::string_view> words;
  std::string_view rest = text.substr(11);
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find(' ');
    words.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Without a user database nothing can vouch for the old password.
  if (words.size() < 3 || !hooks.change_password) return "1";
  if (words[0].size() > kMaxWord || words[1].size() > kMaxWord) return "1";
  if (words[2].size() > kMaxWord) return "0";  // never cut a new password silently
  return std::to_string(hooks.change_password(words[0], words[1], words[2]));
}

struct Running {
  std::time_t started = 0;
  std::vector<StatusService> services;
};
Running& running() {
  static Running r;
  return r;
}

// "services": what this build runs and how busy each service is. One line
// each after the version, uptime and process:
// "svc\t<name>\t<title>\t<address:port, or "" for an outward service>\t<connections>".
std::string services_text() {
  const Running& r = running();
  std::string out = strprintf("version:%s\nup:%ld\npid:%ld\n", kVersion,
                              static_cast<long>(r.started ? server_now - r.started : 0), static_cast<long>(getpid()));
  for (const StatusService& s : r.services) {
    std::string where = s.port ? strprintf("%s:%d", s.address.c_str(), s.port) : std::string();
    out += strprintf("svc\t%s\t%s\t%s\t%d\n", s.name.c_str(), s.title.c_str(), where.c_str(),
                     connection_count(s.number));
  }
  return out;
}

// "reload users", "reload groups": the outcome in words.
std::string reload_table(const std::function<int()>& reload, const char* what) {
  if (!reload) return strprintf("Not reloaded: no %s in this build\n", what);
  return reload() == 0 ? strprintf("Reloaded the %s\n", what)
                       : strprintf("Not reloaded: the %s cannot be read; the one in use stays (see the main log)\n", what);
}

// Connections now of the services counted on one line of "status".
int counted(std::string_view line) {
  int n = 0;
  for (const ServiceDescriptor* d : service_list())
    if (d->status_count == line) n += connection_count(d->number);
  return n;
}

std::string status_text() {
  long mail = hooks.outgoing_mail_count ? static_cast<long>(hooks.outgoing_mail_count()) : 0;
  long news = hooks.outgoing_news_count ? static_cast<long>(hooks.outgoing_news_count()) : 0;
  return strprintf("is:%d\nmq:%ld\nnq:%ld\nwf:%d\npf:%d\n", static_cast<int>(status_bits), mail, news, counted("wf"),
                   counted("pf"));
}

// One request: answered at once, or (a lookup) when it ends, to the
// sender's address through the socket open at that time.
void control_request(std::string_view bytes, std::size_t size, const DatagramAddress& from) {
  if (size > kMaxRequest) {
    // Acting on part of a command (a cut password, say) would be worse
    // than ignoring it.
    log_message("Control request too long, ignored");
    return;
  }
  std::string_view text = bytes.substr(0, bytes.find('\0'));
  const char* failure = str_istarts_with(text, "change pass") ? "domain send failed (change pass) "
                                                               : "domain send failed";
  if (is_listing(text) && from.answerable()) {
    std::vector<std::string> datagrams;
    control_command(text, [&datagrams](std::string_view reply) { datagrams.emplace_back(reply); });
    if (start_listing(from, datagrams)) return;
    for (const std::string& d : datagrams) send_reply(from, d, failure);
    return;
  }
  control_command(text, [from, failure](std::string_view reply) { send_reply(from, reply, failure); });
}

// The subsystem sends its whole listing; without one the queue is empty,
// and the listing says so.
void list_queue(const std::function<void(const std::function<void(std::string_view)>&)>& lister,
                std::string_view end_line, const std::function<void(std::string_view)>& reply) {
  if (lister) {
    lister(reply);
    return;
  }
  reply("start mq\n");
  reply(end_line);
}

// "lookup NAME": one datagram when the lookup ends, "lookup:NAME:a.b.c.d\n"
// or "lookup:NAME:failed\n".
void lookup(std::string_view name, const std::function<void(std::string_view)>& reply) {
  auto answer = [reply, name = std::string(name)](std::string_view address) {
    reply("lookup:" + name + ":" + (address.empty() ? std::string("failed") : std::string(address)) + "\n");
  };
  if (!hooks.lookup || name.empty()) {
    answer({});
    return;
  }
  hooks.lookup(name, answer);
}

}  // namespace

void control_command(std::string_view text, const std::function<void(std::string_view)>& reply) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (text.empty()) return;
  // Tested first, so that its text never reaches a log.
  if (str_istarts_with(text, "change pass")) {
    reply(change_password(text));
    return;
  }
  if (str_iequals(text, "reload config")) {
    reply(reload_configuration());
  } else if (str_iequals(text, "reload users")) {
    reply(reload_table(hooks.reload_users, "user database"));
  } else if (str_iequals(text, "reload groups")) {
    reply(reload_table(hooks.reload_groups, "group options"));
  } else if (str_iequals(text, "reload")) {
    reply(reload_everything());
  } else if (str_iequals(text, "services")) {
    reply(services_text());
  } else if (str_iequals(text, "clear mqcng")) {
    status_bits &= ~status::mail_queue_changed;
  } else if (str_iequals(text, "clear nqcng")) {
    status_bits &= ~status::news_queue_changed;
  } else if (str_istarts_with(text, "lookup ")) {
    lookup(trim_blanks(text.substr(7)), reply);
  } else if (str_istarts_with(text, "log") || str_istarts_with(text, "nolog")) {
    switch_facility(text);
  } else if (str_iequals(text, "listmq")) {
    list_queue(hooks.list_mail_queue, "end mq\n", reply);
  } else if (str_iequals(text, "listnq")) {
    list_queue(hooks.list_news_queue, "end nq\n", reply);
  } else if (str_iequals(text, "listcr")) {
    list_queue(hooks.list_cache_requests, "end cr\n", reply);
  } else if (str_istarts_with(text, "addcr ")) {
    reply(hooks.add_cache_request ? hooks.add_cache_request(text.substr(6)) : std::string("cr:refused\n"));
  } else if (str_iequals(text, "status")) {
    reply(status_text());
  } else if (str_iequals(text, "incoming")) {
    auto [waiting, retry] = hooks.incoming_mail_count ? hooks.incoming_mail_count() : std::pair<std::size_t, std::size_t>{};
    reply(strprintf("iq:%zu\nretry:%zu\n", waiting, retry));
  } else if (str_iequals(text, "test")) {
    reply(strprintf("test:%ld\n", static_cast<long>(server_now)));
  } else {
    // The internal command words, last: none of them is one of the texts
    // above, and asking "test" or "status" then costs no log line.
    internal_command(text);
  }
}

std::string reload_configuration() {
  std::vector<std::string> mistakes = config_reload();
  if (!mistakes.empty()) {
    std::string head = strprintf("Not reloaded: the master configuration has %zu mistake%s; the running one stays",
                                 mistakes.size(), mistakes.size() == 1 ? "" : "s");
    log_message(head);
    std::string out = head + "\n";
    // One datagram carries the list; a file with more mistakes than that
    // is named by its first ones (the log has every one).
    std::size_t shown = 0;
    for (const std::string& m : mistakes) {
      log_message("  ", m);
      if (out.size() + m.size() < 16000) {
        out += m + "\n";
        ++shown;
      }
    }
    if (shown < mistakes.size()) out += strprintf("... and %zu more (logs/main has them all)\n", mistakes.size() - shown);
    return out;
  }
  std::string tls;
  tls_load(&tls);  // a renewed certificate, for new connections
  log_message("Configuration reloaded from ", paths.master());
  return "Reloaded the master configuration " + paths.master() + "\n" + tls + "\n";
}

std::string reload_everything() {
  log_message("Reloading the configuration, users, groups, aliases and the TLS certificate");
  std::string out = reload_configuration();
  out += reload_table(hooks.reload_users, "user database");
  out += reload_table(hooks.reload_groups, "group options");
  out += reload_table(hooks.reload_aliases, "mail aliases and SMTP refusals");
  return out;
}

void control_note_start(std::time_t started, std::vector<StatusService> services) {
  running() = Running{started, std::move(services)};
}

int control_open() {
  auto& c = control();
  control_remove();  // a second open replaces the first
  const std::string& path = paths.control;
  sockaddr_un a;
  socklen_t len;
  if (!make_address(path, a, len)) {
    log_write("Control socket path too long: " + path, logchan::errors);
    log_message("Control socket path too long: ", path);
    return 1;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    std::string why = std::strerror(errno);
    log_write("UDP socket create for UNIX domain failed: " + why, logchan::errors);
    log_message("UDP socket create for UNIX domain failed: ", why);
    return 1;
  }
  // A folder made here is the suite's alone (group members may use velmorctl).
  if (std::size_t slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0750) != 0 && errno == ENOENT) {
      make_parent_dirs(dir);
      ::mkdir(dir.c_str(), 0750);
    }
  }
  remove_stale_socket(path);
  // The socket file is born with mode 0660: nobody else may steer the suite.
  mode_t old_mask = umask(0117);
  int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len);
  int error = errno;
  umask(old_mask);
  if (bound != 0) {
    std::string why = strprintf("%s: %s (errno %d)", path.c_str(), std::strerror(error), error);
    log_write("bind() for UNIX domain failed: " + why, logchan::errors);
    log_message("bind() for UNIX domain failed: ", why);
    return 1;
  }
  chmod(path.c_str(), 0660);
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) {
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.made = true;
  }
  every_tick(tend_listings);
  if (!c.endpoint.adopt(std::move(fd), control_request)) {
    control_remove();
    return 1;
  }
  return 0;
}

void control_remove() {
  auto& c = control();
  while (!listings().empty()) end_listing(listings().begin());
  c.endpoint.close();
  if (!c.made) return;
  struct stat st{};
  if (stat(paths.control.c_str(), &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino)
    unlink(paths.control.c_str());
  c.made = false;
}

}  // namespace velmor
