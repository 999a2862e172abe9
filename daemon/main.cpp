// velmor: the daemon. Start-up, the main loop and shutdown.
//
// This is the one file that knows every subsystem: start-up brings them up in
// order, the main loop runs their polls every half second, and shutdown takes
// them down in order. Each subsystem wires itself in at the marked places.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/background.h"
#include "core/commit.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/control.h"
#include "core/defaults.h"
#include "core/filecache.h"
#include "core/globals.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/mime.h"
#include "core/privileges.h"
#include "core/process.h"
#include "core/scheduler.h"
#include "core/network.h"
#include "core/pidfile.h"
#include "core/strfmt.h"
#include "core/tls.h"
#include "core/transfer.h"
#include "dialler/dialin.h"
#include "dialler/dialler.h"
#include "dns/service.h"
#include "mail/dkim/keys.h"
#include "mail/imap/session.h"
#include "mail/pop/client.h"
#include "mail/pop/server.h"
#include "mail/queue/queue.h"
#include "mail/service.h"
#include "mail/smtp/client.h"
#include "mail/smtp/server.h"
#include "mail/store/mailbox.h"
#include "news/service.h"
#include "proxy/fetch.h"
#include "web/apps/proxy/proxy_app.h"
#include "proxy/service.h"
#include "proxy/cache/plug.h"
#include "proxy/cache/service.h"
#include "users/admin.h"
#include "web/apps/mail/webmail.h"
#include "web/service.h"
#include "web/apps/config/config.h"
#include "web/apps/diary/diary.h"
#include "web/apps/news/webnews.h"

namespace velmor {
namespace {

// ---- command line -----------------------------------------------------------

// How the console, --help and velmor(8) name each service, and the ports
// the default installation gives it (unprivileged, and with
// --standard-ports). A service is listed, and switched on by --init, only
// once it is built: register_services() below says which.
struct ServiceName {
  std::string_view name;  // the service's own name
  const char* title;
  std::string_view port_placeholder;     // in the default configuration ("" = outward only)
  std::string_view enabled_placeholder;  // "yes" when built, else "no"
  int port, standard_port;
  const char* what;
};
constexpr ServiceName kServiceNames[] = {
    {"smtp", "SMTP", "@SMTP_PORT@", "@SMTP_ENABLED@", 2525, 25,
     "the SMTP server: mail into the queue, for local users and, from peers and users allowed to, for "
     "elsewhere (ESMTP, STARTTLS, AUTH)"},
    {"pop", "POP3", "@POP_PORT@", "@POP_ENABLED@", 1110, 110, "the POP3 server: users read their inbox (STLS)"},
    {"imap", "IMAP", "@IMAP_PORT@", "@IMAP_ENABLED@", 1143, 143,
     "the IMAP4rev1 server: users keep their mailboxes on the server (IDLE, MOVE, STARTTLS)"},
    {"nntp", "NNTP", "@NNTP_PORT@", "@NNTP_ENABLED@", 1119, 119, "the news server"},
    {"web", "web server", "@WEB_PORT@", "@WEB_ENABLED@", 8000, 80, "the web server and its applications"},
    {"smtps", "SMTPS", "@SMTPS_PORT@", "@SMTPS_ENABLED@", 1465, 465,
     "SMTP with TLS from the first byte, for users' mail programs"},
    {"submission", "Submission", "@SUBMISSION_PORT@", "@SUBMISSION_ENABLED@", 1587, 587,
     "SMTP for users' mail programs: STARTTLS, then AUTH before MAIL"},
    {"pops", "POP3S", "@POPS_PORT@", "@POPS_ENABLED@", 1995, 995, "POP3 with TLS from the first byte"},
    {"imaps", "IMAPS", "@IMAPS_PORT@", "@IMAPS_ENABLED@", 1993, 993, "IMAP with TLS from the first byte"},
    {"webs", "HTTPS", "@WEBS_PORT@", "@WEBS_ENABLED@", 8443, 443, "the web server with TLS from the first byte"},
    {"proxy", "HTTP proxy", "@PROXY_PORT@", "@PROXY_ENABLED@", 8080, 8080,
     "the web proxy: the site's browsers reach the web through it (CONNECT tunnels; a login from outside the "
     "site's networks)"},
    {"telnet proxy", "Telnet proxy", "@TELNET_PROXY_PORT@", "@TELNET_PROXY_ENABLED@", 8023, 8023,
     "the telnet proxy: \"open host port\" connects a telnet client on (a login from outside the site's networks)"},
    {"pop client", "POP3 client", "", "", 0, 0,
     "collects the providers' mailboxes of pop.hosts while the link is up (TLS where asked)"},
    {"smtp client", "SMTP client", "", "", 0, 0,
     "sends the outgoing queue to smtp.hosts or each domain's mail exchangers (STARTTLS where offered)"},
};

const ServiceName* service_name(std::string_view name) {
  for (const auto& s : kServiceNames)
    if (s.name == name) return &s;
  return nullptr;
}

std::string service_title(std::string_view name) {
  if (const ServiceName* s = service_name(name)) return s->title;
  std::string title(name);
  for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return title;
}

// The services this build runs, in the order their listeners open. A new
// service adds its register call here; --help, --init and the start-up
// lines then name it.
void register_services() {
  mail::imap_register();
  mail::pop_register();
  mail::smtp_register();
  mail::pop_client_register();  // outward only: no listener
  mail::smtp_client_register();
  // The TLS listeners share the sessions of the plain services above.
  mail::mail_register_tls();
  news::news_register();
  web::web_register();
  web::mail::webmail_register();  // the web server's application "webmail"
  web::config::config_register();
  web::diary::diary_register();
  web::news::webnews_register();
  web::proxy_pages_register();
  proxy::proxy_register();
}

// "SMTP 2525, POP3 1110": the built services with their default ports.
std::string built_ports(bool standard) {
  std::string out;
  for (const ServiceDescriptor* d : service_list()) {
    const ServiceName* s = d->port ? service_name(d->name) : nullptr;
    if (!s) continue;
    if (!out.empty()) out += ", ";
    out += strprintf("%s %d", s->title, standard ? s->standard_port : s->port);
  }
  return out;
}

// Each service this build runs, for --help (one line each) or velmor(8)
// (a tagged paragraph each), from the one list above.
std::string built_services(bool troff) {
  std::string out;
  for (const ServiceDescriptor* d : service_list()) {
    const ServiceName* s = service_name(d->name);
    if (!s) continue;
    std::string ports = s->port_placeholder.empty()
                            ? std::string("outward only")
                            : strprintf("port %d, standard %d", s->port, s->standard_port);
    if (troff) {
      out += strprintf(".TP\n.B %s\n(%s) %s.\n", s->title, ports.c_str(), s->what);
    } else {
      out += strprintf("  %-13s %-24s %s\n", s->title, ports.c_str(), s->what);
    }
  }
  return out;
}

std::string usage() {
  return "usage: velmor [--root DIR] [--pid-file PATH] [--control PATH] [--bind ADDR]\n"
         "              [--init [--standard-ports] [--user NAME] [--no-demo]] [--help] [--version]\n"
         "       velmor [--root DIR] --adduser NAME [--password PW] [--full-name TEXT]\n"
         "              [--home DIR] [--group N]\n"
         "       velmor [--root DIR] --passwd NAME [--password PW]\n"
         "       velmor [--root DIR] --deluser NAME\n"
         "       velmor [--root DIR] --check | --init-tls | --dkim-keygen DOMAIN\n"
         "\n"
         "  --root DIR        the installation folder (default /usr/local/velmor)\n"
         "  --pid-file PATH   where the process id is written (default DIR/run/velmor.pid)\n"
         "  --control PATH    the control socket (default DIR/run/control)\n"
         "  --bind ADDR       listen on this address, IPv4 or IPv6; repeatable (default:\n"
         "                    server.bind's addresses, else every address of both families)\n"
         "  --init            write the default installation into the root folder and exit;\n"
         "                    files that exist are left alone. The services this build runs\n"
         "                    listen on unprivileged ports (" +
         built_ports(false) +
         ")\n"
         "  --standard-ports  with --init: " +
         built_ports(true) +
         "\n"
         "  --user NAME       with --init: server.user, the user the suite runs as once its\n"
         "                    listeners are bound when started as root\n"
         "  --no-demo         with --init: no demo user (otherwise a new installation gets\n"
         "                    the user demo with a random password, kept in DIR/demo-login)\n"
         "  --adduser NAME    add a user (home DIR/home/NAME, group 0 unless given); without\n"
         "                    --password the password is read from standard input\n"
         "  --passwd NAME     set a user's password; --deluser NAME removes a user. A running\n"
         "                    suite is told to reload the user file\n"
         "  --check           read the master configuration and name every mistake in it\n"
         "                    (file:line), as start-up and a reload do; exit status 78 if any\n"
         "  --init-tls        make the self-signed TLS certificate and key now (the suite\n"
         "                    makes them at its first start when tls.cert and tls.key name\n"
         "                    files that do not exist)\n"
         "  --dkim-keygen DOMAIN  make the mail signing keys of DOMAIN (an RSA and an\n"
         "                    Ed25519 key in DIR/config/dkim/DOMAIN; --init makes them for\n"
         "                    every domain of mail.domains) unless it has them, and print\n"
         "                    the DNS records to publish: the keys, SPF and DMARC\n"
         "  --help            this text\n"
         "  --version         the version\n"
         "\n"
         "Services this build runs (port: as --init writes it):\n" +
         built_services(false) +
         "\n"
         "The suite stays in the foreground and prints each service it listens on; SIGHUP\n"
         "reloads its configuration, users, groups, aliases and TLS certificate, SIGTERM or\n"
         "Ctrl-C stops it. velmorctl --root DIR help lists what a running suite is told.\n";
}

struct Options {
  bool init = false;
  bool standard_ports = false;
  bool demo = true;  // --init without --no-demo
  std::string user;  // --init --user
  bool check = false;     // --check
  bool init_tls = false;  // --init-tls
  std::string dkim_domain;  // --dkim-keygen
};

std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::string cwd(4096, '\0');
  while (!getcwd(cwd.data(), cwd.size())) {
    if (errno != ERANGE) return path;
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return path_join(cwd, path);
}

// Fills `paths` from the command line. -1 = go on; otherwise the exit status.
int parse_command_line(int argc, char** argv, Options& options) {
  std::string root, pid_file, control;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      register_services();
      std::fputs(usage().c_str(), stdout);
      return 0;
    } else if (arg == "--man-services") {  // for the build: velmor(8) lists what --help lists
      register_services();
      std::fputs(built_services(true).c_str(), stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("velmor %s %s\n", kVersion, platform());
      return 0;
    } else if (arg == "--root") {
      ok = value(root);
    } else if (arg == "--pid-file") {
      ok = value(pid_file);
    } else if (arg == "--control") {
      ok = value(control);
    } else if (arg == "--bind") {
      std::string address;
      ok = value(address);
      if (ok && !IpAddress::parse(address)) {
        std::fprintf(stderr, "velmor: --bind needs an IPv4 or IPv6 address, not '%s'\n", address.c_str());
        return 2;
      }
      if (ok) paths.bind_addresses.push_back(IpAddress::parse(address)->text());
    } else if (arg == "--init") {
      options.init = true;
    } else if (arg == "--check") {
      options.check = true;
    } else if (arg == "--init-tls") {
      options.init_tls = true;
    } else if (arg == "--dkim-keygen") {
      ok = value(options.dkim_domain);
    } else if (arg == "--standard-ports") {
      options.standard_ports = true;
    } else if (arg == "--no-demo") {
      options.demo = false;
    } else if (arg == "--user") {
      ok = value(options.user);
      if (ok && options.user.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
                    std::string::npos) {
        std::fprintf(stderr, "velmor: --user needs a user name, not '%s'\n", options.user.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "velmor: unknown option '%s' (velmor --help lists them)\n", argv[i]);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "velmor: %s needs a value (velmor --help lists the options)\n", argv[i]);
      return 2;
    }
  }
  if ((options.standard_ports || !options.user.empty() || !options.demo) && !options.init) {
    std::fprintf(stderr, "velmor: --standard-ports, --user and --no-demo go with --init\n");
    return 2;
  }
  if (!root.empty()) {
    root = absolute(root);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    paths.root = root;
  }
  // Both live in the installation's own run/, which belongs to the suite:
  // nobody else can put a socket or a pid file there first.
  paths.pid_file = paths.root + "/run/velmor.pid";
  paths.control = paths.root + "/run/control";
  if (!pid_file.empty()) paths.pid_file = absolute(pid_file);
  if (!control.empty()) paths.control = absolute(control);
  paths.tmp_dir = paths.root + "/tmp";
  return -1;
}

// ---- the default installation ---------------------------------------------

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// A self-signed certificate for this host where tls.cert and tls.key name
// files that do not exist yet (both missing: one without the other is the
// administrator's to mend, and tls_load says so). Made by the user the
// suite runs as, on the machine it runs on: no installation or package
// ever carries a key. 0 = made or not wanted; 1 = it failed (said).
int make_certificate(bool quiet_when_there) {
  const std::string& cert = text_of(config.tls_cert);
  const std::string& key = text_of(config.tls_key);
  if (cert.empty() || key.empty()) return 0;
  if (file_size(cert) >= 0 || file_size(key) >= 0) {
    if (!quiet_when_there)
      std::printf("%s or %s exists already: remove both for a new certificate\n", cert.c_str(), key.c_str());
    return 0;
  }
  // Every name a client here may use for the suite.
  std::vector<std::string> names = {host_name(), "127.0.0.1", "::1"};
  for (const std::string& a : paths.bind_addresses)
    if (a != "0.0.0.0" && a != "::" && a != "127.0.0.1" && a != "::1") names.push_back(a);
  const std::string& server = text_of(config.server_name);
  std::string common = server.empty() ? host_name() : server;
  ::mkdir(std::string(path_dir(key)).c_str(), 0750);
  if (std::string error = tls_make_self_signed(cert, key, common, -1, -1, names); !error.empty()) {
    std::printf("Cannot make the TLS certificate: %s\n", error.c_str());
    log_message("Cannot make the TLS certificate: ", error);
    return 1;
  }
  std::string line = "Made a self-signed TLS certificate for " + common + ": " + absolute(cert);
  std::printf("%s\n", line.c_str());
  log_message(line);
  return 0;
}

// Makes a domain's signing keys unless it has them, and prints the DNS
// records that publish them. Made by root for a suite that runs as its own
// user, they are given to that user.
int dkim_keygen(const std::string& domain) {
  if (int error = mail::dkim::make_keys(domain)) {
    std::printf("Cannot make the mail signing keys of %s: %s\n", domain.c_str(),
                error == EINVAL ? "not a domain name" : std::strerror(error));
    return 1;
  }
  const std::string& user = text_of(config.server_user);
  if (!user.empty() && geteuid() == 0) {
    if (const passwd* pw = getpwnam(user.c_str())) {
      std::string folder = mail::dkim::key_folder(domain);
      std::vector<std::string> owned = {paths.root + "/config/dkim", folder};
      for (const auto& k : mail::dkim::domain_keys(domain)) owned.push_back(folder + "/" + k.selector + ".pem");
      for (const std::string& path : owned)
        if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
          std::printf("Cannot give %s to %s: %s\n", path.c_str(), user.c_str(), std::strerror(errno));
    }
  }
  std::printf("DNS records to publish for %s (mail from it is signed with these keys):\n%s", domain.c_str(),
              mail::dkim::dns_records(domain, "postmaster@" + str_lower(domain)).c_str());
  return 0;
}

// Writes every embedded default file that does not exist yet, with the host
// name and the ports filled in, and makes the folders the suite uses.
int init_installation(const Options& options) {
  const bool standard = options.standard_ports;
  std::vector<std::pair<std::string_view, std::string>> values = {
      {"@HOSTNAME@", host_name()},
      {"@SERVER_USER@", options.user},
  };
  register_services();
  for (const auto& s : kServiceNames) {
    if (s.port_placeholder.empty()) continue;
    values.emplace_back(s.port_placeholder, std::to_string(standard ? s.standard_port : s.port));
    bool built = false;
    for (const ServiceDescriptor* d : service_list()) built = built || d->name == s.name;
    values.emplace_back(s.enabled_placeholder, built ? "yes" : "no");
  }
  make_path(paths.root);
  if (!file_is_directory(paths.root)) {
    std::printf("Cannot make the installation folder %s: %s\n", paths.root.c_str(), std::strerror(errno));
    return 1;
  }
  for (const char* dir : {"logs", "tmp", "mail/in", "mail/out", "mail/odd", "news/in", "news/out", "news/spool", "home"})
    make_path(path_join(paths.root, dir));
  // The suite's own: the control socket's folder, and the configuration
  // (passwords of accounts, the user file, the TLS key).
  for (const char* dir : {"run", "config"}) {
    ::mkdir(path_join(paths.root, dir).c_str(), 0750);
    ::chmod(path_join(paths.root, dir).c_str(), 0750);
  }

  int written = 0, kept = 0;
  auto install = [&](std::string_view relative, std::string_view data) {
    std::string path = path_join(paths.root, relative);
    if (file_size(path) >= 0) {
      ++kept;
      return 0;
    }
    std::string text(data);
    for (const auto& [from, to] : values) replace_all(text, from, to);
    make_parent_dirs(path);
    // The news clients file holds upstream passwords.
    if (int error = file_write_atomic(path, text, false, relative == "news/clients" ? 0600 : 0640)) {
      std::printf("Cannot write %s: %s\n", path.c_str(), std::strerror(error));
      return 1;
    }
    ++written;
    return 0;
  };
  for (const auto& f : default_files()) {
    if (install(f.path, f.data)) return 1;
    // The master file starts as a copy of its template.
    if (f.path == "config/templates/master" && install("config/master", f.data)) return 1;
  }
  // Later subsystems add their own first-run steps here (sample users, ...).
  if (options.demo && users_make_demo() != 0) return 1;
  std::printf("Velmor installation in %s: %d files written, %d left as they were\n", paths.root.c_str(), written,
              kept);
  // What it will run: the built services switched on in its master file.
  config_reset();
  config_load_file(paths.master());
  register_services();
  std::string services;
  for (const ServiceDescriptor* d : service_list()) {
    if (!d->port || (d->enabled && !*d->enabled)) continue;
    if (!services.empty()) services += ", ";
    services += strprintf("%s port %d", service_title(d->name).c_str(), *d->port);
  }
  std::printf("Services: %s\n", services.empty() ? "none switched on" : services.c_str());
  for (const std::string& domain : mail::dkim::signing_domains())
    if (dkim_keygen(domain) != 0) return 1;
  std::printf("Start it with: velmor --root %s\n", paths.root.c_str());
  return 0;
}

// ---- signals ----------------------------------------------------------------

// The main-log stamp of the current second, prepared by the main loop so that
// the crash handler can use it without calling anything unsafe.
std::array<char, 48> crash_stamp{};

void refresh_crash_stamp() {
  std::tm local{};
  std::time_t now = server_now;
  localtime_r(&now, &local);
  std::array<char, 48> fresh{};
  std::strftime(fresh.data(), fresh.size() - 1, "%H:%M:%S, %d %b -> ", &local);
  crash_stamp = fresh;
}

extern "C" void quit_handler(int) { quit_flag = 1; }

// SIGHUP asks for a reload, which the main loop runs between its passes.
volatile std::sig_atomic_t reload_flag = 0;
extern "C" void reload_handler(int) { reload_flag = 1; }

// Only async-signal-safe calls: the line is built by hand, written to the
// console and appended to channel 1's file with open/write/close.
extern "C" void segv_handler(int) {
  int saved_errno = errno;
  char line[96];
  std::size_t n = 0;
  auto add = [&](const char* text) {
    while (*text && n < sizeof line - 1) line[n++] = *text++;
  };
  add(crash_stamp.data());
  std::size_t text_start = n;
  add("+*+*+*+*+*+* seg fault:");
  char digits[12];
  std::size_t d = 0;
  std::uint32_t code = progress_code.load();
  do {
    digits[d++] = static_cast<char>('0' + code % 10);
    code /= 10;
  } while (code && d < sizeof digits);
  while (d > 0 && n < sizeof line - 1) line[n++] = digits[--d];
  line[n++] = '\n';
  ssize_t ignored = ::write(STDOUT_FILENO, line + text_start, n - text_start);
  if (const char* path = log_error_channel_path()) {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (fd >= 0) {
      ignored = ::write(fd, line, n);
      ::close(fd);
    }
  }
  (void)ignored;
  progress_code = 0;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGSEGV, &dfl, nullptr);
  quit_flag = 1;
  errno = saved_errno;
}

// Installed before any socket or file exists. A send to a closed peer then
// fails with EPIPE instead of ending the process; the interrupted wait of the
// main loop sees quit_flag at once.
void set_signal_handlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = quit_handler;
  for (int s : {SIGINT, SIGQUIT, SIGTERM}) sigaction(s, &sa, nullptr);
  sa.sa_handler = reload_handler;
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = segv_handler;
  sigaction(SIGSEGV, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  for (int s : {SIGPIPE, SIGIO, SIGURG}) sigaction(s, &sa, nullptr);
}

// Held from the first step of start-up to the last of shutdown.
PidFile pid_file;

// ---- main loop --------------------------------------------------------------

constexpr std::int64_t kTickMs = 500;

std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs one poll of the main loop. An exception from it skips the rest of
// that poll, is logged, and the loop goes on.
template <class F>
void guarded_poll(const char* name, F&& poll_step) {
  try {
    poll_step();
  } catch (const std::exception& e) {
    log_write(std::string("The ") + name + " poll failed: " + e.what(), logchan::errors, kLogUnbuffered);
  } catch (...) {
    log_write(std::string("The ") + name + " poll failed", logchan::errors, kLogUnbuffered);
  }
}

// Waits for socket readiness, or for a signal, until the next tick.
void wait_until(std::int64_t tick) {
  std::int64_t ms = std::max<std::int64_t>(0, tick - monotonic_ms());
  guarded_poll("dispatcher", [ms] { net_pass(static_cast<int>(ms)); });  // a signal ends the wait early
}

// Every half second; each poll returns quickly.
void tick() {
  if (transfer_phase() != TransferPhase::idle) guarded_poll("mail transfer", transfer_poll);
  guarded_poll("news", news::news_poll);
  guarded_poll("mail", mail::mail_poll);
  guarded_poll("logger", log_poll);
  guarded_poll("scheduler", schedule_poll);
  guarded_poll("dialler", dialler_poll);
  guarded_poll("child process", process_poll);
  // resends, time-outs, and the link monitor while the link is down or in doubt
  guarded_poll("resolver", dns_poll);
  guarded_poll("connection", net_tick);  // idle time-outs, the services' tick hooks
}

void poll() {
  std::int64_t next_tick = monotonic_ms() + kTickMs;
  bool busy = false;  // background work waits: the dispatcher only looks for ready I/O
  while (!quit_flag) {
    progress_code = 1;
    server_now = std::time(nullptr);
    progress_code = 0;
    wait_until(busy ? monotonic_ms() : next_tick);
    progress_code = 1;
    server_now = std::time(nullptr);
    std::int64_t now = monotonic_ms();
    if (now >= next_tick && !quit_flag) {
      // After a long stall the ticks start again from now rather than
      // running several at once.
      next_tick = now - next_tick > kTickMs ? now + kTickMs : next_tick + kTickMs;
      refresh_crash_stamp();
      tick();
    }
    if (reload_flag && !quit_flag) {
      reload_flag = 0;
      log_message("SIGHUP: reloading");
      guarded_poll("reload", [] { reload_everything(); });
    }
    busy = false;
    if (!quit_flag) guarded_poll("background", [&busy] { busy = background_round(); });
  }
  // Told that the suite stops, background work settles what it holds.
  guarded_poll("background", [] { background_settle(); });
  progress_code = 0;
}

void shutdown_suite() {
  log_message("Shutting down");
  pid_file.remove();
  control_remove();
  log_message("Shutting down dialler");
  dialler_shutdown();
  dns_shutdown();
  commit_overlap(false);  // a batch on its way to the disk lands, and its writers hear so
  log_message("Shutting down news");
  news::news_shutdown();
  log_message("Shutting down proxy");
  proxy::set_response_cache(nullptr);
  proxy::cache_requests_stop();  // the request list handed to the commit the cache's shutdown runs
  proxy::cache::cache_shutdown();  // the index saved, so the cache outlives the restart
  log_message("Shutting down sockets");
  net_close_all();
  log_message("Shutting down filecache");
  filecache_shutdown();
  log_message("Shutting down logger");
  log_flush_all();
}

// ---- start-up ---------------------------------------------------------------

constexpr const char* kRefusal = "Velmor server is already running, or has died messily - cannot start new server";

// The aliases and the SMTP refusal list read again. A file that is not
// there is no list, as at start-up; one that cannot be read keeps the list
// in use.
int reload_mail_lists() {
  int rc = 0;
  for (auto [key, load, what] : {std::tuple{&config.mail_file_alias, &mail::alias_load, "mail aliases"},
                                 std::tuple{&config.mail_file_smtpreject, &mail::smtp_reject_load, "SMTP refusals"}}) {
    const std::string& path = text_of(*key);
    UniqueFd probe(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe && (path.empty() || errno == ENOENT)) {
      load();
      continue;
    }
    if (!probe) {
      log_message(strprintf("Not reloaded: the %s, %s: %s; the ones in use stay", what, path.c_str(),
                            std::strerror(errno)));
      rc = 1;
      continue;
    }
    load();
    log_message(strprintf("Reloaded the %s from ", what), path);
  }
  return rc;
}

// Says what became of each service's port; the last word on a port that
// could not be taken is the log's.
void report_listeners(const std::vector<ListenReport>& report) {
  auto where = [](const ListenReport& r) {
    std::string out;
    for (const std::string& a : r.addresses) out += (out.empty() ? "" : ", ") + a + strprintf(":%d", r.port);
    return out;
  };
  for (const ListenReport& r : report) {
    std::string title = service_title(r.service);
    std::string line;
    if (!r.enabled) {
      line = "Not listening for " + title + ": switched off in the master configuration";
    } else if (r.error.empty()) {
      line = strprintf("Listening for %s on %s", title.c_str(), where(r).c_str());
    } else {
      line = strprintf("Cannot listen for %s on %s: %s", title.c_str(), where(r).c_str(), r.error.c_str());
    }
    std::printf("%s\n", line.c_str());
    log_message(line);
  }
}

// Writes the pid file (see core/pidfile.h). False when another instance
// published its own since start-up began: this one must not run.
bool publish_pid_file() {
  make_parent_dirs(paths.pid_file);
  switch (pid_file.publish(getpid())) {
    case PidFile::Claim::running:
      return false;
    case PidFile::Claim::failed:
      log_message("The pid file cannot be written, running without one: ", pid_file.error());
      break;
    case PidFile::Claim::stale: {
      std::string line = "Replaced the pid file of a suite that is no longer running";
      if (!pid_file.stale_pid().empty()) line += " (process " + pid_file.stale_pid() + ")";
      std::printf("%s\n", line.c_str());
      log_message(line + ": ", pid_file.path());
      break;
    }
    case PidFile::Claim::free:
      break;
  }
  return true;
}

// What velmorctl status lists: each service this build runs, where it
// listens (outward-only services too, without a port).
std::vector<StatusService> running_services(const std::vector<ListenReport>& listening) {
  std::vector<StatusService> out;
  for (const ServiceDescriptor* d : service_list()) {
    StatusService s{d->name, service_title(d->name), d->number, {}, 0};
    if (d->port) {
      auto r = std::find_if(listening.begin(), listening.end(), [&](const ListenReport& l) { return l.service == d->name; });
      if (r == listening.end() || !r->enabled || !r->error.empty()) continue;
      s.address = r->addresses.empty() ? std::string() : r->addresses.front();
      s.port = r->port;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A master file with mistakes is named line by line, never half obeyed.
constexpr int kConfigMistakes = 78;  // EX_CONFIG

int print_mistakes(const std::vector<std::string>& mistakes, const char* consequence) {
  std::printf("The master configuration has %zu mistake%s%s:\n", mistakes.size(), mistakes.size() == 1 ? "" : "s",
              consequence);
  for (const std::string& m : mistakes) std::printf("%s\n", m.c_str());
  return kConfigMistakes;
}

// velmor --check: the same reading as start-up, nothing started.
int check_configuration() {
  std::vector<std::string> mistakes;
  if (config_load(&mistakes) != 0) return 1;
  if (!mistakes.empty()) return print_mistakes(mistakes, "");
  std::printf("%s: no mistakes\n", paths.master().c_str());
  return 0;
}

int start_and_run() {
  server_now = std::time(nullptr);
  refresh_crash_stamp();
  set_signal_handlers();
  // A file whose lock nobody holds was left by a suite that died: it is
  // kept locked (so a second instance stops here) and replaced once the
  // listeners are open.
  switch (pid_file.claim(paths.pid_file)) {
    case PidFile::Claim::running:
      std::printf("%s\n", kRefusal);
      std::printf("It runs as process %s (its pid file is %s)\n",
                  pid_file.holder().empty() ? "(unknown)" : pid_file.holder().c_str(), paths.pid_file.c_str());
      return 1;
    case PidFile::Claim::failed:
      std::printf("%s\n(the pid file %s cannot be tested: %s)\n", kRefusal, paths.pid_file.c_str(),
                  pid_file.error().c_str());
      return 1;
    case PidFile::Claim::free:
    case PidFile::Claim::stale:
      break;
  }

  // Relative paths of the configuration are relative to the installation.
  if (chdir(paths.root.c_str()) != 0) {
    // The configuration load below reports the missing folder.
  }
  std::vector<std::string> mistakes;
  if (int rc = config_load(&mistakes)) {
    std::printf("Config load failed\n");
    struct stat st {};
    if (::stat(paths.master().c_str(), &st) != 0 && errno == ENOENT)
      std::printf("No master configuration in %s: make a default installation with: velmor --root %s --init\n",
                  paths.root.c_str(), paths.root.c_str());
    return rc;
  }
  if (!mistakes.empty()) return print_mistakes(mistakes, "; the suite does not start");
  log_mask = static_cast<std::uint32_t>(config.store_state);
  if (std::string error = privileges_assume(text_of(config.server_user)); !error.empty()) {
    std::printf("%s\n", error.c_str());
    return 1;
  }

  if (int rc = filecache_init()) {
    std::printf("filecache init failed\n");
    return rc;
  }
  progress_code = 160000;
  if (int rc = log_init()) {
    std::printf("logger init failed\n");
    return rc;
  }
  log_message("++++++++++++++++++++++++++++++ Starting ++++++++++++++++++++++++++++++++");
  log_message("Logger started");
  log_message("Config loaded");
  log_message("File cache initialised");
  log_message("Setting signal handlers");

  log_message("Loading MIME mapping table");
  mime_map_load();
  for (const ConfigText* dir : {&config.mail_dir_incoming, &config.mail_dir_outgoing, &config.news_dir_incoming,
                                &config.news_dir_outgoing, &config.proxy_cache_dir})
    if (!text_of(*dir).empty()) make_path(text_of(*dir));

  // From here on a failing step writes out what the logger holds first.
  auto fail = [](const char* console, int rc) {
    if (console) std::printf("%s\n", console);
    log_flush_all();
    return rc;
  };

  log_message("Initialising dialler");
  if (dialler_init() != 0) return fail(nullptr, 1);
  log_message("Loading modem dial-in entries");
  dialin_load();
  log_message("Loading scheduler task entries");
  if (int rc = schedule_load(); rc != 0) return fail("Scheduler init failed", rc);
  // "Loading user database", "Loading user group options"; users_init says what failed.
  if (int rc = users_init()) return fail(nullptr, rc);
  dns_register();  // its sockets open once the loop is up
  log_message("Initialising mail system");
  mail::mail_init();
  log_message("Initialising news system");
  if (int rc = news::news_start()) return fail("News init failed", rc);
  log_message("Initialising proxy cache");
  if (int rc = proxy::cache::cache_start()) return fail("Proxy cache init failed", rc);
  proxy::set_response_cache(proxy::cache::make_response_cache());
  proxy::cache_requests_start();
  hooks.reload_aliases = reload_mail_lists;
  register_services();
  make_certificate(true);  // without one, tls_load says TLS is off
  tls_load();  // "TLS certificate loaded: ..." or why TLS is off
  log_message("Starting listening sockets");
  std::vector<ListenReport> listening;
  int listen_rc = net_start(&listening);
  report_listeners(listening);
  // Without its control channel the suite could not be steered, and a
  // squatter on the path would get what local tools send: no start.
  if (listen_rc != 0 || control_open() != 0) {
    log_message("Socket initialisation failed - see logs for more info");
    net_close_all();
    control_remove();
    return fail("Socket initialisation failed - see logs for more info", 1);
  }
  control_note_start(server_now, running_services(listening));
  dns_start();
  if (std::string error = privileges_drop(); !error.empty()) {
    log_message(error);
    dns_shutdown();
    net_close_all();
    control_remove();
    return fail(error.c_str(), 1);
  }
  if (!text_of(config.server_user).empty()) log_message("Running as user ", text_of(config.server_user));

  log_message("Suite started: ", kVersion);
  progress_code = 0;
  if (!publish_pid_file()) {
    log_message("Another suite started meanwhile: stopping");
    dns_shutdown();
    net_close_all();
    control_remove();
    return fail(kRefusal, 1);
  }
  std::printf("Velmor %s is running as process %ld (control channel %s); velmorctl --root %s status tells how it "
              "is\n",
              kVersion, static_cast<long>(getpid()), paths.control.c_str(), paths.root.c_str());

  commit_overlap(true);  // the loop serves on while a batch of mail syncs
  poll();
  shutdown_suite();
  return 0;
}

}  // namespace
}  // namespace velmor

int main(int argc, char** argv) {
  using namespace velmor;
  // Console lines appear in order, also when standard output is a file and
  // the crash handler writes to it directly.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  int users_command = users_command_options(argc, argv);  // --adduser, --passwd, --deluser
  if (users_command == 2) return 2;
  if (int rc = parse_command_line(argc, argv, options); rc >= 0) return rc;
  if (users_command == 1) {
    // As root on an installation that runs as server.user, the user file
    // and the homes made stay that user's.
    if (geteuid() == 0 && file_is_regular(paths.master()) && config_load() == 0) {
      std::string error = privileges_assume(text_of(config.server_user));
      if (error.empty()) error = privileges_drop();
      if (!error.empty()) {
        std::printf("%s\n", error.c_str());
        return 1;
      }
    }
    hooks.home_made = mail::mailbox_make_special;
    return users_command_run();
  }
  if (options.init) return init_installation(options);
  if (!options.dkim_domain.empty()) {
    if (chdir(paths.root.c_str()) != 0 || config_load() != 0) return 1;
    return dkim_keygen(options.dkim_domain);
  }
  if (options.check) return check_configuration();
  if (options.init_tls) {
    // The key is the suite's user's, made as that user.
    if (chdir(paths.root.c_str()) != 0 || config_load() != 0) return 1;
    if (std::string error = privileges_assume(text_of(config.server_user)); !error.empty()) {
      std::printf("%s\n", error.c_str());
      return 1;
    }
    return make_certificate(false);
  }
  return start_and_run();
}
