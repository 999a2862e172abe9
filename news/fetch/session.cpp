// One fetch run's dialogue with its upstream. Replies are taken in the
// order the commands went; a listing (LIST, NEWGROUPS, XHDR, NEWNEWS) is
// read line by line up to its end line; an article is streamed into the
// batch file as it arrives, so neither a large article nor a line longer
// than the input buffer is ever held whole. Only an article received
// through its end line, carrying the Message-ID it was asked for, stays in
// the batch; the batch is written under a hidden name and renamed into the
// incoming queue by the group commit.
#include "news/fetch/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <deque>
#include <unordered_set>

#include "core/body.h"
#include "core/commit.h"
#include "core/config.h"
#include "core/connection.h"
#include "core/fileio.h"
#include "core/filecache.h"
#include "core/globals.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/strfmt.h"
#include "core/util.h"
#include "news/queue.h"
#include "news/store/article.h"
#include "news/store/names.h"
#include "news/store/store.h"

namespace velmor::news {

namespace {

// Requests on their way at once when news.client.batch is 0.
constexpr int kDefaultPipeline = 50;
// A batch's size in KB when news.client.batch.size is 0.
constexpr std::int64_t kDefaultBatchKb = 1024;
// A NEWNEWS command's group list is cut at this length.
constexpr std::size_t kNewnewsGroups = 234;
// The head kept to find an article's Message-ID.
constexpr std::size_t kHeadMax = 64 * 1024;

std::unordered_set<std::string>& claims() {
  static std::unordered_set<std::string> ids;
  return ids;
}

// Outgoing queue files a run is posting or reporting on: no other run takes them.
std::unordered_set<std::string>& held_posts() {
  static std::unordered_set<std::string> paths;
  return paths;
}

void drop_outgoing(const std::string& path) {
  auto& q = news_outgoing();
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (it->path == path) {
      q.erase(it);
      status_bits |= status::news_queue_changed | status::changed;
      return;
    }
  }
}

void settle(FetchRun& run) {
  if (run.settled || !run.connection_over || run.commits > 0) return;
  run.settled = true;
  for (const std::string& id : run.claimed) claims().erase(id);
  run.claimed.clear();
  if (run.on_settled) run.on_settled(run);
}

// The article as plain text (its dots unstuffed, no end line), for a report.
std::string plain_article(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end + 1 - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (line == ".\r\n" || line == ".\n" || line == ".") break;
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    out += line;
  }
  return out;
}

std::string report_text(std::string_view reply, std::string_view article) {
  char date[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  std::string t = std::string("Date: ") + date + "\r\n";
  t += "From: DaviVozir@" + text_of(config.server_name) + "\r\n";
  t += "To: " + text_of(config.admin_email) + "\r\n";
  t += "Subject: News posting failure\r\n\r\n";
  t += "An error occured whilst trying to post this article.\r\n";
  if (!reply.empty()) t += "The remote server said:\r\n" + std::string(reply) + "\r\n";
  t += "       ---------------------           \r\n";
  t += plain_article(article);
  return t;
}

class FetchSession final : public Session {
 public:
  explicit FetchSession(std::shared_ptr<FetchRun> run) : run_(std::move(run)) {}
  ~FetchSession() override { end(); }

  void on_open(Connection& c) override;
  void on_input(Connection& c) override;
  void on_close(Connection& c, CloseReason reason) override;

 private:
  enum class Step {
    greeting, mode_reader, auth_user, auth_pass, list, date, post, post_article, newgroups,
    group, xhdr, newnews, articles, quit, quit_after_error,
  };
  enum class Listing { none, groups, new_groups, ids };

  void send(Connection& c, std::string text, Step next);
  void reply(Connection& c, std::string_view line);
  void after_auth(Connection& c);
  void ask_date(Connection& c);
  void next_post(Connection& c);
  void post_answered(Connection& c, std::string_view line);
  void ask_newgroups(Connection& c);
  void check_news(Connection& c);
  void next_group(Connection& c);
  void group_answered(Connection& c, std::string_view line);
  void next_newnews(Connection& c);
  void listing_line(std::string_view line);
  void listing_done(Connection& c);
  void start_download(Connection& c);
  void pump(Connection& c);
  void article_answered(Connection& c, std::string_view line);
  bool read_article(Connection& c);
  void article_done(Connection& c);
  int write_batch(std::string_view bytes);
  void hand_over_batch();
  void fail(Connection& c, std::string_view why, std::string_view value = {});
  void end();
  bool known(const std::string& id) const;
  std::string path_in_dir(std::string_view leaf) const { return path_join(run_->dir, leaf); }

  std::shared_ptr<FetchRun> run_;
  Step step_ = Step::greeting;
  bool posting_ = false;
  bool ended_ = false;

  Listing listing_ = Listing::none;
  std::string listing_text_;  // LIST's answer, written whole at its end
  UniqueFd new_file_;         // "new", NEWGROUPS answers appended

  std::size_t cursor_ = 0;  // the fetch-list group asked about
  std::int64_t from_ = 0;

  // Posting.
  std::string post_path_;
  std::shared_ptr<const UniqueFd> post_file_;
  std::uint64_t post_size_ = 0;
  std::unordered_set<std::string> tried_posts_;

  // Fetching.
  std::deque<std::string> wanted_;
  std::unordered_set<std::string> listed_;
  std::deque<std::string> asked_;  // ARTICLE requests awaiting their answers
  int pipeline_ = kDefaultPipeline;
  std::uint64_t skipped_ids_ = 0;
  bool downloading_ = false;

  // The article arriving and its batch.
  std::unique_ptr<DotBody> body_;
  std::string article_id_;
  bool taking_ = false;       // it goes into the batch
  std::string head_;
  bool head_checked_ = false;
  std::string chunk_;
  CommitFile batch_;
  std::uint64_t batch_whole_ = 0;  // the batch's whole articles end here
  std::uint64_t batch_end_ = 0;    // what has been written
  std::vector<std::string> batch_ids_;
};

bool FetchSession::known(const std::string& id) const {
  return news_history_find(id) || news_queued_id(id) || claims().count(id);
}

void FetchSession::send(Connection& c, std::string text, Step next) {
  if (log_mask & logfac::newsfetch) {
    std::string shown = str_istarts_with(text, "AUTHINFO PASS") ? std::string("AUTHINFO PASS *****\r\n") : text;
    log_message("send:", line_cut(shown), logfac::newsfetch);
  }
  c.send(std::move(text));
  step_ = next;
}

void FetchSession::on_open(Connection& c) {
  log_message("NNTP client connecting to: ", c.peer().text, logfac::house);
  std::int32_t n = config.news_client_batch;
  pipeline_ = n > 0 ? n : kDefaultPipeline;
}

void FetchSession::fail(Connection& c, std::string_view why, std::string_view value) {
  log_message(why, value, logfac::house);
  log_message("News fetcher error, quitting. Switch on News debugging for more information.", {}, logfac::house);
  c.send("QUIT\r\n");
  step_ = Step::quit_after_error;
  c.close_after_send();
}

void FetchSession::on_input(Connection& c) {
  while (!c.closed() && c.phase() != Phase::closing) {
    if (body_) {
      if (!read_article(c)) return;
      continue;
    }
    std::string_view line;
    LineResult r = c.read_line(line);
    if (r == LineResult::need_more) return;
    if (r == LineResult::overlong) {
      if (listing_ == Listing::none) {
        fail(c, "Reply line too long from: ", run_->client.host);
        return;
      }
      ++skipped_ids_;  // a listing line no ID fits in
      continue;
    }
    if (log_mask & logfac::newsfetch) log_message("read:", line.substr(0, 512), logfac::newsfetch);
    if (listing_ != Listing::none) {
      if (line == ".") {
        listing_done(c);
      } else {
        if (!line.empty() && line.front() == '.') line.remove_prefix(1);
        listing_line(line);
      }
      continue;
    }
    reply(c, line);
  }
}

void FetchSession::reply(Connection& c, std::string_view line) {
  const int code = reply_code(line);
  switch (step_) {
    case Step::greeting:
      if (code != 200 && code != 201) {
        log_message("Bad response from server:", line.substr(0, 200), logfac::newsfetch);
        fail(c, "Bad greeting from: ", run_->client.host);
        return;
      }
      posting_ = code == 200;
      // A server that takes feeds and readers on one port (a transit
      // server's) hands a reader on only when asked.
      send(c, "MODE READER\r\n", Step::mode_reader);
      return;
    case Step::mode_reader:
      // A server that knows no MODE READER (or wants a login first) keeps
      // what its greeting said.
      if (code == 200 || code == 201) posting_ = code == 200;
      if (run_->client.user.empty()) {
        after_auth(c);
      } else {
        send(c, "AUTHINFO USER " + run_->client.user + "\r\n", Step::auth_user);
      }
      return;
    case Step::auth_user:
      if (code == 281) {
        after_auth(c);
      } else if (code == 381) {
        send(c, "AUTHINFO PASS " + run_->client.password + "\r\n", Step::auth_pass);
      } else {
        fail(c, "Authorisation not accepted by: ", run_->client.host);
      }
      return;
    case Step::auth_pass:
      if (code == 281) {
        after_auth(c);
      } else {
        fail(c, "Authorisation not accepted by: ", run_->client.host);
      }
      return;
    case Step::list:
      if (code == 215) {
        listing_ = Listing::groups;
        listing_text_.clear();
      } else {
        ask_date(c);
      }
      return;
    case Step::date: {
      auto t = date_reply_parse(line);
      run_->run_time = t ? *t : run_time_utc(std::time(nullptr));
      next_post(c);
      return;
    }
    case Step::post:
      if (code == 340) {
        log_message("Posting article", {}, logfac::newsfetch);
        c.send_file({.file = post_file_, .offset = 0, .length = post_size_});
        step_ = Step::post_article;
      } else {
        // Refused for now (440, 480, ...): everything stays queued for the next run.
        log_message("Article send failed: ", line.substr(0, 200), logfac::house);
        held_posts().erase(post_path_);
        post_file_.reset();
        posting_ = false;
        ask_newgroups(c);
      }
      return;
    case Step::post_article:
      post_answered(c, line);
      return;
    case Step::newgroups:
      if (code == 231) {
        listing_ = Listing::new_groups;
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::string stamp = strprintf("@ %02d/%02d/%02d %02d:%02d:%02d\n", tm.tm_year % 100, tm.tm_mon, tm.tm_mday,
                                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (new_file_) (void)write_all(new_file_.get(), stamp);
      } else {
        new_file_.close();
        check_news(c);
      }
      return;
    case Step::group:
      group_answered(c, line);
      return;
    case Step::xhdr:
      if (code == 221) {
        listing_ = Listing::ids;
      } else {
        ++cursor_;
        next_group(c);
      }
      return;
    case Step::newnews:
      if (code == 230) {
        listing_ = Listing::ids;
      } else {
        fail(c, "Quitting, bad response to NEWNEWS: ", line.substr(0, 200));
      }
      return;
    case Step::articles:
      article_answered(c, line);
      return;
    case Step::quit:
    case Step::quit_after_error:
      c.close_after_send();
      return;
  }
}

void FetchSession::after_auth(Connection& c) {
  if (file_size(path_in_dir("groups")) < 0) {
    send(c, "LIST\r\n", Step::list);
  } else {
    ask_date(c);
  }
}

void FetchSession::ask_date(Connection& c) { send(c, "DATE\r\n", Step::date); }

// The next article of the outgoing queue that no run holds and this one
// has not tried.
void FetchSession::next_post(Connection& c) {
  post_file_.reset();
  if (posting_) {
    for (const NewsQueueItem& item : news_outgoing()) {
      if (held_posts().count(item.path) || tried_posts_.count(item.path)) continue;
      tried_posts_.insert(item.path);
      int fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        log_message("Couldn't open article to post - ignoring: ", item.path, logfac::house);
        if (errno == ENOENT) {
          drop_outgoing(item.path);
          next_post(c);
          return;
        }
        continue;
      }
      post_file_ = std::make_shared<const UniqueFd>(fd);
      std::int64_t size = file_size(item.path);
      post_size_ = size > 0 ? static_cast<std::uint64_t>(size) : 0;
      post_path_ = item.path;
      held_posts().insert(post_path_);
      log_message("Trying to post:", post_path_, logfac::newsfetch);
      send(c, "POST\r\n", Step::post);
      return;
    }
  }
  ask_newgroups(c);
}

void FetchSession::post_answered(Connection& c, std::string_view line) {
  std::string path = std::move(post_path_);
  post_path_.clear();
  if (reply_code(line) == 240) {
    post_file_.reset();
    if (filecache_delete(path) != 0) unlink(path.c_str());
    drop_outgoing(path);
    held_posts().erase(path);
    log_message("Article posted upstream: ", path, logfac::newsfetch);
    next_post(c);
    return;
  }
  // Refused: the administrator hears of it with the whole article, and the
  // queue file goes only once that report is safely queued.
  log_message("Article refused upstream: ", std::string(line.substr(0, 200)) + " " + path, logfac::house);
  std::string article;
  if (auto text = news_read_file(path)) article = std::move(*text);
  post_file_.reset();
  if (!hooks.mail_to_admin) {
    held_posts().erase(path);
    log_message("News posting failure not reported (no mail queue); the article stays queued: ", path);
  } else {
    hooks.mail_to_admin(report_text(line.substr(0, 512), article), [path](int error) {
      held_posts().erase(path);
      if (error != 0) {
        log_message("News posting failure report not queued; the article stays queued: ", path);
        return;
      }
      if (filecache_delete(path) != 0) unlink(path.c_str());
      drop_outgoing(path);
    });
  }
  next_post(c);
}

void FetchSession::ask_newgroups(Connection& c) {
  if (run_->client.last_run.never()) {
    check_news(c);
    return;
  }
  int fd = ::open(path_in_dir("new").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    check_news(c);
    return;
  }
  new_file_ = UniqueFd(fd);
  send(c, "NEWGROUPS " + run_time_command_text(run_->client.last_run) + "\r\n", Step::newgroups);
}

void FetchSession::check_news(Connection& c) {
  log_message("Check news", {}, logfac::newsfetch);
  if (run_->marks.empty()) {
    log_message("Quitting, no groups in fetch list", {}, logfac::house);
    start_download(c);
    return;
  }
  log_message("Checking for new articles", {}, logfac::newsfetch);
  cursor_ = 0;
  if (run_->client.flags & kClientNewnews) {
    next_newnews(c);
  } else {
    next_group(c);
  }
}

void FetchSession::next_group(Connection& c) {
  if (cursor_ >= run_->marks.size()) {
    start_download(c);
    return;
  }
  send(c, "GROUP " + run_->marks[cursor_].name + "\r\n", Step::group);
}

// The mark moves to the server's high; the articles above the old mark are
// listed. A high below the mark means the server numbered the group anew:
// then everything it has is listed, and the history filters what is here.
void FetchSession::group_answered(Connection& c, std::string_view line) {
  auto g = group_reply_parse(line);
  if (!g) {
    ++cursor_;
    next_group(c);
    return;
  }
  const std::int64_t mark = run_->marks[cursor_].high;
  run_->new_marks[cursor_].high = g->high;
  from_ = g->high < mark ? std::max<std::int64_t>(g->low, 1) : mark + 1;
  if (g->count == 0 || from_ > g->high) {
    ++cursor_;
    next_group(c);
    return;
  }
  send(c, "XHDR Message-ID " + std::to_string(from_) + "-\r\n", Step::xhdr);
}

void FetchSession::next_newnews(Connection& c) {
  if (cursor_ >= run_->marks.size()) {
    start_download(c);
    return;
  }
  std::string groups;
  while (cursor_ < run_->marks.size()) {
    const std::string& name = run_->marks[cursor_].name;
    if (!groups.empty() && groups.size() + 1 + name.size() > kNewnewsGroups) break;
    if (!groups.empty()) groups += ',';
    groups += name;
    ++cursor_;
  }
  send(c, "NEWNEWS " + groups + " " + run_time_command_text(run_->client.last_run) + "\r\n", Step::newnews);
}

void FetchSession::listing_line(std::string_view line) {
  switch (listing_) {
    case Listing::groups:
      listing_text_.append(line);
      listing_text_ += '\n';
      return;
    case Listing::new_groups:
      if (new_file_) (void)write_all(new_file_.get(), std::string(line) + "\n");
      return;
    case Listing::ids: {
      std::string_view id = listed_id(line);
      if (id.empty()) {
        ++skipped_ids_;
        log_message("Skipping a listed ID that is no message ID: ", line.substr(0, 100), logfac::newsfetch);
        return;
      }
      std::string key(id);
      if (listed_.insert(key).second) wanted_.push_back(std::move(key));
      return;
    }
    case Listing::none:
      return;
  }
}

void FetchSession::listing_done(Connection& c) {
  Listing was = listing_;
  listing_ = Listing::none;
  switch (was) {
    case Listing::groups:
      if (listing_text_.empty()) {
        log_message("no newsgroups", {}, logfac::newsfetch);
      } else if (int rc = file_write_atomic(path_in_dir("groups"), listing_text_, false, 0640)) {
        log_message("Couldn't write the upstream's group list: ", error_text(rc));
      }
      listing_text_.clear();
      listing_text_.shrink_to_fit();
      ask_date(c);
      return;
    case Listing::new_groups:
      new_file_.close();
      check_news(c);
      return;
    case Listing::ids:
      if (step_ == Step::newnews) {
        next_newnews(c);
      } else {
        ++cursor_;
        next_group(c);
      }
      return;
    case Listing::none:
      return;
  }
}

void FetchSession::start_download(Connection& c) {
  log_message("Number of new articles listed by server: ", std::to_string(wanted_.size()), logfac::house);
  if (skipped_ids_)
    log_message("Listed IDs skipped as malformed: ", std::to_string(skipped_ids_), logfac::house);
  listed_.clear();
  downloading_ = true;
  step_ = Step::articles;
  pump(c);
}

// Asks for more articles while fewer than the pipeline's worth are on
// their way; once every answer is in, the run ends.
void FetchSession::pump(Connection& c) {
  std::string out;
  while (static_cast<int>(asked_.size()) < pipeline_ && !wanted_.empty()) {
    std::string id = std::move(wanted_.front());
    wanted_.pop_front();
    if (known(id)) {
      if (log_mask & logfac::newsfetch) log_message("Rejecting:", id, logfac::newsfetch);
      continue;
    }
    claims().insert(id);
    run_->claimed.push_back(id);
    if (log_mask & logfac::newsfetch) log_message("Requesting:", id, logfac::newsfetch);
    out += "ARTICLE " + id + "\r\n";
    asked_.push_back(std::move(id));
    ++run_->requested;
  }
  if (!out.empty()) c.send(std::move(out));
  if (!asked_.empty() || !wanted_.empty()) return;
  hand_over_batch();
  log_message("News fetching complete - articles downloaded:", std::to_string(run_->fetched), logfac::house);
  run_->normal = true;
  send(c, "QUIT\r\n", Step::quit);
  c.close_after_send();
}

void FetchSession::article_answered(Connection& c, std::string_view line) {
  const int code = reply_code(line);
  if (asked_.empty()) {
    fail(c, "Unasked article answer from: ", run_->client.host);
    return;
  }
  if (code >= 220 && code <= 222) {
    // Text follows; only an article (220) is kept.
    taking_ = code == 220;
    if (taking_) log_message("Good article response", {}, logfac::newsfetch);
    article_id_ = asked_.front();
    head_.clear();
    head_checked_ = false;
    body_ = std::make_unique<DotBody>(DotBody::Options{.unstuff = false, .crlf = true, .keep_terminator = true});
    body_->head_line = [this](std::string_view l, bool whole) {
      if (head_.size() + l.size() < kHeadMax) {
        head_.append(l);
        if (whole) head_ += "\r\n";
      }
    };
    body_->head_end = [this](std::string&) {
      head_checked_ = true;
      auto id = header_value(head_, "Message-ID");
      if (taking_ && (!id || *id != article_id_)) {
        log_message("Article not filed, its Message-ID is not the one asked for: ", article_id_, logfac::house);
        taking_ = false;
      }
    };
    return;
  }
  if (code < 0) {
    log_message("Bad article response number - set to 0", {}, logfac::newsfetch);
  } else {
    log_message("Bad (part) response number:", line.substr(0, 200), logfac::newsfetch);
  }
  asked_.pop_front();
  pump(c);
}

// Takes what has come of the article; true once it has ended.
bool FetchSession::read_article(Connection& c) {
  chunk_.clear();
  BodyStatus st = body_->read(c, chunk_);
  if (taking_ && !chunk_.empty()) {
    // Head lines go in before the head's end is seen; an article refused
    // there is cut back off below.
    if (int rc = write_batch(chunk_)) {
      log_message("Couldn't write incoming news batch: ", error_text(rc));
      taking_ = false;
      body_.reset();
      fail(c, "Quitting, couldn't write the incoming batch for: ", run_->client.host);
      return false;
    }
  }
  if (!taking_ && batch_end_ > batch_whole_) {
    // Refused part way: back to the last whole article.
    if (batch_ && sysio::ftruncate(batch_.fd.get(), static_cast<off_t>(batch_whole_)) == 0) batch_end_ = batch_whole_;
  }
  if (st == BodyStatus::more) return false;
  if (st != BodyStatus::done) {
    body_.reset();
    c.close_now();
    return false;
  }
  body_.reset();
  article_done(c);
  return true;
}

void FetchSession::article_done(Connection& c) {
  std::string id = std::move(asked_.front());
  asked_.pop_front();
  if (taking_ && head_checked_) {
    batch_whole_ = batch_end_;
    batch_ids_.push_back(id);
    ++run_->fetched;
    std::int64_t kb = config.news_client_batch_size > 0 ? config.news_client_batch_size : kDefaultBatchKb;
    if (batch_whole_ >= static_cast<std::uint64_t>(kb) * 1024) hand_over_batch();
  } else if (batch_end_ > batch_whole_) {
    if (batch_ && sysio::ftruncate(batch_.fd.get(), static_cast<off_t>(batch_whole_)) == 0) batch_end_ = batch_whole_;
  }
  taking_ = false;
  pump(c);
}

int FetchSession::write_batch(std::string_view bytes) {
  if (!batch_) {
    batch_ = news_queue_reserve(false);
    if (!batch_) return errno ? errno : EIO;
    batch_whole_ = batch_end_ = 0;
  }
  if (int rc = pwrite_all(batch_.fd.get(), bytes, batch_end_)) return rc;
  batch_end_ += bytes.size();
  return 0;
}

// The batch's whole articles go to the next group commit; a part of one
// that did not end is cut off first.
void FetchSession::hand_over_batch() {
  if (!batch_) return;
  if (batch_whole_ == 0 || (batch_end_ > batch_whole_ &&
                            sysio::ftruncate(batch_.fd.get(), static_cast<off_t>(batch_whole_)) != 0)) {
    if (batch_whole_ != 0) run_->failed = true;
    commit_discard(batch_);
    batch_ = CommitFile{};
    batch_ids_.clear();
    return;
  }
  std::string path = batch_.path;
  ++run_->commits;
  commit_register();
  commit_later(std::move(batch_), [run = run_, path, ids = std::move(batch_ids_)](int error) {
    --run->commits;
    if (error != 0) {
      run->failed = true;
      log_message("Couldn't commit incoming news batch: ", error_text(error));
    } else {
      news_queue_add(false, path);
      for (const std::string& id : ids) news_queued_id_add(id);
      status_bits |= status::news_queue_changed | status::changed;
    }
    settle(*run);
  });
  batch_ = CommitFile{};
  batch_ids_.clear();
  batch_whole_ = batch_end_ = 0;
}

void FetchSession::on_close(Connection&, CloseReason reason) {
  if (reason == CloseReason::lookup_failed) log_message("NNTP client hostname lookup failed", {}, logfac::house);
  if (reason == CloseReason::connect_failed) log_message("NNTP client connect failed", {}, logfac::house);
  if (reason == CloseReason::timed_out) log_message("News fetch timed out: ", run_->client.host, logfac::house);
  end();
}

// Whatever way the connection ended: the whole articles are handed over,
// a post on its way stays queued, and the run is settled once its batches
// are committed.
void FetchSession::end() {
  if (ended_) return;
  ended_ = true;
  body_.reset();
  hand_over_batch();
  if (!post_path_.empty()) held_posts().erase(post_path_);
  post_file_.reset();
  new_file_.close();
  log_message("News client closing connection", {}, logfac::house);
  run_->connection_over = true;
  settle(*run_);
}

}  // namespace

std::unique_ptr<Session> fetch_session(std::shared_ptr<FetchRun> run) {
  return std::make_unique<FetchSession>(std::move(run));
}

bool fetch_id_claimed(const std::string& id) { return claims().count(id) > 0; }

}  // namespace velmor::news
