// What a posted or offered article becomes before it is queued: its header
// checked and completed (Path, Message-ID, Date, Subject, the site's own
// lines), its body kept byte for byte. Pure, so it is tested and fuzzed on
// plain text.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace velmor::news {

struct AcceptOptions {
  std::string server_name;
  std::string remove_headers;  // news.header.post.remove
  std::string add_headers;     // news.header.post.add
  std::string filter;          // the group's news.filter
  std::string groups_post;     // the group's news.groups.post
  bool anonymous = false;      // news.anon.post: a From line may be missing
  bool ihave = false;
  std::string offered_id;      // IHAVE's
  std::time_t now = 0;
  std::uint64_t counter = 0;   // makes generated IDs unique
  // A group of ours marked local: an article to nothing else stays here.
  std::function<bool(std::string_view group)> local;
  // An ID filed or queued already.
  std::function<bool(std::string_view id)> known;
};

enum class AcceptVerdict { ok, forbidden_word, forbidden_group, no_groups, anonymous, bad_id, id_mismatch };

struct Accepted {
  AcceptVerdict verdict = AcceptVerdict::ok;
  std::string text;   // the article to queue, with its end line
  std::string group;  // the group refused
  std::string id;
  bool upstream = false;
};

// `received`: the article in transmission form with its end line.
Accepted accept_article(std::string_view received, const AcceptOptions& options);
// The reply to a verdict, for POST or for IHAVE.
std::string accept_reply(const Accepted& a, bool ihave);

}  // namespace velmor::news
