// The proxy's per-group filters: the URL test every request passes before
// it goes anywhere, and the banned-phrase scan HTML bodies pass on their
// way to the browser (from the origin or from the cache).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/filter/lists.h"
#include "users/groups.h"

namespace velmor::proxy::filter {

// The URL test on lists already loaded: an allow list whose first pattern
// is "*", or any of whose patterns the URL holds, lets it through; else a
// block list whose first pattern is "*", or any of whose patterns the URL
// holds, stops it. Patterns are lower case; so must `lower_url` be.
bool url_blocked(const ListFile* allow, const ListFile* block, std::string_view lower_url);

// The same for a group's lists (read through suite_lists). A blocked URL
// is logged "[  URL  ] user -> url" on the filter channel.
bool url_refused(const GroupOptions* group, std::string_view user, std::string_view url);

// Looks for any of a list's phrases in a body that arrives in pieces,
// ignoring case, also across the edge of two pieces.
class PhraseScanner {
 public:
  explicit PhraseScanner(std::vector<std::string> phrases);
  // True once a phrase has been seen (in this piece or an earlier one).
  bool feed(std::string_view piece);
  bool found() const { return found_; }

 private:
  std::vector<std::string> phrases_;
  std::size_t longest_ = 0;
  std::string carry_;  // the last bytes of what came before, lower-cased
  bool found_ = false;
};

// A scanner for the group's banned phrases, or nullptr when the group has
// none (no `proxy.filter` file, or an empty one).
std::unique_ptr<PhraseScanner> phrase_scanner(const GroupOptions* group);

// Whether a response's Content-Type names an HTML page.
bool is_html(std::string_view content_type);

// A banned phrase was found in `url`: logged "[Content] user -> url" on
// the filter channel, and the URL joins the group's block list when it has
// one, so the next request stops at the URL test.
void phrase_found(const GroupOptions* group, std::string_view user, std::string_view url);

// What a browser gets when a phrase turns up after its page began.
std::string content_filter_text();

}  // namespace velmor::proxy::filter
