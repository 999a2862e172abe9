// Users and groups at start-up, on the control channel and from the
// administrator's command line.
#include "users/admin.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

#include "core/config.h"
#include "core/filecache.h"
#include "core/fileio.h"
#include "core/globals.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/strfmt.h"
#include "core/util.h"
#include "users/groups.h"
#include "users/users.h"

namespace velmor {

namespace {

// Only an empty path or a stat failure with ENOENT counts as missing. Any other stat error, such
// as EACCES, counts as present, so such a file is reported as unreadable rather than missing.
bool file_missing(const std::string& path) {
  struct stat st {};
  return path.empty() || (::stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

// Loads the user or the groups file with `loader`. A missing file is no
// failure: `missing` says what follows from it.
int load_file(const ConfigText& key, int (*loader)(const std::string&), const char* missing,
              const char* unreadable) {
  const std::string& path = text_of(key);
  int rc = loader(path);
  // A loader result of 1 counts as a missing file only when the path really is absent; start-up
  // then logs `missing` and carries on with 0.
  if (rc == 1 && file_missing(path)) {
    log_message(missing, path);
    return 0;
  }
  // Every other nonzero result, including 1 for a file that exists, is logged as unreadable and
  // passed up unchanged.
  if (rc != 0) log_message(unreadable, path);
  return rc;
}

int load_users() {
  return load_file(config.file_user_dbase, user_load, "User database file missing, nobody can log in: ",
                   "User database file cannot be read: ");
}

int load_groups() {
  return load_file(config.file_user_groups, groups_load,
                   "User group file missing, every service is refused: ",
                   "User group file cannot be read: ");
}

// A reload: a file that cannot be read leaves the table in use as it was
// (at start-up a missing file means an empty one; on a reload it is far
// more likely a slip than a wish to lock everyone out).
int reload_file(const ConfigText& key, int (*load)(), const char* what) {
  const std::string& path = text_of(key);
  // The file is opened first, and the descriptor is kept only so it gets closed. This proves the
  // file can be read before load() runs; groups_load clears the group list before it reads, so
  // without this check a vanished groups file would empty the table in use.
  UniqueFd probe(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!probe) {
    log_message(strprintf("Not reloaded: the %s, %s: %s; the one in use stays", what, path.c_str(),
                          path.empty() ? "no file is configured" : std::strerror(errno)));
    return 1;
  }
  int rc = load();
  // A failed load is logged with the file's path but returns its own code; the earlier open check
  // does not cover failures while parsing.
  log_message(rc == 0 ? "Reloaded the " : "Reload failed: the ", std::string(what) + " from " + path);
  return rc;
}

// "change pass": 1 when the old password is wrong, 2 changed, 0 failed.
int change_password(std::string_view name, std::string_view old_password,
                    std::string_view new_password) {
  // The old password is checked first, and any nonzero result from the check gives 1 before the
  // record is looked up.
  if (user_check_password(name, old_password) != 0) {
    log_message("Password change refused for ", name);
    return 1;
  }
  const UserRecord* user = user_find(name);
  // 0 for a missing record or an empty new password, even after the old password checked out.
  if (!user || new_password.empty()) return 0;
  // The record's own login, not the name as typed, is what gets changed and logged, so the stored
  // spelling is used.
  std::string login = user->login;
  if (user_set_password(login, new_password) != UserChange::done) {
    log_message("Password change failed: ", user_last_error());
    return 0;
  }
  log_message("Password changed for ", login);
  return 2;
}

// ---- the command line -------------------------------------------------------

struct Request {
  // Set by exactly one of --adduser, --passwd or --deluser; none means only modifier options were
  // given, or nothing.
  enum class Action { none, add, passwd, remove } action = Action::none;
  std::string name;
  // Optional, so an absent --password can be told apart from an empty one: absent means the
  // password is read from standard input.
  std::optional<std::string> password, full_name, home;
  // Group 0 unless --group is given.
  int group = 0;
};

// Holds the command from users_command_options until users_command_run reads it.
Request& request() {
  static Request r;
  return r;
}

// Fills `req` from one option and its value; an error text when it is wrong.
std::optional<std::string> take_option(std::string_view option, const char* value, Request& req) {
  // The option is a string_view that need not end in NUL, so it is printed with an explicit
  // length.
  if (!value) return strprintf("%.*s needs a value", static_cast<int>(option.size()), option.data());
  Request::Action action = option == "--adduser"  ? Request::Action::add
                           : option == "--passwd" ? Request::Action::passwd
                           : option == "--deluser" ? Request::Action::remove
                                                   : Request::Action::none;
  if (action != Request::Action::none) {
    // A second action option is refused, even when it repeats the same option.
    if (req.action != Request::Action::none) return "give only one of --adduser, --passwd, --deluser";
    req.action = action;
    req.name = value;
  } else if (option == "--password") {
    req.password = value;
  } else if (option == "--full-name") {
    req.full_name = value;
  } else if (option == "--home") {
    req.home = value;
  } else {
    // Reached only for --group, since callers pass only options that is_user_option accepted. The
    // whole value must be digits with an optional '-': "12x" and "+3" fail, "-3" gives -3.
    std::string_view g = value;
    auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), req.group);
    if (ec != std::errc() || end != g.data() + g.size()) return "--group needs a number";
  }
  return std::nullopt;
}

bool is_user_option(std::string_view arg) {
  for (std::string_view o : {"--adduser", "--passwd", "--deluser", "--password", "--full-name",
                             "--home", "--group"}) {
    if (arg == o) return true;
  }
  return false;
}

// Reads one line from the terminal without echo, after a prompt on stderr.
std::optional<std::string> read_hidden(const char* prompt) {
  // The prompt goes to stderr so that stdout carries only the command's results.
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios saved {};
  // When standard input is not a terminal, tcgetattr fails and the line is read with echo left as
  // it is.
  bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH discards typed-ahead input that has not been read yet, both when echo is turned
    // off and when it is restored.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // The user's Enter was not echoed, so a newline is written to end the prompt line.
  std::fputs("\n", stderr);
  if (!got) return std::nullopt;
  return line;
}

// The new password: from --password, else from standard input (asked twice
// on a terminal).
std::optional<std::string> new_password(const Request& req, std::string& error) {
  // --password takes precedence even when it is empty; the callers refuse an empty password
  // afterwards.
  if (req.password) return req.password;
  std::string line;
  if (isatty(STDIN_FILENO)) {
    auto first = read_hidden("New password: ");
    // The second prompt appears only if the first got a line; end of input at either prompt gives
    // "no password given".
    auto second = first ? read_hidden("Retype new password: ") : std::nullopt;
    if (!first || !second) {
      error = "no password given";
      return std::nullopt;
    }
    if (*first != *second) {
      error = "the passwords differ";
      return std::nullopt;
    }
    line = *first;
  } else if (!std::getline(std::cin, line)) {
    error = "no password given on standard input";
    return std::nullopt;
  }
  // A trailing CR, such as from a file with CRLF line ends, is dropped from terminal and piped
  // input, but not from a --password value.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A configured path: relative ones are under the installation folder.
std::string in_root(const std::string& path) {
  // "/srv/home/ann" is kept as it is, while "home/ann" becomes path_join(paths.root, "home/ann");
  // an empty path is joined too.
  return !path.empty() && path[0] == '/' ? path : path_join(paths.root, path);
}

// Tells a running daemon to reload the user file: a datagram to the control
// socket. False when no daemon listens there.
bool tell_daemon(std::string_view command) {
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // addr was zeroed, so copying size() bytes leaves a NUL after the path; a path that fills
  // sun_path exactly would have no NUL, so it gives false.
  if (paths.control.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, paths.control.data(), paths.control.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Sending to a path that no socket is bound to fails, which is how "no daemon" shows up; a short
  // send also counts as failure.
  ssize_t sent = ::sendto(fd, command.data(), command.size(), 0,
                          reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  return sent == static_cast<ssize_t>(command.size());
}

// The demo user's password is kept where demo.sh shows it from: written
// by --init with the user, kept current by --passwd demo, removed with the
// user. Only while the file exists: deleting it ends the keeping.
constexpr const char* kDemoUser = "demo";

// Always under paths.root, wherever the user file itself is configured.
std::string demo_login_path() { return path_join(paths.root, "demo-login"); }

std::string demo_login_text(std::string_view password) {
  return "Demo login: " + std::string(kDemoUser) + "  password: " + std::string(password) + "\n";
}

// Always 1, so callers can return it directly as the exit status.
int fail(const std::string& text) {
  std::fprintf(stderr, "velmor: %s\n", text.c_str());
  return 1;
}

}  // namespace

// Users are loaded first, and groups are not loaded if that fails. The hooks are filled only after
// both loads succeed, so a failed start-up leaves them as they were.
int users_init() {
  log_message("Loading user database");
  if (int rc = load_users(); rc != 0) {
    std::printf("User database init failed\n");
    return rc;
  }
  log_message("Loading user group options");
  if (int rc = load_groups(); rc != 0) {
    std::printf("User group options init failed\n");
    return rc;
  }
  // Reloads go through reload_file, which refuses a file it cannot open; at start-up a missing
  // file is accepted instead.
  hooks.reload_users = [] { return reload_file(config.file_user_dbase, load_users, "user database"); };
  hooks.reload_groups = [] { return reload_file(config.file_user_groups, load_groups, "user group options"); };
  hooks.change_password = change_password;
  hooks.default_group = group_default;
  return 0;
}

// Options are taken out of argv in place. For example, "velmor --root /x --adduser ann" leaves
// "velmor --root /x" with argc 3. Each user option always takes the next argument as its value.
int users_command_options(int& argc, char** argv) {
  Request& req = request();
  int kept = 1;
  bool any = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!is_user_option(arg)) {
      argv[kept++] = argv[i];
      continue;
    }
    any = true;
    // The next argument is taken even when it looks like an option: "--adduser --password" makes
    // "--password" the name.
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    if (auto error = take_option(arg, value, req)) {
      fail(*error);
      return 2;
    }
  }
  argc = kept;
  // argv[argc] is set back to null, as in the argv that main receives.
  argv[kept] = nullptr;
  if (!any) return 0;
  // Options were given but none of them was an action, so there is no command to run.
  if (req.action == Request::Action::none) {
    fail("--password, --full-name, --home and --group go with --adduser or --passwd");
    return 2;
  }
  return 1;
}

int users_command_run() {
  const Request& req = request();
  // The configuration supplies the user file's path, and chdir to the root makes relative
  // configured paths resolve under it.
  if (config_load() != 0) return 1;
  if (::chdir(paths.root.c_str()) != 0) {
    return fail(strprintf("cannot enter %s: %s", paths.root.c_str(), std::strerror(errno)));
  }
  const std::string& users_path = text_of(config.file_user_dbase);
  if (users_path.empty()) return fail("file.user.dbase is not set in the configuration");
  // A missing user file is accepted as at start-up; any other load failure stops the command
  // before anything is changed.
  if (int rc = user_load(users_path); rc != 0 && !(rc == 1 && file_missing(users_path))) {
    return fail(strprintf("cannot read the user file %s", users_path.c_str()));
  }

  std::string error;
  // Looked up once before the switch; only --passwd uses it.
  const UserRecord* user = user_find(req.name);
  switch (req.action) {
    case Request::Action::add: {
      // The default home is home/<name>, and a relative --home also goes under the root.
      std::string home = in_root(req.home.value_or(path_join("home", req.name)));
      auto password = new_password(req, error);
      if (!password) return fail(error);
      // An empty password is refused both here and in --passwd.
      if (password->empty()) return fail("the password is empty");
      if (user_add(req.name, *password, req.full_name.value_or(""), home, req.group) != UserChange::done)
        return fail(user_last_error());
      // The home folder is made only after the user is added.
      make_path(home);
      if (hooks.home_made) hooks.home_made(home);
      std::printf("Added user %s (home %s, group %d)\n", req.name.c_str(), home.c_str(), req.group);
      // The groups file is read only to warn: the message appears when the file loads, the given
      // group has no set of its own, and a default set exists. Otherwise nothing is printed.
      if (groups_load(text_of(config.file_user_groups)) == 0 && !group_find(req.group) && group_default()) {
        std::printf("Group %d has no option set: the default group applies\n", req.group);
      }
      break;
    }
    case Request::Action::passwd: {
      // The found record's login must equal the given name apart from case; its stored spelling is
      // then used.
      if (!user || !str_iequals(user->login, req.name)) return fail("no user " + req.name);
      std::string login = user->login;
      auto password = new_password(req, error);
      if (!password) return fail(error);
      if (password->empty()) return fail("the password is empty");
      if (user_set_password(login, *password) != UserChange::done) return fail(user_last_error());
      std::printf("Changed the password of %s\n", login.c_str());
      // demo-login is rewritten only while it exists as a regular file, so deleting it stops the
      // updates.
      if (login == kDemoUser && file_is_regular(demo_login_path()) &&
          file_write_atomic(demo_login_path(), demo_login_text(*password), false, 0600) != 0)
        std::printf("Couldn't update %s: it holds the old password\n", demo_login_path().c_str());
      break;
    }
    case Request::Action::remove:
      if (user_remove(req.name) != UserChange::done) return fail(user_last_error());
      std::printf("Removed user %s (the home folder is left as it is)\n", req.name.c_str());
      // The unlink result is ignored, so an absent demo-login file is fine.
      if (req.name == kDemoUser) ::unlink(demo_login_path().c_str());
      break;
    case Request::Action::none:
      break;
  }
  // The file change stands and 0 is returned whether or not a daemon receives the reload request.
  if (tell_daemon("reload users")) {
    std::printf("The running suite reloads the user database\n");
  } else {
    std::printf("No suite runs at %s: it reads the change when it starts\n", paths.control.c_str());
  }
  return 0;
}

int users_make_demo() {
  config_load_file(paths.master());
  const std::string& configured = text_of(config.file_user_dbase);
  // Falls back to config/users under the root when the master file names no user file.
  std::string users_file = in_root(configured.empty() ? "config/users" : configured);
  int rc = user_load(users_file);
  if (rc != 0 && !(rc == 1 && file_missing(users_file))) {
    std::printf("Couldn't read the user file %s\n", users_file.c_str());
    return 1;
  }
  // Any existing user means nothing is done and 0 is returned.
  if (!user_list().empty()) return 0;  // an installation that has users keeps them
  std::string password = random_password(12);
  // A result shorter than 12 characters is taken to mean there was no random source.
  if (password.size() != 12) {
    std::printf("No random source for the demo password\n");
    return 1;
  }
  std::string home = in_root("home/demo");
  // Recorded before user_add, because user_add can leave a "~" copy of the previous file; a copy
  // that did not exist before is deleted afterwards.
  const bool had_backup = file_size(users_file + "~") >= 0;
  if (user_add(kDemoUser, password, "Demo User", home, 1) != UserChange::done) {
    std::printf("Couldn't add the demo user: %s\n", user_last_error().c_str());
    return 1;
  }
  // The backup of a file --init wrote a moment ago keeps nothing.
  if (!had_backup) ::unlink((users_file + "~").c_str());
  make_path(home);
  std::string line = demo_login_text(password);
  // The login line is printed before the file is written, so the password is shown even if the
  // write fails.
  std::fputs(line.c_str(), stdout);
  if (file_write_atomic(demo_login_path(), line, false, 0600) != 0)
    std::printf("Couldn't write %s: keep the password above\n", demo_login_path().c_str());
  return 0;
}

}  // namespace velmor
