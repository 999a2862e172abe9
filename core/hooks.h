// The core calls into the other subsystems only through these hooks, which
// each subsystem fills when it starts (daemon/main.cpp wires them). A hook that
// no subsystem has filled yet does nothing: the command is accepted and
// ignored until that subsystem exists.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmor {

struct GroupOptions;

struct SuiteHooks {
  // The dialler: "connect" and "disconnect" (core/commands.h), and the
  // dial-up transfer (core/transfer.h).
  std::function<void()> dial;
  std::function<void()> disconnect;

  // Control channel.
  std::function<int()> reload_users;
  std::function<int()> reload_groups;
  // The mail aliases and the SMTP refusal list, read again (SIGHUP,
  // "reload"). 0 = read; 1 = a file could not be read.
  std::function<int()> reload_aliases;
  // 1 = old password wrong; 2 = changed; 0 = the change failed.
  std::function<int(std::string_view user, std::string_view old_password,
                    std::string_view new_password)> change_password;
  // The whole listing, from its "start mq" line to its "end mq" ("end nq")
  // line; each datagram is handed to `send`.
  std::function<void(const std::function<void(std::string_view)>& send)> list_mail_queue;
  std::function<void(const std::function<void(std::string_view)>& send)> list_news_queue;
  // The proxy's cache requests: the listing, "start cr" to "end cr", and
  // "addcr URL DEPTH HOURS FLAGS", answered with one line.
  std::function<void(const std::function<void(std::string_view)>& send)> list_cache_requests;
  std::function<std::string(std::string_view args)> add_cache_request;
  std::function<std::size_t()> outgoing_mail_count;
  std::function<std::size_t()> outgoing_news_count;
  // Messages of the incoming queue not yet delivered, and how many of them
  // wait for a later try after a temporary failure.
  std::function<std::pair<std::size_t, std::size_t>()> incoming_mail_count;
  // "lookup NAME": resolves an address and calls `done` once, when the
  // lookup ends, with the dotted address or an empty text when it failed.
  std::function<void(std::string_view name, std::function<void(std::string_view address)> done)> lookup;

  // Filled by mail: queues a report for admin.email from the null sender.
  // `message` is its header and body as plain CR LF text (the queue adds
  // the envelope and the transmission form); `done(error)` is called once,
  // 0 when the report is durably queued, else an errno value.
  std::function<void(std::string message, std::function<void(int error)> done)> mail_to_admin;

  // A user's home was just made (--adduser): mail makes the boxes a user
  // starts with.
  std::function<void(const std::string& home)> home_made;

  // The group set every new socket record starts with (none until the
  // groups are loaded).
  std::function<std::shared_ptr<const GroupOptions>()> default_group;

  // The dial-up link, between the dialler and the link monitor.
  // Filled by the dialler: hangs up when the link has stayed down too long
  // while on line. The link monitor runs it on its polls and when a response
  // first proves the link (before it counts as up).
  std::function<void()> link_watch;
  // Filled by the dialler: true while it dials, runs its script or is on
  // line; false once a dial has failed or the line was hung up.
  std::function<bool()> dialler_busy;
  // Filled by the link monitor. The dialler's script has ended: forget when
  // the link was declared broken, so probing starts at once.
  std::function<void()> link_probe_restart;
  // The dialler has hung up (core/link.h): the probe counter becomes 2.
  std::function<void()> link_hung_up;
};
extern SuiteHooks hooks;

}  // namespace velmor
