// The IMAP session's own pieces, shared by its files: session.cpp reads
// commands and dispatches them (literals, IDLE, the commands of any state),
// view.cpp keeps the selected mailbox's view, cmd_mailbox.cpp and
// cmd_message.cpp run the commands on mailboxes and on messages. Not for
// other subsystems.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/background.h"
#include "core/body.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/network.h"
#include "core/safedir.h"
#include "core/source.h"
#include "core/strfmt.h"
#include "core/tls.h"
#include "core/util.h"
#include "mail/imap/args.h"
#include "mail/imap/render.h"
#include "mail/imap/search.h"
#include "mail/imap/session.h"
#include "mail/imap/subscriptions.h"
#include "mail/queue/text.h"
#include "mail/store/mailbox.h"
#include "users/groups.h"
#include "users/login.h"
#include "users/users.h"

namespace velmor::mail::imap {

// A command with its small literals (an APPEND's message goes to a file).
inline constexpr std::size_t kCommandLimit = 64 * 1024;
// The largest APPEND when the user's group sets no mail.msg.size.
inline constexpr std::uint64_t kMessageCap = 64ull * 1024 * 1024;
// Commands one connection runs in a pass of the loop before the others are
// served (a client may pipeline thousands).
inline constexpr int kCommandsPerTurn = 16;
// What one slice of a SEARCH reads and compares, in bytes.
inline constexpr std::uint64_t kSearchSlice = 1024 * 1024;
// An APPEND or COPY that finds delivery writing into its mailbox tries again.
inline constexpr std::chrono::milliseconds kStoreRetry{50};
inline constexpr int kListDepth = 16;
inline constexpr std::size_t kListEntries = 10000;
inline constexpr std::uint32_t kKept =
    msgflag::seen | msgflag::answered | msgflag::flagged | msgflag::deleted | msgflag::draft;
inline const char* const kCapabilities = "IMAP4rev1 IDLE UIDPLUS MOVE NAMESPACE SPECIAL-USE";
inline const char* const kSystemFlags = "\\Answered \\Flagged \\Deleted \\Seen \\Draft";

// ---- keywords (view.cpp) ----------------------------------------------------------------------------

// A keyword a client may set: an atom that is no system flag.
bool keyword_allowed(std::string_view f);

// The names of a box's keyword bits `bits`.
std::vector<std::string> keyword_names(const Mailbox& box, std::uint64_t bits);

// The same, separated by single blanks.
std::string keyword_text(const Mailbox& box, std::uint64_t bits);

// Writes a message into a mailbox file at an offset.
using Writer = MailboxWriter;

class ImapSession final : public Session {
 public:
  void on_open(Connection& c) override;
  void on_input(Connection& c) override;
  void on_drained(Connection& c) override;
  void on_timer(Connection& c) override;
  void on_close(Connection& c, CloseReason) override;

 private:
  enum class Auth { none, authenticated };
  // A command that cannot answer at once waits, and goes on when its
  // moment comes: at a timer with the input paused (the late answer to a
  // refused password, delivery to finish writing into a mailbox, a
  // mailbox's first index, an expunge at work), as the output drains (a
  // long FETCH), or when its work in the background is done (a long
  // SEARCH, input paused). No other command is read meanwhile, so the
  // message numbers a command answers with hold still until it is done.
  enum class Resume { timer, drained, background };
  struct Pending {
    Resume on = Resume::timer;
    std::function<void(Connection&)> then;  // answers, or waits again
  };

  // One message of the view.
  struct Entry {
    MessageRecord* rec = nullptr;  // nullptr: expunged by another, not yet reported
    std::uint32_t uid = 0;
    std::uint64_t offset = 0;  // where it starts in the file the session reads
    std::uint32_t shown = 0;   // the flags last shown (kKept bits)
    bool recent = false;
    std::uint64_t shown_keywords = 0;  // and the keywords
  };

  // A FETCH in progress: it goes on as the output drains.
  struct Stream {
    std::string tag;
    FetchRequest request;
    std::vector<std::size_t> targets;  // view positions
    std::size_t next = 0;
    bool uid_mode = false, missing = false;
  };

  // A command handler: it answers, or waits (wait()) and answers later.
  using Handler = void (ImapSession::*)(Connection&, const std::string& tag, Args&, bool uid);
  enum class Needs { any, authenticated, selected };
  // What a row of the command table may do.
  enum Flag : unsigned {
    uid_form = 1,  // may follow "UID"
    // Answers by message number (FETCH, STORE, SEARCH, COPY): while it
    // runs the view does not lose messages (no EXPUNGE is told), so its
    // numbers mean what the client meant (RFC 3501 section 5.5).
    holds_numbers = 2,
  };
  struct Command {
    const char* name;
    Handler run;
    Needs needs;
    unsigned flags;
  };
  static const Command kCommands[];
  // The command that runs (or waits), for its flags.
  const Command* running_ = nullptr;
  // Whether expunges may be told now: not while a command holds numbers.
  bool expunges_allowed() const { return !running_ || !(running_->flags & holds_numbers); }

  // Waiting: `then` runs when `on` comes (for a timer, `after` from now, or
  // when something else wakes the connection).
  void wait(Connection& c, Resume on, std::function<void(Connection&)> then,
            std::optional<std::chrono::milliseconds> after = std::nullopt);
  // The waiting command goes on, if it waits for `why`.
  void go_on(Connection& c, Resume why);
  std::optional<Pending> pending_;

  // Reading commands.
  void read_commands(Connection& c);
  bool literal_bytes(Connection& c);
  void line_complete(Connection& c, std::string_view line);
  bool literal_announced(Connection& c, std::string_view line);
  void execute(Connection& c);
  void gated(Connection& c);
  void reset_command();

  // The view.
  void select_box(Connection& c, Mailbox* box, bool read_only);
  void deselect(Connection& c);
  void remerge();
  void sync(Connection& c, bool expunges);
  bool reopen();
  std::size_t recent_count() const {
    return static_cast<std::size_t>(std::count_if(view_.begin(), view_.end(), [](const Entry& e) { return e.recent; }));
  }
  std::uint32_t view_flags(const Entry& e) const {
    return (e.rec ? e.rec->flags & kKept : e.shown) | (e.recent ? msgflag::recent : 0);
  }
  // The flag list of a message as the client is shown it, keywords included.
  std::string flag_text(const Entry& e) const {
    return imap_flag_list(view_flags(e), keyword_text(*box_, e.rec ? e.rec->keywords : e.shown_keywords));
  }
  // FLAGS and PERMANENTFLAGS when the box's keywords changed since the
  // client was last told (always with `always`).
  std::string keyword_news(bool always);
  // The view positions a set names, ascending; nullopt (BAD) when a message
  // number lies past the end.
  std::optional<std::vector<std::size_t>> resolve(std::string_view set, bool uid_mode);
  // The same for a command's set, once the view has caught up (expunges
  // held back); BAD when the set is no good.
  std::optional<std::vector<std::size_t>> targets_of(Connection& c, const std::string& tag, std::string_view set,
                                                     bool uid_mode);

  // Names.
  std::string path_of(std::string_view name) const { return mailbox_path_for_name(home_, name); }
  static std::string rel_of(std::string_view name) { return mailbox_rel_for_name(name); }
  bool name_checked(Connection& c, const std::string& tag, std::string_view name, bool folder = false);
  // Whether the file or folder `rel` (stat `st`) is one of the user's
  // mailboxes or mail folders, rather than any other file of the home.
  bool ours(const std::string& rel, const struct stat& st) const {
    if (S_ISREG(st.st_mode)) return mailbox_recognised(path_join(home_, rel), home_);
    return S_ISDIR(st.st_mode) && mailbox_folder_marked(home_, rel);
  }
  // The one argument of a command that takes a mailbox name; BAD otherwise.
  static std::optional<std::string> one_name(Connection& c, const std::string& tag, Args& a);
  Mailbox* open_box(std::string_view name, bool create_inbox);

  // Commands.
  void cmd_capability(Connection&, const std::string&, Args&, bool);
  void cmd_noop(Connection&, const std::string&, Args&, bool);
  void cmd_logout(Connection&, const std::string&, Args&, bool);
  void cmd_login(Connection&, const std::string&, Args&, bool);
  void cmd_starttls(Connection&, const std::string&, Args&, bool);
  void cmd_select(Connection&, const std::string&, Args&, bool);
  void cmd_examine(Connection&, const std::string&, Args&, bool);
  void cmd_create(Connection&, const std::string&, Args&, bool);
  void cmd_delete(Connection&, const std::string&, Args&, bool);
  void cmd_rename(Connection&, const std::string&, Args&, bool);
  void cmd_subscribe(Connection&, const std::string&, Args&, bool);
  void cmd_unsubscribe(Connection&, const std::string&, Args&, bool);
  void cmd_list(Connection&, const std::string&, Args&, bool);
  void cmd_lsub(Connection&, const std::string&, Args&, bool);
  void cmd_find(Connection&, const std::string&, Args&, bool);
  void cmd_status(Connection&, const std::string&, Args&, bool);
  void cmd_append(Connection&, const std::string&, Args&, bool);
  void cmd_check(Connection&, const std::string&, Args&, bool);
  void cmd_close(Connection&, const std::string&, Args&, bool);
  void cmd_expunge(Connection&, const std::string&, Args&, bool);
  void cmd_search(Connection&, const std::string&, Args&, bool);
  void cmd_fetch(Connection&, const std::string&, Args&, bool);
  void cmd_store(Connection&, const std::string&, Args&, bool);
  void cmd_copy(Connection&, const std::string&, Args&, bool);
  void cmd_move(Connection&, const std::string&, Args&, bool);
  void cmd_idle(Connection&, const std::string&, Args&, bool);
  void cmd_namespace(Connection&, const std::string&, Args&, bool);
  void idle_line(Connection& c, std::string_view line);

  void select_common(Connection& c, const std::string& tag, Args& a, bool read_only);
  void stream_more(Connection& c);
  // `emit` is given each name, whether it is a folder, and its size.
  using ListEmit = std::function<void(const std::string&, bool folder, std::uint64_t bytes)>;
  void list_names(std::string_view pattern, const ListEmit& emit);
  // Whether `adding` bytes may go into the mailbox `name`; the NO's text when not.
  enum class Adding { append, copy, move };
  std::string over_quota(Connection& c, std::string_view name, std::uint64_t adding, Adding how);
  // What a stored message is marked with.
  struct Marks {
    std::uint32_t flags = 0;
    std::vector<std::string> keywords;
  };
  // Messages written into `name` by `write` (called per message with the
  // writer, its identifier and its index); whole or not at all. 0 or an
  // errno value; EAGAIN while delivery is writing into the mailbox.
  int store_messages(std::string_view name, std::size_t count,
                     const std::function<Marks(Writer&, std::uint32_t uid, std::size_t i)>& write);
  // An APPEND whose message is in, or on its way.
  struct Appending {
    std::shared_ptr<UniqueFd> file;  // the message, in a temporary file with no name
    std::uint64_t size = 0;
    std::string head;  // the command up to its message
    std::string rest;  // and what followed it
  };
  void finish_append(Connection& c, std::shared_ptr<Appending> job);
  // A COPY or MOVE once its set is known.
  struct Copying {
    std::string tag, target;
    std::vector<std::size_t> targets;  // view positions
    bool moving = false;
  };
  void copy_or_move(Connection& c, const std::string& tag, Args& a, bool uid, bool moving);
  void finish_copy(Connection& c, const Copying& job);
  // The command runs again a little later (its mailbox is being indexed).
  void retry_later(Connection& c);
  // Expunges `uids` from the selected mailbox; `done` answers once that
  // is done, at once for a small mailbox, else when the work reports.
  void expunge(Connection& c, std::vector<std::uint32_t> uids, std::function<void(Connection&, int)> done);
  void expunge_wait(Connection& c, std::function<void(Connection&, int)> done);

  // Search: the keys read into a query (counted against the limits), then
  // run a slice at a time; one that is not done in its first slice goes on
  // in the background while the connection's input waits.
  struct SearchBuild {
    SearchQuery query;
    std::size_t keys = 0;
    bool over_limit = false;
  };
  struct SearchJob {
    std::string tag;
    bool uid_mode = false;
    SearchRun run;
  };
  bool search_keys(Args& a, std::vector<SearchKey>& out, int depth, SearchBuild& b);
  bool search_key(Args& a, SearchKey& out, int depth, SearchBuild& b);
  bool search_step(Connection& c);

  // Who.
  Auth auth_ = Auth::none;
  std::string user_, home_;
  int failed_logins_ = 0;
  std::optional<Subscriptions> subscriptions_;  // the user's, from login on
  bool logins_held_ = false;  // the last refusal was the throttle's

  // The command being read.
  std::string cmd_;  // in wire form, literals included
  std::optional<CountedBody> literal_;  // a literal still coming (into cmd_, or an APPEND's file)
  std::shared_ptr<Appending> append_;   // the APPEND whose message the literal is
  std::optional<CountedBody> discard_;  // a refused literal the client sent anyway
  int turn_commands_ = 0;               // lines read in this pass of the loop
  std::optional<int> expunged_;         // the result of an expunge at work, once it is done

  // The selected mailbox.
  Mailbox* box_ = nullptr;
  bool read_only_ = false;
  bool stale_ = false;    // the mailbox changed since the view last caught up
  bool recheck_ = false;  // flags may differ from those shown
  std::uint64_t epoch_ = 0;
  std::shared_ptr<MailboxReader> reader_;  // the file, shared with the box's other readers
  std::vector<Entry> view_;
  std::size_t gone_ = 0;              // entries expunged by another, not yet reported
  std::size_t announced_ = 0;         // the count the client was last told (EXISTS)
  std::size_t announced_recent_ = 0;  // ... and of recent messages
  std::vector<std::string> announced_keywords_;  // ... and the keywords it was told of
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<SearchJob> search_;
  BackgroundWork search_work_;

  // IDLE: changes to the selected mailbox are sent as they happen (the
  // mailbox's note wakes the connection) until the client says DONE.
  Connection* conn_ = nullptr;
  bool idling_ = false;
  std::string idle_tag_;
};

}  // namespace velmor::mail::imap
