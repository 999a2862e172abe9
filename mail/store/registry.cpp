// The in-memory mailbox cache: lookup of boxes below a home and sharing
// an open box between sessions.
#include "mail/store/mailbox.h"
#include "mail/store/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/background.h"
#include "core/filecache.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/safedir.h"
#include "core/source.h"
#include "core/strfmt.h"
#include "core/util.h"
#include "mail/message/mime.h"

namespace velmor::mail {

using namespace detail;


// ---- the cache ----------------------------------------------------------------

namespace detail {

bool in_mail_folder(std::string_view rel) { return rel == "mail" || rel.starts_with("mail/"); }

// Empty, or starting with a message's separator line.
bool reads_as_mailbox(ByteSource& in) {
  return in.size() == 0 || mailbox_separator_date(read_line(in, 0, 1024).text) != kBadDate;
}

// `adopt`: the file was just made a mailbox by the suite.
Mailbox* lookup(const std::string& path, const std::string& home, bool adopt) {
  UniqueFd fd;
  if (!open_below(home, path, O_RDONLY, fd).ok()) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return nullptr;
  FileSource in(std::move(fd));
  for (auto& box : g_boxes) {
    if (box.path != path) continue;  // paths are case-sensitive here
    // A box outside the mail folder that the user has since written over
    // is the user's file again: nothing of it is settled or cut.
    if (!in_mail_folder(below_home(home, path)) && !reads_as_mailbox(in)) return nullptr;
    if (mailbox_ready(box)) settle(box, in, st);
    box.looked_up = now();
    return &box;
  }
  if (!adopt && !mailbox_recognised(path, home)) return nullptr;
  Mailbox& box = g_boxes.emplace_front();
  box.path = path;
  box.home = home;
  box.looked_up = now();
  // The overview is trusted when it describes this very file: the same
  // length, written after the mailbox last changed; or a shorter length,
  // which the file is then settled to. Anything else (a hand edit, a crash
  // inside an expunge) is parsed again. Reading it is the one cost of
  // opening a mailbox; the file itself is not read.
  struct timespec written {};
  if (read_overview(box, written) == 0) {
    std::uint64_t known = mailbox_size(box);
    if (known < in.size() || (known == in.size() && !newer(st.st_mtim, written))) {
      settle(box, in, st);
      if (!box.uid_validity) {
        // An overview from before identifiers were given a validity: one
        // is chosen now, and kept.
        box.uid_validity = fresh_validity(box.path);
        std::string trailer;
        append_trailer(trailer, box);
        overview_append(box, trailer);
      }
      box.recent_uid = box.next_uid - 1;
      return &box;
    }
  }
  // A new mailbox, or one whose overview was lost: its identifiers start a
  // new validity (a rebuild of a known overview keeps it).
  if (!box.uid_validity) box.uid_validity = fresh_validity(box.path);
  rebuild(box);  // keeps the next identifier the overview knew; a large box is parsed in the background
  return &box;
}

}  // namespace detail

Mailbox* mailbox_lookup(const std::string& path, const std::string& home) { return lookup(path, home, false); }

Mailbox* mailbox_lookup(const std::string& path) { return mailbox_lookup(path, home_of(path)); }

bool mailbox_recognised(const std::string& path, const std::string& home) {
  std::string rel = below_home(home, path);
  if (rel.empty()) return false;
  if (in_mail_folder(rel)) return true;
  SafeDir root, dir, overviews;
  if (!SafeDir::open_root(home, root).ok() || !root.open_dir(path_dir(rel), false, dir).ok() ||
      !dir.open_dir("overview", false, overviews).ok() || !overviews.has(path_leaf(rel)))
    return false;
  UniqueFd fd;
  if (!dir.open_file(path_leaf(rel), O_RDONLY, fd).ok()) return false;
  FileSource in(std::move(fd));
  return reads_as_mailbox(in);
}

bool mailbox_folder_marked(const std::string& home, std::string_view rel) {
  if (in_mail_folder(rel)) return true;
  SafeDir root, dir;
  return SafeDir::open_root(home, root).ok() && root.open_dir(rel, false, dir).ok() && dir.has("overview");
}

SafeResult mailbox_folder_open(const std::string& home, std::string_view rel, bool create, SafeDir& out) {
  SafeDir root;
  SafeResult r = SafeDir::open_root(home, root);
  if (!r.ok() || !create || in_mail_folder(rel)) {
    if (r.ok()) r = root.open_dir(rel, create, out);
    log_refusal(home, r);
    return r;
  }
  // Step by step, so that every folder on the way carries the mark.
  for (std::size_t from = 0;;) {
    std::size_t slash = rel.find('/', from);
    r = root.open_dir(rel.substr(0, slash), true, out);
    if (!r.ok()) break;
    if (::mkdirat(out.fd(), "overview", 0700) != 0 && errno != EEXIST) r = {SafeStatus::failed, errno, "overview"};
    if (!r.ok() || slash == std::string_view::npos) break;
    from = slash + 1;
  }
  log_refusal(home, r);
  return r;
}

int mailbox_create(const std::string& home, std::string_view rel) {
  SafeDir dir;
  SafeResult r = mailbox_folder_open(home, path_dir(rel), true, dir);
  if (!r.ok()) return r.error ? r.error : EACCES;
  std::string leaf(path_leaf(rel));
  if (dir.has(leaf)) return EEXIST;
  UniqueFd fd;
  r = dir.open_file(leaf, O_RDWR | O_CREAT | O_EXCL, fd, 0600);
  if (!r.ok()) return r.error ? r.error : EEXIST;
  dir.sync();
  return lookup(path_join(home, rel), home, true) ? 0 : EIO;
}

void mailbox_make_special(const std::string& home) {
  for (const char* name : kSpecialUseBoxes) {
    if (int rc = mailbox_create(home, name); rc != 0 && rc != EEXIST && rc != ENOENT)
      log_write("Mailbox " + path_join(home, name) + " could not be made: " + error_text(rc), logchan::errors);
  }
}

UniqueFd mailbox_open(const Mailbox& box) {
  UniqueFd fd;
  open_below(box.home, box.path, O_RDONLY, fd);
  return fd;
}

std::shared_ptr<MailboxReader> mailbox_reader(Mailbox& box) {
  if (auto r = box.reader.lock(); r && r->epoch == box.epoch) return r;
  UniqueFd fd = mailbox_open(box);
  if (!fd) return nullptr;
  auto r = std::make_shared<MailboxReader>();
  r->file = std::make_shared<const UniqueFd>(std::move(fd));
  r->source = std::make_unique<FileSource>(r->file->get());
  r->epoch = box.epoch;
  box.reader = r;
  return r;
}

void mailbox_cache_clear() {
  work_drop(nullptr);
  for (auto& box : g_boxes) compaction_abort(box);
  g_compact_failed.clear();
  g_boxes.clear();
}

bool mailbox_take(Mailbox& box, std::uint64_t owner) {
  if (box.flags & boxflag::in_use) return box.in_use_by == owner;
  box.flags |= boxflag::in_use;
  box.in_use_by = owner;
  return true;
}

bool mailbox_share(Mailbox& box, std::uint64_t owner, std::function<void()> changed) {
  if ((box.flags & boxflag::in_use) && box.sharers.empty()) return false;  // held whole by another
  for (auto& s : box.sharers) {
    if (s.owner == owner) {
      s.changed = std::move(changed);
      return true;
    }
  }
  box.flags |= boxflag::in_use;
  box.in_use_by = 0;
  box.sharers.push_back({owner, std::move(changed)});
  return true;
}

bool mailbox_share_pop(Mailbox& box, std::uint64_t owner) {
  if (box.pop_holder != 0 && box.pop_holder != owner) return false;
  if (!mailbox_share(box, owner, nullptr)) return false;
  box.pop_holder = owner;
  return true;
}

void mailbox_release(Mailbox& box, std::uint64_t owner) {
  if (box.pop_holder == owner) box.pop_holder = 0;
  work_forget(box, owner);
  if (!box.sharers.empty()) {
    std::erase_if(box.sharers, [owner](const Mailbox::Sharer& s) { return s.owner == owner; });
    if (box.sharers.empty()) box.flags &= ~boxflag::in_use;
    return;
  }
  if ((box.flags & boxflag::in_use) && box.in_use_by == owner) {
    box.flags &= ~boxflag::in_use;
    box.in_use_by = 0;
  }
}

void mailbox_notify(Mailbox& box) {
  for (std::size_t i = 0; i < box.sharers.size(); ++i) {
    if (box.sharers[i].changed) box.sharers[i].changed();
  }
}

bool mailbox_forget(const std::string& path) {
  auto under = [&path](const Mailbox& b) {
    return b.path == path || (b.path.size() > path.size() && b.path.starts_with(path) && b.path[path.size()] == '/');
  };
  for (const auto& box : g_boxes) {
    if (under(box) && ((box.flags & boxflag::in_use) || box.appending || !box.staged.empty() || mailbox_expunging(box)))
      return false;
  }
  for (auto& box : g_boxes) {
    if (!under(box)) continue;
    work_drop(&box);  // an index under way is given up
    compaction_abort(box);
    g_compact_failed.erase(&box);
  }
  g_boxes.remove_if(under);
  return true;
}
}  // namespace velmor::mail
