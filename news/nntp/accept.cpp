/*
 * Turns a received POST or IHAVE article into either the text to queue or a verdict refusing it,
 * and words the reply to that verdict. accept_article first rejects on filter words. It then walks
 * the header one logical line at a time: it rewrites Path, drops the configured lines, checks each
 * newsgroup and notes which required lines are present. Afterwards it adds whatever of Path,
 * Message-ID, Date and Subject is missing, plus the site's extra lines, copies the body unchanged
 * and makes sure the end line is there.
 */
#include "news/nntp/accept.h"

#include <vector>

#include "core/strfmt.h"
#include "core/util.h"
#include "news/store/article.h"
#include "news/store/names.h"

namespace velmor::news {

namespace {

// Items of a list separated by any of `separators`, blanks after each skipped.
std::vector<std::string_view> items(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find_first_of(separators, at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = trim_blanks(list.substr(at, end - at));
    if (!item.empty()) out.push_back(item);
    at = end + 1;
  }
  return out;
}

// The name ends at the first colon, blank or line end, so a line without a colon yields its first
// word.
std::string_view header_name(std::string_view line) {
  std::size_t end = line.find_first_of(": \t\r\n");
  return line.substr(0, end == std::string_view::npos ? line.size() : end);
}

}  // namespace

Accepted accept_article(std::string_view received, const AcceptOptions& o) {
  Accepted a;
  // Filter words are split on commas and full stops and matched case-insensitively anywhere in the
  // received text, body included; words over 60 bytes are ignored.
  for (std::string_view word : items(o.filter, ",.")) {
    if (word.size() <= 60 && str_casestr(received, word)) {
      a.verdict = AcceptVerdict::forbidden_word;
      return a;
    }
  }
  ArticleShape shape = article_shape(received);
  std::string_view head = received.substr(0, shape.head_end);
  // The header line by line, each with its continuation lines.
  std::string out;
  bool path = false, id = false, date = false, subject = false, from = false, groups = false;
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = at;
    // A line runs through its newline and takes in every following line that starts with a space
    // or tab, so a folded header is kept, dropped or checked as one.
    do {
      std::size_t nl = head.find('\n', end);
      end = nl == std::string_view::npos ? head.size() : nl + 1;
    } while (end < head.size() && (head[end] == ' ' || head[end] == '\t'));
    std::string_view line = head.substr(at, end - at);
    at = end;
    std::string_view name = header_name(line);
    if (str_iequals(name, "Relay-Version")) continue;
    bool removed = false;
    for (std::string_view r : items(o.remove_headers, ", \t\r\n")) removed = removed || str_iequals(r, name);
    if (removed) continue;
    std::string value = header_value(line, name).value_or("");
    // The incoming Path is rebuilt with this server's name in front, so a value "a!b" becomes
    // "server!a!b".
    if (str_iequals(name, "Path")) {
      path = true;
      out += "Path: " + o.server_name + "!" + value + "\r\n";
      continue;
    }
    if (str_iequals(name, "Newsgroups")) {
      groups = true;
      for (const std::string& g : newsgroups_split(value)) {
        // The first group that is malformed or outside news.groups.post refuses the article; any
        // group the local test does not claim, or every group when no test is set, marks it for
        // upstream.
        if (!group_name_valid(g) || !group_patterns_match(o.groups_post, g)) {
          a.verdict = AcceptVerdict::forbidden_group;
          a.group = g;
          return a;
        }
        if (!o.local || !o.local(g)) a.upstream = true;
      }
    } else if (str_iequals(name, "Message-ID")) {
      id = true;
      a.id = value;
    } else if (str_iequals(name, "Date")) {
      date = true;
    } else if (str_iequals(name, "Subject")) {
      subject = true;
    } else if (str_iequals(name, "From")) {
      from = true;
    }
    out += line;
  }
  // These checks wait until the whole header is read; a Message-ID that is present is refused when
  // malformed or already known.
  if (!groups) {
    a.verdict = AcceptVerdict::no_groups;
    return a;
  }
  if (!from && !o.anonymous) {
    a.verdict = AcceptVerdict::anonymous;
    return a;
  }
  if (id && (!message_id_valid(a.id) || (o.known && o.known(a.id)))) {
    a.verdict = AcceptVerdict::bad_id;
    return a;
  }
  if (!path) out += "Path: " + o.server_name + "\r\n";
  if (!id) {
    a.id = strprintf("<%lld.%llu.Velmor_News_Suite@%s>", static_cast<long long>(o.now),
                     static_cast<unsigned long long>(o.counter), o.server_name.c_str());
    out += "Message-ID: " + a.id + "\r\n";
  }
  // For IHAVE an article that carried no Message-ID is compared using the generated ID.
  if (o.ihave && a.id != o.offered_id) {
    a.verdict = AcceptVerdict::id_mismatch;
    return a;
  }
  if (!date) {
    std::tm lt{};
    localtime_r(&o.now, &lt);
    char buf[96];
    std::strftime(buf, sizeof buf, "Date: %a, %d %b %Y %H:%M:%S %Z\r\n", &lt);
    out += buf;
  }
  if (!subject) out += "Subject: None\r\n";
  // Extra lines are split on commas as well as line ends, so an added header cannot contain a
  // comma.
  for (std::string_view extra : items(o.add_headers, ",\r\n")) {
    out += extra;
    out += "\r\n";
  }
  out += "\r\n";
  out += received.substr(shape.body_start);  // byte for byte, leading empty lines too
  // The end line is added only if absent, without a second CR LF when the text already ends with
  // one.
  if (!out.ends_with("\r\n.\r\n")) out += out.ends_with("\r\n") ? ".\r\n" : "\r\n.\r\n";
  a.text = std::move(out);
  return a;
}

// For IHAVE every refusal is 437 except a bad or known ID, which gets 435; POST gets a reason for
// each verdict.
std::string accept_reply(const Accepted& a, bool ihave) {
  const char* const rejected = "437 article rejected - do not try again\r\n";
  switch (a.verdict) {
    case AcceptVerdict::ok:
      return ihave ? "235 article transfered OK\r\n" : "240 Article posted OK\r\n";
    case AcceptVerdict::forbidden_word:
      return ihave ? rejected : "502 Posting denied - article contained a forbidden word/phrase\r\n";
    case AcceptVerdict::forbidden_group:
      return ihave ? rejected : "502 Posting to " + a.group + " forbidden\r\n";
    case AcceptVerdict::no_groups:
      return ihave ? rejected : "441 Posting failed - no newsgroup specified\r\n";
    case AcceptVerdict::anonymous:
      return ihave ? rejected : "441 Posting failed - anonymous posting forbidden\r\n";
    case AcceptVerdict::bad_id:
      return ihave ? "435 article not wanted\r\n" : "441 Posting failed - bad or duplicate message-id\r\n";
    case AcceptVerdict::id_mismatch:
      return rejected;
  }
  return rejected;
}

}  // namespace velmor::news
