/*
 * Serves the web news reader's page variables, actions and loops, with helpers that turn article
 * text into HTML and shape a posted body for transmission. WebNewsApp holds the request, the
 * parsed newsrc, and the current group, article and loop position. "set state" picks the group and
 * article from form fields, and most variables and actions read from them. Loops fill list_ or
 * threads_ and step at_ through them. Posting accepts the article, writes queue files and
 * optionally a mail copy, and reports through a shared Post whose callbacks wake the page once
 * everything has been reported.
 */
#include "web/apps/news/webnews.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/commit.h"
#include "core/config.h"
#include "core/fileio.h"
#include "core/globals.h"
#include "core/safedir.h"
#include "core/strfmt.h"
#include "core/textfile.h"
#include "core/util.h"
#include "mail/queue/queue.h"
#include "news/nntp/accept.h"
#include "news/queue.h"
#include "news/store/article.h"
#include "news/store/names.h"
#include "news/store/store.h"
#include "users/groups.h"
#include "users/users.h"
#include "web/apps/mail/compose.h"
#include "web/apps/mail/mime_view.h"
#include "web/apps/news/newsrc.h"
#include "web/apps/news/threads.h"

namespace velmor::web::news {

using velmor::news::NewsGroup;
using velmor::news::OverviewEntry;

namespace {

bool link_scheme(std::string_view word) {
  for (std::string_view s : {"http://", "https://", "ftp://", "news:", "mailto:"})
    if (str_istarts_with(word, s) && word.size() > s.size()) return true;
  return false;
}

// One line of a body, escaped, with links where a word is a URL of a
// scheme a reader may follow.
void line_html(std::string_view line, bool links, std::string& out) {
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t end = line.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = line.size();
    std::string_view word = line.substr(i, end - i);
    while (!word.empty() && std::string_view(".,;:)>\"'").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    if (links && link_scheme(word)) {
      std::string url = html_escape(word);
      out += "<a href=\"" + url + "\">" + url + "</a>";
      // The trimmed punctuation follows the link, escaped.
      out += html_escape(line.substr(i + word.size(), end - i - word.size()));
    } else {
      out += html_escape(line.substr(i, end - i));
    }
    // The single blank that ended the word is copied. Runs of blanks give empty words, and each
    // blank is copied in turn.
    if (end < line.size()) out += line[end];
    i = end + 1;
  }
}

}  // namespace

// Pure ASCII is returned unchanged. Otherwise the whole value becomes UTF-8 base64 encoded words,
// joined by CRLF and a space so that the header folds.
std::string header_text(std::string_view value) {
  bool plain = std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) return std::string(value);
  // Encoded words of at most 45 bytes each, so no line grows too long.
  std::string out;
  for (std::size_t at = 0; at < value.size();) {
    std::size_t n = std::min<std::size_t>(45, value.size() - at);
    while (at + n < value.size() && n > 0 && (static_cast<unsigned char>(value[at + n]) & 0xC0) == 0x80) --n;
    // When the window holds no lead byte, the cut falls back to 45 bytes so the loop still moves
    // on.
    if (n == 0) n = std::min<std::size_t>(45, value.size() - at);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64_encode(value.substr(at, n)) + "?=";
    at += n;
  }
  return out;
}

// Ends every line in CRLF, whether it had LF or CRLF, and puts an extra '.' before a line that
// starts with '.'. The "." line closes the text, so "a\n.b" becomes "a\r\n..b\r\n.\r\n". A body
// that ends in '\n' gets an empty last line, and an empty body gives one empty line.
std::string transmission_body(std::string_view body) {
  std::string out;
  for (std::size_t pos = 0; pos <= body.size();) {
    std::size_t end = std::min(body.find('\n', pos), body.size());
    std::string_view line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '.') out += '.';
    out += line;
    out += "\r\n";
    if (end == body.size()) break;
    pos = end + 1;
  }
  return out + ".\r\n";
}

// Renders the headers (when asked) and the body as HTML lines. Options are matched as
// case-insensitive substrings of options.
std::string article_html(std::string_view text, std::string_view options, bool full_head) {
  auto has = [&](std::string_view word) { return str_casestr(options, word).has_value(); };
  bool links = has("hyperlinks"), strip = has("strip_sigs"), quotes = has("quotes"), colours = has("colours");
  std::string_view end_line = has("nobreak") ? "\n" : "<br>\n";  // "nobreak": for a <pre> block
  // "line_break" (or "line_break=N"): lines wrapped at the last blank before N characters, 200 at most.
  std::size_t wrap = 0;
  if (auto at = str_casestr(options, "line_break")) {
    // 10 is the length of "line_break". An '=' after it takes up to four digits, so
    // "line_break=60" wraps at 60 and a bare "line_break" wraps at 76; a non-number gives 0, and
    // every value is capped at 200.
    std::string_view rest = options.substr(*at + 10);
    wrap = rest.starts_with('=') ? std::strtoul(std::string(rest.substr(1, 4)).c_str(), nullptr, 10) : 76;
    wrap = std::min<std::size_t>(wrap, 200);
  }
  // The head ends at the first blank line in LF or CRLF form, whichever comes first. With neither,
  // the whole text is head and the body is empty.
  std::size_t split = text.find("\n\n");
  std::size_t crlf = text.find("\r\n\r\n");
  std::size_t body_at = text.size(), head_end = text.size();
  if (crlf != std::string_view::npos && (split == std::string_view::npos || crlf < split)) {
    head_end = crlf, body_at = crlf + 4;
  } else if (split != std::string_view::npos) {
    head_end = split, body_at = split + 2;
  }
  std::string out;
  // Calls each for every line with its CR removed; each returning false ends the walk.
  auto lines = [](std::string_view block, auto&& each) {
    for (std::size_t pos = 0; pos < block.size();) {
      std::size_t end = std::min(block.find('\n', pos), block.size());
      std::string_view line = block.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!each(line)) return;
      pos = end + 1;
    }
  };
  if (has("headers")) {
    out += "<div class=\"head\">";
    lines(text.substr(0, head_end), [&](std::string_view line) {
      static constexpr std::string_view kShown[] = {"from:", "subject:", "date:", "newsgroups:", "organization:"};
      // Without full_head, only lines that start with From, Subject, Date, Newsgroups or
      // Organization are shown, so folded continuation lines are left out.
      bool shown = full_head || std::any_of(std::begin(kShown), std::end(kShown),
                                            [&](std::string_view h) { return str_istarts_with(line, h); });
      if (shown) out += html_escape(line) + std::string(end_line);
      return true;
    });
    out += "</div>\n";
  }
  int colour = 0;  // the quote colour in force (0: none)
  lines(text.substr(std::min(body_at, text.size())), [&](std::string_view line) {
    // With strip_sigs, everything from the "-- " line on is left out.
    if (strip && line == "-- ") return false;
    if (line == "." ) return false;  // a queue file's end line
    // Removes the dot-stuffing that transmission_body adds.
    if (line.size() > 1 && line[0] == '.' && line[1] == '.') line.remove_prefix(1);
    int depth = 0;
    // Counts '>' marks and skips blanks between them, so "> > x" has depth 2.
    for (char c : line) {
      if (c == '>') ++depth;
      else if (c != ' ') break;
    }
    // Depths map to colours 1 to 4 in a cycle, so depth 5 shares depth 1's colour. A font tag only
    // closes or opens when the colour changes, so consecutive lines at one depth share a single
    // tag.
    if (colours && (depth == 0 ? 0 : 1 + (depth - 1) % 4) != colour) {
      // Quote depths 1, 2, 3, 4 in colours of their own, then again.
      static constexpr const char* kColours[] = {"cc0000", "008000", "0000cc", "996600"};
      if (colour) out += "</font>";
      colour = depth == 0 ? 0 : 1 + (depth - 1) % 4;
      if (colour) out += std::string("<font color=#") + kColours[colour - 1] + ">";
    }
    // Quote classes stop at 3, so all deeper quotes use quote3.
    if (quotes && depth > 0) out += "<span class=\"quote" + std::to_string(std::min(depth, 3)) + "\">";
    // Renders each piece that mail::next_piece takes from line; end_line goes between pieces while
    // line is not yet empty, and one more follows the last piece.
    do {
      line_html(mail::next_piece(line, wrap), links, out);
      if (!line.empty()) out += end_line;
    } while (!line.empty());
    if (quotes && depth > 0) out += "</span>";
    out += end_line;
    return true;
  });
  if (colour) out += "</font>";
  return out;
}

namespace {

class WebNewsApp final : public Application {
 public:
  // text is nullopt when the newsrc could not be read. The app then starts from an empty Newsrc,
  // and save() refuses to write.
  WebNewsApp(const PageRequest& r, std::optional<std::string> text)
      : request_(r), rc_(newsrc_parse(text.value_or(""))), writable_(text.has_value()) {}

  Value variable(std::string_view name) override {
    if (str_iequals(name, "result")) return Value::of(result_);
    // Counts subscribed entries in the newsrc, including groups the server may not have.
    if (str_iequals(name, "group subscribed")) return Value::of(std::to_string(rc_.subscribed().size()));
    if (str_iequals(name, "group list name")) return listed_ ? Value::of(listed_->name) : Value::none();
    if (str_iequals(name, "group list number")) return listed_ ? Value::of(std::to_string(listed_->tag)) : Value::none();
    if (str_iequals(name, "group list desc")) return listed_ ? Value::of("Unknown") : Value::none();
    // Variables named "group list …" only have values inside a group loop, where listed_ is set.
    if (str_iequals(name, "group list unread")) return listed_ ? Value::of(std::to_string(unread(*listed_))) : Value::none();
    if (str_iequals(name, "group list subscribed")) {
      const NewsrcGroup* g = listed_ ? rc_.find(listed_->name) : nullptr;
      return g && g->subscribed ? Value::of("yes") : Value::none();
    }
    if (str_iequals(name, "user flags add group")) {
      auto set = user_group(request_.user);
      return Value::of(set && set->flag("news.active.add") ? "2" : "0");
    }
    if (str_iequals(name, "news group name")) return Value::of(group_ ? group_->name : "Unknown");
    // Every variable below needs a group chosen by "set state".
    if (!group_) return Value::none();
    if (str_iequals(name, "group name")) return Value::of(group_->name);
    if (str_iequals(name, "group number")) return Value::of(std::to_string(group_->tag));
    if (str_iequals(name, "group size")) return Value::of(std::to_string(group_->count));
    if (str_iequals(name, "group total msgs")) return Value::of(std::to_string(group_->high));
    if (str_iequals(name, "group expiry")) return Value::of(std::to_string(group_->extra1 / 24));
    if (str_iequals(name, "group unread msgs")) return Value::of(std::to_string(unread(*group_)));
    // These only apply inside a subject, author or article loop, where entry_ is set.
    if (str_istarts_with(name, "thread ") && entry_) {
      const OverviewEntry* e = overview(entry_->number);
      std::string_view what = name.substr(7);
      if (str_iequals(what, "msg")) return Value::of(std::to_string(entry_->number));
      if (str_iequals(what, "subj")) return entry_->starts ? Value::of("yes") : Value::none();
      if (str_iequals(what, "depth")) return Value::of(std::to_string(entry_->depth));
      if (str_iequals(what, "read")) return is_read(entry_->number) ? Value::of("yes") : Value::none();
      if (!e) return Value::none();
      if (str_iequals(what, "subject")) return Value::of(e->subject);
      if (str_iequals(what, "author")) return Value::of(e->from);
      if (str_iequals(what, "date")) return Value::of(e->date);
      if (str_iequals(what, "lines")) return Value::of(std::to_string(e->lines));
    }
    // Article variables need an article in the group's range; "set state" sets article_ to 0
    // otherwise.
    if (article_ <= 0) return Value::none();
    if (str_iequals(name, "article number")) return Value::of(std::to_string(article_));
    // Gives the nearest lower or higher number in the group's range that has an overview entry,
    // skipping gaps.
    if (str_iequals(name, "article last")) return neighbour(-1);
    if (str_iequals(name, "article next")) return neighbour(+1);
    if (str_iequals(name, "article read")) return is_read(article_) ? Value::of("yes") : Value::none();
    if (const OverviewEntry* e = overview(article_)) {
      if (str_iequals(name, "article id")) return Value::of(e->message_id);
      if (str_iequals(name, "article followup subject")) {
        std::string_view subject = trim_blanks(e->subject);
        // Adds "Re: " only when the trimmed subject does not already start with it.
        return Value::of(str_istarts_with(subject, "re:") ? std::string(subject) : "Re: " + std::string(subject));
      }
    }
    return Value::none();
  }

  ActionResult action(std::string_view function, std::string_view argument, OutputSink& out) override {
    if (str_iequals(function, "set state")) {
      // An unknown group leaves group_ null and article_ 0. atoi gives 0 for a non-number, and a
      // number outside low..high also becomes 0.
      group_ = velmor::news::news_group(field("group"));
      article_ = group_ ? std::atoi(field("art").c_str()) : 0;
      if (group_ && (article_ < group_->low || article_ > group_->high)) article_ = 0;
    } else if (str_iequals(function, "build article ptrs")) {
      build(str_casestr(argument, "author").has_value() ? ThreadBy::author : ThreadBy::subject);
    } else if (str_iequals(function, "thread depth")) {
      if (entry_) out.send(std::to_string(entry_->depth));
    } else if (str_iequals(function, "checkbox")) {
      if (!field(argument).empty()) out.send("checked");
    } else if (str_iequals(function, "header")) {
      if (auto text = article_text()) {
        std::size_t end = text->find("\n\n");
        std::size_t crlf = text->find("\r\n\r\n");
        std::string_view head(*text);
        // npos is the largest value, so min picks whichever blank line exists; with neither, the
        // whole text is the head.
        head = head.substr(0, std::min(end, crlf));
        if (auto v = velmor::news::header_value(head, argument)) out.send(html_escape(*v));
      }
    } else if (str_iequals(function, "article body")) {
      if (auto text = article_text()) out.send(article_html(*text, argument, !field("fullhead").empty()));
    } else if (str_iequals(function, "mark read") || str_iequals(function, "mark unread")) {
      if (group_ && article_ > 0) {
        // add creates a subscribed entry when there is none, so marking an article also adds its
        // group to the newsrc.
        NewsrcGroup& g = rc_.add(group_->name);
        if (str_iequals(function, "mark read")) ranges_add(g.read, article_, article_);
        else ranges_remove(g.read, article_);
        // The save result is not reported to the page here.
        save();
      }
    } else if (str_istarts_with(function, "group ")) {
      groups_action(function.substr(6));
    } else if (str_iequals(function, "send article")) {
      return send_article();
    } else if (str_iequals(function, "signature")) {
      // For the post form's text: the user's own signature where the group
      // allows one, else the group's.
      auto set = user_group(request_.user);
      std::string sig;
      // A missing or unreadable .sig gives an empty string, so the group's file is used instead.
      if (set && set->flag("news.web.sig.own")) sig = home_file_read(request_.home, ".sig").value_or("");
      if (sig.empty() && set && set->has("news.web.sigfile")) sig = read_text_file(set->text("news.web.sigfile")).value_or("");
      // At most 4096 bytes are sent, with a "-- " separator line added unless the signature
      // already starts with one.
      sig = sig.substr(0, 4096);
      if (!sig.empty()) out.send((sig.starts_with("-- \n") ? "\n" : "\n-- \n") + html_escape(sig));
    }
    return ActionResult::done;
  }

  // Every loop starts at position 0 with no current group or entry. Only the group loops fill
  // list_ here; thread loops use threads_.
  void loop_start(std::string_view name) override {
    at_ = 0;
    listed_ = nullptr;
    entry_.reset();
    list_.clear();
    if (str_iequals(name, "groups")) {
      // Subscribed newsrc groups that news_group does not find are left out.
      for (const NewsrcGroup* g : rc_.subscribed())
        if (NewsGroup* ng = velmor::news::news_group(g->name)) list_.push_back(ng);
    } else if (str_iequals(name, "group list") || str_iequals(name, "active")) {
      for (NewsGroup* g : velmor::news::news_groups())
        if (readable(*g) && (!str_iequals(name, "active") || unread(*g) > 0)) list_.push_back(g);
    } else if (str_iequals(name, "group search")) {
      std::string want = str_lower(field("search"));
      for (NewsGroup* g : velmor::news::news_groups())
        if (readable(*g) && !want.empty() && str_lower(g->name).find(want) != std::string::npos) list_.push_back(g);
      result_ = std::to_string(list_.size());
    }
  }

  LoopStep loop_next(std::string_view name) override {
    if (str_iequals(name, "subject list") || str_iequals(name, "author list")) {
      // Threads are built once, by the first subject or author loop or by "build article ptrs";
      // later loops reuse them, even when they are of the other kind.
      if (!built_) build(str_iequals(name, "author list") ? ThreadBy::author : ThreadBy::subject);
      if (at_ >= threads_.size()) {
        entry_.reset();
        return LoopStep::end;
      }
      entry_ = threads_[at_++];
      return LoopStep::again;
    }
    if (str_iequals(name, "article")) {  // the current thread's articles
      // Finds the thread of the current article. When the article is not in threads_, the loop
      // ends at once.
      auto here = std::find_if(threads_.begin(), threads_.end(), [&](const ThreadEntry& t) { return t.number == article_; });
      // at_ walks the whole list and yields only entries of that thread, in reading order.
      while (here != threads_.end() && at_ < threads_.size()) {
        const ThreadEntry& t = threads_[at_++];
        if (t.thread == here->thread) {
          entry_ = t;
          return LoopStep::again;
        }
      }
      entry_.reset();
      return LoopStep::end;
    }
    // Group loops step through list_. Any other name also lands here, where loop_start left list_
    // empty.
    if (at_ >= list_.size()) {
      listed_ = nullptr;
      return LoopStep::end;
    }
    listed_ = list_[at_++];
    return LoopStep::again;
  }

 private:
  // Body fields win over query fields of the same name. Names compare without case, and an absent
  // field gives an empty string.
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : request_.body_fields)
      if (str_iequals(n, name)) return v;
    for (const auto& [n, v] : request_.query_fields)
      if (str_iequals(n, name)) return v;
    return {};
  }

  bool readable(const NewsGroup& g) const {
    auto set = user_group(request_.user);
    // The group must match the user's read patterns; when the user has no option set, nothing is
    // readable.
    return set && velmor::news::group_patterns_match(set->text("news.groups.read"), g.name);
  }

  bool is_read(std::int32_t n) const {
    // Newsrc::find is not const, but its code only reads.
    Newsrc& rc = const_cast<Newsrc&>(rc_);
    const NewsrcGroup* g = group_ ? rc.find(group_->name) : nullptr;
    return g && ranges_has(g->read, n);
  }

  // Starts from count, or from 0 when high is below low, and subtracts each read range clipped to
  // low..high. With count 10 over 1..10 and marks (1,4),(9,20), the result is 10 - 4 - 2 = 4. The
  // result is clamped at 0, as marks can cover more numbers than count.
  std::int32_t unread(const NewsGroup& g) {
    const NewsrcGroup* r = rc_.find(g.name);
    std::int64_t n = g.high >= g.low ? g.count : 0;
    if (r) {
      for (const auto& [low, high] : r->read) {
        std::int64_t from = std::max(low, g.low), to = std::min(high, g.high);
        if (to >= from) n -= to - from + 1;
      }
    }
    return static_cast<std::int32_t>(std::max<std::int64_t>(n, 0));
  }

  const OverviewEntry* overview(std::int32_t n) {
    return group_ ? velmor::news::news_overview_get(*group_, n) : nullptr;
  }

  Value neighbour(int step) {
    for (std::int32_t n = article_ + step; group_ && n >= group_->low && n <= group_->high; n += step)
      if (overview(n)) return Value::of(std::to_string(n));
    return Value::none();
  }

  std::optional<std::string> article_text() {
    // The read permission is checked again on every call, not only for the group lists.
    if (!group_ || article_ <= 0 || !readable(*group_)) return std::nullopt;
    return velmor::news::news_article_text(*group_, article_);
  }

  void build(ThreadBy by) {
    threads_.clear();
    built_ = true;
    if (!group_ || !readable(*group_)) return;
    std::vector<OverviewEntry> entries;
    // Numbering starts at 1 at least, and numbers without an overview entry are left out.
    for (std::int32_t n = std::max(group_->low, 1); n <= group_->high && n > 0; ++n)
      if (const OverviewEntry* e = overview(n)) entries.push_back(*e);
    threads_ = build_threads(entries, by);
  }

  // "group subscribe", "group unsubscribe", "group mark read", "group mark
  // unread" on the groups the form selects ("gr_<number>" or "gr_all").
  void groups_action(std::string_view what) {
    static constexpr std::string_view kKnown[] = {"subscribe", "unsubscribe", "mark read", "mark unread"};
    // Unknown verbs do nothing and leave result_ unchanged.
    if (std::none_of(std::begin(kKnown), std::end(kKnown), [&](std::string_view k) { return str_iequals(k, what); })) return;
    if (!request_.may_change) {
      result_ = "refused";
      return;
    }
    bool all = !field("gr_all").empty();
    for (NewsGroup* g : velmor::news::news_groups()) {
      // Each group must still be readable; with gr_all every readable group is taken.
      if (!readable(*g) || (!all && field("gr_" + std::to_string(g->tag)).empty())) continue;
      // With gr_all, subscribe only affects groups already in the newsrc. Other verbs with gr_all
      // add the missing ones through add.
      if (all && str_iequals(what, "subscribe") && !rc_.find(g->name)) continue;  // "all" means the listed ones
      NewsrcGroup& r = rc_.add(g->name);
      if (str_iequals(what, "subscribe")) r.subscribed = true;
      else if (str_iequals(what, "unsubscribe")) r.subscribed = false;
      else if (str_iequals(what, "mark read")) r.read = g->high >= g->low && g->high > 0 ? Ranges{{std::max(g->low, 1), g->high}} : Ranges{};
      else r.read.clear();
    }
    // "unsaved" covers both a newsrc that could not be read at start and a write that failed.
    result_ = save() ? "done" : "unsaved";
  }

  // The form's article, accepted as a POST would be, into the incoming
  // queue (and the outgoing one when a group is not only ours), and a copy
  // by mail to the form's "to" and "cc" (or only the mail, without
  // groups); the page waits until all of it is durable.
  ActionResult send_article() {
    // A later call on the same page only reports the first post's result, staying pending until it
    // is done.
    if (post_) {
      if (!post_->done) return ActionResult::pending;
      result_ = post_->result;
      return ActionResult::done;
    }
    // result_ is set ahead of each group of checks, so every early return reports the reason.
    result_ = "refused";
    auto set = user_group(request_.user);
    if (!request_.may_change || !group_permits(set, "news.web.post")) return ActionResult::done;
    std::string groups = field("newsgroups"), subject = field("subject"), refs = field("references");
    std::string domain = primary_mail_domain();
    result_ = "bad field";
    for (const std::string* v : {&groups, &subject, &refs})
      if (v->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return ActionResult::done;
    std::string real = user_full_name(request_.user);
    if (real.empty()) real = request_.user;
    // The name goes into a From phrase before "<address>", so these characters are refused.
    if (real.find_first_of("<>\"") != std::string::npos) return ActionResult::done;
    // The mail copy's recipients, as web mail takes an address list.
    std::optional<std::vector<mail::Recipient>> to = mail::parse_recipients(field("to"), domain);
    std::optional<std::vector<mail::Recipient>> cc = mail::parse_recipients(field("cc"), domain);
    if (!to || !cc) return ActionResult::done;
    bool copy = !to->empty() || !cc->empty();
    // There must be groups to post to or someone to mail; with neither, the result stays "bad
    // field".
    if (groups.empty() && !copy) return ActionResult::done;
    if (copy && !group_permits(set, "mail.web.send")) {
      result_ = "refused";
      return ActionResult::done;
    }
    // Created before queuing so that queue_article's callbacks can count on it, and reset when
    // queuing fails.
    post_ = std::make_shared<Post>();
    std::string id;
    if (!groups.empty() && !queue_article(groups, subject, refs, real, *set, id)) {
      post_.reset();
      return ActionResult::done;
    }
    if (copy) {
      mail::Outgoing o;
      o.from = {real, request_.user + "@" + domain};
      o.to = std::move(*to);
      o.cc = std::move(*cc);
      o.subject = subject.empty() ? "None" : subject;
      o.body = field("body");
      o.date = date_text(std::time(nullptr), "%a, %d %b %Y %H:%M:%S %z");
      static unsigned sequence = 0;
      // Uses the article's Message-ID when there is one, so the mail copy and the article share
      // it. Otherwise the ID is built from the time and a counter.
      o.message_id = !id.empty() ? id : strprintf("<%lld.%u.webnews@%s>", static_cast<long long>(std::time(nullptr)),
                                                  ++sequence, domain.c_str());
      if (!groups.empty()) o.extra_headers.push_back("Newsgroups: " + groups);
      std::vector<std::string> envelope;
      for (const auto* list : {&o.to, &o.cc})
        for (const mail::Recipient& r : *list) envelope.push_back(r.address);
      // Counted before submitting, so finish sees the count whenever the callback runs.
      ++post_->waiting;
      velmor::mail::queue_submit(mail::queue_text(o.from.address, envelope, mail::build_message(o)),
                                 [post = post_, wake = request_.wake](int error) {
                                   if (error) post->mail_failed = true;
                                   post->finish(wake);
                                 });
    }
    // done is only set by the last finish call. Until then the page waits, and a later call
    // returns through the check at the top.
    if (!post_->done) return ActionResult::pending;
    result_ = post_->result;
    return ActionResult::done;
  }

  // The article into the news queues; false (with `result_` saying why)
  // when it is refused or cannot be written. `id` is its Message-ID.
  bool queue_article(const std::string& groups, const std::string& subject, const std::string& refs,
                     const std::string& real, const GroupOptions& set, std::string& id) {
    // The name is encoded by header_text; the address is the user at the primary mail domain.
    std::string text = "From: " + header_text(real) + " <" + request_.user + "@" + primary_mail_domain() + ">\r\n";
    text += "Newsgroups: " + groups + "\r\n";
    text += "Subject: " + header_text(subject.empty() ? std::string("None") : subject) + "\r\n";
    // Only an article we have is answered: a References of anything else is dropped.
    std::string_view ref = trim_blanks(refs);
    // The reference is kept only when it is a valid Message-ID found in history; a value that
    // starts with "[none]" is skipped.
    if (!ref.empty() && !str_istarts_with(ref, "[none]") && velmor::news::message_id_valid(ref) &&
        velmor::news::news_history_find(ref))
      text += "References: " + std::string(ref) + "\r\n";
    text += "X-Newsreader: Velmor Server Suite (Web Interface) 2.0.49\r\n\r\n";
    // The body gets CRLF line ends, dot-stuffing and the "." end line.
    text += transmission_body(field("body"));
    velmor::news::AcceptOptions o;
    o.server_name = host_name();
    o.remove_headers = text_of(config.news_header_post_remove);
    o.add_headers = text_of(config.news_header_post_add);
    o.filter = set.text("news.filter");
    o.groups_post = set.text("news.groups.post");
    // Uses server_now when it is set, and the clock otherwise.
    o.now = server_now ? server_now : std::time(nullptr);
    static std::uint64_t generated = 0;
    o.counter = ++generated + 1000000000ULL;  // apart from the IDs the NNTP server makes
    o.local = [](std::string_view name) {
      const NewsGroup* g = velmor::news::news_group(name);
      return g && (g->flags & velmor::news::newsflag::local);
    };
    o.known = [](std::string_view known) {
      return velmor::news::news_history_find(known) || velmor::news::news_queued_id(known);
    };
    velmor::news::Accepted a = velmor::news::accept_article(text, o);
    // Only an ok verdict goes on. forbidden_group is reported on its own, and every other verdict
    // is reported as "refused".
    if (a.verdict != velmor::news::AcceptVerdict::ok) {
      result_ = a.verdict == velmor::news::AcceptVerdict::forbidden_group ? "forbidden group" : "refused";
      return false;
    }
    std::vector<std::pair<CommitFile, bool>> files;
    // The incoming queue always gets a file; the outgoing queue gets one only when the accepted
    // article goes upstream.
    for (bool outgoing : {false, true}) {
      if (outgoing && !a.upstream) continue;
      CommitFile f = velmor::news::news_queue_reserve(outgoing);
      // On any failure, every file reserved so far is passed to commit_discard along with this
      // one.
      if (!f || write_all(f.fd.get(), a.text) != 0) {
        commit_discard(f);
        for (auto& made : files) commit_discard(made.first);
        result_ = "not saved";
        return false;
      }
      files.emplace_back(std::move(f), outgoing);
    }
    // The ID is marked as queued before the commits finish, so known() sees it for later posts;
    // the first failed commit drops it again.
    velmor::news::news_queued_id_add(a.id);
    id = a.id;
    // Added to any count the mail copy adds later, so finish only completes after every queue file
    // and the mail have reported.
    post_->waiting += files.size();
    commit_register();
    for (auto& [f, outgoing] : files) {
      std::string path = f.path;
      // Each file is added to its queue only when its commit succeeds. The first failure drops the
      // queued ID and marks the post as failed.
      commit_later(std::move(f), [post = post_, path, outgoing = outgoing, article_id = a.id, wake = request_.wake](int error) {
        if (!error) velmor::news::news_queue_add(outgoing, path);
        if (error && !post->failed) velmor::news::news_queued_id_drop(article_id);
        if (error) post->failed = true;
        post->finish(wake);
      });
    }
    return true;
  }

  // A file that could not be read is never written over.
  bool save() {
    // Returns false without writing when the file could not be read when the app opened.
    return writable_ && newsrc_save(request_.home, rc_) == 0;
  }

  // Shared through shared_ptr by the app and by each pending callback.
  struct Post {
    std::size_t waiting = 0;
    bool failed = false, mail_failed = false, done = false;
    std::string result;
    // One queue file durable (or failed); the page is woken after the last.
    void finish(const std::function<void()>& wake) {
      if (--waiting > 0) return;
      // A queue failure outranks a mail failure, so the result is "not saved" even when the mail
      // was sent.
      result = failed ? "not saved" : mail_failed ? "mail not sent" : "posted";
      done = true;
      if (wake) wake();
    }
  };

  PageRequest request_;
  std::shared_ptr<Post> post_;
  Newsrc rc_;
  bool writable_ = false;
  std::string result_;
  NewsGroup* group_ = nullptr;
  std::int32_t article_ = 0;
  std::vector<NewsGroup*> list_;
  NewsGroup* listed_ = nullptr;
  std::size_t at_ = 0;
  std::vector<ThreadEntry> threads_;
  bool built_ = false;
  std::optional<ThreadEntry> entry_;
};

}  // namespace

// Gives no app for requests without a user or home, for user pages, or for users without
// news.web.read. The newsrc is read once, here.
std::unique_ptr<Application> open_webnews(const PageRequest& request, std::string_view) {
  if (request.user.empty() || request.home.empty() || request.user_page) return nullptr;
  if (!group_permits(user_group(request.user), "news.web.read")) return nullptr;
  return std::make_unique<WebNewsApp>(request, newsrc_read(request.home));
}

// Registers the page application under the name "webnews".
void webnews_register() { register_application("webnews", open_webnews); }

}  // namespace velmor::web::news
