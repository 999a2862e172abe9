/*
 * Orders a group's overview entries into threads for display. Entries are visited in
 * article-number order, each one is attached to a parent when one is found, and the resulting
 * forest is flattened by a depth-first walk. base_subject gives the key that groups articles by
 * subject, and last_reference gives the direct parent from References.
 */
#include "web/apps/news/threads.h"

#include <algorithm>
#include <unordered_map>

#include "core/util.h"

namespace velmor::web::news {

using velmor::news::OverviewEntry;

// Strips repeated "Re:" prefixes, in any case, along with blanks, and then lowercases what is
// left, so "Re: re:Hello " becomes "hello". The prefix must come first after trimming, so "Fwd:
// Re: x" keeps both prefixes.
std::string base_subject(std::string_view s) {
  for (;;) {
    s = trim_blanks(s);
    if (s.size() >= 3 && str_istarts_with(s, "re:")) {
      s.remove_prefix(3);
      continue;
    }
    break;
  }
  return str_lower(s);
}

namespace {

// The last message ID of a References value.
std::string_view last_reference(std::string_view refs) {
  // Searches from the end: "<a@x> <b@y>" gives "<b@y>" with its brackets, so it matches the
  // message_id keys. When there is no '<' before the last '>', the result is empty.
  std::size_t close = refs.rfind('>');
  if (close == std::string_view::npos) return {};
  std::size_t open = refs.rfind('<', close);
  return open == std::string_view::npos ? std::string_view() : refs.substr(open, close - open + 1);
}

}  // namespace

std::vector<ThreadEntry> build_threads(const std::vector<OverviewEntry>& entries, ThreadBy by) {
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].number < entries[b].number;
  });
  // Each article's parent (an index into `entries`), or none.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> parent(entries.size(), kNone);
  std::vector<std::size_t> roots;
  std::unordered_map<std::string, std::size_t> by_id, first_of;
  // Because entries are visited in number order, a parent is always an article that was seen
  // earlier, so parent links cannot form a cycle.
  for (std::size_t i : order) {
    const OverviewEntry& e = entries[i];
    std::string key = by == ThreadBy::subject ? base_subject(e.subject) : str_lower(trim_blanks(e.from));
    if (by == ThreadBy::subject) {
      // The referenced ID must belong to an article with a lower number. A reference to a later or
      // absent article falls back to the subject key.
      auto ref = by_id.find(std::string(last_reference(e.references)));
      if (ref != by_id.end()) parent[i] = ref->second;
    }
    if (parent[i] == kNone) {
      auto first = first_of.find(key);
      if (first != first_of.end()) parent[i] = first->second;
      else first_of.emplace(key, i), roots.push_back(i);
    }
    // The ID is registered after the parent lookup, so an article that cites its own ID does not
    // become its own parent.
    if (!e.message_id.empty()) by_id.emplace(e.message_id, i);  // the first of a repeated ID stands
  }
  // Children in number order, walked depth first without recursion.
  std::vector<std::vector<std::size_t>> children(entries.size());
  for (std::size_t i : order)
    if (parent[i] != kNone) children[parent[i]].push_back(i);
  std::vector<ThreadEntry> out;
  out.reserve(entries.size());
  for (std::size_t t = 0; t < roots.size(); ++t) {
    std::vector<std::pair<std::size_t, int>> stack = {{roots[t], 0}};
    while (!stack.empty()) {
      auto [i, depth] = stack.back();
      stack.pop_back();
      // starts is true exactly for roots, and thread is the root's place in roots, which follows
      // article-number order.
      out.push_back({entries[i].number, by == ThreadBy::author ? std::min(depth, 1) : depth, depth == 0, t});
      // Children are pushed in reverse, so the lowest-numbered child is popped and written first.
      for (auto c = children[i].rbegin(); c != children[i].rend(); ++c) stack.emplace_back(*c, depth + 1);
    }
  }
  return out;
}

}  // namespace velmor::web::news
