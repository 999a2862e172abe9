// velmorctl: sends one command to a running suite over its control channel
// and says what came of it.
//
//   velmorctl [--root DIR] [--control PATH] [--pid-file PATH] [--raw] COMMAND...
//
// The words of COMMAND are joined with blanks and checked against the
// commands the suite knows (`velmorctl help`); an unknown one is refused
// here, since the suite itself ignores what it does not know. The reply
// socket is bound to a fresh abstract address chosen by the kernel, so
// nothing is left behind in the file system. A socket owned by anyone but
// root, the suite's user (server.user in DIR/config/master) or the caller is
// refused: a password change must not reach a squatter. Replies are told in
// words ("status", "change pass", the reloads); a command the suite does
// not answer is followed by a question, whose answer says that the suite
// has done it (requests are served in order). --raw prints the suite's
// replies as they came. When nothing answers at the socket, velmorctl says
// that the suite is not running and what its pid file tells. Exit status:
// 0 done; 1 the suite is not running, did not answer, or a reload found
// mistakes (listed on standard error); 2 usage or an unknown command; 3 a
// password change was refused. "lookup NAME" is answered when the lookup
// ends, which may take a while: velmorctl waits as long as the suite still
// answers "test" in between.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/globals.h"

namespace {

constexpr int kReplyWaitMs = 3000;
constexpr int kLookupWaitMs = 600000;  // far beyond the slowest lookup a configuration allows
constexpr std::size_t kMaxCommand = 250;  // the suite ignores longer requests

// What a command gets back from the suite.
enum class Reply {
  none,      // nothing: velmorctl asks "test" behind it and says what the suite was told
  one,       // one datagram, printed
  listing,   // datagrams up to an "end" line
  password,  // "0", "1" or "2", told in words
  lookup,    // one datagram when the lookup ends
  status,    // told in words
  reload,    // the outcome in words; "Not reloaded" is a failure
  debatch,   // nothing: velmorctl asks how much is waiting
  help,
};

struct Command {
  const char* words;  // compared without regard to case
  const char* args;   // what follows the words ("" = nothing)
  Reply reply;
  const char* help;
};

constexpr Command kCommands[] = {
    {"status", "", Reply::status, "how the suite is: mail queues, news, the link, connections"},
    {"test", "", Reply::one, "whether the suite answers (\"test:\" and its clock)"},
    {"listmq", "", Reply::listing, "the outgoing mail queue: time, size, sender, recipients"},
    {"listnq", "", Reply::listing, "the outgoing news queue"},
    {"listcr", "", Reply::listing, "the proxy's cache requests: URL, depth, next run, period, state, failures in a row"},
    {"addcr", "URL DEPTH HOURS FLAGS", Reply::one, "queue a cache request: links followed DEPTH deep, repeated "
                                                   "every HOURS (0 once), FLAGS \"host\" (stay on its host), "
                                                   "\"refresh\", both joined by a comma, or \"-\""},
    {"incoming", "", Reply::one, "the incoming mail queue (\"iq:\" waiting, \"retry:\" of them for later)"},
    {"lookup", "NAME", Reply::lookup, "resolve NAME with the suite's resolver and wait for the answer"},
    {"reload", "", Reply::reload, "re-read the configuration, users, groups, aliases and TLS certificate (as SIGHUP)"},
    {"reload config", "", Reply::reload, "re-read the master configuration and the TLS certificate (ports apply at "
                                         "the next start; with mistakes the running one stays, and they are listed)"},
    {"reload users", "", Reply::reload, "re-read the user file"},
    {"reload groups", "", Reply::reload, "re-read the group options"},
    {"change pass", "USER OLD NEW", Reply::password, "change a password (exit status 3 when refused)"},
    {"log", "FACILITY", Reply::none, "write FACILITY's lines to the main log (facilities below)"},
    {"nolog", "FACILITY", Reply::none, "stop writing FACILITY's lines to the main log"},
    {"clear mqcng", "", Reply::none, "clear the \"mail queue changed\" mark of status"},
    {"clear nqcng", "", Reply::none, "clear the \"news queue changed\" mark of status"},
    {"maildebatch", "", Reply::debatch, "deliver the incoming mail queue now"},
    {"mailrescan", "", Reply::none, "read the incoming and outgoing queue folders again"},
    {"mailtransfer", "", Reply::none, "bring the link up, fetch and send mail, drop the link"},
    {"connect", "", Reply::none, "dial: bring the link up"},
    {"disconnect", "", Reply::none, "hang the link up"},
    {"smtpkick", "", Reply::none, "send the outgoing mail queue now"},
    {"popkick", "", Reply::none, "fetch mail from the providers' POP3 mailboxes now"},
    {"newskick", "", Reply::none, "fetch news now"},
    {"newsdebatch", "", Reply::none, "file the incoming news now"},
    {"newstidy", "", Reply::none, "expire old news and trim the history now"},
    {"help", "", Reply::help, "this list"},
};

constexpr const char* kFacilities[] = {"house", "smtp", "pop", "imap", "maildebatch", "newsfetch", "newsserver",
                                       "newsdebatch", "web", "proxy", "dns", "fcache", "schedule", "dialler",
                                       "utils"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_prefix(std::string_view text, std::string_view prefix, bool whole) {
  if (text.size() < prefix.size() || (whole && text.size() != prefix.size())) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = text.find_first_not_of(' ', i);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find(' ', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    i = end == std::string_view::npos ? text.size() : end;
  }
  return out;
}

// The command `text` is, or nullptr. `why` says what is wrong with one
// that is known but badly given.
const Command* find_command(std::string_view text, std::string& why) {
  for (const Command& c : kCommands) {
    std::string_view words = c.words;
    if (!*c.args) {
      if (iequals_prefix(text, words, true)) return &c;
      continue;
    }
    if (!iequals_prefix(text, words, false) || (text.size() > words.size() && text[words.size()] != ' ')) continue;
    std::vector<std::string_view> given = words_of(text.substr(words.size()));
    std::size_t wanted = words_of(c.args).size();
    if (given.size() != wanted) {
      why = std::string(c.words) + " needs " + c.args;
      return nullptr;
    }
    if (words == "log" || words == "nolog") {
      // The suite compares the word by each facility's length, as here.
      for (const char* f : kFacilities)
        if (iequals_prefix(given[0], f, false)) return &c;
      why = "no log facility '" + std::string(given[0]) + "'";
      return nullptr;
    }
    return &c;
  }
  return nullptr;
}

void print_help(FILE* out) {
  std::fprintf(out,
               "usage: velmorctl [--root DIR] [--control PATH] [--raw] COMMAND...\n"
               "       velmorctl --version | --help\n"
               "  --root DIR      the installation (default /usr/local/velmor); its run/control is the socket\n"
               "  --control PATH  the control socket, when it is elsewhere\n"
               "  --raw           print the suite's replies as they come (status: is/mq/nq/wf/pf)\n"
               "\n"
               "Commands:\n");
  for (const Command& c : kCommands) {
    std::string name = std::string(c.words) + (*c.args ? std::string(" ") + c.args : std::string());
    std::fprintf(out, "  %-26s %s\n", name.c_str(), c.help);
  }
  std::fprintf(out, "Log facilities:");
  for (const char* f : kFacilities) std::fprintf(out, " %s", f);
  std::fprintf(out, "\n");
}

// "1 message", "2 messages".
std::string count_of(long n, const char* thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// The fields of a reply such as "is:5\nmq:0\n".
std::map<std::string, long> fields_of(std::string_view reply) {
  std::map<std::string, long> out;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    std::size_t end = reply.find('\n', pos);
    std::string_view line = reply.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? reply.size() : end + 1;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out[std::string(line.substr(0, colon))] = std::strtol(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
  }
  return out;
}

// "3 hours 2 minutes", "5 minutes", "12 seconds".
std::string duration(long seconds) {
  struct Unit {
    long size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  for (std::size_t i = 0; i < std::size(kUnits); ++i) {
    if (seconds < kUnits[i].size && i + 1 < std::size(kUnits)) continue;
    std::string out = count_of(seconds / kUnits[i].size, kUnits[i].name);
    long rest = seconds % kUnits[i].size;
    if (i + 1 < std::size(kUnits) && rest / kUnits[i + 1].size > 0)
      out += " " + count_of(rest / kUnits[i + 1].size, kUnits[i + 1].name);
    return out;
  }
  return {};
}

// One service of the "services" reply.
struct ServiceLine {
  std::string name, title, where;
  long connections = 0;
};

std::vector<ServiceLine> services_of(std::string_view reply) {
  std::vector<ServiceLine> out;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    std::size_t end = reply.find('\n', pos);
    std::string_view line = reply.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? reply.size() : end + 1;
    if (!line.starts_with("svc\t")) continue;
    std::vector<std::string> f;
    for (std::size_t at = 4;;) {
      std::size_t tab = line.find('\t', at);
      f.emplace_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    if (f.size() == 4) out.push_back({f[0], f[1], f[2], std::strtol(f[3].c_str(), nullptr, 10)});
  }
  return out;
}

// The status reply (with the incoming queue's and the services', when they
// came) in words. Only what this build runs is shown.
void print_status(std::string_view status, std::string_view incoming, std::string_view services) {
  std::map<std::string, long> s = fields_of(status), in = fields_of(incoming), about = fields_of(services);
  const long bits = s["is"];
  auto line = [](const char* label, const std::string& text) { std::printf("%-15s %s\n", label, text.c_str()); };
  std::vector<ServiceLine> running = services_of(services);
  auto runs = [&](std::string_view prefix) {
    return services.empty() || std::any_of(running.begin(), running.end(),
                                            [&](const ServiceLine& l) { return l.name.starts_with(prefix); });
  };
  if (!services.empty()) {
    std::string version(services.substr(8, services.find('\n') - 8));
    std::printf("Velmor %s, up %s, process %ld\n", version.c_str(), duration(about["up"]).c_str(), about["pid"]);
    for (const ServiceLine& l : running)
      std::printf("  %-15s %-22s %s\n", l.title.c_str(), l.where.empty() ? "(outward)" : l.where.c_str(),
                  l.connections == 0 ? "idle" : count_of(l.connections, "connection").c_str());
  }
  if (in.count("iq")) {
    std::string text = count_of(in["iq"], "message") + " waiting to be delivered";
    if (in["retry"] > 0) text += " (" + std::to_string(in["retry"]) + " to be tried again later)";
    line("Incoming mail:", text);
  } else {
    line("Incoming mail:", "unknown (the suite did not say)");
  }
  line("Outgoing mail:", count_of(s["mq"], "message") + " waiting to be sent");
  if (runs("nntp")) line("News:", count_of(s["nq"], "article") + " waiting to be sent");
  line("Link:", bits & 0x10000 ? "up" : "down");
  line("Dialler:", bits & 0x8000 ? "dialling or on line" : "idle");
  std::string connections;
  if (runs("web")) connections = "web server " + std::to_string(s["wf"]);
  if (runs("proxy")) connections += (connections.empty() ? "" : ", ") + std::string("proxy ") + std::to_string(s["pf"]);
  if (!connections.empty()) line("Connections:", connections);
  std::string active;
  for (auto [bit, what] : {std::pair{0x100L, "SMTP client"}, {0x400L, "POP3 client"}, {0x1000L, "news fetch"}})
    if (bits & bit) active += (active.empty() ? "" : ", ") + std::string(what);
  if (!active.empty()) line("Running:", active);
  std::string events;
  for (auto [bit, what] : {std::pair{0x4L, "mail queue changed"}, {0x20000L, "news queue changed"},
                           {0x10L, "POP3 fetch ended"}, {0x20L, "SMTP send run ended"}, {0x40L, "news fetch ended"},
                           {0x80L, "link came or went"}, {0x8L, "proxy activity"}})
    if (bits & bit) events += (events.empty() ? "" : ", ") + std::string(what);
  if (!events.empty()) line("Since cleared:", events);
}

// Nothing answers at the control socket: says so, and what the pid file
// tells about the suite's process.
int not_running(const std::string& control, const std::string& pid_path, int error) {
  std::fprintf(stderr, "velmorctl: the suite is not running: nothing answers at %s (%s)\n", control.c_str(),
               std::strerror(error));
  std::ifstream in(pid_path);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 1;
  std::string comm;
  std::ifstream(std::string("/proc/") + std::to_string(pid) + "/comm") >> comm;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
    std::fprintf(stderr, "velmorctl: its pid file %s is stale: process %ld no longer runs (the next start replaces "
                 "the file)\n", pid_path.c_str(), pid);
  } else if (comm != "velmor") {
    std::fprintf(stderr, "velmorctl: its pid file %s is stale: it names process %ld, which is %s, not the suite\n",
                 pid_path.c_str(), pid, comm.empty() ? "another program" : ("'" + comm + "'").c_str());
  } else {
    std::fprintf(stderr, "velmorctl: its pid file %s names process %ld, a velmor that does not answer at %s\n",
                 pid_path.c_str(), pid, control.c_str());
  }
  return 1;
}

// Waits up to `ms` for the next reply datagram.
std::optional<std::string> next_reply(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int ready = poll(&p, 1, ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    static char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
}

// The user the suite runs as: server.user of the installation's master
// file, when it is set and readable. -1 when unknown.
long suite_uid(const std::string& root) {
  std::ifstream master(root + "/config/master");
  std::string line;
  while (std::getline(master, line)) {
    if (!iequals_prefix(line, "%server.user:", false)) continue;
    std::string name = line.substr(13);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t\r") + 1);
    if (name.empty()) return -1;
    const passwd* pw = getpwnam(name.c_str());
    return pw ? static_cast<long>(pw->pw_uid) : -1;
  }
  return -1;
}

// Whether the socket at `path` may be trusted with a command.
bool trusted_socket(const std::string& path, const std::string& root) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return true;  // nobody there: sending fails and says so
  if (!S_ISSOCK(st.st_mode)) {
    std::fprintf(stderr, "velmorctl: %s is not a socket\n", path.c_str());
    return false;
  }
  if (st.st_uid == 0 || st.st_uid == getuid() || static_cast<long>(st.st_uid) == suite_uid(root)) return true;
  std::fprintf(stderr, "velmorctl: refusing %s: its owner (uid %ld) is neither root nor the suite's user\n",
               path.c_str(), static_cast<long>(st.st_uid));
  return false;
}

int usage() {
  std::fprintf(stderr,
               "usage: velmorctl [--root DIR] [--control PATH] [--pid-file PATH] [--raw] COMMAND...\n"
               "  e.g. velmorctl --root /srv/velmor status; velmorctl help lists the commands\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = "/usr/local/velmor", control, pid_path;
  bool raw = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string_view opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      print_help(stdout);
      return 0;
    }
    if (opt == "--version") {
      std::printf("velmorctl %s\n", velmor::kVersion);
      return 0;
    }
    if (opt == "--raw") {
      raw = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    if (opt == "--root") root = argv[++i];
    else if (opt == "--control") control = argv[++i];
    else if (opt == "--pid-file") pid_path = argv[++i];
    else return usage();
  }
  if (control.empty()) control = root + "/run/control";
  if (pid_path.empty()) pid_path = root + "/run/velmor.pid";
  std::string command;
  for (; i < argc; ++i) {
    if (!command.empty()) command += ' ';
    command += argv[i];
  }
  if (command.empty()) return usage();
  std::string why;
  const Command* known = find_command(command, why);
  if (!known) {
    if (why.empty()) {
      std::fprintf(stderr, "velmorctl: unknown command '%s' (velmorctl help lists the commands)\n",
                   command.c_str());
    } else {
      std::fprintf(stderr, "velmorctl: %s (velmorctl help lists the commands)\n", why.c_str());
    }
    return 2;
  }
  if (known->reply == Reply::help) {
    print_help(stdout);
    return 0;
  }
  if (command.size() > kMaxCommand) {
    std::fprintf(stderr, "velmorctl: a command has %zu characters at most\n", kMaxCommand);
    return 2;
  }

  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  if (control.size() >= sizeof to.sun_path) {
    std::fprintf(stderr, "velmorctl: control socket path too long: %s\n", control.c_str());
    return 1;
  }
  std::memcpy(to.sun_path, control.data(), control.size());
  if (!trusted_socket(control, root)) return 1;

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un self{};
  self.sun_family = AF_UNIX;
  // Binding just the family picks a unique abstract address.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t)) != 0) {
    std::fprintf(stderr, "velmorctl: cannot make a reply socket: %s\n", std::strerror(errno));
    return 1;
  }
  auto send = [&](std::string_view text) {
    return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(text.size());
  };
  const Reply kind = raw && known->reply != Reply::listing && known->reply != Reply::lookup ? Reply::one : known->reply;
  // A debatch is told with the queue before and after it.
  if ((kind == Reply::debatch && !send("incoming")) || !send(command)) {
    int error = errno;
    close(fd);
    if (error == ENOENT || error == ECONNREFUSED) return not_running(control, pid_path, error);
    std::fprintf(stderr, "velmorctl: cannot reach the suite at %s: %s\n", control.c_str(), std::strerror(error));
    return 1;
  }
  auto no_answer = [&] {
    std::fprintf(stderr, "velmorctl: no answer from the suite at %s\n", control.c_str());
    close(fd);
    return 1;
  };
  int status = 0;
  switch (kind) {
    case Reply::none:
    case Reply::debatch: {
      // Requests are served in order: the answer to the question behind the
      // command says that the suite has done what it was told.
      if (!send(kind == Reply::none ? "test" : "incoming")) return no_answer();
      std::optional<std::string> reply = next_reply(fd, kReplyWaitMs);
      if (!reply) return no_answer();
      if (kind == Reply::debatch) {
        std::optional<std::string> after = next_reply(fd, kReplyWaitMs);
        if (!after) return no_answer();
        long before = fields_of(*reply)["iq"], left = fields_of(*after)["iq"];
        std::printf("Told the suite to deliver the incoming mail queue: %s waiting, %ld still %s\n",
                    count_of(before, "message").c_str(), left, left == 1 ? "waits" : "wait");
      } else {
        std::printf("Told the suite: %s\n", known->help);
      }
      break;
    }
    case Reply::status: {
      // In words it also tells the incoming queue and the services, which
      // are questions of their own.
      send("incoming");
      send("services");
      std::string status_reply, incoming_reply, services_reply;
      while (status_reply.empty() || incoming_reply.empty() || services_reply.empty()) {
        std::optional<std::string> reply = next_reply(fd, kReplyWaitMs);
        if (!reply) break;  // a suite that does not know a question
        (reply->starts_with("iq:") ? incoming_reply : reply->starts_with("version:") ? services_reply : status_reply) =
            *reply;
      }
      if (status_reply.empty()) return no_answer();
      print_status(status_reply, incoming_reply, services_reply);
      break;
    }
    case Reply::password: {
      std::optional<std::string> reply = next_reply(fd, kReplyWaitMs);
      if (!reply) return no_answer();
      std::string user(words_of(command)[2]);
      if (*reply == "2") {
        std::printf("password changed for %s\n", user.c_str());
      } else {
        std::fprintf(stderr, "velmorctl: password not changed: %s\n",
                     *reply == "1" ? ("the old password is wrong, or there is no user " + user).c_str()
                                   : "the suite could not store the new one (its main log says why)");
        status = 3;
      }
      break;
    }
    case Reply::reload: {
      std::optional<std::string> reply = next_reply(fd, kReplyWaitMs);
      if (!reply) return no_answer();
      const bool failed = reply->find("Not reloaded") != std::string::npos;
      std::fputs(reply->c_str(), failed ? stderr : stdout);
      status = failed ? 1 : 0;
      break;
    }
    case Reply::lookup: {
      // Answered when the lookup ends: wait as long as the suite still
      // answers "test" in between.
      bool alive_asked = false;  // "test" sent, its answer not yet seen
      for (int waited = 0;;) {
        std::optional<std::string> reply = next_reply(fd, kReplyWaitMs);
        if (!reply) {
          waited += kReplyWaitMs;
          if (alive_asked || waited >= kLookupWaitMs || !send("test")) return no_answer();
          alive_asked = true;
          continue;
        }
        if (!reply->starts_with("lookup:")) {
          alive_asked = false;  // the answer to "test": still running
          continue;
        }
        std::printf("%s", reply->c_str());
        break;
      }
      break;
    }
    case Reply::one:
    case Reply::listing:
    case Reply::help:
      for (;;) {
        std::optional<std::string> reply = next_reply(fd, kReplyWaitMs);
        if (!reply) return no_answer();
        std::fwrite(reply->data(), 1, reply->size(), stdout);
        if (!reply->empty() && reply->back() != '\n') std::fputc('\n', stdout);
        if (known->reply == Reply::password && *reply != "2") status = 3;
        if (kind != Reply::listing || reply->starts_with("end mq") || reply->starts_with("end nq") ||
            reply->starts_with("end cr"))
          break;
      }
      break;
  }
  std::fflush(stdout);
  close(fd);
  return status;
}
