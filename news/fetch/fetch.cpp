// Fetch runs: which upstream runs when, and what a run leaves behind. The
// clients file is read again before runs start (an upstream added by hand
// is taken up without a restart) and rewritten, mode 0600 since it holds
// passwords, through a temporary file and a rename; lines it does not
// understand and comment lines are written back as they were.
#include "news/fetch/fetch.h"

#include <ctime>
#include <map>
#include <memory>

#include "core/commands.h"
#include "core/commit.h"
#include "core/config.h"
#include "core/connection.h"
#include "core/filecache.h"
#include "core/fileio.h"
#include "core/globals.h"
#include "core/link.h"
#include "core/log.h"
#include "core/network.h"
#include "core/strfmt.h"
#include "core/textfile.h"
#include "core/util.h"
#include "news/fetch/clients.h"
#include "news/fetch/session.h"
#include "news/store/store.h"

namespace velmor::news {

namespace {

// How often the schedule is looked at.
constexpr std::time_t kScheduleStep = 32;

struct Upstream {
  std::time_t last_connect = 0;
  bool running = false;
};

struct Fetch {
  ClientsFile file;
  std::map<std::string, Upstream> upstreams;  // by upstream_key
  std::time_t next_check = 0;
  int running = 0;
};

Fetch& fetch() {
  static Fetch f;
  return f;
}

std::time_t now() { return server_now ? server_now : std::time(nullptr); }

std::string upstream_key(const NewsClient& c) {
  return c.user + '\n' + c.host + ';' + std::to_string(c.port) + '\n' + c.directory;
}

// Beside the other news files when the key is not set, as the default
// installation ships it.
std::string clients_path() {
  const std::string& path = text_of(config.news_file_clients);
  return path.empty() ? std::string("news/clients") : path;
}

// Reads the clients file again; false when it cannot be read.
bool reload() {
  Fetch& f = fetch();
  std::string path = clients_path();
  auto text = read_text_file(path);
  if (!text) {
    f.file = {};
    return false;
  }
  f.file = clients_parse(*text);
  for (std::size_t i = 0; i < f.file.bad.size(); ++i)
    log_message("News client line not understood (left as it is) in: ", path);
  for (const NewsClient& c : f.file.clients) f.upstreams.try_emplace(upstream_key(c), Upstream{now(), false});
  return true;
}

std::vector<FetchGroup> load_fetchlist(const std::string& dir) {
  std::string path = path_join(dir, "fetchlist");
  auto text = read_text_file(path);
  std::vector<FetchGroup> groups = text ? fetchlist_parse(*text) : std::vector<FetchGroup>{};
  if (!groups.empty()) return groups;
  // None yet: every group of ours that is not local, from the start.
  for (const NewsGroup* g : news_groups()) {
    if (!(g->flags & newsflag::local)) groups.push_back({g->name, 0});
  }
  if (int rc = file_write_atomic(path, fetchlist_format(groups), false, 0640))
    log_message("Couldn't write the fetch list: ", path + ": " + error_text(rc));
  return groups;
}

// The run's marks go into the fetch list as it is now (an administrator
// may have changed it meanwhile: groups added keep theirs, groups dropped
// stay dropped), and its start time into the clients file.
void write_results(const FetchRun& run) {
  std::string path = path_join(run.dir, "fetchlist");
  auto text = read_text_file(path);
  std::vector<FetchGroup> groups = text ? fetchlist_parse(*text) : run.new_marks;
  for (FetchGroup& g : groups) {
    for (std::size_t i = 0; i < run.new_marks.size(); ++i) {
      if (run.new_marks[i].name == g.name && run.marks[i].high != run.new_marks[i].high) g.high = run.new_marks[i].high;
    }
  }
  if (int rc = file_write_atomic(path, fetchlist_format(groups), false, 0640)) {
    log_message("Couldn't write the fetch list: ", path + ": " + error_text(rc));
    return;
  }
  if (!reload()) return;
  Fetch& f = fetch();
  for (NewsClient& c : f.file.clients) {
    if (c.same_upstream(run.client)) c.last_run = run.run_time;
  }
  news_clients_write(f.file);
}

void settled(FetchRun& run) {
  Fetch& f = fetch();
  Upstream& u = f.upstreams[upstream_key(run.client)];
  u.running = false;
  u.last_connect = now();
  if (--f.running <= 0) {
    f.running = 0;
    status_bits = (status_bits & ~status::news_fetch_running) | status::news_fetch_ended | status::changed;
  }
  if (run.normal && !run.failed) write_results(run);
  log_message(strprintf("News fetch run over: %s, %llu articles fetched%s", run.client.host.c_str(),
                        static_cast<unsigned long long>(run.fetched),
                        run.normal && !run.failed ? "" : "; ended early, the marks stay as they were"));
}

bool start_client(const NewsClient& c) {
  Fetch& f = fetch();
  Upstream& u = f.upstreams[upstream_key(c)];
  if (u.running) return false;
  auto run = std::make_shared<FetchRun>();
  run->client = c;
  run->dir = news_client_dir(c);
  make_path(run->dir);
  run->marks = load_fetchlist(run->dir);
  run->new_marks = run->marks;
  run->on_settled = settled;
  u.running = true;
  u.last_connect = now();
  ++f.running;
  status_bits |= status::news_fetch_running | status::changed;
  log_message("NNTP client port:", std::to_string(c.port), logfac::newsfetch);
  connect_to(svc::news_client, c.host, static_cast<std::uint16_t>(c.port), fetch_session(run));
  return true;
}

}  // namespace

int news_clients_load() {
  Fetch& f = fetch();
  f.next_check = now() + kScheduleStep;
  if (!reload()) log_message("Couldn't open news client config file");
  return 0;
}

int news_fetch_start(std::string_view host) {
  if (!link_is_up()) {
    log_message("News fetch not started: the link is down", {}, logfac::newsfetch);
    return 0;
  }
  reload();
  int started = 0;
  for (const NewsClient& c : fetch().file.clients) {
    if (!host.empty() && !str_iequals(host, c.host)) continue;
    if (start_client(c)) ++started;
  }
  return started;
}

void news_fetch_schedule() {
  Fetch& f = fetch();
  if (now() < f.next_check) return;
  f.next_check = now() + kScheduleStep;
  if (!link_is_up() || !reload()) return;
  for (const NewsClient& c : f.file.clients) {
    const Upstream& u = f.upstreams[upstream_key(c)];
    if (c.interval > 0 && !u.running && u.last_connect + c.interval <= now()) start_client(c);
  }
}

int news_fetch_running() { return fetch().running; }

// The upstream's working folder: its own, or one beside the clients file
// named by its host and port.
std::string news_client_dir(const NewsClient& c) {
  if (!c.directory.empty()) return c.directory;
  std::string base(path_dir(clients_path()));
  return path_join(base.empty() ? std::string(".") : base, "fetch." + c.host + "." + std::to_string(c.port));
}

ClientsFile news_clients_read() {
  reload();
  return fetch().file;
}

int news_clients_write(const ClientsFile& file) {
  std::string path = clients_path();
  std::string dir(path_dir(path));
  if (!dir.empty()) make_path(dir);
  int rc = file_write_atomic(path, clients_format(file), false, 0600);
  if (rc) log_message("Couldn't write the news clients file: ", error_text(rc));
  else fetch().file = file;
  return rc;
}

std::vector<FetchGroup> news_fetchlist_read(const NewsClient& c) {
  auto text = read_text_file(path_join(news_client_dir(c), "fetchlist"));
  return text ? fetchlist_parse(*text) : std::vector<FetchGroup>{};
}

int news_fetchlist_write(const NewsClient& c, const std::vector<FetchGroup>& groups) {
  std::string dir = news_client_dir(c);
  make_path(dir);
  int rc = file_write_atomic(path_join(dir, "fetchlist"), fetchlist_format(groups), false, 0640);
  if (rc) log_message("Couldn't write the fetch list: ", dir + ": " + error_text(rc));
  return rc;
}

void news_fetch_reset() { fetch() = Fetch{}; }

void news_fetch_register() {
  service_register({
      .number = svc::news_client,
      .name = "news client",
      .timeout = &config.nntp_sock_timeout,
      .paced_by_lines = false,
  });
  commit_register();
  command_register("newskick", [] { news_fetch_start(); });
}

}  // namespace velmor::news
