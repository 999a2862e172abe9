/*
 * Decides whether a group's URL lists refuse a request, and scans HTML bodies for the group's
 * banned phrases. url_refused loads the group's allow and block files through the shared
 * suite_lists cache and hands them to url_blocked. phrase_scanner builds a PhraseScanner that is
 * fed body pieces in order. When a phrase turns up, phrase_found logs it and grows the group's
 * block list, so later requests for that URL stop at the URL test.
 */
#include "proxy/filter/filter.h"

#include <algorithm>

#include "core/config.h"
#include "core/log.h"
#include "core/strfmt.h"
#include "core/util.h"

namespace velmor::proxy::filter {

namespace {

// A null or empty list holds nothing, and a leading "*" matches every URL. Otherwise any pattern
// found as a plain substring matches, so the patterns and the URL must share lower case.
bool holds_any(const ListFile* list, std::string_view lower_url) {
  if (!list || list->entries.empty()) return false;
  if (list->entries.front() == "*") return true;
  return std::any_of(list->entries.begin(), list->entries.end(),
                     [&](const std::string& e) { return lower_url.find(e) != std::string_view::npos; });
}

}  // namespace

bool url_blocked(const ListFile* allow, const ListFile* block, std::string_view lower_url) {
  if (holds_any(allow, lower_url)) return false;
  return holds_any(block, lower_url);
}

bool url_refused(const GroupOptions* group, std::string_view user, std::string_view url) {
  if (!group) return false;
  const std::string& allow_path = group->text("proxy.url_allow.file");
  const std::string& block_path = group->text("proxy.url_block.file");
  // Without a block file nothing is refused, even when an allow file is set.
  if (block_path.empty()) return false;
  Lists& lists = suite_lists();
  const ListFile* allow = lists.load(allow_path, ListKind::allow);
  const ListFile* block = lists.load(block_path, ListKind::block);
  // Matching uses the lower-cased URL, but the log shows the URL as the browser sent it.
  if (!url_blocked(allow, block, str_lower(url))) return false;
  log_write(strprintf("[  URL  ] %.*s -> %.*s", static_cast<int>(user.size()), user.data(),
                      static_cast<int>(url.size()), url.data()),
            logchan::filter);
  return true;
}

PhraseScanner::PhraseScanner(std::vector<std::string> phrases) : phrases_(std::move(phrases)) {
  // An empty phrase would be found in any text, and removing it before taking the longest keeps
  // longest_ honest.
  std::erase(phrases_, std::string());
  for (const std::string& p : phrases_) longest_ = std::max(longest_, p.size());
}

bool PhraseScanner::feed(std::string_view piece) {
  // A find stays latched. An empty piece leaves the carry untouched, so a phrase split around it
  // is still seen.
  if (found_ || phrases_.empty() || piece.empty()) return found_;
  // The carry lets a phrase cut by the edge of two pieces be seen whole.
  std::string text = carry_;
  text.reserve(carry_.size() + piece.size());
  for (char ch : piece) text += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  found_ = std::any_of(phrases_.begin(), phrases_.end(),
                       [&](const std::string& p) { return text.find(p) != std::string::npos; });
  // Up to longest_ - 1 bytes are kept, since a phrase cut by the edge has at most that many bytes
  // before it. For example, with "bad word" (8 bytes) 7 are kept: "<p>some b" leaves ">some b",
  // and "ad wo" then "rd</p>" complete the phrase. longest_ is at least 1 here because phrases_ is
  // not empty.
  std::size_t keep = std::min(text.size(), longest_ - 1);
  carry_.assign(text, text.size() - keep, keep);
  return found_;
}

std::unique_ptr<PhraseScanner> phrase_scanner(const GroupOptions* group) {
  if (!group) return nullptr;
  // An unset `proxy.filter` gives an empty path, for which load returns nullptr.
  const ListFile* list = suite_lists().load(group->text("proxy.filter"), ListKind::phrases);
  if (!list || list->entries.empty()) return nullptr;
  return std::make_unique<PhraseScanner>(list->entries);
}

bool is_html(std::string_view content_type) {
  content_type = trim_blanks(content_type);
  return str_istarts_with(content_type, "text/html") || str_istarts_with(content_type, "application/xhtml");
}

void phrase_found(const GroupOptions* group, std::string_view user, std::string_view url) {
  // grow ignores an empty block-file path, lower-cases the URL and drops control bytes before
  // adding it.
  if (group) suite_lists().grow(group->text("proxy.url_block.file"), url);
  if (user.empty()) user = "Unknown";
  log_write(strprintf("[Content] %.*s -> %.*s", static_cast<int>(user.size()), user.data(),
                      static_cast<int>(url.size()), url.data()),
            logchan::filter);
}

std::string content_filter_text() {
  const std::string& text = text_of(config.proxy_content_filter);
  return text.empty() ? std::string("Forbidden") : text;
}

}  // namespace velmor::proxy::filter
