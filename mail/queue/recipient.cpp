/*
 * Routes an envelope recipient through the alias table, a local mailbox or the administrator, or
 * sends it out, and reports each outcome to an AliasSink. QueueSink supplies the sink's reading of
 * users, list files, the clock and the sender's group. Probe and Reach deliver nothing:
 * recipient_check uses Probe to ask the same route that debatch takes, and address_reaches_user
 * uses Reach. set_sender must run before routing, because Probe's group answer depends on it.
 */
#include "mail/queue/recipient.h"

#include <ctime>
#include <optional>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/textfile.h"
#include "core/util.h"
#include "mail/queue/delivery.h"
#include "mail/queue/queue.h"
#include "users/groups.h"
#include "users/users.h"

namespace velmor::mail {

namespace {

// Mail for postmaster that no alias and no user of that name took.
bool to_administrator(AliasSink& sink) {
  std::string admin = admin_address();
  // No administrator configured: false lets the caller report no_administrator.
  if (admin.empty()) return false;
  std::string user = sink.local_user(admin);
  // admin.email is not a local address, so the mail goes out to it and counts as taken.
  if (user.empty()) {
    sink.deliver_remote(admin);  // an administrator elsewhere
    return true;
  }
  // Returning false here keeps postmaster from routing back into itself.
  if (str_iequals(user, "postmaster")) return false;  // admin.email names postmaster itself
  if (alias_resolve(alias_table(), user, sink)) return true;
  return sink.user_exists(user) && sink.deliver_local(user, user);
}

// Delivers nothing; says whether debatch would find a destination.
class Probe final : public QueueSink {
 public:
  bool deliver_local(std::string_view user, std::string_view to_address) override {
    // Asks whether the mailbox would take the given address, or the bare user when no address is
    // given.
    return mailbox_recipient_known(to_address.empty() ? user : to_address);
  }
  void deliver_remote(std::string_view) override {}
  bool deliver_file(std::string_view) override { return true; }
  // Group targets count only for senders that may_mail_group allows, which set_sender decides.
  bool deliver_group(int) override { return may_mail_group(); }
  void loop_report() override {
    log_write("Mail alias: aliasing loop met while checking a recipient", logchan::errors);
  }
};

// Delivers nothing; notes whether the route reaches one user's mailbox.
class Reach final : public QueueSink {
 public:
  explicit Reach(std::string_view user) : user_(user) {}
  // Always returns true, so the alias walk goes on through every target while this records whether
  // `user` was among them.
  bool deliver_local(std::string_view user, std::string_view) override {
    reached = reached || str_iequals(user, user_);
    return true;
  }
  void deliver_remote(std::string_view) override {}
  bool deliver_file(std::string_view) override { return true; }
  bool deliver_group(int) override { return false; }
  void loop_report() override {}
  bool reached = false;

 private:
  // A view: the caller's string must outlive this sink, as it does inside address_reaches_user.
  std::string_view user_;
};

}  // namespace

bool address_reaches_user(std::string_view address, std::string_view user) {
  std::optional<std::string> local = mail_local_user(address);
  if (local && str_iequals(*local, user)) return true;  // even when an alias sends it elsewhere
  Reach reach(user);
  // The route's result is ignored; only the reached flag matters.
  route_recipient(address, reach);
  return reach.reached;
}

RecipientResult route_recipient(std::string_view address, AliasSink& sink) {
  RecipientResult result;
  result.local = sink.local_user(address);
  if (result.local.empty()) {
    // An outside address is looked up by its full form in the alias table and goes out only when
    // no alias takes it.
    if (!alias_resolve(alias_table(), address, sink)) sink.deliver_remote(address);
    return result;
  }
  const std::string& local = result.local;
  // The alias check comes before the mailbox, so an alias shadows a user of the same name.
  if (alias_resolve(alias_table(), local, sink)) return result;
  if (sink.user_exists(local) && sink.deliver_local(local, address)) return result;
  if (str_iequals(local, "postmaster")) {
    if (!to_administrator(sink)) result.route = RecipientRoute::no_administrator;
    return result;
  }
  result.route = RecipientRoute::unknown_user;
  return result;
}

std::string QueueSink::local_user(std::string_view address) {
  return mail_local_user(address).value_or(std::string());
}

bool QueueSink::user_exists(std::string_view user) { return velmor::user_exists(user); }

bool QueueSink::read_list(std::string_view target, std::vector<std::string>& lines) {
  std::string list_path(target);
  // A leading '$' on the target is dropped before the file is read.
  if (!list_path.empty() && list_path.front() == '$') list_path.erase(0, 1);
  std::optional<std::string> text = read_text_file(list_path);
  if (!text) return false;
  // Each line is cut to 128 characters.
  for_each_line(*text, [&](std::string_view line) { lines.emplace_back(line.substr(0, 128)); });
  return true;
}

std::tm QueueSink::local_time() {
  // server_now is used when it is nonzero, else the wall clock.
  std::time_t now = server_now ? server_now : std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

void QueueSink::set_sender(std::string_view sender) {
  sender_local = mail_local_user(sender).has_value();
  sender_group = group_of_sender(sender);
}

std::shared_ptr<const GroupOptions> group_of_sender(std::string_view sender) {
  return user_group(mail_local_user(sender).value_or(std::string()));
}

bool QueueSink::may_mail_group() const {
  // All three must hold: the sender is local, it has a group, and that group has the override
  // flag.
  return sender_local && sender_group && (sender_group->mail_flags & gflag::mail_override);
}

RecipientResult recipient_check(std::string_view address, std::string_view sender) {
  Probe probe;
  probe.set_sender(sender);
  return route_recipient(address, probe);
}

std::uint32_t group_message_limit(const std::shared_ptr<const GroupOptions>& group) {
  // A missing group or an overriding group means no limit (0).
  if (!group || (group->mail_flags & gflag::mail_override)) return 0;
  return group->size("mail.msg.size");
}

}  // namespace velmor::mail
