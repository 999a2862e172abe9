/*
 * Serves the administration pages. One ConfigApp is made for each page request; it answers the
 * page's variables, runs its loops and carries out its change actions. A loop copies its table
 * when it starts: users, group sets, aliases, news groups, upstreams, proxy requests or scheduled
 * tasks. Variable lookups then read the entry the loop is on. A change action needs a request that
 * may change things and, except for a reader's own password, the misc.config flag of the reader's
 * group set. It checks the form fields, writes through the module that owns the data and leaves a
 * Result, which the page reads back as "result".
 */
#include "web/apps/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <optional>

#include "core/commands.h"
#include "core/fileio.h"
#include "core/globals.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "core/util.h"
#include "mail/queue/alias.h"
#include "mail/queue/queue.h"
#include "news/fetch/clients.h"
#include "news/fetch/fetch.h"
#include "news/store/names.h"
#include "news/store/store.h"
#include "proxy/cache/requests.h"
#include "users/groups.h"
#include "users/users.h"
#include "web/apps/config/listform.h"

namespace velmor::web::config {

namespace {

// The five time fields of a task, in the order of ScheduleTask's members. task_form uses them as
// the fields to fill, and the "scheduler" variables use them to pick the member that matches a
// name.
constexpr std::string_view kTaskTimes[] = {"mins", "hours", "wdays", "mdays", "months"};

// A home folder for a new or changed user: a name below the installation's
// home folder, or an absolute path inside it; nullopt for anything else
// ("..", an empty step, a line end).
std::optional<std::string> home_path(std::string_view dir) {
  // For example, with paths.root "/srv/v" the root is "/srv/v/home". Both "ann" and
  // "/srv/v/home/ann" then give "/srv/v/home/ann", while "/srv/v/homeless" fails the prefix test
  // because the slash after the root is part of what must match.
  std::string root = path_join(paths.root, "home");
  std::string_view rel = dir;
  // A path that is exactly the root, or the root with only a slash after it, leaves rel empty and
  // is refused below.
  if (!dir.empty() && dir[0] == '/') {
    if (dir.substr(0, root.size() + 1) != root + "/") return std::nullopt;
    rel = dir.substr(root.size() + 1);
  }
  // Comma and colon are also refused, on top of whatever plain_value refuses by itself.
  if (rel.empty() || !plain_value(rel, ",:")) return std::nullopt;
  // Walks the steps between slashes, including the one after the last slash. So "ann/" ends with
  // an empty step and is refused, and so are "a//b" and "a/../b".
  for (std::size_t at = 0; at <= rel.size();) {
    std::size_t end = std::min(rel.find('/', at), rel.size());
    std::string_view step = rel.substr(at, end - at);
    if (step.empty() || step == "." || step == "..") return std::nullopt;
    at = end + 1;
  }
  return path_join(root, rel);
}

// The folder counts as made only if stat then finds a directory there. A plain file already at the
// path makes this false. The home_made hook runs only after that check passes.
bool make_home(const std::string& home) {
  make_path(home);
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (hooks.home_made) hooks.home_made(home);
  return true;
}

// Only plain decimal digits are accepted: no sign, no blanks, at most nine digits, so the value
// always fits an int. "0042" gives 42, while "-1", "4x" and "1234567890" give `fallback`.
int number_of(std::string_view text, int fallback = -1) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fallback;
  return std::atoi(std::string(text).c_str());
}

// A missing user is reported to the page as a bad field, the same as a refused value.
Result result_of(UserChange change) {
  switch (change) {
    case UserChange::done: return Result::ok;
    case UserChange::exists: return Result::exists;
    case UserChange::not_saved: return Result::not_saved;
    case UserChange::bad_field:
    case UserChange::not_found: break;
  }
  return Result::bad_field;
}

// Alias names and targets are words of the alias file: no blank, comma or
// line end, and a name never starts as a comment line does.
ListForm alias_form() {
  ListForm form;
  form.key_field = "alias";
  form.fill = {"entry", "type"};
  form.append = true;
  form.rename_clears = true;
  form.follows = "entry";
  // The "type" input, and an "entry" left blank, only have to pass plain_value. Every other value
  // must be non-empty and free of comma, blank and tab, and an alias name must also not start with
  // '#' or '|'.
  form.storable = [](std::string_view name, std::string_view value) {
    if (name == "type" || (name == "entry" && value.empty())) return plain_value(value);  // unused inputs
    if (value.empty() || !plain_value(value, ", \t")) return false;
    return name != "alias" || (value[0] != '#' && value[0] != '|');
  };
  return form;
}

// An entry of the form and the kind its "type" letter names: 'a' an
// outside address, 'l' a list file, 't' a file the message is kept in;
// anything else as the text reads.
velmor::mail::AliasTarget alias_target(const std::string& text, std::string_view type) {
  // Only the first letter of "type" counts, in either case, so "T" and "text" both mean 't'. The
  // caller passes only non-empty entries, so text[0] exists.
  char kind = type.empty() ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(type[0])));
  // A 't' entry gets a '#' in front unless it already starts with one, so "archive" is parsed as
  // "#archive". An 'l' entry gets a '$' in front only when it has no '$' anywhere in it.
  if (kind == 't' && text[0] != '#') return velmor::mail::alias_parse_target("#" + text);
  if (kind == 'l' && text.find('$') == std::string::npos) return velmor::mail::alias_parse_target("$" + text);
  return velmor::mail::alias_parse_target(text);
}

std::string target_text(const velmor::mail::AliasTarget& t) {
  // Turns a target back into entry text: '!' when bang is set, then '#' for a file target, then
  // its text. This is how the form shows each target of an alias.
  return std::string(t.bang ? "!" : "") + (t.kind == velmor::mail::AliasKind::file ? "#" : "") + t.text;
}

ListForm task_form() {
  ListForm form;
  form.key_field = "command";
  form.fill.assign(std::begin(kTaskTimes), std::end(kTaskTimes));
  form.storable = [](std::string_view name, std::string_view value) {
    // A command must pass plain_value and must not start with '|', a blank or a tab. A time field
    // must be 1 to 30 characters with no blank or tab.
    if (name == "command") return plain_value(value) && value[0] != '|' && value[0] != ' ' && value[0] != '\t';
    return !value.empty() && value.size() <= 30 && plain_value(value, " \t");
  };
  return form;
}

// A cache request: its URL one word of the list file, "depth" and "check"
// (hours between runs) small numbers.
ListForm cachereq_form() {
  ListForm form;
  form.key_field = "url";
  form.fill = {"depth", "check"};
  form.storable = [](std::string_view name, std::string_view value) {
    if (name == "url") return value.find("://") != std::string_view::npos && plain_value(value, " \t");
    // An empty depth or check is allowed here. A non-empty one must be a plain non-negative number
    // of at most nine digits.
    return value.empty() || number_of(value) >= 0;
  };
  return form;
}

std::string stamp_text(const velmor::news::RunTime& t) {
  char out[40];
  // Each part is at least two digits with a leading zero, so year 23, month 4, day 5 at 6:07:08
  // reads "23/04/05 06:07.08". client_from reads the same form back.
  std::snprintf(out, sizeof out, "%02d/%02d/%02d %02d:%02d.%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return out;
}

// An upstream as the form gives it, or nullopt when a value would not read
// back from the clients file as written (a blank, a separator, a line end)
// or is out of range. `old` supplies what the form leaves empty.
std::optional<velmor::news::NewsClient> client_from(const std::function<std::string(std::string_view)>& field,
                                                    const velmor::news::NewsClient& old) {
  // Starts as a copy of `old`, so every field the form leaves empty keeps its current value. For a
  // new upstream, `old` is a default NewsClient.
  velmor::news::NewsClient c = old;
  auto text = [&](std::string_view name, std::string& into) {
    std::string v = field(name);
    if (!v.empty()) into = v;
  };
  text("hostname", c.host);
  text("username", c.user);
  text("password", c.password);
  // "-" clears the directory. Any other non-empty value replaces it, and it is checked further
  // down.
  if (std::string dir = field("dir"); !dir.empty()) c.directory = dir == "-" ? std::string() : dir;
  // An empty field keeps the old number. Otherwise it must be a plain number from 0 to `most`:
  // port 65535, the others 2^30.
  auto number = [&](std::string_view name, auto& into, int most) {
    std::string v = field(name);
    if (v.empty()) return true;
    int n = number_of(v);
    if (n < 0 || n > most) return false;
    into = n;
    return true;
  };
  if (!number("port", c.port, 65535) || !number("period", c.interval, 1 << 30) ||
      !number("busy_wait", c.number3, 1 << 30) || !number("busy_retries", c.number4, 1 << 30))
    return std::nullopt;
  std::string type = field("fetchtype");
  // Only "newnews" and "xhdr", in any case, change the fetch method. Any other value leaves the
  // flag as it was.
  if (str_iequals(type, "newnews")) c.flags |= velmor::news::kClientNewnews;
  else if (str_iequals(type, "xhdr")) c.flags &= ~velmor::news::kClientNewnews;
  if (std::string stamp = field("stamp"); !stamp.empty()) {
    velmor::news::RunTime t;
    char tail = 0;
    // "never" resets last_run to a default-built RunTime.
    if (str_iequals(stamp, "never")) c.last_run = t;
    else if (std::sscanf(stamp.c_str(), "%d/%d/%d %d:%d.%d%c", &t.year, &t.month, &t.day, &t.hour, &t.minute,
                         &t.second, &tail) == 6 && t.year >= 0 && t.year < 1000 && t.month >= 0 && t.month < 12 &&
             t.day >= 0 && t.day <= 31 && t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 &&
             t.second >= 0 && t.second < 61)
      c.last_run = t;
    else
      return std::nullopt;
  }
  // The host must start with a letter or digit. That also refuses an empty host, which gives '\0'
  // here.
  const char first = c.host.empty() ? '\0' : c.host[0];
  if (!std::isalnum(static_cast<unsigned char>(first)) || !plain_value(c.host, " \t;@:/") ||
      !plain_value(c.user, " \t:@") || !plain_value(c.password, " \t") || !plain_value(c.directory, " \t") ||
      (c.user.empty() && !c.password.empty()))
    return std::nullopt;
  // A directory must be absolute and must not contain "/..".
  if (!c.directory.empty() && (c.directory[0] != '/' || c.directory.find("/..") != std::string::npos))
    return std::nullopt;
  // What is written must read back as the same upstream.
  velmor::news::ClientsFile back = velmor::news::clients_parse(velmor::news::client_line(c));
  // Turns down a line that parses into zero or two upstreams, a different upstream, or a password
  // that does not come back as it went in.
  if (back.clients.size() != 1 || !back.clients[0].same_upstream(c) || back.clients[0].password != c.password)
    return std::nullopt;
  return c;
}

class ConfigApp final : public Application {
 public:
  // A reader with no group set, or whose set lacks the misc.config flag, is not an admin. Such a
  // reader gets only "result" from the variables and empty loops, and may use only "update user".
  explicit ConfigApp(const PageRequest& r) : request_(r) {
    group_ = user_group(r.user);
    admin_ = group_ && group_->flag("misc.config");
  }

  Value variable(std::string_view name) override {
    // Given to every reader, admin or not, so a page can show the outcome of a refused change. The
    // number is the Result's value as an int.
    if (str_iequals(name, "result")) return Value::of(std::to_string(static_cast<int>(result_)));
    if (!admin_) return Value::none();
    // The page language's own "user login" and "user dir" (the reader's)
    // come first; "user list ..." name the listed user's.
    if (str_iequals(name, "user login") || str_iequals(name, "user list login"))
      return user_ ? Value::of(user_->login) : Value::none();
    if (str_iequals(name, "user name") || str_iequals(name, "user list name"))
      return user_ ? Value::of(user_->full_name) : Value::none();
    if (str_iequals(name, "user dir") || str_iequals(name, "user list dir"))
      return user_ ? Value::of(user_->home) : Value::none();
    // user_ is the copy of the user the "user list" loop is on. It is empty before that loop runs
    // and again after it ends.
    if (str_iequals(name, "user group")) return user_ ? Value::of(std::to_string(user_->group)) : Value::none();
    if (str_iequals(name, "user group select")) {
      // "selected" only while a "user list" row and an "all groups" set are both current and the
      // user belongs to that set. This lets a nested loop mark the user's group in a drop-down.
      return user_ && set_ && user_->group == set_->number ? Value::of("selected") : Value::none();
    }
    // Inside an "active" loop, every "group ..." name is taken as a news-group variable, before
    // the group-set names below, so "group name" then gives the news group's name.
    if (active_ && str_istarts_with(name, "group ")) return active_variable(name.substr(6));
    if (str_iequals(name, "group name")) return set_ ? Value::of(set_->text("group.name")) : Value::none();
    if (str_iequals(name, "group number")) return set_ ? Value::of(std::to_string(set_->number)) : Value::none();
    if (str_istarts_with(name, "group option ")) {
      // Outside an "all groups" loop, this falls back to the set picked by "set select group id".
      // substr(13) skips "group option ".
      std::shared_ptr<const GroupOptions> set = set_ ? set_ : group_find(selected_);
      std::optional<std::string> v = set ? group_option(*set, name.substr(13)) : std::nullopt;
      return v ? Value::of(*v) : Value::none();
    }
    if (str_iequals(name, "group selected")) return Value::of(std::to_string(selected_));
    if (alias_ && str_iequals(name, "alias alias")) return Value::of(alias_->name);
    if (alias_ && str_iequals(name, "alias entries")) return Value::of(std::to_string(alias_->targets.size()));
    if (alias_ && str_istarts_with(name, "alias entry ")) {
      // Entries are counted from 1. "alias entry 2" gives the second target, and 0 or a number
      // past the end gives nothing.
      int n = number_of(trim_blanks(name.substr(12)));
      if (n >= 1 && static_cast<std::size_t>(n) <= alias_->targets.size())
        return Value::of(target_text(alias_->targets[static_cast<std::size_t>(n - 1)]));
      return Value::none();
    }
    if (client_ && str_istarts_with(name, "client ")) return client_variable(name.substr(7));
    if (request_at_ && str_istarts_with(name, "cachereq ")) {
      std::string_view what = name.substr(9);
      if (str_iequals(what, "url")) return Value::of(request_at_->url);
      if (str_iequals(what, "depth")) return Value::of(std::to_string(request_at_->depth));
      // The period is kept in seconds and shown in whole hours, so 7200 shows as "2".
      if (str_iequals(what, "check")) return Value::of(std::to_string(request_at_->period / 3600));
      return Value::none();
    }
    if (str_istarts_with(name, "scheduler ") && task_) {
      std::string_view what = name.substr(10);
      if (str_iequals(what, "command")) return Value::of(task_->command);
      // Same order as kTaskTimes, so index i picks the matching member.
      const std::string* fields[] = {&task_->mins, &task_->hours, &task_->wdays, &task_->mdays, &task_->months};
      for (std::size_t i = 0; i < std::size(kTaskTimes); ++i)
        if (str_iequals(what, kTaskTimes[i])) return Value::of(*fields[i]);
    }
    return Value::none();
  }

  ActionResult action(std::string_view function, std::string_view argument, OutputSink&) override {
    if (str_iequals(function, "set select group id")) {
      // The action's argument wins over the fields. After it comes the body's "group" field, then
      // the first "group" query field. Anything that is not a plain number selects set 0.
      std::string group = field("group");
      for (const auto& [n, v] : request_.query_fields)
        if (group.empty() && str_iequals(n, "group")) group = v;
      selected_ = number_of(argument.empty() ? group : argument, 0);
      return ActionResult::done;
    }
    bool own = str_iequals(function, "update user");
    // Only these functions change anything. Any other function name falls through as done, with no
    // check and no change to result_.
    static constexpr std::string_view kChanging[] = {"update user",  "create user",  "user manage update",
                                                     "create group", "update group", "manage group",
                                                     "config schedule", "update active groups", "config alias",
                                                     "update clients", "add groups", "config cachereq",
                                                     "debatch", "kick fetchers", "article expire", "article delete"};
    if (std::none_of(std::begin(kChanging), std::end(kChanging), [&](std::string_view f) { return str_iequals(f, function); }))
      return ActionResult::done;
    // This check runs before any dispatch, so a request that may not change things never reaches
    // any of the handlers below.
    if (!request_.may_change || (!own && !admin_)) {
      result_ = Result::refused;
      return ActionResult::done;
    }
    // Functions that none of these branches catch are "debatch", "kick fetchers", "article expire"
    // and "article delete". All four go to news_admin.
    if (own) result_ = update_own_password();
    else if (str_iequals(function, "create user")) result_ = create_user();
    else if (str_iequals(function, "user manage update")) result_ = manage_users();
    else if (str_iequals(function, "create group")) result_ = put_group(true);
    else if (str_iequals(function, "update group")) result_ = put_group(false);
    else if (str_iequals(function, "manage group")) result_ = manage_groups();
    else if (str_iequals(function, "config schedule")) result_ = edit_schedule();
    else if (str_iequals(function, "update active groups")) result_ = update_active();
    else if (str_iequals(function, "config alias")) result_ = edit_aliases();
    else if (str_iequals(function, "update clients")) result_ = update_clients();
    else if (str_iequals(function, "add groups")) result_ = add_groups();
    else if (str_iequals(function, "config cachereq")) result_ = edit_cachereqs();
    else result_ = news_admin(function);
    // Only a change that succeeded is logged, with the function name and the reader.
    if (result_ == Result::ok) log_message("WEB administration: " + std::string(function) + " by ", request_.user);
    return ActionResult::done;
  }

  void loop_start(std::string_view name) override {
    if (str_iequals(name, "user list")) {
      users_.clear();
      // The records are copied, not their pointers, because a pointer from user_list stops being
      // valid once that user is removed or the table is reloaded.
      if (admin_)
        for (const UserRecord* u : user_list()) users_.push_back(*u);
      user_at_ = 0;
      user_.reset();
    } else if (str_iequals(name, "all groups")) {
      sets_.clear();
      // Each loop's list is copied at its start and left empty for a non-admin. The current entry
      // is cleared, so variables give nothing until the first loop_next.
      if (admin_) sets_.assign(group_list().begin(), group_list().end());
      set_at_ = 0;
      set_.reset();
    } else if (str_iequals(name, "mail alias")) {
      aliases_ = admin_ ? velmor::mail::alias_table() : std::vector<velmor::mail::AliasEntry>{};
      alias_at_ = 0;
      alias_.reset();
    } else if (str_iequals(name, "active")) {
      // These are pointers into the news module's table, not copies. active_ points at one of them
      // while the loop runs.
      news_ = admin_ ? velmor::news::news_groups() : std::vector<velmor::news::NewsGroup*>{};
      news_at_ = 0;
      active_ = nullptr;
    } else if (str_iequals(name, "clients")) {
      clients_ = admin_ ? velmor::news::news_clients_read().clients : std::vector<velmor::news::NewsClient>{};
      client_at_ = 0;
      client_.reset();
    } else if (str_iequals(name, "cachereq")) {
      const auto& queue = velmor::proxy::cache::suite_requests().requests();
      requests_.clear();
      if (admin_) requests_.assign(queue.begin(), queue.end());
      requests_next_ = 0;
      request_at_.reset();
    } else if (str_iequals(name, "scheduler")) {
      tasks_ = admin_ ? schedule_tasks() : std::vector<ScheduleTask>{};
      task_at_ = 0;
      task_.reset();
    }
  }

  LoopStep loop_next(std::string_view name) override {
    if (str_iequals(name, "user list")) return step(users_, user_at_, user_);
    if (str_iequals(name, "all groups")) {
      // This is written out by hand rather than through step, because set_ is a shared_ptr, not an
      // optional.
      if (set_at_ >= sets_.size()) {
        set_.reset();
        return LoopStep::end;
      }
      set_ = sets_[set_at_++];
      return LoopStep::again;
    }
    if (str_iequals(name, "scheduler")) return step(tasks_, task_at_, task_);
    if (str_iequals(name, "mail alias")) return step(aliases_, alias_at_, alias_);
    if (str_iequals(name, "clients")) return step(clients_, client_at_, client_);
    if (str_iequals(name, "cachereq")) return step(requests_, requests_next_, request_at_);
    if (str_iequals(name, "active")) {
      active_ = news_at_ < news_.size() ? news_[news_at_++] : nullptr;
      return active_ ? LoopStep::again : LoopStep::end;
    }
    return LoopStep::end;
  }

 private:
  template <typename T>
  static LoopStep step(const std::vector<T>& list, std::size_t& at, std::optional<T>& current) {
    if (at >= list.size()) {
      current.reset();
      return LoopStep::end;
    }
    current = list[at++];
    return LoopStep::again;
  }

  // Gives the first body field whose name matches in any case, or "" when there is none. Query
  // fields are not searched.
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : request_.body_fields)
      if (str_iequals(n, name)) return v;
    return {};
  }
  // Gives every body field with that name, in form order, such as each ticked "selected" or
  // "remove".
  std::vector<std::string> fields(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : request_.body_fields)
      if (str_iequals(n, name)) out.push_back(v);
    return out;
  }

  // Needs the current password, so a session left open elsewhere cannot
  // take the account.
  Result update_own_password() {
    std::string name = field("username");
    if (name.empty()) name = request_.user;
    // A reader can change only their own password. A "username" naming anyone else is refused.
    if (!str_iequals(name, request_.user)) return Result::refused;
    std::string fresh = field("newpass");
    if (fresh != field("newpass_vfy")) return Result::exists;  // 2: the new passwords differ
    if (fresh.empty()) return Result::bad_field;
    // Checked last, so a form refused for its new passwords costs no hash. Any answer but 0,
    // whether unknown user, empty or wrong, counts as a mismatch.
    if (user_check_password(request_.user, field("password")) != 0) return Result::mismatch;
    return result_of(user_set_password(request_.user, fresh));
  }

  Result create_user() {
    std::string login = field("login"), password = field("password"), verify = field("password_vfy");
    std::string real = field("real"), dir = field("dir");
    if (login.empty() || password.empty() || verify.empty() || real.empty() || dir.empty()) return Result::bad_field;
    if (password != verify) return Result::mismatch;
    // user_exists also matches dotted full names and initials. A login such as "a.lee" is
    // therefore refused as taken while a user "Ann Lee" exists.
    if (user_exists(login)) return Result::exists;
    // An empty or non-numeric group gives set 0. The set must exist (group_find), or the form is
    // refused.
    int group = number_of(field("group"), 0);
    std::optional<std::string> home = home_path(dir);
    // A login is a word of the user file and of logins elsewhere (IMAP,
    // Basic): no separators, no blanks.
    if (!home || !plain_value(login, ",: \t/") || !plain_value(password) || !plain_value(real, ",:") ||
        !group_find(group))
      return Result::bad_field;
    // The user is saved before the folder is made. When the folder cannot be made, the user stays
    // and no_home is returned.
    Result r = result_of(user_add(login, password, real, *home, group));
    if (r != Result::ok) return r;
    return make_home(*home) ? Result::ok : Result::no_home;
  }

  Result manage_users() {
    std::vector<std::string> remove = fields("remove");
    // Every login is checked before any is removed, so the reader's own name or an unknown name
    // anywhere in the list stops the action before any change.
    if (!remove.empty()) {
      for (const std::string& login : remove) {
        if (str_iequals(login, request_.user)) return Result::refused;  // never oneself
        if (!user_exists(login)) return Result::bad_field;
      }
      // Each removal is saved on its own. If one fails, the earlier ones stay removed.
      for (const std::string& login : remove)
        if (Result r = result_of(user_remove(login)); r != Result::ok) return r;
      return Result::ok;
    }
    std::string login = field("login");
    const UserRecord* u = user_find(login);
    // user_find also matches full names. The exact login check keeps "ann.lee" from editing user
    // "Ann" here.
    if (!u || !str_iequals(u->login, login)) return Result::bad_field;
    std::string real = field("real"), dir = field("dir"), group = field("group");
    // An empty "dir" keeps the current home and an empty "group" keeps the current group. A new
    // group must name an existing set.
    std::optional<std::string> home = dir.empty() ? std::optional<std::string>(u->home) : home_path(dir);
    int number = group.empty() ? u->group : number_of(group);
    if (!home || !plain_value(real, ",:") || !group_find(number)) return Result::bad_field;
    // The changes are saved one by one: password, name, home, group. When a later one fails, the
    // earlier ones stay saved. The home folder is made before the new home is stored.
    if (!field("passupdate").empty()) {
      std::string password = field("password");
      if (password.empty() || !plain_value(password)) return Result::bad_field;
      if (password != field("password_vfy")) return Result::mismatch;
      if (Result r = result_of(user_set_password(login, password)); r != Result::ok) return r;
    }
    if (!real.empty() && real != u->full_name) {
      if (Result r = result_of(user_set_name(login, real)); r != Result::ok) return r;
    }
    if (*home != u->home) {
      if (!make_home(*home)) return Result::no_home;
      if (Result r = result_of(user_set_home(login, *home)); r != Result::ok) return r;
    }
    if (number != u->group) return result_of(user_set_group(login, number));
    return Result::ok;
  }

  // "create group" makes a new set (a copy of "init" when given); "update
  // group" changes one. Each option of the set that the form names is set.
  Result put_group(bool create) {
    int number = number_of(field("number"));
    if (number < 0) return Result::bad_field;
    std::shared_ptr<const GroupOptions> old = group_find(number);
    // Creating needs a number that has no set yet (exists otherwise). Updating needs one that has
    // a set (bad_field otherwise).
    if (create == static_cast<bool>(old)) return create ? Result::exists : Result::bad_field;
    auto set = std::make_shared<GroupOptions>();
    if (old) {
      group_copy(*old, *set);
    } else if (std::shared_ptr<const GroupOptions> from = group_find(number_of(field("init")))) {
      group_copy(*from, *set);
    }
    set->number = number;
    std::string name = field("name");
    if (!name.empty() && !group_option(*set, "group.name", name)) return Result::bad_field;
    // Only fields with a '.' in the name and an exact match in group_option_keys count as options.
    // Other form fields, and keys differing only in case, are skipped. A value that group_option
    // refuses stops the whole update before anything is stored.
    for (const auto& [key, value] : request_.body_fields) {
      if (key.find(".") == std::string::npos || str_iequals(key, "group.name")) continue;
      const auto& keys = group_option_keys();
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
      if (!group_option(*set, key, value)) return Result::bad_field;
    }
    return group_store(std::move(set)) == 0 ? Result::ok : Result::not_saved;
  }

  // "name_N" renames set N, "remove_N" takes it out (not the default set,
  // and not while a user belongs to it).
  Result manage_groups() {
    // Fields are handled in form order and each is stored at once. Stopping at a bad field leaves
    // the earlier renames and removals in place.
    for (const auto& [key, value] : request_.body_fields) {
      bool rename = str_istarts_with(key, "name_"), remove = str_istarts_with(key, "remove_");
      if (!rename && !remove) continue;
      // substr skips "name_" (5 characters) or "remove_" (7). So "remove_12" means set 12.
      int number = number_of(std::string_view(key).substr(rename ? 5 : 7));
      std::shared_ptr<const GroupOptions> old = group_find(number);
      if (!old) return Result::bad_field;
      if (remove) {
        if (old == group_default()) return Result::exists;
        for (const UserRecord* u : user_list())
          if (u->group == number) return Result::exists;
        if (group_remove(number) != 0) return Result::not_saved;
      } else if (value != old->text("group.name")) {
        auto set = std::make_shared<GroupOptions>();
        group_copy(*old, *set);
        set->number = number;
        if (value.empty() || !group_option(*set, "group.name", value)) return Result::bad_field;
        if (group_store(std::move(set)) != 0) return Result::not_saved;
      }
    }
    return Result::ok;
  }

  Result edit_aliases() {
    std::vector<velmor::mail::AliasEntry>& table = velmor::mail::alias_table();
    std::vector<ListItem> items;
    for (const velmor::mail::AliasEntry& e : table) {
      // Each target becomes an "entry" field. A "type" field follows only when the form sends one.
      ListItem item{e.name, {}};
      for (const velmor::mail::AliasTarget& t : e.targets) item.fields.emplace_back("entry", target_text(t));
      items.push_back(std::move(item));
    }
    switch (walk_list_form(request_.body_fields, alias_form(), items)) {
      case ListEdit::refused: return Result::bad_field;
      case ListEdit::unchanged: return Result::ok;
      case ListEdit::changed: break;
    }
    std::vector<velmor::mail::AliasEntry> fresh;
    for (const ListItem& i : items) {
      velmor::mail::AliasEntry e{i.key, {}};
      for (std::size_t k = 0; k < i.fields.size(); ++k) {
        if (i.fields[k].first != "entry" || i.fields[k].second.empty()) continue;
        // A "type" field right after an entry sets its kind. Empty entries, such as blank form
        // rows, are skipped.
        bool typed = k + 1 < i.fields.size() && i.fields[k + 1].first == "type";
        e.targets.push_back(alias_target(i.fields[k].second, typed ? i.fields[k + 1].second : ""));
      }
      if (e.targets.empty()) return Result::bad_field;  // an alias stands for something
      fresh.push_back(std::move(e));
    }
    // The old table is kept until the save succeeds, and put back when alias_save fails, so the
    // table in memory keeps matching the file.
    std::vector<velmor::mail::AliasEntry> old = std::move(table);
    table = std::move(fresh);
    if (velmor::mail::alias_save() != 0) {
      table = std::move(old);
      return Result::not_saved;
    }
    return Result::ok;
  }

  Result edit_schedule() {
    std::vector<ScheduleTask>& tasks = schedule_tasks();
    std::vector<ListItem> items;
    for (const ScheduleTask& t : tasks) {
      items.push_back({t.command, {{"mins", t.mins}, {"hours", t.hours}, {"wdays", t.wdays},
                                   {"mdays", t.mdays}, {"months", t.months}}});
    }
    switch (walk_list_form(request_.body_fields, task_form(), items)) {
      case ListEdit::refused: return Result::bad_field;
      case ListEdit::unchanged: return Result::ok;
      case ListEdit::changed: break;
    }
    std::vector<ScheduleTask> fresh;
    for (const ListItem& i : items) {
      // The key becomes the command. A task missing any of the five time fields refuses the whole
      // edit, and nothing is saved.
      ScheduleTask t{i.get("mins"), i.get("hours"), i.get("wdays"), i.get("mdays"), i.get("months"), i.key};
      if (t.mins.empty() || t.hours.empty() || t.wdays.empty() || t.mdays.empty() || t.months.empty())
        return Result::bad_field;  // a new task names every time field
      fresh.push_back(std::move(t));
    }
    std::vector<ScheduleTask> old = std::move(tasks);
    tasks = std::move(fresh);
    if (schedule_save() != 0) {
      tasks = std::move(old);
      return Result::not_saved;
    }
    return Result::ok;
  }

  // The listed upstream. Its password is never put into a page: an empty
  // password field keeps it.
  Value client_variable(std::string_view what) const {
    const velmor::news::NewsClient& c = *client_;
    // After a step, client_at_ is the 1-based place of the current upstream. The first upstream
    // shows "1", which is the number update_clients expects in "client" and "remove".
    const std::string id = std::to_string(client_at_);
    if (str_iequals(what, "id") || str_iequals(what, "number")) return Value::of(id);
    if (str_iequals(what, "hostname")) return Value::of(c.host);
    if (str_iequals(what, "port")) return Value::of(std::to_string(c.port));
    if (str_iequals(what, "period")) return Value::of(std::to_string(c.interval));
    if (str_iequals(what, "busy wait")) return Value::of(std::to_string(c.number3));
    if (str_iequals(what, "busy retries")) return Value::of(std::to_string(c.number4));
    if (str_iequals(what, "username")) return Value::of(c.user);
    if (str_iequals(what, "dir")) return Value::of(c.directory);
    // The directory as the news module resolves it for this upstream, which can differ from the
    // stored value shown by "dir".
    if (str_iequals(what, "dir unix")) return Value::of(velmor::news::news_client_dir(c));
    if (str_iequals(what, "stamp")) return Value::of(stamp_text(c.last_run));
    bool newnews = c.flags & velmor::news::kClientNewnews;
    if (str_iequals(what, "newnews")) return newnews ? Value::of("yes") : Value::none();
    if (str_iequals(what, "xhdr")) return newnews ? Value::none() : Value::of("yes");
    // The number of groups on this upstream's fetch list, which is read from its file each time
    // this is asked.
    if (str_iequals(what, "groups")) return Value::of(std::to_string(velmor::news::news_fetchlist_read(c).size()));
    return Value::none();
  }

  // "update clients": "client" names the upstream to change by its place
  // in the list (none: a new one at the end); "remove" the one to take out.
  Result update_clients() {
    velmor::news::ClientsFile file = velmor::news::news_clients_read();
    auto& list = file.clients;
    // Takes a 1-based place such as "1" and gives index 0. Zero, a number past the end, or a
    // non-number gives nullopt.
    auto place = [&](const std::string& text) -> std::optional<std::size_t> {
      int n = number_of(text);
      if (n < 1 || static_cast<std::size_t>(n) > list.size()) return std::nullopt;
      return static_cast<std::size_t>(n - 1);
    };
    if (std::string gone = field("remove"); !gone.empty()) {
      auto at = place(gone);
      if (!at) return Result::bad_field;
      // Its comment lines stay, with the next upstream or at the end.
      std::string before = std::move(list[*at].before);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(*at));
      (*at < list.size() ? list[*at].before : file.after).insert(0, before);
    } else {
      std::string which = field("client");
      // The upstream changed, or none for a new one (a plain index: gcc's
      // -O2 took an optional index here for one read uninitialised).
      constexpr std::size_t kNew = static_cast<std::size_t>(-1);
      std::size_t at = kNew;
      if (!which.empty()) {
        auto found = place(which);
        if (!found) return Result::bad_field;
        at = *found;
      }
      velmor::news::NewsClient fresh;
      std::optional<velmor::news::NewsClient> c =
          client_from([this](std::string_view n) { return field(n); }, at != kNew ? list[at] : fresh);
      if (!c) return Result::bad_field;
      // A changed upstream may keep its own identity. Any other entry with the same upstream
      // refuses the change.
      for (std::size_t i = 0; i < list.size(); ++i)
        if (i != at && list[i].same_upstream(*c)) return Result::exists;
      if (at != kNew) {
        list[at] = std::move(*c);
      } else {
        c->before = std::move(file.after);  // the comments above stay above
        file.after.clear();
        list.push_back(std::move(*c));
      }
    }
    // The whole clients file, comments included, is written back in one call.
    return velmor::news::news_clients_write(file) == 0 ? Result::ok : Result::not_saved;
  }

  // "add groups": the groups chosen ("select_" and the name, or
  // "group_all" for every group of ours) join the fetch list of the
  // upstream "add_fetch_list", from their start.
  Result add_groups() {
    std::vector<velmor::news::NewsClient> list = velmor::news::news_clients_read().clients;
    int n = number_of(field("add_fetch_list"));
    // "add_fetch_list" is the upstream's 1-based place in the clients file.
    if (n < 1 || static_cast<std::size_t>(n) > list.size()) return Result::bad_field;
    const velmor::news::NewsClient& c = list[static_cast<std::size_t>(n - 1)];
    std::vector<std::string> names;
    if (!field("group_all").empty()) {
      for (const velmor::news::NewsGroup* g : velmor::news::news_groups()) names.push_back(g->name);
    } else {
      for (const auto& [key, value] : request_.body_fields) {
        if (!str_istarts_with(key, "select_")) continue;
        const velmor::news::NewsGroup* g = velmor::news::news_group(std::string_view(key).substr(7));
        // A single unknown group name refuses the whole request before the fetch list is touched.
        if (!g) return Result::bad_field;
        names.push_back(g->name);
      }
    }
    std::vector<velmor::news::FetchGroup> groups = velmor::news::news_fetchlist_read(c);
    std::size_t before = groups.size();
    // Names are compared in any case. Names already on the list, and repeats within the request,
    // are added only once, each with 0.
    for (const std::string& name : names)
      if (std::none_of(groups.begin(), groups.end(), [&](const auto& g) { return str_iequals(g.name, name); }))
        groups.push_back({name, 0});
    // When nothing new is added, the fetch list is not written.
    if (groups.size() == before) return Result::ok;
    return velmor::news::news_fetchlist_write(c, groups) == 0 ? Result::ok : Result::not_saved;
  }

  // The proxy's request queue through the list form: a request removed,
  // renamed (it keeps its place as a new one at the head) or given a new
  // depth or period; new ones wait to run now.
  Result edit_cachereqs() {
    namespace pc = velmor::proxy::cache;
    pc::RequestQueue& queue = pc::suite_requests();
    std::vector<ListItem> items;
    for (const pc::CacheRequest& r : queue.requests())
      items.push_back({r.url, {{"depth", std::to_string(r.depth)}, {"check", std::to_string(r.period / 3600)}}});
    switch (walk_list_form(request_.body_fields, cachereq_form(), items)) {
      case ListEdit::refused: return Result::bad_field;
      case ListEdit::unchanged: return Result::ok;
      case ListEdit::changed: break;
    }
    std::vector<std::string> gone;
    // Requests whose URL no longer matches any item key, in any case, are taken out of the queue
    // first.
    for (const pc::CacheRequest& r : queue.requests())
      if (std::none_of(items.begin(), items.end(), [&](const ListItem& i) { return str_iequals(i.key, r.url); }))
        gone.push_back(r.url);
    for (const std::string& url : gone) queue.remove(url);
    for (auto i = items.rbegin(); i != items.rend(); ++i) {
      // Checked by the form walker, or the queue's own numbers (-1: one object).
      int depth = std::atoi(i->get("depth").c_str());
      // Hours become seconds, so a check of "6" becomes 21600. An empty field gives 0.
      std::int64_t period = std::atoll(i->get("check").c_str()) * 3600;
      if (pc::CacheRequest* r = queue.find(i->key)) {
        // The queue is marked dirty only when a number actually changes. New requests are added to
        // run at server_now, and the first one the queue does not take refuses the edit.
        if (r->depth != depth || r->period != period) queue.set_dirty(true);
        r->depth = depth;
        r->period = period;
      } else if (queue.add(i->key, false, depth, period, 0, server_now) != pc::AddResult::queued) {
        return Result::bad_field;
      }
    }
    pc::requests_save();
    return Result::ok;
  }

  // What news administrators (news.active.add) may start from the pages:
  // a debatch, a fetch from every upstream, and an article taken out of
  // the spool ("group" and "article").
  Result news_admin(std::string_view function) {
    // This needs the news.active.add flag on top of the admin check in action.
    if (!group_->flag("news.active.add")) return Result::refused;
    // internal_command must give 1 for the command to count as started.
    if (str_iequals(function, "debatch")) return internal_command("newsdebatch") == 1 ? Result::ok : Result::refused;
    if (str_iequals(function, "kick fetchers")) return internal_command("newskick") == 1 ? Result::ok : Result::refused;
    velmor::news::NewsGroup* g = velmor::news::news_group(field("group"));
    int n = number_of(field("article"));
    // The article number must lie between the group's low and high marks. The file must exist and
    // be unlinked before any bookkeeping changes.
    if (!g || n < 1 || n < g->low || n > g->high) return Result::bad_field;
    auto path = velmor::news::news_article_path(*g, n);
    if (!path || ::unlink(path->c_str()) != 0) return Result::bad_field;
    velmor::news::news_overview_drop(*g, n);
    // When the lowest article goes, low moves up past every number with no overview entry. For
    // example, with low 5 and high 9, if article 5 is deleted and 6 has no entry, low becomes 7.
    if (n == g->low) {
      while (g->low <= g->high && !velmor::news::news_overview_get(*g, g->low)) ++g->low;
      velmor::news::news_active_changed();
    }
    // The count is never taken below zero.
    if (g->count > 0) --g->count;
    velmor::news::news_active_changed();
    velmor::news::news_overview_write_changed();
    return velmor::news::news_active_write() == 0 ? Result::ok : Result::not_saved;
  }

  Value active_variable(std::string_view what) const {
    const velmor::news::NewsGroup& g = *active_;
    if (str_iequals(what, "name") || str_iequals(what, "list name")) return Value::of(g.name);
    if (str_iequals(what, "list desc")) return Value::of("Unknown");
    if (str_iequals(what, "number")) return Value::of(std::to_string(g.tag));
    // The expiry is stored in hours and shown in days, so 168 shows as "7".
    if (str_iequals(what, "expiry")) return Value::of(std::to_string(g.extra1 / 24));
    if (str_iequals(what, "size")) return Value::of(std::to_string(g.count));
    if (str_iequals(what, "total msgs")) return Value::of(std::to_string(g.high));
    if (str_iequals(what, "local")) return g.flags & velmor::news::newsflag::local ? Value::of("checked") : Value::none();
    if (str_iequals(what, "post")) return g.flags & velmor::news::newsflag::posting ? Value::of("checked") : Value::none();
    return Value::none();
  }

  // "update active groups": "action" make (a new group named "group"),
  // alter (the groups named by "selected", or every one with "global"):
  // "expiry" in days, and "local" and "post" as checkboxes; remo (the
  // selected groups leave the active list and their articles the spool);
  // tidy (an expiry run now).
  Result update_active() {
    // The last "action": a submit button's own value follows the form's hidden default.
    std::vector<std::string> actions = fields("action");
    std::string action = actions.empty() ? std::string() : actions.back(), expiry_text = field("expiry");
    // An empty expiry gives -1, and apply then leaves each group's expiry as it is. Otherwise it
    // must be 0 to 3650 days.
    int expiry = expiry_text.empty() ? -1 : number_of(expiry_text);
    if (!expiry_text.empty() && (expiry < 0 || expiry > 3650)) return Result::bad_field;
    // A checkbox counts as set only when its field is present and non-empty. apply sets or clears
    // both flags on every group it touches.
    bool local = !field("local").empty(), post = !field("post").empty();
    auto apply = [&](velmor::news::NewsGroup& g) {
      if (expiry >= 0) g.extra1 = expiry * 24;
      g.flags = (g.flags & ~(velmor::news::newsflag::local | velmor::news::newsflag::posting)) |
                (local ? velmor::news::newsflag::local : 0) | (post ? velmor::news::newsflag::posting : 0);
    };
    if (str_istarts_with(action, "make")) {
      std::string name = field("group");
      if (!velmor::news::group_name_valid(name) || !plain_value(name, " \t")) return Result::bad_field;
      // A name that is still being cleared after a removal is refused as existing, just like an
      // active group.
      if (velmor::news::news_group(name) || velmor::news::news_group_clearing(name)) return Result::exists;
      apply(velmor::news::news_group_add(name));
    } else if (str_istarts_with(action, "alter")) {
      bool all = !field("global").empty();
      std::vector<std::string> chosen = fields("selected");
      // "selected" names are matched exactly, case included.
      for (velmor::news::NewsGroup* g : velmor::news::news_groups())
        if (all || std::find(chosen.begin(), chosen.end(), g->name) != chosen.end()) apply(*g);
    } else if (str_istarts_with(action, "remo")) {
      std::vector<std::string> chosen = fields("selected");
      // All chosen names are checked first, so one unknown name stops the removal before any group
      // goes.
      for (const std::string& name : chosen)
        if (!velmor::news::news_group(name)) return Result::bad_field;
      for (const std::string& name : chosen)
        if (velmor::news::news_group_remove(name) != 0) return Result::not_saved;
      return Result::ok;
    } else if (str_istarts_with(action, "tidy")) {
      // "tidy" returns at once, as "remo" does. Neither reaches the active-file write below.
      return internal_command("newstidy") == 1 ? Result::ok : Result::refused;
    } else {
      return Result::bad_field;
    }
    velmor::news::news_active_changed();
    return velmor::news::news_active_write() == 0 ? Result::ok : Result::not_saved;
  }

  // Held by value, so the fields stay readable for the whole life of the app.
  PageRequest request_;
  std::shared_ptr<const GroupOptions> group_;
  bool admin_ = false;
  Result result_ = Result::ok;
  // The set chosen by "set select group id", which the "group option" variables fall back to
  // outside an "all groups" loop.
  int selected_ = 0;
  std::vector<UserRecord> users_;
  std::size_t user_at_ = 0;
  std::optional<UserRecord> user_;
  std::vector<std::shared_ptr<const GroupOptions>> sets_;
  std::size_t set_at_ = 0;
  std::shared_ptr<const GroupOptions> set_;
  std::vector<velmor::mail::AliasEntry> aliases_;
  std::size_t alias_at_ = 0;
  std::optional<velmor::mail::AliasEntry> alias_;
  std::vector<velmor::news::NewsGroup*> news_;
  std::size_t news_at_ = 0;
  // This points into the news module's table and is not owned here.
  const velmor::news::NewsGroup* active_ = nullptr;
  std::vector<velmor::news::NewsClient> clients_;
  std::size_t client_at_ = 0;
  std::optional<velmor::news::NewsClient> client_;
  std::vector<velmor::proxy::cache::CacheRequest> requests_;
  std::size_t requests_next_ = 0;
  std::optional<velmor::proxy::cache::CacheRequest> request_at_;
  std::vector<ScheduleTask> tasks_;
  std::size_t task_at_ = 0;
  std::optional<ScheduleTask> task_;
};

}  // namespace

std::unique_ptr<Application> open_config(const PageRequest& request, std::string_view) {
  // No config app is made for a request with no logged-in reader, or for a user's own page.
  if (request.user.empty() || request.user_page) return nullptr;
  return std::make_unique<ConfigApp>(request);
}

// Makes open_config the opener for pages of the "config" application.
void config_register() { register_application("config", open_config); }

}  // namespace velmor::web::config
