/*
 * Web mail for one user's mailboxes under home/mail, serving a page template through variables,
 * actions and loops. `set_state` takes the folder, message and part from form fields. `open_box`
 * looks the mailbox up once and lists its messages with their file offsets. `message_text` reads
 * the current message into `text_` and parses `parts_`, which later calls reuse while `text_of_`
 * names that message. Work that must wait, such as a send, an expunge, a first index or a delivery
 * into a target folder, returns pending and is called again after `wake_`. Changes need
 * `may_change_`, and a folder held by a POP3 session is not changed.
 */
#include "web/apps/mail/webmail.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/background.h"
#include "core/config.h"
#include "core/output.h"
#include "core/safedir.h"
#include "core/source.h"
#include "core/strfmt.h"
#include "core/util.h"
#include "mail/message/mime_text.h"
#include "mail/queue/queue.h"
#include "mail/store/mailbox.h"
#include "users/groups.h"
#include "core/textfile.h"
#include "web/apps/mail/compose.h"
#include "web/apps/mail/files.h"
#include "web/apps/mail/mime_view.h"
#include "web/lang/apps.h"

namespace velmor::web::mail {

namespace store = ::velmor::mail;

namespace {

// Beyond this, `message_text` stops reading and sets `cut_`.
constexpr std::uint64_t kMessageKeep = 32u << 20;  // the most of one message read for a page
// The folder list stops at this many entries.
constexpr std::size_t kFolderLimit = 1000;
// Subfolders below this depth are not listed.
constexpr int kFolderDepth = 8;

bool is_control(char c) { return static_cast<unsigned char>(c) < ' ' || c == 0x7f; }

}  // namespace

bool box_name_ok(std::string_view name) {
  // Up to 255 bytes, not absolute, with no control bytes.
  if (name.empty() || name.size() > 255 || name.front() == '/') return false;
  if (std::any_of(name.begin(), name.end(), is_control)) return false;
  std::size_t at = 0;
  // `<=` lets a name ending in '/' check its empty last step and fail.
  while (at <= name.size()) {
    std::size_t slash = name.find('/', at);
    std::string_view step = name.substr(at, (slash == std::string_view::npos ? name.size() : slash) - at);
    // Each step must be non-empty, must not start with '.' or end with '~', and must not be
    // "overview" in any case: "a//b", "../x" and "a/Overview" all fail.
    if (step.empty() || step.front() == '.' || step.back() == '~' || str_iequals(step, "overview")) return false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return true;
}

namespace {

struct Entry {
  // `rec` points into `box_->messages`, so an Entry is valid only as long as that mailbox record.
  store::MessageRecord* rec = nullptr;
  // The running sum of the earlier messages' `total_length`, where this message starts in the
  // mailbox file.
  std::uint64_t offset = 0;
};

// A message handed to the queue; the queue's answer may come after the
// page (and this application) is gone.
struct Sending {
  // Shared through a shared_ptr between the page and the queue or expunge callback; `paused` means
  // the page returned pending and expects a wake.
  bool finished = false, paused = false;
  int error = 0;
  std::size_t left = 0;  // queue files not yet durable
};

struct Folder {
  std::string name;  // below the mail folder
  bool is_dir = false;
  std::uint64_t size = 0;
  int depth = 0;
};

// One instance answers a page's template calls; its caches (box, entries, text, parts) are reset
// whenever the selected folder or message may have changed.
class WebMail final : public Application {
 public:
  WebMail(const PageRequest& request, std::shared_ptr<const GroupOptions> group)
      : user_(request.user),
        home_(request.home),
        query_(request.query_fields),
        body_(request.body_fields),
        may_change_(request.may_change),
        real_name_(request.real_name),
        files_(request.body_files),
        wake_(request.wake),
        group_(std::move(group)) {}

  Value variable(std::string_view name) override;
  ActionResult action(std::string_view function, std::string_view argument, OutputSink& out) override;
  void loop_start(std::string_view name) override;
  LoopStep loop_next(std::string_view name) override;
  std::string header_fields() override;

 private:
  const std::string* field(std::string_view name) const;
  bool open_box();
  bool box_waits();
  Entry* current();
  const std::string* message_text();
  std::vector<store::TextRun> message_runs(ByteSource& in, Entry& e);
  std::vector<MessagePart> file_parts(ByteSource& in, Entry& e);
  void message_source(OutputSink& out);
  const MessagePart* part();
  std::optional<std::string> message_value(std::string_view what);
  std::optional<std::string> folder_value(std::string_view what);
  void set_state();
  void message_body(std::string_view argument, OutputSink& out);
  void header(std::string_view argument, OutputSink& out);
  void mime_decode(OutputSink& out);
  std::optional<UuFile> uu_file();
  void compose_field(std::string_view which, OutputSink& out);
  void list_folders();
  void mark_seen(Entry& e);
  bool may_change_box();
  ActionResult send_mail();
  std::vector<Entry*> selection();
  bool change_allowed(std::string_view what);
  void set_flags(std::string_view words, bool on);
  ActionResult tidy();
  ActionResult expunge(std::vector<std::uint32_t> uids, std::string_view what);
  ActionResult move();
  ActionResult again();
  ActionResult act(std::string_view function, std::string_view argument, OutputSink& out);
  void folder_create();
  void folder_delete();
  void folder_rename();
  std::string read_home_file(std::string_view name);
  bool write_home_file(std::string_view name, std::string_view text);
  const MailSettings& settings();
  void load_addresses();
  void write_address(bool remove_only);
  void write_settings();
  void signature(OutputSink& out);
  ActionResult refuse(std::string why);
  ActionResult hand_over(std::vector<std::string> files);
  void sent();

  std::string user_, home_;
  FormFields query_, body_;
  bool may_change_ = false;
  std::string real_name_;
  std::vector<FormFile> files_;
  // Created on the first "send mail" call, so a page sends at most once.
  std::shared_ptr<Sending> sending_;
  // Created on the first expunge; later calls only report its outcome.
  std::shared_ptr<Sending> tidying_;
  bool moved_ = false;  // the copies of a move are in; the originals go
  std::optional<MailSettings> settings_;
  std::vector<AddressEntry> book_;
  std::size_t book_at_ = 0;       // the current entry (1-based, 0 none)
  std::function<void()> wake_;
  std::shared_ptr<const GroupOptions> group_;

  // The folder used when the form names none.
  std::string box_name_ = "inbox";
  store::Mailbox* box_ = nullptr;
  // Set once the lookup is done, found or not; cleared to force a new lookup.
  bool box_looked_ = false;
  BackgroundWork waiting_;  // wakes the page once the box's first index is made
  std::vector<Entry> entries_;
  int message_ = 0;      // the current message (1-based, 0 none)
  int text_of_ = 0;      // the message `text_` holds
  std::string text_;
  bool cut_ = false;     // `text_` holds only the first kMessageKeep bytes
  std::vector<MessagePart> parts_;
  int part_ = 0;         // the current part (1-based, 0 none)
  // Filled by "msg list" from the newest down.
  std::vector<int> list_;  // the message list's numbers, top first
  std::size_t list_at_ = 0;
  // The page's top number and the tops of the older and newer pages (0 for none).
  int list_top_ = 0, list_older_ = 0, list_newer_ = 0;
  std::vector<Folder> folders_;
  std::size_t folder_at_ = 0;
  // The loop position over `parts_`.
  std::size_t mime_at_ = 0;
  // Exposed as "action result": 0 for success, 1 for a refusal or failure.
  int action_result_ = 0;
  std::string notice_;
  std::string disposition_;  // a download's name, when one is written
};

const std::string* WebMail::field(std::string_view name) const {
  // Body fields are searched before query fields, so a posted value wins; names match without
  // regard to case.
  for (const FormFields* fields : {&body_, &query_}) {
    for (const auto& [key, value] : *fields) {
      if (str_iequals(key, name)) return &value;
    }
  }
  return nullptr;
}

// The current folder's mailbox, looked up once per page: false when it is
// not there (a folder never delivered to reads as empty).
bool WebMail::open_box() {
  if (!box_looked_) {
    box_looked_ = true;
    box_ = store::mailbox_lookup(home_ + "/mail/" + box_name_, home_);
  }
  if (!box_ || !store::mailbox_ready(*box_)) return false;
  // The list is built once per lookup; callers clear `entries_` to rebuild it after the records
  // change.
  if (entries_.empty() && !box_->messages.empty()) {
    std::uint64_t offset = 0;
    for (store::MessageRecord& m : box_->messages) {
      entries_.push_back({&m, offset});
      offset += m.total_length;
    }
  }
  return true;
}

// A mailbox whose first index is still being made: the page waits, and a
// background piece wakes it once the index is done.
bool WebMail::box_waits() {
  if (!box_looked_) open_box();
  // False when no box was found or it is ready; true only while its index is being made.
  if (!box_ || store::mailbox_ready(*box_)) return false;
  // One waiting piece at a time, and only when the page can be woken.
  if (!waiting_.joined() && wake_) {
    // The path is captured by value and the box is looked up again on each run; the work returns
    // true while the index is unready and false once it has woken the page.
    waiting_ = BackgroundWork("webmail index wait", [this, path = home_ + "/mail/" + box_name_] {
      store::Mailbox* box = store::mailbox_lookup(path, home_);
      if (box && !store::mailbox_ready(*box)) return true;
      std::function<void()> wake = wake_;
      waiting_ = BackgroundWork();
      wake();
      return false;
    });
  }
  return true;
}

Entry* WebMail::current() {
  // `message_` is 1-based; out of range or a closed box gives null.
  if (!open_box() || message_ < 1 || static_cast<std::size_t>(message_) > entries_.size()) return nullptr;
  return &entries_[static_cast<std::size_t>(message_ - 1)];
}

// The text of the current message as a reader is given it: without the
// separator line, the mailbox's own header lines and transmission dots.
const std::string* WebMail::message_text() {
  Entry* e = current();
  if (!e) return nullptr;
  // Cached per message number: a second call for the same message reads nothing.
  if (text_of_ == message_) return &text_;
  text_of_ = message_;
  text_.clear();
  parts_.clear();
  cut_ = false;
  std::shared_ptr<store::MailboxReader> reader = store::mailbox_reader(*box_);
  if (!reader || !reader->source) return nullptr;
  ByteSource& in = *reader->source;
  // Messages stored with stuffed dots lose them as they are copied.
  RangeFilter unstuff(e->rec->dots != 0 ? FileRange::Transform::dot_unstuff : FileRange::Transform::none);
  for (const store::TextRun& run : message_runs(in, *e)) {
    // Marked cut as soon as a run would take the text past the limit.
    cut_ = cut_ || text_.size() + run.length > kMessageKeep;
    // Reads 64 KiB windows until the run ends or the limit is reached.
    for (std::uint64_t at = run.offset; at < run.offset + run.length && text_.size() < kMessageKeep;) {
      std::string_view got = in.view(at, 65536);
      std::uint64_t left = run.offset + run.length - at;
      // A source that ends short ends the read with what was got.
      if (got.empty()) return &text_;
      if (got.size() > left) got = got.substr(0, static_cast<std::size_t>(left));
      unstuff.apply(got, text_);
      at += got.size();
    }
  }
  // Parts are parsed from the in-memory text, so their bodies view `text_` and are valid until it
  // changes.
  parts_ = message_parts(text_);
  return &text_;
}

// Where the message's text lies in the mailbox file: without the separator
// line, the mailbox's own header lines and the end line.
std::vector<store::TextRun> WebMail::message_runs(ByteSource& in, Entry& e) {
  store::MessageRecord& m = *e.rec;
  // An empty list when the store cannot count the message's text.
  if (!store::mailbox_count_text(in, m, e.offset)) return {};
  // The bytes before the message text, taken up by the separator line.
  std::uint64_t sep = m.total_length - m.length;
  // Kept within the text's own length.
  std::uint64_t end_line = std::min<std::uint64_t>(m.end_line, m.length);
  return store::mailbox_visible(m.hidden, e.offset, e.offset + sep, e.offset + m.total_length - end_line);
}

// The whole message as it came, for a mail program: ranges of the mailbox
// file, so a message of any size goes out from the disk as it is read.
void WebMail::message_source(OutputSink& out) {
  Entry* e = current();
  std::shared_ptr<store::MailboxReader> reader = e ? store::mailbox_reader(*box_) : nullptr;
  if (!reader || !reader->file || !reader->source) return;
  // Set so `header_fields` sends the reply as a download named message.eml.
  disposition_ = "message.eml";
  for (const store::TextRun& run : message_runs(*reader->source, *e)) {
    // Each visible range goes out as a file range, unstuffed on the way, so the message is never
    // held whole.
    out.send_file({.file = reader->file,
                   .offset = run.offset,
                   .length = run.length,
                   .transform = e->rec->dots != 0 ? FileRange::Transform::dot_unstuff : FileRange::Transform::none});
  }
}

const MessagePart* WebMail::part() {
  // `part_` is 1-based over the parts of the in-memory text.
  if (!message_text() || part_ < 1 || static_cast<std::size_t>(part_) > parts_.size()) return nullptr;
  return &parts_[static_cast<std::size_t>(part_ - 1)];
}

// Whether the folder may change now: never while a POP3 session holds it
// (its client works on the messages it was shown), and the page says so.
bool WebMail::may_change_box() {
  // With no box open the answer is false, without a notice.
  if (!box_) return false;
  if (box_->pop_holder == 0) return true;
  notice_ = "A POP3 session holds this folder: nothing in it is changed until it ends.";
  return false;
}

void WebMail::mark_seen(Entry& e) {
  // An already seen message, or a held folder, is left as it is.
  if ((e.rec->flags & store::msgflag::seen) || !may_change_box()) return;
  store::mailbox_mark_seen(*box_, *e.rec, e.offset, user_);
  // Flushed so other sessions see the mark.
  store::mailbox_overview_flush(*box_);
}

ActionResult WebMail::refuse(std::string why) {
  // Sets the failure result and notice and ends the action.
  action_result_ = 1;
  notice_ = std::move(why);
  return ActionResult::done;
}

// "send mail": the form's message goes into the queue, with a copy for the
// sent folder (delivered to the user's own sub-address, so it is filed the
// way any delivery is). Only from this site's own form, with the form
// token, and only for a group allowed to send.
ActionResult WebMail::send_mail() {
  // On a repeat call: pending until the queue answers, then the result is reported once if the
  // first call paused; `paused` is cleared so it is not reported again.
  if (sending_) {
    if (!sending_->finished) return ActionResult::pending;
    if (sending_->paused) sent();
    sending_->paused = false;
    return ActionResult::done;
  }
  sending_ = std::make_shared<Sending>();
  // Marked finished so a refusal below leaves a state that later calls treat as done, without
  // sending.
  sending_->finished = true;  // until it is handed to the queue
  if (!may_change_) return refuse("Nothing was sent: the form did not come from this site's own page, or it is too old.");
  if (!group_permits(group_, "mail.web.send")) return refuse("Nothing was sent: you may not send mail from here.");
  std::string domain = primary_mail_domain();
  auto get = [&](std::string_view name) {
    const std::string* v = field(name);
    return v ? *v : std::string();
  };
  Outgoing o;
  std::vector<std::string> envelope;
  // All three lists go to the envelope; only To and Cc go into the message's header.
  for (std::string_view name : {"to", "cc", "bcc"}) {
    std::optional<std::vector<Recipient>> list = parse_recipients(get(name), domain);
    // A list that does not parse refuses the whole send.
    if (!list) return refuse("Nothing was sent: the " + std::string(name) + " field is not a list of addresses.");
    for (const Recipient& r : *list) envelope.push_back(r.address);
    if (name == "to") o.to = std::move(*list);
    if (name == "cc") o.cc = std::move(*list);
  }
  if (envelope.empty()) return refuse("Nothing was sent: there is nobody to send it to.");
  o.subject = get("subject");
  std::string reply_to = get("reply-to");
  // The saved reply address is used when the form gives none.
  if (reply_to.empty()) reply_to = settings().reply_to;
  auto broken = [](std::string_view v) { return std::any_of(v.begin(), v.end(), is_control); };
  // Both values go into header lines, so a control byte in either refuses the send.
  if (broken(o.subject) || broken(reply_to))
    return refuse("Nothing was sent: the subject or the reply address holds a line break.");
  if (!reply_to.empty()) {
    std::optional<std::vector<Recipient>> list = parse_recipients(reply_to, domain);
    // The reply address must parse to exactly one address.
    if (!list || list->size() != 1) return refuse("Nothing was sent: the reply address is not one address.");
    o.reply_to = list->front().address;
  }
  o.body = get("body");
  // The name is the saved one, else the account's real name; the address is the user at the
  // primary domain.
  o.from = {settings().name.empty() ? real_name_ : settings().name, user_ + "@" + domain};
  std::time_t now = std::time(nullptr);
  o.date = date_text(now, "%a, %d %b %Y %H:%M:%S %z");
  static unsigned sequence = 0;
  // "<seconds>.<count in this process>.<pid as 8 hex digits>", unique per message, and the root of
  // the Message-ID and the boundary.
  std::string unique = strprintf("%lld.%u.%08x", static_cast<long long>(now), ++sequence,
                                 static_cast<unsigned>(::getpid()));
  o.message_id = "<" + unique + ".webmail@" + domain + ">";
  o.boundary = "=_velmor_" + unique;
  for (const FormFile& f : files_) o.attachments.push_back({f.filename, f.type, f.data});
  // The site's header lines, and the user's own where the group allows them.
  if (group_->has("mail.web.headers")) {
    // The site's header file; a file that cannot be read adds nothing.
    for (std::string& line : header_lines(read_text_file(group_->text("mail.web.headers")).value_or("")))
      o.extra_headers.push_back(std::move(line));
  }
  if (group_->mail_flags & gflag::mail_web_headers_own) {
    // The user's own .headers, added after the site's lines.
    for (std::string& line : header_lines(read_home_file(".headers"))) o.extra_headers.push_back(std::move(line));
  }
  // A reply or forward needs the current message; a failed read yields null and neither is done.
  if (const std::string* text = (get("reply") == "1" || get("forward") == "1") ? message_text() : nullptr) {
    std::string_view head = split_message(*text).header;
    std::string id = header_field(head, "Message-ID");
    // In-Reply-To is set only when the original has a Message-ID free of control bytes; References
    // then gets that ID appended, or starts with it.
    if (get("reply") == "1" && !id.empty() && !broken(id)) {
      o.in_reply_to = id;
      std::string refs = header_field(head, "References");
      o.references = (refs.empty() || broken(refs) ? "" : refs + " ") + id;
    }
    // A forward attaches the whole message text as message/rfc822.
    if (get("forward") == "1") o.attachments.push_back({"forwarded message.eml", "message/rfc822", *text});
  }
  if (get("bounce") == "1") {
    // Each selected message goes on as it is, with a Resent- block in front.
    std::vector<std::string> files;
    std::string resent = "Resent-From: " + o.from.address + "\r\nResent-Date: " + o.date + "\r\nResent-To: ";
    // Recipients are joined as folded lines, ",\r\n\t" between them.
    for (std::size_t i = 0; i < envelope.size(); ++i) resent += (i ? ",\r\n\t" : "") + envelope[i];
    std::vector<Entry*> chosen = selection();
    for (Entry* e : chosen) {
      // `message_` moves to each chosen message so `message_text` reads it; `text_` is reused each
      // time.
      message_ = static_cast<int>(e - entries_.data()) + 1;
      const std::string* text = message_text();
      if (!text) continue;
      // The index keeps each Resent-Message-ID apart within one send.
      std::string id = "<" + unique + "." + std::to_string(files.size()) + ".resent@" + domain + ">";
      files.push_back(
          queue_text(user_ + "@" + domain, envelope, resent + "\r\nResent-Message-ID: " + id + "\r\n" + *text));
    }
    if (files.empty()) return refuse("Nothing was sent: no message was chosen.");
    // A bounce keeps no copy in a sent folder.
    return hand_over(std::move(files));
  }
  std::string fcc = get("s-fcc");
  // The form's choice, else the saved folder, else "sent".
  if (fcc.empty()) fcc = settings().sent.empty() ? "sent" : settings().sent;
  // "none", in any case, keeps no copy.
  bool copy = !str_iequals(fcc, "none");
  // The folder must be one name of letters, digits, '.', '_' and '-', so no subfolder; `front` is
  // safe since the name is not empty here.
  if (copy && (fcc.size() > 64 || fcc.front() == '.' || str_iequals(fcc, "overview") ||
               !std::all_of(fcc.begin(), fcc.end(), [](char c) {
                 return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
               })))
    return refuse("Nothing was sent: a copy can only be kept in a folder of letters, digits, '.', '_' and '-'.");
  // The copy goes to the user's sub-address for that folder as one more envelope recipient.
  if (copy) envelope.push_back(user_ + "_" + fcc + "@" + domain);
  return hand_over({queue_text(user_ + "@" + domain, envelope, build_message(o))});
}

// The queue files go to the queue; the page waits until each is durable.
ActionResult WebMail::hand_over(std::vector<std::string> files) {
  std::shared_ptr<Sending> s = sending_;
  // `files` must not be empty: `finished` is set only by the callback that brings `left` to 0.
  s->finished = false;
  s->left = files.size();
  std::function<void()> wake = wake_;
  for (std::string& text : files) {
    ::velmor::mail::queue_submit(std::move(text), [s, wake](int error) {
      if (error && !s->error) s->error = error;
      if (--s->left > 0) return;
      s->finished = true;
      // Wakes only a page that is waiting.
      if (s->paused && wake) wake();
    });
  }
  // When every callback ran during `queue_submit`, the result is reported now.
  if (s->finished) {
    sent();
    return ActionResult::done;
  }
  s->paused = true;
  return ActionResult::pending;
}

// The messages a form names: "msg_<n>" fields (check boxes), "msg_all",
// else the "message" field.
std::vector<Entry*> WebMail::selection() {
  std::vector<Entry*> out;
  if (!open_box()) return out;
  // "msg_all" with any value picks every message.
  bool all = field("msg_all") != nullptr;
  std::vector<bool> picked(entries_.size(), all);
  for (const FormFields* fields : {&body_, &query_}) {
    for (const auto& [key, value] : *fields) {
      if (!str_istarts_with(key, "msg_")) continue;
      // "msg_12" gives 12; a number out of range, or none (0), is ignored.
      int n = std::atoi(key.c_str() + 4);
      if (n >= 1 && static_cast<std::size_t>(n) <= entries_.size()) picked[static_cast<std::size_t>(n - 1)] = true;
    }
  }
  // With nothing picked, the current message alone is the selection, or nothing.
  if (std::find(picked.begin(), picked.end(), true) == picked.end()) {
    if (Entry* e = current()) out.push_back(e);
    return out;
  }
  for (std::size_t i = 0; i < picked.size(); ++i) {
    if (picked[i]) out.push_back(&entries_[i]);
  }
  return out;
}

// A changing action runs only from this site's own form with the form
// token; the page says why when it does not.
bool WebMail::change_allowed(std::string_view what) {
  if (may_change_) return true;
  action_result_ = 1;
  notice_ = "Nothing was " + std::string(what) + ": the form did not come from this site's own page, or it is too old.";
  return false;
}

void WebMail::set_flags(std::string_view words, bool on) {
  if (!change_allowed("changed") || !open_box() || !may_change_box()) return;
  std::uint32_t bits = 0;
  // Words are found as substrings, case ignored: "seen,flagged" sets both bits.
  auto has = [&](std::string_view word) { return str_casestr(words, word).has_value(); };
  if (has("answered")) bits |= store::msgflag::answered;
  if (has("deleted")) bits |= store::msgflag::deleted;
  if (has("seen")) bits |= store::msgflag::seen;
  if (has("flagged")) bits |= store::msgflag::flagged;
  for (Entry* e : selection()) {
    store::MessageRecord& m = *e->rec;
    std::uint32_t after = on ? m.flags | bits : m.flags & ~bits;
    // Messages already in the wanted state are left untouched.
    if (after == m.flags) continue;
    // Setting seen goes through the store's mark-seen call; clearing it adds one to the box's
    // unseen count here.
    if (on && (bits & store::msgflag::seen) && !(m.flags & store::msgflag::seen)) {
      store::mailbox_mark_seen(*box_, m, e->offset, user_);
    } else if (!on && (bits & store::msgflag::seen) && (m.flags & store::msgflag::seen)) {
      ++box_->unseen;
    }
    m.flags = after;
    store::mailbox_flags_changed(*box_, m);
  }
  // One flush for all the changes; a failure is shown on the page.
  if (int rc = store::mailbox_overview_flush(*box_)) {
    action_result_ = 1;
    notice_ = "The marks could not be saved: " + error_text(rc) + ".";
  }
}

// The messages `uids` leave the folder (the same expunge an IMAP client
// asks for; its sessions are told). Called again while it runs.
ActionResult WebMail::expunge(std::vector<std::uint32_t> uids, std::string_view what) {
  if (tidying_) {
    // Repeat calls wait for the callback; an error is reported here only when the first call
    // returned pending, since an immediate one was reported then.
    if (!tidying_->finished) return ActionResult::pending;
    if (tidying_->paused && tidying_->error) {
      action_result_ = 1;
      notice_ = "The folder could not be " + std::string(what) + ": " + error_text(tidying_->error) + ".";
    }
    tidying_->paused = false;
    return ActionResult::done;
  }
  tidying_ = std::make_shared<Sending>();
  // Each expunge gets its own owner number, counted up from 2^62.
  static std::uint64_t owners = std::uint64_t{1} << 62;  // never a connection's id
  std::shared_ptr<Sending> t = tidying_;
  std::function<void()> wake = wake_;
  // No value means the expunge goes on and will call back; a value is the final result at once.
  std::optional<int> rc = store::mailbox_expunge_start(*box_, std::move(uids), ++owners, [t, wake](int error) {
    t->error = error;
    t->finished = true;
    if (t->paused && wake) wake();
  });
  if (!rc) {
    t->paused = true;
    return ActionResult::pending;
  }
  t->finished = true;
  if (*rc) {
    action_result_ = 1;
    notice_ = "The folder could not be " + std::string(what) + ": " + error_text(*rc) + ".";
  }
  return ActionResult::done;
}

// "folder tidy": the messages marked deleted leave the folder.
ActionResult WebMail::tidy() {
  // A repeat call goes straight to the running expunge.
  if (tidying_) return expunge({}, "tidied");
  if (!change_allowed("removed") || !open_box() || !may_change_box()) return ActionResult::done;
  std::vector<std::uint32_t> uids;
  // The uids of every message marked deleted; an empty list is passed on as it is.
  for (const store::MessageRecord& m : box_->messages) {
    if (m.flags & store::msgflag::deleted) uids.push_back(m.uid);
  }
  return expunge(std::move(uids), "tidied");
}

// The page waits a moment and the call is made again (delivery is writing
// into a mailbox the action needs).
ActionResult WebMail::again() {
  // Without a way to wake the page, the action ends as done.
  if (!wake_) return ActionResult::done;
  // The work wakes the page once and replaces itself; the page then calls the action again.
  waiting_ = BackgroundWork("webmail retry", [this] {
    std::function<void()> wake = wake_;
    waiting_ = BackgroundWork();
    wake();
    return false;
  });
  return ActionResult::pending;
}

// "message move": the selected messages are copied into "dest_box", the
// copies synced, and only then do the originals go; a crash in between
// leaves a message in both folders, never in neither.
ActionResult WebMail::move() {
  // A repeat call after the copies are stored only finishes the expunge.
  if (moved_) return expunge({}, "moved");
  if (!change_allowed("moved") || !open_box() || !may_change_box()) return ActionResult::done;
  const std::string* dest = field("dest_box");
  // Set to failure until the copies are in.
  action_result_ = 1;
  // The destination must be a valid name and not this folder.
  if (!dest || !box_name_ok(*dest) || *dest == box_name_) {
    notice_ = "Nothing was moved: choose another folder.";
    return ActionResult::done;
  }
  std::vector<Entry*> chosen = selection();
  std::shared_ptr<store::MailboxReader> reader = store::mailbox_reader(*box_);
  if (chosen.empty() || !reader || !reader->file) {
    notice_ = "Nothing was moved: no message was chosen.";
    return ActionResult::done;
  }
  // The flags a copy keeps from its original.
  constexpr std::uint32_t kept = store::msgflag::seen | store::msgflag::answered | store::msgflag::flagged |
                                 store::msgflag::draft;
  FileSource in(reader->file->get());
  // Stores one copy per chosen message, each with its new uid; the second callback gives the new
  // record the kept flags and clears deleted.
  int rc = store::mailbox_store(
      home_, "mail/" + *dest, chosen.size(),
      [&](store::MailboxWriter& w, std::uint32_t uid, std::size_t i) {
        store::mailbox_write_copy(w, in, *chosen[i]->rec, chosen[i]->offset, chosen[i]->rec->flags & kept, uid);
      },
      [&](store::Mailbox&, store::MessageRecord& rec, std::size_t i) {
        rec.flags = (rec.flags & ~(kept | store::msgflag::deleted)) | (chosen[i]->rec->flags & kept);
      });
  // A delivery is writing into the target: the page waits and the whole move runs again, as
  // `moved_` is still false.
  if (rc == EAGAIN) return again();
  if (rc) {
    notice_ = rc == ENOENT ? "Nothing was moved: there is no folder called " + *dest + "."
                           : "Nothing was moved: " + error_text(rc) + ".";
    return ActionResult::done;
  }
  action_result_ = 0;
  notice_ = std::to_string(chosen.size()) + (chosen.size() == 1 ? " message was" : " messages were") +
            " moved to " + *dest + ".";
  // Set before the expunge so repeat calls go to it.
  moved_ = true;
  std::vector<std::uint32_t> uids;
  for (Entry* e : chosen) {
    uids.push_back(e->rec->uid);
    // The originals are marked deleted and the marks flushed before the expunge starts.
    if (!(e->rec->flags & store::msgflag::deleted)) {
      e->rec->flags |= store::msgflag::deleted;
      store::mailbox_flags_changed(*box_, *e->rec);
    }
  }
  store::mailbox_overview_flush(*box_);
  // The expunge gets the uids in ascending order.
  std::sort(uids.begin(), uids.end());
  return expunge(std::move(uids), "moved");
}

namespace {

struct Place {
  SafeDir dir;        // the folder the name lies in
  std::string leaf;   // its last step
  std::string path;   // the whole path
};

// The folder that holds mail folder `name`, opened link-safe (made on the
// way with `create`).
std::optional<Place> place_of(const std::string& home, const std::string& name, bool create) {
  Place p;
  std::size_t slash = name.rfind('/');
  // "a/b/c" gives parent "mail/a/b", leaf "c" and path home + "/mail/a/b/c"; a name without '/'
  // lies in "mail".
  std::string parent = slash == std::string::npos ? "mail" : "mail/" + name.substr(0, slash);
  p.leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  p.path = home + "/mail/" + name;
  if (!store::mailbox_folder_open(home, parent, create, p.dir).ok()) return std::nullopt;
  return p;
}

}  // namespace

void WebMail::folder_create() {
  const std::string* name = field("create_box");
  if (!change_allowed("made")) return;
  if (!name || !box_name_ok(*name)) {
    notice_ = "That is not a folder name.";
    action_result_ = 1;
    return;
  }
  // EEXIST means a folder of that name is already there.
  int rc = store::mailbox_create(home_, "mail/" + *name);
  action_result_ = rc ? 1 : 0;
  notice_ = rc == 0        ? "The folder " + *name + " was made."
            : rc == EEXIST ? "There is already a folder called " + *name + "."
                           : "The folder could not be made: " + error_text(rc) + ".";
}

void WebMail::folder_delete() {
  const std::string* name = field("delete_box");
  if (!change_allowed("deleted")) return;
  action_result_ = 1;
  // The inbox is never deleted.
  if (!name || !box_name_ok(*name) || *name == "inbox") {
    notice_ = "That folder cannot be deleted.";
    return;
  }
  std::optional<Place> p = place_of(home_, *name, false);
  struct stat st {};
  // The leaf is examined without following a link.
  if (!p || ::fstatat(p->dir.fd(), p->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    notice_ = "There is no folder called " + *name + ".";
    return;
  }
  // False while an IMAP or POP3 session has the folder open.
  if (!store::mailbox_forget(p->path)) {
    notice_ = "The folder " + *name + " is in use (by an IMAP or POP3 session): nothing was deleted.";
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    SafeDir sub;
    // A folder's "overview" subdirectory goes first, removed only if empty; the folder itself goes
    // only if it is then empty.
    if (p->dir.open_dir(p->leaf, false, sub).ok()) ::unlinkat(sub.fd(), "overview", AT_REMOVEDIR);
    if (::unlinkat(p->dir.fd(), p->leaf.c_str(), AT_REMOVEDIR) != 0) {
      notice_ = "The folder " + *name + " still holds mailboxes: delete them first.";
      return;
    }
  } else {
    // A mailbox file goes first, then its overview file in the sibling "overview" directory.
    if (::unlinkat(p->dir.fd(), p->leaf.c_str(), 0) != 0) {
      notice_ = "The folder could not be deleted: " + error_text(errno) + ".";
      return;
    }
    SafeDir overview;
    if (p->dir.open_dir("overview", false, overview).ok()) ::unlinkat(overview.fd(), p->leaf.c_str(), 0);
  }
  // The parent directory is synced so the removal lasts.
  p->dir.sync();
  action_result_ = 0;
  notice_ = "The folder " + *name + " was deleted.";
}

// A rename never replaces a folder that is there; the overview goes along
// (or, failing that, is made afresh from the mailbox when next read).
void WebMail::folder_rename() {
  const std::string* from = field("old_box");
  const std::string* to = field("new_box");
  if (!change_allowed("renamed")) return;
  action_result_ = 1;
  if (!from || !to || !box_name_ok(*from) || !box_name_ok(*to) || *from == "inbox" || *to == "inbox" ||
      to->starts_with(*from + "/")) {
    notice_ = "That folder cannot be renamed so.";
    return;
  }
  std::optional<Place> a = place_of(home_, *from, false);
  struct stat st {};
  if (!a || ::fstatat(a->dir.fd(), a->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    notice_ = "There is no folder called " + *from + ".";
    return;
  }
  if (!store::mailbox_forget(a->path)) {
    notice_ = "The folder " + *from + " is in use (by an IMAP or POP3 session): nothing was renamed.";
    return;
  }
  // The target's parent directories are made as needed.
  std::optional<Place> b = place_of(home_, *to, true);
  if (!b) {
    notice_ = "The folder " + *to + " cannot be made.";
    return;
  }
  // RENAME_NOREPLACE fails with EEXIST instead of replacing a folder.
  if (::renameat2(a->dir.fd(), a->leaf.c_str(), b->dir.fd(), b->leaf.c_str(), RENAME_NOREPLACE) != 0) {
    notice_ = errno == EEXIST ? "There is already a folder called " + *to + ": nothing was renamed."
                              : "The folder could not be renamed: " + error_text(errno) + ".";
    return;
  }
  // Only a mailbox file has an overview file beside it; one that cannot be moved is removed.
  if (S_ISREG(st.st_mode)) {
    SafeDir old_overview, new_overview;
    if (a->dir.open_dir("overview", false, old_overview).ok()) {
      bool moved = b->dir.open_dir("overview", true, new_overview).ok() &&
                   ::renameat2(old_overview.fd(), a->leaf.c_str(), new_overview.fd(), b->leaf.c_str(),
                               RENAME_NOREPLACE) == 0;
      if (!moved) ::unlinkat(old_overview.fd(), a->leaf.c_str(), 0);
    }
  }
  // Both parents are synced so the rename lasts.
  a->dir.sync();
  b->dir.sync();
  action_result_ = 0;
  notice_ = "The folder " + *from + " is now " + *to + ".";
}

// A small file of the user's home (".addresses", ".webmailrc", ".sig"),
// read link-safe; "" when it is missing or cannot be read.
std::string WebMail::read_home_file(std::string_view name) {
  SafeDir home;
  UniqueFd fd;
  // The file is opened below the home through `SafeDir`.
  if (!SafeDir::open_root(home_, home).ok() || !home.open_file(name, O_RDONLY, fd).ok()) return {};
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // Reading stops at a read error or end of file, or once more than 1 MiB is held, so at most 1
    // MiB plus one buffer is kept.
    if (n <= 0 || text.size() > (1u << 20)) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Replaces the file whole: a crash leaves the old text or the new.
bool WebMail::write_home_file(std::string_view name, std::string_view text) {
  SafeDir home;
  // EIO when the home itself cannot be opened.
  int rc = SafeDir::open_root(home_, home).ok() ? home.replace_file(name, text) : EIO;
  if (rc) {
    action_result_ = 1;
    notice_ = "The file could not be saved: " + error_text(rc) + ".";
  }
  return rc == 0;
}

const MailSettings& WebMail::settings() {
  // Read once per page; "load send options" clears the cache.
  if (!settings_) settings_ = parse_settings(read_home_file(".webmailrc"));
  return *settings_;
}

void WebMail::load_addresses() {
  book_ = parse_addresses(read_home_file(".addresses"));
  book_at_ = 0;
}

// "write address" replaces (or adds) the record of the form's alias;
// "delete address" removes it.
void WebMail::write_address(bool remove_only) {
  if (!change_allowed(remove_only ? "deleted" : "saved")) return;
  const std::string* alias = field("alias");
  // An alias must be non-empty, at most 250 bytes and of one line.
  if (!alias || alias->empty() || alias->size() > 250 ||
      std::any_of(alias->begin(), alias->end(), is_control)) {
    action_result_ = 1;
    notice_ = "An address needs a short name (its alias) of one line.";
    return;
  }
  load_addresses();
  // Every record with this alias, in any case, goes, so a save replaces it.
  std::erase_if(book_, [&](const AddressEntry& e) { return str_iequals(e.alias, *alias); });
  if (!remove_only) {
    AddressEntry e;
    for (std::string_view key : {"alias", "name", "email", "address", "phone", "fax", "misc"}) {
      const std::string* v = field(key);
      // Each field is cut to 250 bytes with CR and NUL removed; LFs stay for multi-line values.
      std::string value = v ? v->substr(0, 250) : std::string();
      std::erase(value, '\r');
      std::erase(value, '\0');
      *address_field(e, key) = std::move(value);
    }
    book_.push_back(std::move(e));
  }
  // Success sets the notice here; a failure's notice comes from `write_home_file`.
  if (write_home_file(".addresses", addresses_text(book_))) {
    notice_ = remove_only ? "The address was deleted." : "The address was saved.";
  }
  // Reloaded, so `book_` matches the file, sorted.
  load_addresses();
}

// The user's own settings: the name on sent mail, the reply address and
// the folder for copies.
void WebMail::write_settings() {
  if (!change_allowed("saved")) return;
  // Starts from the stored settings, so the fields the form does not set are written back
  // unchanged.
  MailSettings s = settings();
  auto get = [&](std::string_view name) {
    const std::string* v = field(name);
    return v ? std::string(trim_blanks(*v)) : std::string();
  };
  s.name = get("user_name");
  s.reply_to = get("reply_to");
  s.sent = get("sent_box");
  // The reply address must parse; the sent folder must have no blank, which `settings_text` would
  // cut.
  if (std::any_of(s.name.begin(), s.name.end(), is_control) ||
      (!s.reply_to.empty() && !parse_recipients(s.reply_to, primary_mail_domain())) ||
      s.sent.find_first_of(" \t") != std::string::npos) {
    action_result_ = 1;
    notice_ = "Nothing was saved: a name of one line, one reply address and a folder name without blanks, please.";
    return;
  }
  if (write_home_file(".webmailrc", settings_text(s))) {
    settings_ = s;
    notice_ = "The settings were saved.";
  }
}

// The signature: the user's own .sig where the group allows one, else the
// group's file.
void WebMail::signature(OutputSink& out) {
  std::string text;
  // The own .sig only where the group allows it; else, or when empty, the group's file.
  if (group_->mail_flags & gflag::mail_web_sig_own) text = read_home_file(".sig");
  if (text.empty() && group_->has("mail.web.sigfile")) {
    text = read_text_file(group_->text("mail.web.sigfile")).value_or("");
  }
  if (text.empty()) return;
  // At most 4096 bytes, rendered with LF line ends for a form field and no links.
  out.send("\n-- \n" + text_to_html(text.substr(0, 4096), {false, false, false, false}));
}

// The queue's answer, once: a reply marks its message answered.
void WebMail::sent() {
  if (sending_->error) {
    action_result_ = 1;
    notice_ = "The message could not be queued: " + error_text(sending_->error) + ".";
    return;
  }
  action_result_ = 0;
  notice_ = "The message was sent.";
  const std::string* reply = field("reply");
  // Only a reply marks its original; the flag is flushed at once.
  Entry* e = reply && *reply == "1" ? current() : nullptr;
  if (e && !(e->rec->flags & store::msgflag::answered) && may_change_box()) {
    e->rec->flags |= store::msgflag::answered;
    store::mailbox_flags_changed(*box_, *e->rec);
    store::mailbox_overview_flush(*box_);
  }
}

std::optional<std::string> WebMail::message_value(std::string_view what) {
  Entry* e = current();
  // The number values answer "" without a current message.
  if (str_iequals(what, "number")) return e ? std::to_string(message_) : std::string();
  if (str_iequals(what, "last number")) return e && message_ > 1 ? std::to_string(message_ - 1) : std::string();
  if (str_iequals(what, "next number")) {
    return e && static_cast<std::size_t>(message_) < entries_.size() ? std::to_string(message_ + 1) : std::string();
  }
  if (!e) return std::string();
  const store::MessageRecord& m = *e->rec;
  auto flag = [&](std::uint32_t bit) { return std::string(m.flags & bit ? "1" : "0"); };
  if (str_iequals(what, "flag seen")) return flag(store::msgflag::seen);
  if (str_iequals(what, "flag deleted")) return flag(store::msgflag::deleted);
  if (str_iequals(what, "flag answered")) return flag(store::msgflag::answered);
  if (str_iequals(what, "flag flagged")) return flag(store::msgflag::flagged);
  if (str_iequals(what, "mime")) return flag(store::msgflag::mime);
  // The size is the message text's length.
  if (str_iequals(what, "size")) return std::string(trim_blanks(size_text(m.length)));
  if (str_iequals(what, "uid")) return std::to_string(m.uid);
  if (str_iequals(what, "from")) return header_text(m.from);
  if (str_iequals(what, "to")) return header_text(m.to);
  if (str_iequals(what, "subject")) return header_text(m.subject);
  // The sent date, else the date the mailbox got it.
  if (str_iequals(what, "date")) return date_text(m.sent_date ? m.sent_date : m.internal_date, "%d %b %Y %H:%M");
  return std::nullopt;
}

std::optional<std::string> WebMail::folder_value(std::string_view what) {
  if (str_iequals(what, "name")) return box_name_;
  if (str_iequals(what, "messages") || str_iequals(what, "new messages") || str_iequals(what, "size")) {
    // A folder that does not open counts as empty.
    if (!open_box()) return std::string("0");
    if (str_iequals(what, "messages")) return std::to_string(entries_.size());
    if (str_iequals(what, "size")) return std::string(trim_blanks(size_text(store::mailbox_size(*box_))));
    // The unseen count is shown as no less than 0.
    return std::to_string(std::max(box_->unseen, 0));
  }
  // The remaining values need a position in the folder loop.
  if (folder_at_ < 1 || folder_at_ > folders_.size()) return std::string();
  const Folder& f = folders_[folder_at_ - 1];
  // The text after the last '/', or the whole name when it has none.
  if (str_iequals(what, "leaf")) return f.name.substr(f.name.rfind('/') + 1);
  if (str_iequals(what, "path")) return f.name;
  if (str_iequals(what, "image")) return std::string(f.is_dir ? "dir" : "mbox");
  if (str_iequals(what, "entry size")) return std::string(trim_blanks(size_text(f.size)));
  if (str_iequals(what, "depth")) return std::to_string(f.depth);
  return std::nullopt;
}

Value WebMail::variable(std::string_view name) {
  // Every variable waits while the box's first index is being made.
  if (box_waits()) return Value::wait();
  if (str_istarts_with(name, "message ")) {
    if (auto v = message_value(name.substr(8))) return Value::of(std::move(*v));
    return Value::none();
  }
  if (str_iequals(name, "folder warn") || str_iequals(name, "folder max")) {
    std::uint64_t limit = group_->size(str_iequals(name, "folder warn") ? "mail.box.warn" : "mail.box.size");
    // "yes" when the group sets a limit and the folder is over it.
    return Value::of(limit && open_box() && store::mailbox_size(*box_) > limit ? "yes" : "");
  }
  if (str_istarts_with(name, "folder ")) {
    if (auto v = folder_value(name.substr(7))) return Value::of(std::move(*v));
    return Value::none();
  }
  if (str_istarts_with(name, "mime ")) {
    const MessagePart* p = part();
    std::string_view what = name.substr(5);
    if (!p) return Value::of("");
    if (str_iequals(what, "part")) return Value::of(std::to_string(p->number));
    if (str_iequals(what, "size")) return Value::of(std::string(trim_blanks(size_text(p->body.size()))));
    if (str_iequals(what, "name")) return Value::of(p->name);
    if (str_iequals(what, "type")) return Value::of(p->type);
    if (str_iequals(what, "desc")) return Value::of(p->description);
    // "1" for a text/plain part that is not an attachment.
    if (str_iequals(what, "text")) return Value::of(p->type == "text/plain" && !p->attachment ? "1" : "0");
    return Value::none();
  }
  if (str_istarts_with(name, "address ")) {
    // Address values need a position in the address loop or a found alias.
    if (book_at_ < 1 || book_at_ > book_.size()) return Value::of("");
    std::string* v = address_field(book_[book_at_ - 1], name.substr(8));
    return v ? Value::of(*v) : Value::none();
  }
  if (str_iequals(name, "default fcc")) return Value::of(settings().sent.empty() ? "sent" : settings().sent);
  if (str_iequals(name, "setting name")) return Value::of(settings().name);
  if (str_iequals(name, "setting replyto")) return Value::of(settings().reply_to);
  if (str_iequals(name, "selected")) return Value::of(std::to_string(selection().size()));
  if (str_iequals(name, "list older")) return Value::of(list_older_ ? std::to_string(list_older_) : "");
  if (str_iequals(name, "list newer")) return Value::of(list_newer_ ? std::to_string(list_newer_) : "");
  if (str_iequals(name, "action result")) return Value::of(std::to_string(action_result_));
  if (str_iequals(name, "uuencoded")) return Value::of(uu_file() ? "1" : "0");
  if (str_iequals(name, "text cut")) return Value::of(message_text() && cut_ ? "1" : "0");
  if (str_iequals(name, "notice")) return Value::of(notice_);
  if (str_iequals(name, "replyto set")) {
    Entry* e = current();
    return Value::of(e && !e->rec->reply_to.empty() ? "1" : "0");
  }
  return Value::none();
}

void WebMail::set_state() {
  const std::string* box = field("box");
  if (box && !box->empty()) {
    if (box_name_ok(*box)) {
      // An invalid name keeps the folder as it was and says so.
      box_name_ = *box;
    } else {
      notice_ = "That is not a folder name.";
    }
  }
  const std::string* number = field("message");
  // A missing or non-numeric value gives 0, no message.
  message_ = number ? std::atoi(number->c_str()) : 0;
  const std::string* p = field("part");
  part_ = p ? std::atoi(p->c_str()) : 0;
}

// The text of the current message: its first text part decoded (or, for a
// message whose first part is no plain text, a note that it is attached),
// escaped for the page. Reading it marks it \Seen, as an IMAP FETCH of its
// body would.
void WebMail::message_body(std::string_view argument, OutputSink& out) {
  Entry* e = current();
  const std::string* text = message_text();
  if (!e || !text) return;
  auto has = [&](std::string_view word) { return str_casestr(argument, word).has_value(); };
  TextStyle style;
  // "nohtml" or "nobreak" gives LF line ends instead of <br>.
  style.breaks = !has("nohtml") && !has("nobreak");
  style.quotes = has("quotes");
  style.links = has("hyperlinks");
  style.strip_sig = has("strip_sigs");
  // The number after "line_break=" (11 characters) is the wrap width.
  if (auto at = str_casestr(argument, "line_break=")) style.wrap = std::strtoul(argument.data() + *at + 11, nullptr, 10);
  if (auto at = str_casestr(argument, "colours")) {
    // Five defaults for indices 0 to 4; hex values after "colours", split by blanks, '=' or ',',
    // replace them from the first: "colours=000000,cc0000" sets the first two.
    style.colours = {0x000000, 0xff0000, 0x008000, 0xbbbb00, 0x0000cc};
    std::string rest(argument.substr(*at + 7));
    const char* p = rest.c_str();
    for (std::uint32_t& c : style.colours) {
      while (*p == ' ' || *p == '=' || *p == ',') ++p;
      char* end = nullptr;
      unsigned long v = std::strtoul(p, &end, 16);
      if (end == p) break;
      c = static_cast<std::uint32_t>(v & 0xffffff);
      p = end;
    }
  }
  std::string shown;
  // With "headers" the header block goes first, in the same style.
  if (has("headers")) shown += text_to_html(split_message(*text).header, style);
  const MessagePart* first = parts_.empty() ? nullptr : &parts_.front();
  // Only a first part that is inline plain text is shown.
  if (first && first->type == "text/plain" && !first->attachment) {
    std::string decoded = part_decoded(*first);
    // An old-style file in the text is offered as a download instead.
    if (has("strip_uuenc")) {
      // The text is cut where the "begin" line starts.
      if (std::optional<UuFile> uu = uu_find(decoded)) decoded.resize(uu->at);
    }
    shown += text_to_html(decoded, style);
  } else if (first) {
    action_result_ = 1;
    if (has("mimecheck")) return;
  }
  out.send(std::move(shown));
  // Marked seen after the text is handed out.
  mark_seen(*e);
}

void WebMail::header(std::string_view argument, OutputSink& out) {
  Entry* e = current();
  const std::string* text = message_text();
  if (!e || !text) return;
  std::string_view head = split_message(*text).header;
  auto has = [&](std::string_view word) { return str_casestr(argument, word).has_value(); };
  std::string value;
  // The first matching word decides, in this order: "subject" wins over the rest, "replyto" is
  // tested before "to" and "from".
  if (has("subject")) {
    value = header_text(header_field(head, "Subject"));
    // With "re", "Re: " is put in front unless the subject already starts with "re:" in any case.
    if (has("re") && !str_istarts_with(value, "re:")) value = "Re: " + value;
  } else if (has("replyto")) {
    value = header_text(header_field(head, "Reply-To"));
    if (value.empty()) value = header_text(header_field(head, "From"));
  } else if (has("from") || has("author")) {
    value = header_text(header_field(head, "From"));
  } else if (has("recipient") || has("to")) {
    value = header_text(header_field(head, "To"));
  } else if (has("cc")) {
    value = header_text(header_field(head, "Cc"));
  } else if (has("date")) {
    value = header_text(header_field(head, "Date"));
  }
  if (has("escape")) {
    out.send(url_escape(value));  // for a link's query: nothing but letters, digits, '/', '+' and %xx
  } else if (has("pad") && trim_blanks(value).empty()) {
    out.send("&nbsp;");  // a table cell keeps its shape
  } else {
    out.send(html_escape(value));
  }
}

// The old-style file in the current message's text, if it holds one.
std::optional<UuFile> WebMail::uu_file() {
  // Only a first part of inline plain text is searched.
  if (!message_text() || parts_.empty()) return std::nullopt;
  const MessagePart& first = parts_.front();
  if (first.type != "text/plain" || first.attachment) return std::nullopt;
  return uu_find(part_decoded(first));
}

// The current message's parts found from the mailbox file a line at a time
// (a line's text only as far as a delimiter or a header needs it), so
// finding a part keeps no body in memory. Places are file offsets.
std::vector<MessagePart> WebMail::file_parts(ByteSource& in, Entry& e) {
  // 64 KiB windows; at most 4096 bytes of a line are kept, enough for a delimiter or header line.
  constexpr std::size_t kWindow = 64 * 1024, kLineKeep = 4096;
  std::vector<MessagePart> parts;
  PartScanner scan(parts);
  const bool unstuff = e.rec->dots != 0;
  std::string line;
  std::uint64_t end = 0;
  for (const store::TextRun& run : message_runs(in, e)) {
    const std::uint64_t stop = run.offset + run.length;
    for (std::uint64_t at = run.offset; at < stop;) {
      line.clear();
      // A last line without LF ends at `stop`.
      std::uint64_t from = at, text_end = stop, next = stop;
      bool cr = false;  // the byte before the line end
      while (from < stop) {
        std::string_view got = in.view(from, kWindow);
        if (got.empty()) return {};
        if (got.size() > stop - from) got = got.substr(0, static_cast<std::size_t>(stop - from));
        std::size_t lf = got.find('\n');
        std::string_view piece = got.substr(0, lf == std::string_view::npos ? got.size() : lf);
        // The rest of a long line is not kept, but the offsets below stay exact.
        if (line.size() < kLineKeep) line.append(piece.substr(0, kLineKeep - line.size()));
        // Tracks whether the byte before the LF is a CR, even when the LF lies in a later window.
        if (!piece.empty()) cr = piece.back() == '\r';
        if (lf != std::string_view::npos) {
          // The text end leaves out a CR before the LF.
          text_end = from + lf - (cr ? 1 : 0);
          next = from + lf + 1;
          break;
        }
        from += got.size();
      }
      // A last line without LF that ends in CR also ends before it.
      if (next == stop && text_end == stop && cr) text_end = stop - 1;
      std::string_view text = line;
      // The kept text loses its CR only when the line was kept whole.
      if (!text.empty() && text.back() == '\r' && line.size() < kLineKeep) text.remove_suffix(1);
      // One leading dot is dropped from the text; the offsets stay those of the file.
      if (unstuff && text.starts_with('.')) text.remove_prefix(1);
      scan.line(text, at, text_end, next);
      at = next;
    }
    end = stop;
  }
  // The message ends where its last visible run does.
  scan.finish(end);
  return parts;
}

// A part as a download: decoded, under its own name, never shown as a
// page of this site (the header fields say so). The body goes out as
// ranges of the mailbox file, decoded as they are sent, so an attachment
// of any size streams from the disk.
void WebMail::mime_decode(OutputSink& out) {
  Entry* e = current();
  std::shared_ptr<store::MailboxReader> reader = e ? store::mailbox_reader(*box_) : nullptr;
  if (!reader || !reader->file || !reader->source || part_ < 1) return;
  // The parts are found again from the file, so their offsets are file offsets.
  std::vector<MessagePart> parts = file_parts(*reader->source, *e);
  if (static_cast<std::size_t>(part_) > parts.size()) return;
  const MessagePart& p = parts[static_cast<std::size_t>(part_ - 1)];
  // Without a name the download is called "part" plus the part's number.
  disposition_ = p.name.empty() ? "part" + std::to_string(p.number) : p.name;
  if (p.type.starts_with("text/") && !p.charset.empty() && !str_iequals(p.charset, "us-ascii") &&
      !str_iequals(p.charset, "utf-8")) {
    // Text in another charset is converted to UTF-8 whole.
    if (const MessagePart* shown = part()) out.send(part_decoded(*shown));
    return;
  }
  const std::uint64_t body_end = p.body_at + p.body_length;
  for (const store::TextRun& run : message_runs(*reader->source, *e)) {
    // The body's range meets each visible run; hidden ranges are skipped, and each piece is
    // decoded as it goes out.
    std::uint64_t from = std::max(run.offset, p.body_at), to = std::min(run.offset + run.length, body_end);
    if (from >= to) continue;
    out.send_file({.file = reader->file,
                   .offset = from,
                   .length = to - from,
                   .transform = e->rec->dots != 0 ? FileRange::Transform::dot_unstuff : FileRange::Transform::none,
                   .decode = ::velmor::mail::transfer_kind(p.encoding)});
  }
}

// The fields of a new message's form, filled from the current message for
// a reply ("mode=reply" or "replyall") or a forward ("mode=forward").
void WebMail::compose_field(std::string_view which, OutputSink& out) {
  const std::string* mode_field = field("mode");
  std::string mode = mode_field ? str_lower(*mode_field) : std::string();
  // Without a mode only "to" is filled, from a "to" field of the request.
  const std::string* text = mode.empty() ? nullptr : message_text();
  if (!text) {
    const std::string* given = str_iequals(which, "to") ? field("to") : nullptr;  // a mailto-like link
    if (given) out.send(html_escape(*given));
    return;
  }
  std::string_view head = split_message(*text).header;
  bool reply = mode == "reply" || mode == "replyall";
  std::string value;
  if (str_iequals(which, "to") && reply) {
    // A reply goes to Reply-To, else From.
    value = header_field(head, "Reply-To");
    if (value.empty()) value = header_field(head, "From");
    value = header_text(value);
  } else if (str_iequals(which, "cc") && mode == "replyall") {
    // The other recipients, without the user's own address.
    std::string others = header_field(head, "To");
    std::string cc = header_field(head, "Cc");
    if (!cc.empty()) others += (others.empty() ? "" : ", ") + cc;
    std::string mine = user_ + "@" + primary_mail_domain();
    std::optional<std::vector<Recipient>> list = parse_recipients(header_text(others), primary_mail_domain());
    // A list that does not parse gives no Cc; the user's own address is left out.
    for (const Recipient& r : list ? *list : std::vector<Recipient>{}) {
      if (str_iequals(r.address, mine)) continue;
      if (!value.empty()) value += ", ";
      // A name holding a quote, comma, angle bracket or backslash is written quoted.
      bool plain = std::none_of(r.name.begin(), r.name.end(), [](char c) {
        return std::string_view("\",<>\\").find(c) != std::string_view::npos;
      });
      value += r.name.empty() ? r.address : (plain ? r.name : "\"" + r.name + "\"") + " <" + r.address + ">";
    }
  } else if (str_iequals(which, "subject")) {
    value = header_text(header_field(head, "Subject"));
    // Any mode other than a reply gets "Fwd:"; the prefix is not added twice.
    std::string_view prefix = reply ? "Re:" : "Fwd:";
    if (!str_istarts_with(value, prefix)) value = std::string(prefix) + " " + value;
  } else if (str_iequals(which, "body") && reply) {
    std::string from = header_text(header_field(head, "From"));
    out.send(html_escape(from) + " wrote:\n");
    const MessagePart* first = parts_.empty() ? nullptr : &parts_.front();
    // The quoted body: LF line ends, "> " before each line, no links, signature left out.
    if (first && first->type == "text/plain") out.send(text_to_html(part_decoded(*first), {false, true, false, true}));
    return;
  }
  out.send(html_escape(value));
}

std::string WebMail::header_fields() {
  // Every reply gets nosniff; a download gets its name as ASCII and in RFC 2231 form, a page gets
  // the restrictive policy fields.
  std::string fields = "X-Content-Type-Options: nosniff\r\n";
  if (!disposition_.empty()) {
    fields += "Content-Disposition: attachment; filename=\"" + ascii_file_name(disposition_) +
              "\"; filename*=" + rfc2231_value(disposition_) + "\r\n";
  } else {
    // Pages of web mail run no script, whatever a message smuggles in.
    fields += "Content-Security-Policy: default-src 'self'; script-src 'none'; object-src 'none'; "
              "frame-ancestors 'self'\r\nReferrer-Policy: same-origin\r\nCache-Control: no-store\r\n";
  }
  return fields;
}

void WebMail::list_folders() {
  folders_.clear();
  SafeDir mail;
  if (!store::mailbox_folder_open(home_, "mail", false, mail).ok()) return;
  std::function<void(const SafeDir&, const std::string&, int)> walk = [&](const SafeDir& dir, const std::string& prefix,
                                                                          int depth) {
    // A duplicate, because `fdopendir` takes the descriptor and `closedir` closes it while `dir`
    // stays open.
    int fd = ::dup(dir.fd());
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    std::vector<Folder> found;
    while (dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      // Names `box_name_ok` refuses (dot files, "overview", "~" backups) are not listed.
      if (!box_name_ok(n)) continue;
      struct stat st {};
      if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Only directories and regular files, and a link is not followed.
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      found.push_back({prefix + n, S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size), depth});
    }
    ::closedir(d);
    // Sorted per level; each directory's contents follow it directly, depth first.
    std::sort(found.begin(), found.end(), [](const Folder& a, const Folder& b) { return a.name < b.name; });
    for (Folder& f : found) {
      // The limit counts entries over all levels.
      if (folders_.size() >= kFolderLimit) return;
      std::string name = f.name;
      bool is_dir = f.is_dir;
      folders_.push_back(std::move(f));
      SafeDir sub;
      if (is_dir && depth < kFolderDepth && dir.open_dir(name.substr(prefix.size()), false, sub).ok())
        walk(sub, name + "/", depth + 1);
    }
  };
  walk(mail, "", 0);
  // The inbox first.
  std::stable_partition(folders_.begin(), folders_.end(), [](const Folder& f) { return f.name == "inbox"; });
}

void WebMail::loop_start(std::string_view name) {
  if (str_iequals(name, "folder list")) {
    list_folders();
    folder_at_ = 0;
  } else if (str_iequals(name, "msg list")) {
    list_.clear();
    list_at_ = 0;
    if (!open_box()) return;
    int count = static_cast<int>(entries_.size());
    const std::string* first = field("first");
    // "first" names the top message; missing or out of range gives the newest.
    int top = first ? std::atoi(first->c_str()) : count;
    if (top < 1 || top > count) top = count;
    // From `top` down, at most `kListPage` numbers.
    for (int n = top; n >= 1 && top - n < kListPage; --n) list_.push_back(n);
    list_top_ = top;
    // The older page starts `kListPage` below, 0 when none; the newer one starts up to `kListPage`
    // above, no higher than the count.
    list_older_ = top - kListPage >= 1 ? top - kListPage : 0;
    list_newer_ = top < count ? std::min(count, top + kListPage) : 0;
  } else if (str_iequals(name, "mime parse")) {
    mime_at_ = 0;
    // Reads the current message so `parts_` is known for the loop.
    message_text();
  } else if (str_iequals(name, "addresses")) {
    // The book is read only when it is not loaded yet.
    if (book_.empty()) load_addresses();
    book_at_ = 0;
  }
}

LoopStep WebMail::loop_next(std::string_view name) {
  // Every loop waits while the box's first index is being made.
  if (box_waits()) return LoopStep::pending;
  if (str_iequals(name, "folder list")) {
    if (folder_at_ >= folders_.size()) return LoopStep::end;
    ++folder_at_;
    return LoopStep::again;
  }
  if (str_iequals(name, "msg list")) {
    if (list_at_ >= list_.size()) return LoopStep::end;
    // Each step makes that message current, so "message ..." variables refer to it.
    message_ = list_[list_at_++];
    return LoopStep::again;
  }
  if (str_iequals(name, "addresses")) {
    if (book_at_ >= book_.size()) return LoopStep::end;
    ++book_at_;
    return LoopStep::again;
  }
  if (str_iequals(name, "mime parse")) {
    if (mime_at_ >= parts_.size()) return LoopStep::end;
    // Each step makes that part current for "mime ..." variables.
    part_ = static_cast<int>(++mime_at_);
    return LoopStep::again;
  }
  return LoopStep::end;
}

// Whatever waits lets go of the mailbox's records: another session may
// change them meanwhile, so they are looked up afresh when the page goes on.
ActionResult WebMail::action(std::string_view function, std::string_view argument, OutputSink& out) {
  ActionResult r = act(function, argument, out);
  if (r == ActionResult::pending) {
    box_looked_ = false;
    box_ = nullptr;
    entries_.clear();
    text_of_ = 0;
  }
  return r;
}

ActionResult WebMail::act(std::string_view function, std::string_view argument, OutputSink& out) {
  if (box_waits()) return ActionResult::pending;
  if (str_iequals(function, "set state")) {
    set_state();
    // Dropped so the newly chosen folder is looked up.
    box_looked_ = false;
    box_ = nullptr;
    entries_.clear();
    text_of_ = 0;
  } else if (str_iequals(function, "message body")) {
    message_body(argument, out);
  } else if (str_iequals(function, "header")) {
    header(argument, out);
  } else if (str_iequals(function, "mime decode")) {
    mime_decode(out);
  } else if (str_iequals(function, "message source")) {
    message_source(out);
  } else if (str_iequals(function, "uudecode")) {
    if (std::optional<UuFile> uu = uu_file()) {
      std::string_view leaf = uu->name;
      // Only the last step of the name, "file" when it is empty.
      leaf = leaf.substr(leaf.rfind('/') + 1);
      disposition_ = leaf.empty() ? "file" : std::string(leaf);
      out.send(std::move(uu->data));
    }
  } else if (str_iequals(function, "set flags") || str_iequals(function, "unset flags")) {
    set_flags(argument, str_iequals(function, "set flags"));
    // The records changed, so the list is rebuilt on the next lookup.
    entries_.clear();
  } else if (str_iequals(function, "folder tidy")) {
    ActionResult r = tidy();
    // While the expunge waits, the page waits; once done, the box is looked up again, without the
    // removed messages.
    if (r == ActionResult::pending) return r;
    box_looked_ = false;
    entries_.clear();
    text_of_ = 0;
  } else if (str_iequals(function, "message move")) {
    ActionResult r = move();
    if (r == ActionResult::pending) return r;
    box_looked_ = false;
    entries_.clear();
    text_of_ = 0;
  } else if (str_iequals(function, "folder create")) {
    folder_create();
  } else if (str_iequals(function, "folder delete")) {
    folder_delete();
  } else if (str_iequals(function, "folder rename")) {
    folder_rename();
  } else if (str_iequals(function, "folder list depth")) {
    // The template's own text, once a level: indentation in the folder list.
    if (folder_at_ >= 1 && folder_at_ <= folders_.size()) {
      // The argument is repeated once per depth level.
      for (int i = 0; i < folders_[folder_at_ - 1].depth; ++i) out.send(argument);
    }
  } else if (str_iequals(function, "load addresses")) {
    load_addresses();
  } else if (str_iequals(function, "find address")) {
    if (book_.empty()) load_addresses();
    const std::string* alias = field("alias");
    for (std::size_t i = 0; alias && i < book_.size(); ++i) {
      // The last record with that alias, in any case, becomes current.
      if (str_iequals(book_[i].alias, *alias)) book_at_ = i + 1;
    }
  } else if (str_iequals(function, "write address") || str_iequals(function, "delete address")) {
    write_address(str_iequals(function, "delete address"));
  } else if (str_iequals(function, "load send options")) {
    // Cleared so the file is read again.
    settings_.reset();
    settings();
  } else if (str_iequals(function, "write settings")) {
    write_settings();
  } else if (str_iequals(function, "signature")) {
    signature(out);
  } else if (str_iequals(function, "compose")) {
    compose_field(trim_blanks(argument), out);
  } else if (str_iequals(function, "send mail")) {
    return send_mail();
  }
  return ActionResult::done;
}

}  // namespace

std::unique_ptr<Application> webmail_open(const PageRequest& request, std::string_view path) {
  // A request lacking user, home or group opens nothing.
  if (request.user.empty() || request.home.empty() || request.group.empty()) return nullptr;
  std::shared_ptr<const GroupOptions> group = group_find(std::atoi(request.group.c_str()));
  // The group (by its number) must allow reading mail on the web.
  if (!group_permits(group, "mail.web.fetch")) return nullptr;
  return std::make_unique<WebMail>(request, std::move(group));
}

// Makes the application reachable under the name "webmail".
void webmail_register() { register_application("webmail", webmail_open); }

}  // namespace velmor::web::mail
