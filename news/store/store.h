// The news store in memory: the groups of the active file (by name and by
// tag), the spool rules, the content filter, the history of message IDs and
// each group's overview, loaded on first use. Readers (the NNTP server, web
// news, the fetch client) only read it; the debatcher and the tidier change
// it and write its files: the active file and overviews are rewritten whole
// (temporary name, sync, rename, the active file's old copy kept as "~"),
// the history is appended to and synced.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fileio.h"
#include "news/store/article.h"
#include "news/store/files.h"

namespace velmor::news {

// Where the store's files are: the configured paths, or their places in a
// default installation when a key is empty.
struct NewsPaths {
  std::string active, history, spools, content, groups, help, incoming, outgoing;
};
NewsPaths news_paths();

// Loads the content filter, spool rules, active file and history ("0" = done;
// 2 = out of memory). Missing files give empty tables.
int news_store_load();
void news_store_reset();  // tests

NewsGroup* news_group(std::string_view name);  // any case
NewsGroup* news_group_by_tag(std::int32_t tag);
// Every group, in the order of their tags.
std::vector<NewsGroup*> news_groups();
// A new empty group with the next tag (the name must be valid).
NewsGroup& news_group_add(std::string_view name, std::uint32_t flags = 0);
// Takes a group out of the active list (written at once, 0 or an errno
// value; ENOENT when there is no such group). Its article files and
// overview are deleted afterwards as background work; until that is done
// news_group_clearing() says so and the name is not to be used again.
int news_group_remove(std::string_view name);
bool news_group_clearing(std::string_view name);
void news_active_changed();
bool news_active_is_changed();
// Writes the active file when changed (or always); 0 or an errno value.
int news_active_write(bool always = false);

std::optional<std::string> news_group_dir(const NewsGroup& g);
std::optional<std::string> news_article_path(const NewsGroup& g, std::int32_t number);
const SpoolRules& news_spools();
const std::vector<std::string>& news_content_filter();
// The first content filter entry found in `text` (any case), or "".
std::string_view news_banned(std::string_view text);

struct IdPlace {
  std::int32_t tag = 0, number = 0;  // 0 0: seen and refused
};
const IdPlace* news_history_find(std::string_view id);
void news_history_add(std::string_view id, IdPlace place);
void news_history_erase(std::string_view id);
std::size_t news_history_size();
// The highest number the history records for each tag.
std::int32_t news_history_top(std::int32_t tag);

// A group's overview, read from its file on first use (or built from its
// articles when it has none); an entry missing from it is built from the
// article file when that exists.
const OverviewEntry* news_overview_get(NewsGroup& g, std::int32_t number);
void news_overview_put(NewsGroup& g, OverviewEntry e);
void news_overview_drop(NewsGroup& g, std::int32_t number);
// Drops entries outside low..high.
void news_overview_trim(NewsGroup& g);
int news_overview_write_changed();
void news_overview_forget(NewsGroup& g);
// Overviews nobody asked for in `idle` seconds leave memory (one with
// changes not yet written stays until they are), so a long run keeps only
// the groups being read; the next use reads the file again.
void news_overview_evict(std::time_t idle);
std::size_t news_overview_loaded();

// An article opened for reading, a stub followed to its full copy.
struct StoredArticle {
  std::shared_ptr<const UniqueFd> file;
  std::uint64_t size = 0;
  std::string head;        // the header lines with their line ends
  std::uint64_t body = 0;  // where the body starts
  std::uint32_t time = 0;
  std::string message_id;
};
std::optional<StoredArticle> news_article_open(const NewsGroup& g, std::int32_t number);
// The whole text of a stored article (a stub followed); nullopt when gone.
std::optional<std::string> news_article_text(const NewsGroup& g, std::int32_t number);
// The whole text of a file read with plain reads; nullopt when it cannot be
// read.
std::optional<std::string> news_read_file(const std::string& path);

}  // namespace velmor::news
