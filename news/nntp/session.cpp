// One NntpSession per connection. Commands are found in one table whose
// flags say what each needs (a login where one is required, a selected
// group); listings are built part by part as the output drains, and
// articles go out as ranges of their spool files.
#include "news/nntp/session.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "core/body.h"
#include "core/commit.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/network.h"
#include "core/strfmt.h"
#include "core/textfile.h"
#include "core/util.h"
#include "news/nntp/accept.h"
#include "news/nntp/parse.h"
#include "news/queue.h"
#include "news/store/names.h"
#include "news/store/store.h"
#include "users/groups.h"
#include "users/login.h"
#include "users/users.h"

namespace velmor::news {

namespace {

// Passed as the service's line limit. A longer line comes back from read_line as overlong and is
// answered "500 Bad command - too long" without being parsed.
constexpr std::size_t kLineLimit = 2048;
// 64 << 20 bytes, 64 MiB. Once an article grows past it, receive drops what it holds but keeps
// reading to the end line, then answers 437 or 441.
constexpr std::size_t kArticleMax = 64u << 20;
// list_more emits up to this many numbers in one part before it checks whether the output is full.
// A range of 1..400 therefore goes out as a single part.
constexpr std::int32_t kListingStep = 512;  // XOVER/XHDR/LISTGROUP numbers per part

// Incremented once per article handed to accept_article and passed as its counter.
std::uint64_t g_generated = 0;  // counts generated message IDs

// Falls back to the host's own name when the configured server name is empty.
std::string server_name() {
  const std::string& name = text_of(config.server_name);
  return name.empty() ? host_name() : name;
}

// Sent by QUIT and after a forbidden login, just before the connection closes once output is sent.
std::string closing_text() {
  return strprintf("205 %s Velmor NNTP Server (%s) closing connection at %s\r\n", server_name().c_str(), kVersion,
                   time_text(server_now).c_str());
}

// A file sent as a whole listing, its lines ending in CR LF, with its end
// line (the file's own, or one added).
std::string listing_file(const std::string& path, bool& ok) {
  // ok reports whether the file could be read, and callers answer 503 when it is false. Empty
  // lines are dropped and every kept line gets CR LF. An end line is appended unless the text
  // already ends with one or is only an end line. For example, lines "a" and "b" become
  // "a\r\nb\r\n.\r\n".
  auto text = news_read_file(path);
  ok = text.has_value();
  std::string out;
  if (!text) return out;
  for_each_line(*text, [&](std::string_view line) {
    if (!line.empty()) out.append(line).append("\r\n");
  });
  if (!out.ends_with("\r\n.\r\n") && out != ".\r\n") out += ".\r\n";
  return out;
}

// Per-connection state machine. on_input reads command lines or article text depending on state_.
// Listings hold input paused until list_more sends their end line. Posted articles hold it paused
// until every commit callback has reached committed.
class NntpSession final : public Session {
 public:
  // identify comes from the service's admission; when set, every command except AUTHINFO and QUIT
  // needs a login.
  explicit NntpSession(bool identify) : must_identify_(identify) {}
  void on_open(Connection& c) override;
  void on_input(Connection& c) override;
  // Draining output is what lets a paused listing continue with its next parts.
  void on_drained(Connection& c) override { list_more(c); }
  void on_timer(Connection& c) override;

  // The commit of an accepted article is done.
  void committed(Connection& c, int error);

 private:
  // command reads lines; receiving feeds bytes to the dot reader; committing waits for commit
  // callbacks with input paused; password waits out a failed login's delay; closing is left only
  // when the connection ends.
  enum class State { command, receiving, committing, password, closing };
  enum class Listing { none, xover, xhdr, listgroup };
  // In the table only LAST and NEXT carry in_group. The other handlers check for a selected group
  // themselves where they need one.
  enum Need : unsigned { any_time = 0, in_group = 1 };
  using Handler = void (NntpSession::*)(Connection&, std::string_view);
  struct Command {
    std::string_view word;
    Handler handler;
    unsigned needs;
  };
  // Searched linearly with a case-insensitive compare on the command word.
  static const Command kCommands[];

  bool may_read(const Connection& c) const { return group_permits(c.group(), "news.nntp.read"); }
  bool may_post(const Connection& c) const { return group_permits(c.group(), "news.nntp.post"); }
  bool readable(const Connection& c, std::string_view name) const {
    // False when the connection has no group, so such a connection can neither read nor select any
    // group.
    return c.group() && group_patterns_match(c.group()->text("news.groups.read"), name);
  }
  // A peer outside the site posts only after logging in, unless nntp.allow
  // names who may: no open relay into the upstream account.
  bool relay_refused(const Connection& c) const {
    // An empty allow list, no login and a public address together refuse POST and IHAVE. The test
    // covers both IPv4 and IPv6 peers.
    return config.nntp_allow.empty() && !authenticated_ && !c.peer().ip.is_private();
  }
  // A tag of 0 means no group is selected. The tag is looked up on each call, so a group that has
  // gone yields nullptr.
  NewsGroup* current() const { return current_tag_ ? news_group_by_tag(current_tag_) : nullptr; }

  void command(Connection& c, std::string_view line);
  void authinfo(Connection& c, std::string_view args);
  void mode(Connection& c, std::string_view args);
  void group(Connection& c, std::string_view args);
  void listgroup(Connection& c, std::string_view args);
  void article(Connection& c, std::string_view args);
  void head(Connection& c, std::string_view args) { retrieve(c, args, 'h'); }
  void body(Connection& c, std::string_view args) { retrieve(c, args, 'b'); }
  void stat(Connection& c, std::string_view args) { retrieve(c, args, 's'); }
  void retrieve(Connection& c, std::string_view args, char what);
  void last(Connection& c, std::string_view) { step(c, -1); }
  void next(Connection& c, std::string_view) { step(c, +1); }
  void step(Connection& c, int by);
  void date(Connection& c, std::string_view);
  void help(Connection& c, std::string_view);
  void list(Connection& c, std::string_view args);
  void ihave(Connection& c, std::string_view args);
  void post(Connection& c, std::string_view args);
  void slave(Connection& c, std::string_view) { c.send("202 slave status noted\r\n"); }
  void newgroups(Connection& c, std::string_view) { c.send("231 List of newgroups follows\r\n.\r\n"); }
  void newnews(Connection& c, std::string_view) { c.send("502 bugger off\r\n"); }
  void xhdr(Connection& c, std::string_view args);
  void xover(Connection& c, std::string_view args);
  void unknown_x(Connection& c, std::string_view) { c.send("500 Unknown command:\r\n"); }
  void quit(Connection& c, std::string_view);

  void start_receiving(Connection& c, bool ihave);
  void receive(Connection& c);
  void accept(Connection& c);
  void list_more(Connection& c);
  bool range_arg(Connection& c, std::string_view args, NewsGroup& g);
  void start_listing(Connection& c, std::string_view args, NewsGroup& g, Listing kind, std::string_view first_line);

  State state_ = State::command;
  bool must_identify_;
  bool authenticated_ = false;
  // Set once in on_open and used only for the greeting. MODE READER asks may_post again.
  bool posting_ = false;  // posting allowed at connect
  std::string user_;
  bool user_given_ = false;
  // Stored as a tag rather than a pointer so that current() revalidates it.
  std::int32_t current_tag_ = 0;
  // -1 means no current article; otherwise it holds an article number in the current group.
  std::int64_t current_article_ = -1;
  // An article being received.
  bool ihave_ = false;
  // The Message-ID given with IHAVE, handed to acceptance as the offered ID.
  std::string offered_id_;
  // Present only while an article is being received; receive resets it when the body ends.
  std::unique_ptr<DotBody> reader_;
  std::string received_;
  bool too_big_ = false;
  // One per reserved queue file; committed answers the client only when the count reaches zero.
  int commits_waiting_ = 0;
  int commit_error_ = 0;
  // Kept past accept so that committed can log its ID, drop it from the queued set on failure, and
  // build the reply.
  Accepted accepted_;
  // A listing produced part by part.
  Listing listing_ = Listing::none;
  // The next number to emit and the inclusive last one. list_next_ advances as parts are sent.
  std::int64_t list_next_ = 0, list_last_ = 0;
  // Saved for list_more, which reads it on every part of an XHDR listing.
  std::string xhdr_name_;
};

const NntpSession::Command NntpSession::kCommands[] = {
    {"AUTHINFO", &NntpSession::authinfo, any_time},   {"MODE", &NntpSession::mode, any_time},
    {"GROUP", &NntpSession::group, any_time},         {"LISTGROUP", &NntpSession::listgroup, any_time},
    {"ARTICLE", &NntpSession::article, any_time},     {"HEAD", &NntpSession::head, any_time},
    {"BODY", &NntpSession::body, any_time},           {"STAT", &NntpSession::stat, any_time},
    {"LAST", &NntpSession::last, in_group},          {"NEXT", &NntpSession::next, in_group},
    {"DATE", &NntpSession::date, any_time},           {"HELP", &NntpSession::help, any_time},
    {"LIST", &NntpSession::list, any_time},           {"IHAVE", &NntpSession::ihave, any_time},
    {"POST", &NntpSession::post, any_time},           {"SLAVE", &NntpSession::slave, any_time},
    {"NEWGROUPS", &NntpSession::newgroups, any_time}, {"NEWNEWS", &NntpSession::newnews, any_time},
    {"XHDR", &NntpSession::xhdr, any_time},           {"XOVER", &NntpSession::xover, any_time},
    {"XGTITLE", &NntpSession::unknown_x, any_time},   {"XPAT", &NntpSession::unknown_x, any_time},
    {"XPATH", &NntpSession::unknown_x, any_time},     {"QUIT", &NntpSession::quit, any_time},
};

// Greets with 200 when the connection's group may post and 201 otherwise.
void NntpSession::on_open(Connection& c) {
  posting_ = may_post(c);
  log_message("NNTP connect from: ", c.peer().text);
  c.send(strprintf("%d %s, Velmor NNTP Server (%s) ready at %s, posting %s - Report problems to <usenet@%s>\r\n",
                   posting_ ? 200 : 201, server_name().c_str(), kVersion, time_text(server_now).c_str(),
                   posting_ ? "allowed" : "forbidden", server_name().c_str()));
}

// Stops reading while a listing is in progress, so pipelined commands wait for its end line. If a
// command switches to receiving, for example POST, the bytes already buffered behind it go
// straight to receive in the same call. The other states end the loop without reading further.
void NntpSession::on_input(Connection& c) {
  while (state_ == State::command) {
    if (listing_ != Listing::none) return;  // the rest waits for the listing
    std::string_view line;
    LineResult r = c.read_line(line);
    if (r == LineResult::need_more) return;
    if (r == LineResult::overlong) {
      c.send("500 Bad command - too long\r\n");
      continue;
    }
    command(c, line);
  }
  if (state_ == State::receiving) receive(c);
}

// The logged copy is cut to 200 bytes and masks AUTHINFO PASS arguments. The login check comes
// before the shape checks, so an empty line from a client that must log in gets 480, not 500.
void NntpSession::command(Connection& c, std::string_view line) {
  if (log_mask & logfac::newsserver) {
    std::string shown(line.substr(0, 200));
    if (str_istarts_with(trim_blanks(shown), "AUTHINFO PASS")) shown = "AUTHINFO PASS ****";
    log_message("read:", shown, logfac::newsserver);
  }
  NntpCommand cmd = nntp_parse_command(line);
  // With must_identify_ every unauthenticated client must log in. Otherwise only those whose group
  // lacks news.nntp.read must.
  const bool needs_login = must_identify_ ? !authenticated_ : (!authenticated_ && !may_read(c));
  if (needs_login && !str_iequals(cmd.word, "AUTHINFO") && !str_iequals(cmd.word, "QUIT")) {
    c.send("480 Authentication required\r\n");
    return;
  }
  if (cmd.shape == NntpCommand::Shape::empty) {
    c.send("500 Bad command\r\n");
    return;
  }
  if (cmd.shape == NntpCommand::Shape::too_long) {
    c.send("500 Bad command - too long\r\n");
    return;
  }
  for (const Command& k : kCommands) {
    if (!str_iequals(cmd.word, k.word)) continue;
    if ((k.needs & in_group) && !current()) {
      c.send("412 No newsgroup selected\r\n");
      return;
    }
    (this->*k.handler)(c, cmd.args);
    return;
  }
  std::string shown(cmd.word);
  for (char& ch : shown)
    if (static_cast<unsigned char>(ch) < ' ' || static_cast<unsigned char>(ch) > '~') ch = '?';
  c.send(strprintf("500 Unknown command:%zu,%s\r\n", cmd.word.size(), shown.c_str()));
}

// USER keeps up to 256 bytes of the name. PASS needs a USER before it, and user_given_ is cleared
// at each attempt, so every PASS needs a fresh USER.
void NntpSession::authinfo(Connection& c, std::string_view args) {
  NntpCommand sub = nntp_parse_command(args);
  if (authenticated_) {
    c.send("502 Permission denied\r\n");
    return;
  }
  if (str_iequals(sub.word, "USER")) {
    user_ = std::string(sub.args.substr(0, 256));
    user_given_ = true;
    c.send("381 Password required\r\n");
    return;
  }
  if (!str_iequals(sub.word, "PASS")) {
    c.send("500 Unknown AUTHINFO command\r\n");
    return;
  }
  if (!user_given_) {
    c.send("482 Authentication rejected\r\n");
    return;
  }
  user_given_ = false;
  Login login = login_check(c, "NNTP", user_, sub.args, "news.nntp.read");
  // A forbidden login ends the session: refusal and closing line go out together, then the
  // connection closes.
  if (login.result == LoginResult::forbidden) {
    c.send("502 Permission denied\r\n" + closing_text());
    state_ = State::closing;
    c.close_after_send();
    return;
  }
  if (login.result != LoginResult::ok) {
    // Input stays paused for the delay the login check returned; on_timer then sends 482 and
    // resumes reading.
    state_ = State::password;  // answered late, so guessing is slow
    c.pause_input();
    c.wake_after(login.delay);
    return;
  }
  authenticated_ = true;
  c.set_user(login.user->login);
  // The connection's group now decides may_read, may_post, readable and the acceptance options.
  c.set_group(login.group);
  c.mark_established();
  c.send("281 Authentication accepted\r\n");
}

// Timers in any other state are ignored.
void NntpSession::on_timer(Connection& c) {
  if (state_ != State::password) return;
  state_ = State::command;
  c.send("482 Authentication rejected\r\n");
  c.resume_input();
}

// Only "MODE READER" is known; its answer reflects posting permission at this moment.
void NntpSession::mode(Connection& c, std::string_view args) {
  if (!str_iequals(args, "READER")) {
    c.send("500 Unknown command\r\n");
    return;
  }
  c.send(may_post(c) ? "200 Hello reader, posting allowed\r\n" : "200 Hello reader, posting forbidden\r\n");
}

void NntpSession::group(Connection& c, std::string_view args) {
  // Permission is checked on the name as sent, before lookup, so an unreadable name gets 502
  // whether or not the group exists.
  if (!readable(c, args)) {
    c.send("502 Permission denied\r\n");
    return;
  }
  NewsGroup* g = news_group(args);
  if (!g) {
    c.send("411 No such news group\r\n");
    return;
  }
  current_tag_ = g->tag;
  // The first article becomes current only when the group holds a sane low..high with low above
  // zero.
  current_article_ = g->low > 0 && g->low <= g->high ? g->low : -1;
  std::string name(args);
  if (g->low <= 0) {
    c.send(strprintf("211 0 0 0 %s group selected\r\n", name.c_str()));
  } else {
    // The count is high - low + 1, clamped at zero. For example, low 1 and high 400 give "211 400
    // 1 400 a.b".
    c.send(strprintf("211 %d %d %d %s group selected\r\n", std::max(0, g->high - g->low + 1), g->low, g->high,
                     name.c_str()));
  }
}

// With a name it selects that group as GROUP does; without one it lists the current group.
void NntpSession::listgroup(Connection& c, std::string_view args) {
  NewsGroup* g = current();
  if (!args.empty()) {
    if (!readable(c, args)) {
      c.send("502 Permission denied\r\n");
      return;
    }
    g = news_group(args);
    if (!g) {
      c.send("411 No such news group\r\n");
      return;
    }
  } else if (!g) {
    c.send("412 Not currently in newsgroup\r\n");
    return;
  }
  current_tag_ = g->tag;
  current_article_ = g->low > 0 && g->low <= g->high ? g->low : -1;
  c.send("211 List of articles in " + g->name + " follows\r\n");
  listing_ = Listing::listgroup;
  // An empty group (low <= 0) gives the range 1..0, so list_more sends the end line at once.
  list_next_ = g->low > 0 ? g->low : 1;
  list_last_ = g->low > 0 ? g->high : 0;
  // Reset here because list_more increments it for each article file found.
  g->count = 0;
  list_more(c);
}

void NntpSession::article(Connection& c, std::string_view args) { retrieve(c, args, 'a'); }

// what picks the reply: 'a' whole article, 'h' head, 'b' body, and anything else a status line
// only.
void NntpSession::retrieve(Connection& c, std::string_view args, char what) {
  if (log_mask & logfac::newsserver) log_message("command:", std::string(1, what) + " in:" + std::string(args), logfac::newsserver);
  NewsGroup* g = nullptr;
  std::int32_t number = 0;
  bool by_id = !args.empty() && args.front() == '<';
  if (by_id) {
    // The ID runs to the first '>'. When there is none, npos + 1 wraps to 0 and the ID is empty.
    std::string_view id = args.substr(0, args.find('>') + 1);
    const IdPlace* place = message_id_valid(id) ? news_history_find(id) : nullptr;
    g = place && place->tag ? news_group_by_tag(place->tag) : nullptr;
    // A missing article and one in an unreadable group get the same 430.
    if (!g || !readable(c, g->name)) {
      c.send("430 No such article\r\n");
      return;
    }
    number = place->number;
  } else {
    g = current();
    if (!g) {
      c.send("412 No newsgroup has been selected\r\n");
      return;
    }
    if (args.empty()) {
      if (current_article_ < 0) {
        c.send("420 No article has been selected\r\n");
        return;
      }
      number = static_cast<std::int32_t>(current_article_);
    } else {
      auto r = nntp_parse_range(args);
      // Only a single number is accepted: "5" or "5-5" pass, while "5-" and "5-9" get 501.
      if (!r || r->open || r->first != r->last) {
        c.send("501 Syntax error\r\n");
        return;
      }
      number = static_cast<std::int32_t>(r->first);
    }
  }
  std::optional<StoredArticle> a =
      (by_id || (number >= g->low && number <= g->high && g->low > 0)) ? news_article_open(*g, number) : std::nullopt;
  if (!a) {
    c.send(by_id ? "430 No such article\r\n" : "423 No article with that number\r\n");
    return;
  }
  // Retrieval by ID leaves the current article as it was.
  if (!by_id) current_article_ = number;
  if (!news_content_filter().empty()) {
    auto text = news_article_text(*g, number);
    // With a content filter set, the whole article text is loaded and any banned match refuses
    // retrieval.
    if (text && !news_banned(*text).empty()) {
      c.send("502 article retrieval denied - forbidden word/phrase found\r\n");
      return;
    }
  }
  const char* id = a->message_id.c_str();
  switch (what) {
    case 'h':
      c.send(strprintf("221 %d %s article retrieved - head follows\r\n", number, id));
      c.send(a->head + ".\r\n");
      break;
    case 'b':
      c.send(strprintf("222 %d %s article retrieved - body follows\r\n", number, id));
      // The body runs from the body offset to the file's end; min keeps the length from going
      // below zero if the offset lies past the size.
      c.send_file({a->file, a->body, a->size - std::min(a->size, a->body), FileRange::Transform::none,
                   "503 Internal error occured whilst sending message"});
      break;
    case 'a':
      c.send(strprintf("220 %d %s article retrieved - head and body follows\r\n", number, id));
      c.send_file({a->file, 0, a->size, FileRange::Transform::none, "503 Internal error occured whilst sending message"});
      break;
    default:
      c.send(strprintf("223 %d %s article retrieved - request text seperately\r\n", number, id));
  }
}

// current() is dereferenced without a check because the table marks LAST and NEXT in_group, so
// command() has already refused them without a group.
void NntpSession::step(Connection& c, int by) {
  NewsGroup& g = *current();
  if (current_article_ < 0) {
    c.send("422 No current article has been selected\r\n");
    return;
  }
  // Missing numbers are skipped. From 5 with 6 and 7 absent and 8 present, NEXT makes 8 current;
  // if nothing is found the current article stays.
  for (std::int64_t n = current_article_ + by; n >= g.low && n <= g.high && g.low > 0; n += by) {
    if (auto a = news_article_open(g, static_cast<std::int32_t>(n))) {
      current_article_ = n;
      c.send(strprintf("223 %lld %s article retrieved - request text seperately\r\n", static_cast<long long>(n),
                       a->message_id.c_str()));
      return;
    }
  }
  c.send(by < 0 ? "422 No previous article in this group\r\n" : "422 No next article in this group\r\n");
}

void NntpSession::date(Connection& c, std::string_view) {
  std::tm t{};
  std::time_t now = server_now;
  // UTC fields, with tm_year offset by 1900 and tm_mon by 1, printed as fourteen digits.
  gmtime_r(&now, &t);
  c.send(strprintf("111 %04d%02d%02d%02d%02d%02d\r\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                   t.tm_sec));
}

void NntpSession::help(Connection& c, std::string_view) {
  bool ok = false;
  std::string text = listing_file(news_paths().help, ok);
  c.send(ok ? "100 Legal commands\r\n" + text : std::string("503 Internal error, couldn't open help file\r\n"));
}

// NEWSGROUPS comes from a file, OVERVIEW.FMT is fixed text, and no argument or ACTIVE builds the
// active list. Any other argument gets 500.
void NntpSession::list(Connection& c, std::string_view args) {
  if (str_iequals(args, "NEWSGROUPS")) {
    bool ok = false;
    std::string text = listing_file(news_paths().groups, ok);
    c.send(ok ? "215 list of newsgroups follows\r\n" + text
              : std::string("503 Internal error, couldn't open groups file\r\n"));
    return;
  }
  if (str_iequals(args, "OVERVIEW.FMT")) {
    c.send("215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\n"
           "References:\r\nBytes:\r\nLines:\r\n.\r\n");
    return;
  }
  if (!args.empty() && !str_iequals(args, "ACTIVE")) {
    c.send("500 Unknown command\r\n");
    return;
  }
  std::string out = "215 list of newsgroups follows\r\n";
  for (const NewsGroup* g : news_groups()) {
    if (!readable(c, g->name)) continue;
    // One line per readable group: name, high, low, and y or n from the group's posting flag.
    out += strprintf("%s %d %d %s\r\n", g->name.c_str(), g->high, g->low, (g->flags & newsflag::posting) ? "y" : "n");
  }
  c.send(out + ".\r\n");
}

// Fills list_next_ and list_last_, or answers the client and returns false. No argument means just
// the current article. The range is clipped to the group, so "1-" with low 10 and high 20 lists
// 10..20, and an empty group (0..0) gets 420.
bool NntpSession::range_arg(Connection& c, std::string_view args, NewsGroup& g) {
  std::optional<ArticleRange> r;
  if (args.empty()) {
    if (current_article_ < 0) {
      c.send("420 No current article has been selected\r\n");
      return false;
    }
    r = ArticleRange{current_article_, current_article_, false};
  } else {
    r = nntp_parse_range(args);
    if (!r) {
      c.send("501 Syntax error\r\n");
      return false;
    }
  }
  r = nntp_clip(*r, g.low, g.high);
  if (!r) {
    c.send("420 No matching articles in range\r\n");
    return false;
  }
  list_next_ = r->first;
  list_last_ = r->last;
  return true;
}

void NntpSession::xover(Connection& c, std::string_view args) {
  NewsGroup* g = current();
  if (!g) {
    c.send("412 No newsgroup selected\r\n");
    return;
  }
  start_listing(c, args, *g, Listing::xover, "224 overview info follows\r\n");
}

// XOVER and XHDR over a range: the reply's first line waits until one
// article of the range is known to be there, then the listing goes out
// part by part as the output drains.
void NntpSession::start_listing(Connection& c, std::string_view args, NewsGroup& g, Listing kind,
                                std::string_view first_line) {
  if (!range_arg(c, args, g)) return;
  bool any = false;
  // Moves list_next_ past numbers without an overview entry and stops at the first one present.
  // For example, range 1..10 with entries from 4 on starts the listing at 4.
  for (std::int64_t n = list_next_; n <= list_last_ && !any; ++n) {
    any = news_overview_get(g, static_cast<std::int32_t>(n)) != nullptr;
    if (!any) list_next_ = n + 1;
  }
  // With nothing found, listing_ stays none and input is not paused.
  if (!any) {
    c.send("420 No matching articles in range\r\n");
    return;
  }
  c.send(first_line);
  listing_ = kind;
  list_more(c);
}

void NntpSession::xhdr(Connection& c, std::string_view args) {
  NntpCommand parts = nntp_parse_command(args);
  std::string_view name = parts.word;
  // The header name must start with a letter or digit and be at most 60 bytes long.
  if (name.empty() || !std::isalnum(static_cast<unsigned char>(name.front())) || name.size() > 60) {
    c.send("501 Bad XHDR, syntax is: XHDR <header> [[range (1 | 1- | 1-5)]|[Article ID]]\r\n");
    return;
  }
  // Saved before the branch because list_more reads it for range listings.
  xhdr_name_ = std::string(name);
  if (!parts.args.empty() && parts.args.front() == '<') {
    // The ID runs to the first '>' and is cut to 254 bytes.
    std::string_view id = parts.args.substr(0, std::min<std::size_t>(parts.args.find('>') + 1, 254));
    const IdPlace* place = message_id_valid(id) ? news_history_find(id) : nullptr;
    NewsGroup* g = place && place->tag ? news_group_by_tag(place->tag) : nullptr;
    const OverviewEntry* e = g && readable(c, g->name) ? news_overview_get(*g, place->number) : nullptr;
    if (!e) {
      c.send("430 No such article\r\n");
      return;
    }
    auto a = news_article_open(*g, place->number);
    auto value = xhdr_value(*e, a ? std::string_view(a->head) : std::string_view{}, name);
    // A single-article answer goes out whole, end line included, with "(none)" when the header has
    // no value.
    c.send("221 header follows\r\n" + std::string(id) + " " + value.value_or("(none)") + "\r\n.\r\n");
    return;
  }
  NewsGroup* g = current();
  if (!g) {
    c.send("412 No newsgroup selected\r\n");
    return;
  }
  start_listing(c, parts.args, *g, Listing::xhdr, "221 header follows\r\n");
}

// The next part of a listing, until the output is full; the end line ends it.
void NntpSession::list_more(Connection& c) {
  if (listing_ == Listing::none) return;
  NewsGroup* g = current();
  std::string out;
  // Each pass emits up to kListingStep numbers and sends them as one part, then checks whether the
  // output is full. Output can therefore pass the full mark by at most one part before the listing
  // waits for on_drained.
  while (g && list_next_ <= list_last_ && !c.output_full()) {
    std::int64_t stop = std::min<std::int64_t>(list_last_, list_next_ + kListingStep - 1);
    for (; list_next_ <= stop; ++list_next_) {
      auto n = static_cast<std::int32_t>(list_next_);
      if (listing_ == Listing::listgroup) {
        auto path = news_article_path(*g, n);
        // LISTGROUP lists a number only when its article file exists, and counts it into the
        // group.
        if (path && file_size(*path) >= 0) {
          out += std::to_string(n) + "\r\n";
          ++g->count;
        }
        continue;
      }
      const OverviewEntry* e = news_overview_get(*g, n);
      if (!e) continue;
      if (listing_ == Listing::xover) {
        out += xover_line(*e);
        continue;
      }
      std::optional<std::string> value;
      // These five headers come from the overview alone; any other header opens the article to
      // read its head.
      if (str_iequals(xhdr_name_, "subject") || str_iequals(xhdr_name_, "from") || str_iequals(xhdr_name_, "date") ||
          str_iequals(xhdr_name_, "message-id") || str_iequals(xhdr_name_, "references")) {
        value = xhdr_value(*e, {}, xhdr_name_);
      } else {
        auto a = news_article_open(*g, n);
        value = xhdr_value(*e, a ? std::string_view(a->head) : std::string_view{}, xhdr_name_);
      }
      out += std::to_string(n) + " " + value.value_or("(none)") + "\r\n";
    }
    c.send(std::move(out));
    out.clear();
  }
  // The end line goes out when the range is done or the group has gone. Input is resumed only if
  // the listing paused it.
  if (!g || list_next_ > list_last_) {
    c.send(".\r\n");
    listing_ = Listing::none;
    if (c.input_paused()) c.resume_input();
  } else if (!c.input_paused()) {
    // Paused so that on_input reads no further command until this listing's end line has been
    // queued.
    c.pause_input();  // the next command waits for the end of this listing
  }
}

void NntpSession::post(Connection& c, std::string_view) {
  if (!may_post(c)) {
    c.send("440 posting denied\r\n");
    return;
  }
  // Checked after the group's permission, so an unprivileged stranger gets 440 rather than 480.
  if (relay_refused(c)) {
    c.send("480 Authentication required\r\n");
    return;
  }
  c.send("340 Send article to be posted, end with <crlf>.<crlf>\r\n");
  start_receiving(c, false);
}

void NntpSession::ihave(Connection& c, std::string_view args) {
  if (!may_post(c)) {
    c.send("502 Permission denied\r\n");
    return;
  }
  if (relay_refused(c)) {
    c.send("480 Authentication required\r\n");
    return;
  }
  // A malformed ID, or one already in history or in the queue, gets 435 before any article text is
  // read.
  if (!message_id_valid(args) || news_history_find(args) || news_queued_id(args)) {
    c.send("435 article not wanted\r\n");
    return;
  }
  offered_id_ = std::string(args);
  c.send("335 Send article to be transferred, end with <crlf>.<crlf>\r\n");
  start_receiving(c, true);
}

void NntpSession::start_receiving(Connection& c, bool ihave) {
  ihave_ = ihave;
  state_ = State::receiving;
  received_.clear();
  too_big_ = false;
  // Dot-stuffing and the end line are kept, so the queued file holds the text as sent, for example
  // "..lead\r\n.\r\n".
  reader_ = std::make_unique<DotBody>(DotBody::Options{.unstuff = false, .crlf = true, .keep_terminator = true});
  (void)c;
}

// Appends whatever the reader yields on each call and returns while the body is unfinished.
void NntpSession::receive(Connection& c) {
  std::string part;
  BodyStatus status = reader_->read(c, part);
  if (!too_big_) {
    received_ += part;
    // Past the limit the text is freed and further parts are thrown away, but reading goes on to
    // the end line.
    if (received_.size() > kArticleMax) {
      too_big_ = true;
      received_.clear();
      received_.shrink_to_fit();
    }
  }
  if (status == BodyStatus::more) return;
  reader_.reset();
  // A body that ends in any way other than its end line closes the connection at once.
  if (status != BodyStatus::done) {
    c.close_now();
    return;
  }
  if (log_mask & logfac::newsserver) log_message("post read end:", std::to_string(received_.size()), logfac::newsserver);
  if (too_big_) {
    state_ = State::command;
    c.send(ihave_ ? "437 article rejected - do not try again\r\n" : "441 Posting failed - article too large\r\n");
    return;
  }
  accept(c);
}

void NntpSession::accept(Connection& c) {
  AcceptOptions o;
  o.server_name = server_name();
  o.remove_headers = text_of(config.news_header_post_remove);
  o.add_headers = text_of(config.news_header_post_add);
  if (c.group()) {
    o.filter = c.group()->text("news.filter");
    o.groups_post = c.group()->text("news.groups.post");
    o.anonymous = c.group()->flag("news.anon.post");
  }
  o.ihave = ihave_;
  o.offered_id = offered_id_;
  o.now = server_now;
  // Each accepted article gets a new counter value for any Message-ID acceptance generates.
  o.counter = ++g_generated;
  o.local = [](std::string_view name) {
    const NewsGroup* g = news_group(name);
    return g && (g->flags & newsflag::local);
  };
  // Lets acceptance spot an ID already in history or already queued.
  o.known = [](std::string_view id) { return news_history_find(id) || news_queued_id(id); };
  accepted_ = accept_article(received_, o);
  received_.clear();
  state_ = State::command;
  // A rejected article is answered at once, and the session is back to reading commands.
  if (accepted_.verdict != AcceptVerdict::ok) {
    c.send(accept_reply(accepted_, ihave_));
    return;
  }
  // Into the incoming queue (and the outgoing one when it goes upstream),
  // answered once the commit has made it durable.
  commit_error_ = 0;
  commits_waiting_ = 0;
  std::vector<CommitFile> files;
  // The incoming file is reserved first and the outgoing one only for upstream articles, so
  // files[0] is always incoming.
  for (bool outgoing : {false, true}) {
    if (outgoing && !accepted_.upstream) continue;
    CommitFile f = news_queue_reserve(outgoing);
    // Any failed reserve or write discards every file reserved so far before the failure reply.
    if (!f || write_all(f.fd.get(), accepted_.text) != 0) {
      commit_discard(f);
      for (CommitFile& made : files) commit_discard(made);
      c.send(ihave_ ? "436 article transfer failed - try again later\r\n"
                    : "441 Posting failed - couldn't open outgoing file\r\n");
      return;
    }
    files.push_back(std::move(f));
  }
  // Recorded before the commits finish so that a second offer of the same ID meanwhile is refused
  // as known.
  news_queued_id_add(accepted_.id);
  state_ = State::committing;
  // Input stays paused until committed has answered, so a following command cannot overtake the
  // reply.
  c.pause_input();
  commit_register();
  bool outgoing = false;
  for (CommitFile& f : files) {
    ++commits_waiting_;
    std::string path = f.path;
    // The path is added to its queue only if that file committed. The session is reached through
    // the connection ref, so a connection gone by then gets no call.
    commit_later(std::move(f), [ref = ConnectionRef(c), path, outgoing](int error) {
      if (!error) news_queue_add(outgoing, path);
      if (auto* s = ref.session<NntpSession>()) s->committed(*ref.get(), error);
    });
    // The first callback is for the incoming queue and any second one for the outgoing queue,
    // matching their order in files.
    outgoing = true;
  }
}

void NntpSession::committed(Connection& c, int error) {
  if (error) commit_error_ = error;
  // Any error from any file is kept, and the last callback decides the reply.
  if (--commits_waiting_ > 0) return;
  state_ = State::command;
  if (commit_error_) {
    // On failure the ID leaves the queued set, so it can be offered or posted again.
    news_queued_id_drop(accepted_.id);
    c.send(ihave_ ? "436 article transfer failed - try again later\r\n"
                  : "441 Posting failed - couldn't open outgoing file\r\n");
  } else {
    log_message(ihave_ ? "Article transferred: " : "Article posted: ", accepted_.id, logfac::newsserver);
    c.send(accept_reply(accepted_, ihave_));
  }
  c.resume_input();
}

void NntpSession::quit(Connection& c, std::string_view) {
  c.send(closing_text());
  state_ = State::closing;
  c.close_after_send();
}

}  // namespace

// Admission::identify from the service layer makes must_identify_ true. Lines end at LF and are
// limited to kLineLimit bytes.
void nntp_register() {
  service_register({
      .number = svc::nntp,
      .name = "nntp",
      .enabled = &config.nntp_sock_enabled,
      .port = &config.nntp_sock_port,
      .max = &config.nntp_sock_max,
      .timeout = &config.nntp_sock_timeout,
      .allow = &config.nntp_allow,
      .block = &config.nntp_block,
      .auth = &config.nntp_auth,
      .refusal = [] { return std::string("502 Connection refused\r\n"); },
      .make_session = [](Connection&, Admission a) { return std::make_unique<NntpSession>(a == Admission::identify); },
      .line_limit = kLineLimit,
      .line_ends = LineEnds::lf,
  });
}

}  // namespace velmor::news
