/*
 * Keeps the whole news store in one process-wide Store reached through store(): groups indexed by
 * lower-case name and by tag, spool rules, filter entries, the message-ID history with the highest
 * number per tag, and overviews loaded on first use. news_store_load() empties and refills these
 * tables from the files that news_paths() names. Changes only set flags, and news_active_write()
 * and news_overview_write_changed() later rewrite the files whole. Removing a group takes it out
 * of every table at once and hands its files to background slices. Article reads go through
 * open_stored(), which follows a short stub once.
 */
#include "news/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_map>

#include "core/background.h"
#include "core/config.h"
#include "core/filecache.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/textfile.h"
#include "core/util.h"
#include "news/store/names.h"

namespace velmor::news {

namespace {

// One group's entries ordered by article number, so a write emits lines in number order; changed
// marks entries not yet written and keeps the overview from eviction.
struct GroupOverview {
  std::map<std::int32_t, OverviewEntry> entries;
  bool changed = false;
  std::time_t used = 0;  // when it was last asked for
};

// A removed group whose files are still to go: numbers next..last, then
// its overview and (when empty) its folder.
struct Clearing {
  std::string dir;
  // next starts at the group's low (at least 1) and climbs to last, so a slice can stop partway
  // through a group and resume there.
  std::int32_t next = 1, last = 0;
};

// groups owns every NewsGroup, and by_name and by_tag hold borrowed pointers into it, so an entry
// must leave both maps before its unique_ptr is erased.
struct Store {
  std::vector<std::unique_ptr<NewsGroup>> groups;
  std::unordered_map<std::string, NewsGroup*> by_name;  // lower case
  std::unordered_map<std::int32_t, NewsGroup*> by_tag;
  // The largest tag seen in the active file or in the history; news_group_add gives top_tag + 1.
  std::int32_t top_tag = 0;
  bool active_changed = false;
  SpoolRules spools;
  std::vector<std::string> content;
  std::unordered_map<std::string, IdPlace> history;
  // Per tag, the highest article number the history names, kept even for tags whose group is gone.
  std::unordered_map<std::int32_t, std::int32_t> history_top;
  std::unordered_map<std::int32_t, GroupOverview> overviews;  // by tag
  // Being a std::map, clearing stays in name order, and clear_slice always works on its first
  // entry.
  std::map<std::string, Clearing> clearing;                    // lower case
  BackgroundWork clearer;
};

// A function-local static, so the store is built on first use and every accessor shares it.
Store& store() {
  static Store s;
  return s;
}

// An empty configured value counts as unset, so a blank key still gives the default path.
std::string key_or(const ConfigText& key, const char* fallback) {
  const std::string& v = text_of(key);
  return v.empty() ? std::string(fallback) : v;
}

void index_group(NewsGroup* g) {
  Store& s = store();
  // Keys are lower-cased so news_group finds a name in any case; a later group with the same name
  // or tag replaces the earlier one in these maps.
  s.by_name[str_lower(g->name)] = g;
  s.by_tag[g->tag] = g;
  s.top_tag = std::max(s.top_tag, g->tag);
}

std::optional<std::string> overview_path(const NewsGroup& g) {
  auto dir = news_group_dir(g);
  if (!dir) return std::nullopt;
  return *dir + "/overview";
}

GroupOverview& overview_of(NewsGroup& g) {
  Store& s = store();
  auto found = s.overviews.find(g.tag);
  if (found != s.overviews.end()) {
    found->second.used = server_now;
    return found->second;
  }
  // The entry is inserted before loading, so a group with neither a file nor articles still gets
  // an empty overview, and later calls find it without going back to the disk.
  GroupOverview& ov = s.overviews[g.tag];
  ov.used = server_now;
  auto path = overview_path(g);
  if (!path) return ov;
  // An existing file is taken as complete: lines that overview_parse rejects are skipped, and no
  // article is read to fill a missing number.
  if (auto text = news_read_file(*path)) {
    log_message("Loading overviews for newsgroup: ", g.name);
    for_each_line(*text, [&](std::string_view line) {
      if (auto e = overview_parse(line)) ov.entries[e->number] = std::move(*e);
    });
    return ov;
  }
  // With no file and a low of 0 or less, there are no numbers to scan, so the overview stays empty
  // and unchanged.
  if (g.low <= 0) return ov;
  // Every number from low to high is tried and holes are skipped; each built entry sets changed,
  // so the next write creates the overview file.
  for (std::int32_t n = g.low; n > 0 && n <= g.high; ++n) {
    if (auto text = news_article_text(g, n)) {
      auto path_n = news_article_path(g, n);
      ov.entries[n] = overview_build(*text, n, static_cast<std::uint32_t>(file_mtime(*path_n)));
      ov.changed = true;
    }
  }
  return ov;
}

}  // namespace

NewsPaths news_paths() {
  return NewsPaths{key_or(config.news_file_active, "news/active"),   key_or(config.news_file_articles, "news/history"),
                   key_or(config.news_file_spools, "news/spools"),   key_or(config.news_file_content, "news/content"),
                   key_or(config.news_file_groups, "news/groups"),   key_or(config.news_file_help, "news/help"),
                   key_or(config.news_dir_incoming, "news/in"),      key_or(config.news_dir_outgoing, "news/out")};
}

// Assigning a fresh Store drops every group, overview and clearing entry and puts an empty
// BackgroundWork in place of the clearer.
void news_store_reset() { store() = Store{}; }

int news_store_load() {
  // Loading starts from empty, so a reload keeps no groups or history from before.
  news_store_reset();
  Store& s = store();
  NewsPaths paths = news_paths();
  log_message("    Loading global content filter entries");
  if (auto text = news_read_file(paths.content)) {
    for_each_line(*text, [&](std::string_view line) {
      // Only lines that begin with a letter or digit become entries, so blank lines and lines that
      // start with "#" or a blank are skipped.
      if (!line.empty() && std::isalnum(static_cast<unsigned char>(line.front()))) s.content.emplace_back(line);
    });
  }
  log_message("    Loading spool directories list");
  if (auto text = news_read_file(paths.spools)) s.spools = spools_parse(*text);
  // Each spool's folder is created up front, before any group path under it is used.
  for (const Spool& sp : s.spools.spools) make_path(sp.dir);
  log_message("    Loading active groups list");
  if (auto text = news_read_file(paths.active)) {
    ActiveText active = active_parse(*text);
    for (const std::string& line : active.dropped) log_message("Active file line dropped: ", line);
    for (NewsGroup& g : active.groups) {
      // Each group is moved into an owning pointer, so its address stays fixed while the vector
      // grows and the index maps stay valid.
      s.groups.push_back(std::make_unique<NewsGroup>(std::move(g)));
      index_group(s.groups.back().get());
    }
  }
  log_message("    Loading article ID list");
  if (auto text = news_read_file(paths.history)) {
    for_each_line(*text, [&](std::string_view line) {
      HistoryLine h = history_parse(line);
      // Only ID lines enter the table; stamp lines and unreadable lines are passed over.
      if (h.kind != HistoryLine::Kind::id) return;
      news_history_add(h.id, IdPlace{h.tag, h.number});
    });
  }
  // A tag the history still names (a removed group's) is never given again,
  // so its old IDs can never lead into a new group.
  for (const auto& [tag, top] : s.history_top) s.top_tag = std::max(s.top_tag, tag);
  return 0;
}

NewsGroup* news_group(std::string_view name) {
  auto found = store().by_name.find(str_lower(name));
  return found == store().by_name.end() ? nullptr : found->second;
}

NewsGroup* news_group_by_tag(std::int32_t tag) {
  auto found = store().by_tag.find(tag);
  return found == store().by_tag.end() ? nullptr : found->second;
}

std::vector<NewsGroup*> news_groups() {
  std::vector<NewsGroup*> out;
  for (auto& g : store().groups) out.push_back(g.get());
  // Sorting by tag gives an order that does not depend on the hash tables, and news_active_write
  // writes its lines in this order.
  std::sort(out.begin(), out.end(), [](const NewsGroup* a, const NewsGroup* b) { return a->tag < b->tag; });
  return out;
}

NewsGroup& news_group_add(std::string_view name, std::uint32_t flags) {
  Store& s = store();
  auto g = std::make_unique<NewsGroup>();
  g->name = std::string(name);
  // Example: with groups 1 and 2, group 2 removed, and then a restart, the history still names tag
  // 2, so top_tag is 2 and the new group gets 3.
  g->tag = s.top_tag + 1;
  g->flags = flags;
  s.groups.push_back(std::move(g));
  index_group(s.groups.back().get());
  // The group is only marked here; the active file is written later by news_active_write.
  s.active_changed = true;
  return *s.groups.back();
}

namespace {

// Up to 256 unlinks a slice, so a large group never holds up the loop.
bool clear_slice() {
  Store& s = store();
  // A slice spends at most 256 unlinks, shared across as many clearing entries as it reaches.
  int budget = 256;
  while (!s.clearing.empty() && budget > 0) {
    Clearing& c = s.clearing.begin()->second;
    for (; c.next <= c.last && budget > 0; ++c.next, --budget) ::unlink((c.dir + "/" + std::to_string(c.next)).c_str());
    // The budget ran out partway through a group, and next keeps the place for the following
    // slice.
    if (c.next <= c.last) break;
    ::unlink((c.dir + "/overview").c_str());
    ::rmdir(c.dir.c_str());  // stays while a deeper group's folder is inside
    s.clearing.erase(s.clearing.begin());
  }
  // The result is true while entries remain; once the last is erased, the clearer is replaced by
  // an empty BackgroundWork and the result is false.
  if (!s.clearing.empty()) return true;
  s.clearer = BackgroundWork{};  // leaves the list (safe inside its own slice)
  return false;
}

}  // namespace

int news_group_remove(std::string_view name) {
  Store& s = store();
  NewsGroup* g = news_group(name);
  // ENOENT when no group has this name in any case, before anything is changed.
  if (!g) return ENOENT;
  // The name and tag are copied now because the erase_if below destroys the group object.
  const std::string key = str_lower(g->name);
  const std::int32_t tag = g->tag;
  // A group with no spool folder gets no clearing entry. Low is raised to 1, so a never-used group
  // with low 0 and high 0 has an empty range and only its overview and folder are removed.
  if (auto dir = news_group_dir(*g)) s.clearing[key] = Clearing{*dir, std::max(g->low, 1), g->high};
  // Its IDs stay seen (so they are not fetched again) but lead nowhere.
  for (auto& [id, place] : s.history)
    if (place.tag == tag) place = IdPlace{};
  // The overview leaves memory without being written, so any pending changes to it are dropped.
  s.overviews.erase(tag);
  s.by_name.erase(key);
  s.by_tag.erase(tag);
  // This erase destroys the NewsGroup, so g must not be dereferenced after this line.
  std::erase_if(s.groups, [g](const std::unique_ptr<NewsGroup>& p) { return p.get() == g; });
  s.active_changed = true;
  if (!s.clearing.empty() && !s.clearer.joined()) s.clearer = BackgroundWork("news group removal", clear_slice);
  // The active file is written before returning, so the group is gone from disk even while its
  // files are still being cleared.
  return news_active_write();
}

bool news_group_clearing(std::string_view name) {
  // True from removal until clear_slice erases the group's entry, and the name stays reserved for
  // that time.
  return store().clearing.count(str_lower(name)) != 0;
}

void news_active_changed() { store().active_changed = true; }
bool news_active_is_changed() { return store().active_changed; }

int news_active_write(bool always) {
  Store& s = store();
  if (!s.active_changed && !always) return 0;
  std::string text;
  for (const NewsGroup* g : news_groups()) text += active_line(*g);
  const std::string path = news_paths().active;
  make_parent_dirs(path);
  // On failure active_changed stays set, so a later call tries the whole write again.
  int rc = file_write_atomic(path, text, true, 0640);
  if (rc == 0) {
    s.active_changed = false;
  } else {
    log_write("Cannot write the active file " + path + ": " + error_text(rc), logchan::errors, kLogUnbuffered);
  }
  return rc;
}

std::optional<std::string> news_group_dir(const NewsGroup& g) { return spool_group_dir(store().spools, g.name); }

std::optional<std::string> news_article_path(const NewsGroup& g, std::int32_t number) {
  auto dir = news_group_dir(g);
  // Numbers of zero or below have no file, and neither does a group that no spool rule places.
  if (!dir || number <= 0) return std::nullopt;
  return *dir + "/" + std::to_string(number);
}

const SpoolRules& news_spools() { return store().spools; }
const std::vector<std::string>& news_content_filter() { return store().content; }

std::string_view news_banned(std::string_view text) {
  for (const std::string& entry : store().content)
    if (str_casestr(text, entry)) return entry;
  return {};
}

const IdPlace* news_history_find(std::string_view id) {
  auto found = store().history.find(std::string(id));
  return found == store().history.end() ? nullptr : &found->second;
}

void news_history_add(std::string_view id, IdPlace place) {
  Store& s = store();
  // emplace leaves an ID that is already present untouched, so the first place recorded wins, yet
  // history_top still takes the new number.
  s.history.emplace(std::string(id), place);
  std::int32_t& top = s.history_top[place.tag];
  // A refused ID's place 0 0 also updates the top kept for tag 0.
  top = std::max(top, place.number);
}

void news_history_erase(std::string_view id) { store().history.erase(std::string(id)); }
std::size_t news_history_size() { return store().history.size(); }

std::int32_t news_history_top(std::int32_t tag) {
  auto found = store().history_top.find(tag);
  return found == store().history_top.end() ? 0 : found->second;
}

const OverviewEntry* news_overview_get(NewsGroup& g, std::int32_t number) {
  GroupOverview& ov = overview_of(g);
  auto found = ov.entries.find(number);
  if (found != ov.entries.end()) return &found->second;
  // A number outside low..high, or any number in a group with low 0 or less, is never built from
  // disk.
  if (number < g.low || number > g.high || g.low <= 0) return nullptr;
  auto text = news_article_text(g, number);
  if (!text) return nullptr;
  OverviewEntry e = overview_build(*text, number, static_cast<std::uint32_t>(file_mtime(*news_article_path(g, number))));
  ov.changed = true;
  // The built entry is kept and marked changed, so it reaches the overview file at the next write.
  return &(ov.entries[number] = std::move(e));
}

void news_overview_put(NewsGroup& g, OverviewEntry e) {
  GroupOverview& ov = overview_of(g);
  std::int32_t n = e.number;
  ov.entries[n] = std::move(e);
  ov.changed = true;
}

void news_overview_drop(NewsGroup& g, std::int32_t number) {
  GroupOverview& ov = overview_of(g);
  // changed turns on only when an entry was really erased, and a pending change already set is
  // kept.
  ov.changed = ov.entries.erase(number) > 0 || ov.changed;
}

void news_overview_trim(NewsGroup& g) {
  GroupOverview& ov = overview_of(g);
  for (auto it = ov.entries.begin(); it != ov.entries.end();) {
    // With low 0 or less every entry goes, since the group holds no articles.
    if (g.low <= 0 || it->first < g.low || it->first > g.high) {
      it = ov.entries.erase(it);
      ov.changed = true;
    } else {
      ++it;
    }
  }
}

// The in-memory overview is dropped whether or not it has unwritten changes.
void news_overview_forget(NewsGroup& g) { store().overviews.erase(g.tag); }

void news_overview_evict(std::time_t idle) {
  std::erase_if(store().overviews, [idle](const auto& item) {
    const GroupOverview& ov = item.second;
    // Example with idle 100: an overview last used at 1000 leaves at 1100 or later, but never
    // while changed is set.
    return !ov.changed && ov.used + idle <= server_now;
  });
}

std::size_t news_overview_loaded() { return store().overviews.size(); }

int news_overview_write_changed() {
  int result = 0;
  for (auto& [tag, ov] : store().overviews) {
    if (!ov.changed) continue;
    NewsGroup* g = news_group_by_tag(tag);
    // An overview whose group was removed, or which has no folder, is marked written and skipped.
    auto path = g ? overview_path(*g) : std::nullopt;
    if (!path) {
      ov.changed = false;
      continue;
    }
    std::string text;
    for (const auto& [n, e] : ov.entries) text += overview_line(e);
    make_parent_dirs(*path);
    // A failed write keeps changed set for the next call and the remaining overviews are still
    // written; the last error seen is returned.
    if (int rc = file_write_atomic(*path, text, false, 0640)) {
      result = rc;
      continue;
    }
    ov.changed = false;
  }
  return result;
}

std::optional<std::string> news_read_file(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link at the final path fail to open, and fstat then rejects
  // anything but a regular file, so folders and devices read as missing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  // The buffer is sized from fstat and the loop stops at end of file, so a file that shrinks while
  // being read is cut to what arrived and one that grows is cut at the stat size.
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    // A read interrupted by a signal is retried, and any other error ends the loop with what has
    // arrived so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

namespace {

// The file behind a group's number, a stub followed once.
UniqueFd open_stored(const NewsGroup& g, std::int32_t number, std::uint32_t& time, std::uint64_t& size) {
  auto path = news_article_path(g, number);
  if (!path) return {};
  // At most two opens are made: the requested file, then the one its stub names; a stub met on the
  // second hop is returned as it is.
  for (int hop = 0; hop < 2; ++hop) {
    UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    time = static_cast<std::uint32_t>(st.st_mtime);
    size = static_cast<std::uint64_t>(st.st_size);
    // Files of 300 bytes or more are taken as full articles without being read; only smaller ones
    // are tested as stubs.
    if (st.st_size >= 300 || hop == 1) return fd;
    char small[300];
    ssize_t n = ::pread(fd.get(), small, sizeof small, 0);
    if (n < 0) return {};
    auto target = stub_target(std::string_view(small, static_cast<std::size_t>(n)));
    // A small file that stub_target does not accept is an article in its own right.
    if (!target) {
      return fd;
    }
    const NewsGroup* full = news_group(target->group);
    // The stub's group is looked up by name, so a stub pointing to a removed group yields nothing.
    path = full ? news_article_path(*full, target->number) : std::nullopt;
    if (!path) return {};
  }
  return {};
}

}  // namespace

std::optional<StoredArticle> news_article_open(const NewsGroup& g, std::int32_t number) {
  StoredArticle a;
  UniqueFd fd = open_stored(g, number, a.time, a.size);
  if (!fd) return std::nullopt;
  // The head, read in pieces until its empty line.
  std::string head;
  char piece[8192];
  // The file is read in 8192-byte pieces until the blank line ending the header shows up, with
  // either CRLF or LF endings, so a large body is not read just to get the head.
  for (std::uint64_t at = 0; at < a.size;) {
    ssize_t n = ::pread(fd.get(), piece, sizeof piece, static_cast<off_t>(at));
    if (n <= 0) break;
    head.append(piece, static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
    if (head.find("\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) break;
  }
  ArticleShape shape = article_shape(head);
  // body is an offset into the file taken from article_shape, while head is cut back to the header
  // lines alone.
  a.body = shape.body_start;
  head.resize(shape.head_end);
  a.message_id = header_value(head, "Message-ID").value_or("");
  a.head = std::move(head);
  // The descriptor is shared, so copies of the StoredArticle read the body from the same open
  // file.
  a.file = std::make_shared<const UniqueFd>(std::move(fd));
  return a;
}

std::optional<std::string> news_article_text(const NewsGroup& g, std::int32_t number) {
  std::uint32_t time = 0;
  std::uint64_t size = 0;
  UniqueFd fd = open_stored(g, number, time, size);
  if (!fd) return std::nullopt;
  // The size is the one fstat gave in open_stored, and pread reads from offset 0 whatever the
  // descriptor's position.
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace velmor::news
