// The commands on mailboxes: SELECT and EXAMINE, CREATE, DELETE, RENAME,
// the subscriptions, LIST, LSUB, FIND and STATUS.
#include "mail/imap/internal.h"

namespace velmor::mail::imap {

namespace {

// ---- names and patterns ----------------------------------------------------------

// IMAP list wildcards: "*" any run, "%" any run without "/".
bool wild_match(std::string_view s, std::string_view p) {
  // A greedy backtracking match: star_p keeps the pattern position of the latest wildcard and
  // star_s the subject position it began at. On a mismatch the wildcard takes one more subject
  // byte and matching resumes after it. A "%" refuses to take a "/", so "a/b" against "%" fails
  // when it reaches the slash, while "*" matches it.
  std::size_t si = 0, pi = 0, star_p = std::string_view::npos, star_s = 0;
  bool star_any = false;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '*' || p[pi] == '%')) {
      star_any = p[pi] == '*';
      star_p = pi++;
      star_s = si;
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (star_p != std::string_view::npos && (star_any || s[star_s] != '/')) {
      pi = star_p + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (pi < p.size() && (p[pi] == '*' || p[pi] == '%')) ++pi;
  return pi == p.size();
}

// Whether the listed name matches, "INBOX" (and the names below it) in any case.
bool list_match(std::string_view name, std::string_view pattern) {
  // Only the first five pattern bytes are made "INBOX", so "inbox/%" matches "INBOX/x". Every
  // other comparison, here and in wild_match, is case-sensitive.
  if (str_istarts_with(pattern, "INBOX") && (name == "INBOX" || name.starts_with("INBOX/")))
    return wild_match(name, "INBOX" + std::string(pattern.substr(5)));
  return wild_match(name, pattern);
}

// The attribute that tells clients what a box is for, by its name.
std::string special_use(std::string_view name) {
  // The names must match exactly: "Sent" gets "\Sent", but "sent" and "Work/Sent" get an empty
  // attribute list.
  for (const char* use : {"Sent", "Drafts", "Trash", "Junk"}) {
    if (name == use) return std::string("\\") + use;
  }
  return {};
}

}  // namespace

// ---- names -------------------------------------------------------------------------

bool ImapSession::name_checked(Connection& c, const std::string& tag, std::string_view name, bool folder) {
  // INBOX in any case passes without imap_name_allowed. On refusal the tagged NO has already been
  // sent, so callers only return.
  if (str_iequals(name, "INBOX") || imap_name_allowed(name, false, folder)) return true;
  c.send(tag + " NO Invalid mailbox name\r\n");
  return false;
}

std::optional<std::string> ImapSession::one_name(Connection& c, const std::string& tag, Args& a) {
  // The command must hold exactly one name and nothing after it. A quoted "" gives an empty name,
  // not a BAD.
  auto name = a.astring();
  if (name && a.end()) return name;
  c.send(tag + " BAD mailbox name expected\r\n");
  return std::nullopt;
}

// The mailbox of a name (INBOX made when missing); nullptr when it is no
// regular file below the home.
Mailbox* ImapSession::open_box(std::string_view name, bool create_inbox) {
  // The inbox file is made with mode 0600 under a "mail" folder that is created if needed.
  // Failures here are ignored, and the descriptor is not kept; mailbox_lookup then decides whether
  // a box exists.
  if (create_inbox && str_iequals(name, "INBOX")) {
    SafeDir root, mail;
    UniqueFd fd;
    if (SafeDir::open_root(home_, root).ok() && root.open_dir("mail", true, mail).ok())
      mail.open_file("inbox", O_RDWR | O_CREAT, fd, 0600);
  }
  return mailbox_lookup(path_of(name), home_);
}

// ---- commands: mailboxes -------------------------------------------------------------

void ImapSession::select_common(Connection& c, const std::string& tag, Args& a, bool read_only) {
  auto name = one_name(c, tag, a);
  if (!name) return;
  // The old selection is dropped before the name is checked, so a failed SELECT or EXAMINE leaves
  // nothing selected.
  deselect(c);
  if (!name_checked(c, tag, *name)) return;
  Mailbox* box = open_box(*name, true);
  if (!box) {
    c.send(tag + " NO Invalid mailbox - " + printable(*name) + "\r\n");
    return;
  }
  // When the box is not ready, retry_later answers the client and nothing more is sent from here.
  if (!mailbox_ready(*box)) return retry_later(c);
  if (!mailbox_share(*box, c.id(), nullptr)) {
    c.send(tag + " NO [INUSE] mailbox in use by a POP3 session\r\n");
    return;
  }
  select_box(c, box, read_only);
  std::string out = strprintf("* %zu EXISTS\r\n* %zu RECENT\r\n", announced_, announced_recent_);
  out += keyword_news(true);
  // This reports the sequence number, counted from 1, of the first message whose shown flags lack
  // seen. If view_[2] is the first, the reply is "UNSEEN 3". When all are seen, no line is sent.
  for (std::size_t i = 0; i < view_.size(); ++i) {
    if (!(view_[i].shown & msgflag::seen)) {
      strappendf(out, "* OK [UNSEEN %zu] first unseen message\r\n", i + 1);
      break;
    }
  }
  strappendf(out, "* OK [UIDVALIDITY %u] UIDs valid\r\n", box->uid_validity);
  strappendf(out, "* OK [UIDNEXT %u] Predicted next UID\r\n", box->next_uid);
  // The alert is sent only when the group sets a nonzero mail.box.warn and the box is bigger than
  // it.
  if (const auto& g = c.group(); g && g->size("mail.box.warn") && mailbox_size(*box) > g->size("mail.box.warn"))
    out += "* OK [ALERT] Mailbox full, please remove unnecessary messages\r\n";
  out += tag + (read_only ? " OK [READ-ONLY] EXAMINE completed\r\n" : " OK [READ-WRITE] SELECT completed\r\n");
  c.send(out);
}

void ImapSession::cmd_select(Connection& c, const std::string& tag, Args& a, bool) { select_common(c, tag, a, false); }
void ImapSession::cmd_examine(Connection& c, const std::string& tag, Args& a, bool) { select_common(c, tag, a, true); }

void ImapSession::cmd_create(Connection& c, const std::string& tag, Args& a, bool) {
  auto name = one_name(c, tag, a);
  if (!name) return;
  // "INBOX/" is refused too, so the inbox cannot be turned into a folder by CREATE.
  if (str_iequals(*name, "INBOX") || str_iequals(*name, "INBOX/")) {
    c.send(tag + " NO can't create INBOX\r\n");
    return;
  }
  if (!name_checked(c, tag, *name, true)) return;
  // A trailing "/" asks for a folder. The slash is cut before rel_of, so "Work/" makes the folder
  // for "Work".
  bool folder = name->back() == '/';
  std::string rel = rel_of(folder ? name->substr(0, name->size() - 1) : *name);
  SafeDir root, dir;
  // Any entry of the leaf's name counts as taken, whatever its kind. If the parent does not exist
  // yet, taken is false and the create call's own EEXIST or error decides the reply.
  bool taken = SafeDir::open_root(home_, root).ok() && root.open_dir(path_dir(rel), false, dir).ok() &&
               dir.has(path_leaf(rel));
  int rc = taken ? EEXIST : folder ? mailbox_folder_open(home_, rel, true, dir).error : mailbox_create(home_, rel);
  if (rc == EEXIST) {
    c.send(tag + " NO create failed: mailbox already exists\r\n");
  } else if (rc) {
    c.send(tag + (folder ? " NO create failed: can't create directory with that name\r\n"
                         : " NO create failed: can't create mailbox with that name\r\n"));
  } else {
    c.send(tag + " OK create completed\r\n");
  }
}

void ImapSession::cmd_delete(Connection& c, const std::string& tag, Args& a, bool) {
  auto name = one_name(c, tag, a);
  if (!name) return;
  if (str_iequals(*name, "INBOX")) {
    c.send(tag + " NO can't delete INBOX\r\n");
    return;
  }
  if (!name_checked(c, tag, *name)) return;
  std::string rel = rel_of(*name);
  SafeDir dir;
  SafeResult r = mailbox_folder_open(home_, path_dir(rel), false, dir);
  std::string leaf(path_leaf(rel));
  struct stat st {};
  // The entry is read with AT_SYMLINK_NOFOLLOW, so a link is judged as itself. A missing parent, a
  // missing leaf or an entry ours() rejects all give "no such mailbox".
  if (!r.ok() || ::fstatat(dir.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !ours(rel, st)) {
    c.send(tag + " NO delete failed: no such mailbox\r\n");
    return;
  }
  // A mailbox held open elsewhere makes mailbox_forget fail, and then nothing is removed.
  if (!mailbox_forget(path_of(*name))) {
    c.send(tag + " NO [INUSE] delete failed: mailbox in use\r\n");
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    SafeDir sub;
    // A folder's own "overview" subfolder is removed first; both removals only succeed on empty
    // folders. So a folder still holding boxes fails here with "not empty".
    if (dir.open_dir(leaf, false, sub).ok()) ::unlinkat(sub.fd(), "overview", AT_REMOVEDIR);  // empty: no boxes left
    if (::unlinkat(dir.fd(), leaf.c_str(), AT_REMOVEDIR) != 0) {
      c.send(tag + " NO delete failed: the folder is not empty\r\n");
      return;
    }
  } else {
    // The box's file in the folder's "overview" subfolder is removed along with it, so no overview
    // is left under that name.
    dir.remove(leaf);
    SafeDir overviews;
    if (dir.open_dir("overview", false, overviews).ok()) overviews.remove(leaf);
  }
  // The parent folder is synced so the removal is on disk before OK.
  dir.sync();
  // A deleted mailbox's subscription is dropped, not carried to another name.
  subscriptions_->carry(*name, std::nullopt);
  c.send(tag + " OK delete completed\r\n");
}

void ImapSession::cmd_rename(Connection& c, const std::string& tag, Args& a, bool) {
  auto from = a.astring();
  auto to = a.space() ? a.astring() : std::nullopt;
  if (!from || !to || !a.end()) {
    c.send(tag + " BAD RENAME needs two mailbox names\r\n");
    return;
  }
  // Only the target is checked against INBOX. INBOX itself may be renamed away, and the inbox then
  // starts again empty.
  if (str_iequals(*to, "INBOX")) {
    c.send(tag + " NO rename failed: can't rename to inbox\r\n");
    return;
  }
  if (!name_checked(c, tag, *from) || !name_checked(c, tag, *to)) return;
  std::string old_rel = rel_of(*from), new_rel = rel_of(*to);
  // A box cannot be moved below itself, for example relative "x" to "x/y". The "mail" folder
  // itself cannot be renamed either.
  if (old_rel == "mail" || new_rel.starts_with(old_rel + "/")) {
    c.send(tag + " NO rename failed: can't rename mailbox with that name\r\n");
    return;
  }
  SafeDir old_dir, new_dir;
  SafeResult r = mailbox_folder_open(home_, path_dir(old_rel), false, old_dir);
  std::string old_leaf(path_leaf(old_rel)), new_leaf(path_leaf(new_rel));
  struct stat st {};
  if (!r.ok() || ::fstatat(old_dir.fd(), old_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !ours(old_rel, st)) {
    c.send(tag + " NO rename failed: no such mailbox\r\n");
    return;
  }
  // The target's parent folders are made when missing. An existing entry of the target name
  // refuses the rename.
  r = mailbox_folder_open(home_, path_dir(new_rel), true, new_dir);
  if (r.ok() && new_dir.has(new_leaf)) {
    c.send(tag + " NO rename failed: mailbox already exists\r\n");
    return;
  }
  if (!r.ok()) {
    c.send(tag + " NO rename failed: can't rename mailbox with that name\r\n");
    return;
  }
  // Indexed first, so that its overview (identifiers, flags) goes along
  // and the new name is known for a mailbox.
  if (S_ISREG(st.st_mode)) mailbox_lookup(path_of(*from), home_);
  // This is checked before the rename, so a mailbox in use keeps both its name and its file.
  if (!mailbox_forget(path_of(*from))) {
    c.send(tag + " NO [INUSE] rename failed: mailbox in use\r\n");
    return;
  }
  // The rename goes between the two folder descriptors, so it works across folders.
  if (sysio::renameat(old_dir.fd(), old_leaf.c_str(), new_dir.fd(), new_leaf.c_str()) != 0) {
    c.send(tag + " NO rename failed: can't rename mailbox with that name\r\n");
    return;
  }
  if (S_ISREG(st.st_mode)) {
    // The overview goes along, so the identifiers and flags do too.
    SafeDir old_ov, new_ov;
    // Only when the old overview exists is it moved into the target's "overview" folder, which is
    // made for it. If that move fails, the rename is still answered OK.
    if (old_dir.open_dir("overview", false, old_ov).ok() && new_dir.open_dir("overview", true, new_ov).ok() &&
        old_ov.has(old_leaf) && sysio::renameat(old_ov.fd(), old_leaf.c_str(), new_ov.fd(), new_leaf.c_str()) == 0) {
      old_ov.sync();
      new_ov.sync();
    }
  }
  old_dir.sync();
  new_dir.sync();
  if (!str_iequals(*from, "INBOX")) subscriptions_->carry(*from, *to);  // INBOX stays, empty
  c.send(tag + " OK rename completed\r\n");
}

void ImapSession::cmd_subscribe(Connection& c, const std::string& tag, Args& a, bool) {
  auto name = one_name(c, tag, a);
  if (!name) return;
  if (!name_checked(c, tag, *name)) return;
  // The canonical form is stored and echoed. E2BIG from the list becomes a [LIMIT] refusal.
  std::string n = mailbox_name_canonical(*name);
  if (int rc = subscriptions_->add(n)) {
    c.send(tag + (rc == E2BIG ? " NO [LIMIT] SUBSCRIBE failed: too many subscriptions\r\n"
                              : " NO SUBSCRIBE failed: " + error_text(rc) + "\r\n"));
    return;
  }
  c.send(tag + " OK SUBSCRIBE " + printable(n) + " completed\r\n");
}

void ImapSession::cmd_unsubscribe(Connection& c, const std::string& tag, Args& a, bool) {
  auto name = one_name(c, tag, a);
  if (!name) return;
  // No name check is made here, so a name that is no longer valid can still be removed from the
  // list.
  std::string n = mailbox_name_canonical(*name);
  if (int rc = subscriptions_->remove(n)) {
    c.send(tag + (rc == ENOENT ? " NO Mailbox not in subscribe list\r\n"
                               : " NO UNSUBSCRIBE failed: " + error_text(rc) + "\r\n"));
    return;
  }
  c.send(tag + " OK UNSUBSCRIBE " + printable(n) + " completed\r\n");
}

// Every mailbox that matches `pattern`, and the folders on the way: INBOX
// first, then the mail folder's files and folders and the mailboxes and
// mail folders the suite made elsewhere in the home (mailbox_recognised),
// without dot files, overview folders, expunge's "~" files, links, special
// files and the user's other files. A folder "INBOX" in the home holds the
// inbox's inferiors ("INBOX/x"); any other name that reads as INBOX is not
// listed.
void ImapSession::list_names(std::string_view pattern, const ListEmit& emit) {
  // INBOX comes first whenever the pattern matches it, even if mail/inbox is missing; its size is
  // then 0.
  if (list_match("INBOX", pattern)) {
    struct stat st {};
    SafeDir mail;
    bool found = mailbox_folder_open(home_, "mail", false, mail).ok() &&
                 ::fstatat(mail.fd(), "inbox", &st, AT_SYMLINK_NOFOLLOW) == 0;
    emit("INBOX", false, found ? static_cast<std::uint64_t>(st.st_size) : 0);
  }
  SafeDir root;
  if (!SafeDir::open_root(home_, root).ok()) return;
  std::size_t listed = 0;
  // The walk descends only for a pattern with "*", or while a folder has fewer slashes than the
  // pattern. With "mail/%" (one slash), "mail" (none) is entered, but "mail/x" is not.
  std::size_t pattern_depth = static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), '/'));
  bool deep = pattern.find('*') != std::string_view::npos;
  std::function<void(const SafeDir&, const std::string&, int)> walk = [&](const SafeDir& dir, const std::string& prefix,
                                                                          int depth) {
    // fdopendir takes the descriptor and closedir closes it, so a duplicate is given and dir keeps
    // its own.
    int fd = ::dup(dir.fd());
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    const bool in_mail = prefix == "mail/" || prefix.starts_with("mail/");
    // Regular files are collected only where mailboxes of the suite may be: in the mail folder
    // tree, or in a folder that has an "overview".
    const bool marked = in_mail || dir.has("overview");  // may hold mailboxes of the suite's making
    struct Found {
      std::string name;
      bool is_dir;
      std::uint64_t bytes;
      bool operator<(const Found& o) const { return name < o.name; }
    };
    std::vector<Found> entries;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.empty() || n[0] == '.' || str_iequals(n, "overview") || n.back() == '~') continue;
      if (std::any_of(n.begin(), n.end(), [](char ch) { return static_cast<unsigned char>(ch) < ' ' || ch == 0x7f; }))
        continue;
      // At the top level only the exact name "INBOX" is kept; "inbox" or "Inbox" there is skipped.
      if (prefix.empty() && str_iequals(n, "INBOX") && n != "INBOX") continue;  // a second INBOX
      struct stat st {};
      if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if ((S_ISREG(st.st_mode) && marked) || S_ISDIR(st.st_mode))
        entries.push_back({n, S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(d);
    // Entries are sorted by bytes, so listing order does not depend on readdir order.
    std::sort(entries.begin(), entries.end());
    for (const auto& [n, is_dir, bytes] : entries) {
      // kListEntries caps the whole listing. Outer levels hit the same test at their next entry
      // and stop too.
      if (listed >= kListEntries) return;
      std::string name = prefix + n;
      // The inbox file and a top-level regular file "INBOX" are skipped, as INBOX was already
      // listed first.
      if (name == "mail/inbox" || (prefix.empty() && n == "INBOX" && !is_dir)) continue;  // INBOX
      SafeDir sub;
      // A folder is walked or listed only if it is "mail", lies inside it, or has its own
      // "overview".
      if (is_dir && (!dir.open_dir(n, false, sub).ok() || !(name == "mail" || in_mail || sub.has("overview"))))
        continue;  // not a mail folder
      if (!is_dir && !in_mail && !mailbox_recognised(path_join(home_, name), home_)) continue;
      // The "INBOX" folder is not listed itself, but the recursion below still lists its inferiors
      // as "INBOX/x".
      if (name != "INBOX" && list_match(name, pattern)) {
        emit(name, is_dir, bytes);
        ++listed;
      }
      std::size_t name_depth = static_cast<std::size_t>(std::count(name.begin(), name.end(), '/'));
      // kListDepth bounds the recursion however deep the pattern reaches.
      if (is_dir && depth < kListDepth && (deep || name_depth < pattern_depth)) walk(sub, name + "/", depth + 1);
    }
  };
  walk(root, "", 0);
}

void ImapSession::cmd_list(Connection& c, const std::string& tag, Args& a, bool) {
  auto reference = a.astring();
  std::optional<std::string> pattern;
  // The pattern is read as an atom when unquoted, because Args::atom lets "%" and "*" through.
  if (reference && a.space()) {
    if (a.peek('"') || a.peek('{')) {
      pattern = a.string();
    } else {
      pattern = std::string(a.atom());
    }
  }
  if (!reference || !pattern || !a.end()) {
    c.send(tag + " BAD LIST needs a reference and a pattern\r\n");
    return;
  }
  // An empty pattern only asks for the hierarchy delimiter, so one \Noselect line with "/" is sent
  // and nothing is listed.
  if (pattern->empty()) {
    c.send("* LIST (\\Noselect) \"/\" \"\"\r\n" + tag + " OK LIST completed\r\n");
    return;
  }
  // Reference and pattern are joined with no separator, so reference "Work/" and pattern "%" give
  // "Work/%".
  std::string full = *reference + *pattern;
  if (!imap_name_allowed(full, true) && !str_iequals(full, "INBOX")) {
    c.send(tag + " NO Invalid mailbox name\r\n");
    return;
  }
  std::string out;
  list_names(full, [&](const std::string& name, bool folder, std::uint64_t) {
    // Folders are \Noselect; boxes carry their special-use attribute, if any.
    out += folder ? "* LIST (\\Noselect) \"/\" " : "* LIST (" + special_use(name) + ") \"/\" ";
    imap_append_string(out, name);
    out += "\r\n";
  });
  c.send(out + tag + " OK LIST completed\r\n");
}

void ImapSession::cmd_lsub(Connection& c, const std::string& tag, Args& a, bool) {
  auto reference = a.astring();
  std::optional<std::string> pattern;
  // No name check is made: subscribed names are only filtered by the joined pattern, and their
  // attributes are always empty.
  if (reference && a.space()) pattern = a.peek('"') || a.peek('{') ? a.string() : std::string(a.atom());
  if (!reference || !pattern || !a.end()) {
    c.send(tag + " BAD LSUB needs a reference and a pattern\r\n");
    return;
  }
  std::string out;
  for (const std::string& n : subscriptions_->names()) {
    if (!list_match(n, *reference + *pattern)) continue;
    out += "* LSUB () \"/\" ";
    imap_append_string(out, n);
    out += "\r\n";
  }
  c.send(out + tag + " OK LSUB completed\r\n");
}

void ImapSession::cmd_find(Connection& c, const std::string& tag, Args& a, bool) {
  std::string_view what = a.atom();
  auto pattern = a.space() ? a.astring() : std::nullopt;
  // Only the ALL.MAILBOXES form is accepted. Folders are left out of its MAILBOX lines.
  if (!str_iequals(what, "ALL.MAILBOXES") || !pattern || !a.end()) {
    c.send(tag + " BAD command unknown or arguments invalid\r\n");
    return;
  }
  if (!imap_name_allowed(*pattern, true) && !str_iequals(*pattern, "INBOX")) {
    c.send(tag + " NO Invalid mailbox name\r\n");
    return;
  }
  std::string out;
  list_names(*pattern, [&](const std::string& name, bool folder, std::uint64_t) {
    if (!folder) out += "* MAILBOX " + quoted(name) + "\r\n";
  });
  c.send(out + tag + " OK FIND ALL.MAILBOXES " + printable(path_leaf(*pattern)) + " completed\r\n");
}

void ImapSession::cmd_status(Connection& c, const std::string& tag, Args& a, bool) {
  auto name = a.astring();
  if (!name || !a.space() || !a.eat('(')) {
    c.send(tag + " BAD STATUS needs a mailbox and items\r\n");
    return;
  }
  std::vector<std::string> items;
  // All items are read before the mailbox is opened. The separating blank is optional, and parsing
  // ends at ")".
  while (!a.eat(')')) {
    std::string_view item = a.atom();
    if (item.empty()) {
      c.send(tag + " BAD STATUS items expected\r\n");
      return;
    }
    items.emplace_back(item);
    a.space();
  }
  if (!name_checked(c, tag, *name)) return;
  // As with SELECT, STATUS on INBOX makes the inbox file when it is missing.
  Mailbox* box = open_box(*name, true);
  if (!box) {
    c.send(tag + " NO Invalid mailbox - " + printable(*name) + "\r\n");
    return;
  }
  if (!mailbox_ready(*box)) return retry_later(c);
  std::string out = "* STATUS " + quoted(*name) + " (";
  for (const std::string& item : items) {
    if (out.back() != '(') out += ' ';
    if (str_iequals(item, "MESSAGES")) {
      strappendf(out, "MESSAGES %d", box->count);
    } else if (str_iequals(item, "RECENT")) {
      // Recent counts the messages whose identifier is above recent_uid. With recent_uid 10 and
      // identifiers 9, 11 and 12, it is 2.
      std::size_t recent =
          static_cast<std::size_t>(std::count_if(box->messages.begin(), box->messages.end(),
                                                 [box](const MessageRecord& m) { return m.uid > box->recent_uid; }));
      strappendf(out, "RECENT %zu", recent);
    } else if (str_iequals(item, "UIDNEXT")) {
      strappendf(out, "UIDNEXT %u", box->next_uid);
    } else if (str_iequals(item, "UIDVALIDITY")) {
      strappendf(out, "UIDVALIDITY %u", box->uid_validity);
    } else if (str_iequals(item, "UNSEEN")) {
      strappendf(out, "UNSEEN %d", box->unseen);
    } else {
      // An unknown item anywhere answers BAD alone, since the partly built STATUS line is only
      // sent at the end.
      c.send(tag + " BAD unknown STATUS item\r\n");
      return;
    }
  }
  c.send(out + ")\r\n" + tag + " OK Status completed\r\n");
}

}  // namespace velmor::mail::imap
