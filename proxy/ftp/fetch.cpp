#include "proxy/ftp/fetch.h"

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/mime.h"
#include "core/network.h"
#include "http/date.h"
#include "http/html.h"
#include "http/url.h"
#include "proxy/access.h"
#include "proxy/ftp/listing.h"
#include "proxy/ftp/reply.h"
#include "proxy/http/session.h"

namespace velmor::proxy {

namespace {

constexpr std::size_t kReplyLine = 4096;
constexpr std::size_t kListLine = 8192;
// What a listing page shows of the server's own words (its welcome, the
// folder's note) at most.
constexpr std::size_t kNotes = 8192;

// What one fetch asks the server for.
struct Plan {
  std::string user = "anonymous";
  std::string password;
  std::vector<std::string> dirs;  // walked one CWD at a time from the login folder
  std::string file;               // empty: the listing of the last folder
  std::string path;               // as the page shows it
  bool cacheable = false;
  bool asked_login = false;       // the URL gave none: a refused one is the browser's to ask for
  bool listing() const { return file.empty(); }
};

std::string decoded(std::string_view text) {
  std::string out(text);
  http::url_decode(out, false);
  return out;
}

Plan plan_of(const ProxyRequest& request, bool cacheable) {
  Plan plan;
  plan.cacheable = cacheable;
  const http::Url& url = request.url;
  if (!request.ftp_user.empty()) plan.user = request.ftp_user;
  plan.asked_login = request.url.user().empty();
  if (request.ftp_password) {
    plan.password = *request.ftp_password;
  } else if (auto from = request.head.headers.get("From")) {
    plan.password = std::string(*from);
  } else {
    plan.password = text_of(config.admin_email).empty() ? std::string("velmor@") : text_of(config.admin_email);
  }
  std::string_view path = url.path;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t slash = path.find('/', at);
    std::string_view segment = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    at = slash == std::string_view::npos ? path.size() : slash + 1;
    std::string name = decoded(segment);
    if (slash == std::string_view::npos) {
      // The last segment names a file; ";type=a" and the like ask for a transfer mode.
      if (std::size_t type = name.rfind(";type="); type != std::string::npos) name.erase(type);
      plan.file = std::move(name);
    } else if (!name.empty()) {
      plan.dirs.push_back(std::move(name));
    }
  }
  plan.path = decoded(path.empty() ? std::string_view("/") : path);
  return plan;
}

class FtpControl;

// One data connection, opened to the server's passive port. It holds what
// arrives until the server has said the transfer started, then passes the
// file (or the listing, as HTML) to the browser it is linked to.
class FtpData final : public Session {
 public:
  FtpData(ConnectionRef control, ConnectionRef client, IpAddress client_address, bool listing)
      : control_(control), client_(client), client_address_(client_address), listing_(listing) {}
  bool may_connect(const IpAddress& address) override { return target_allowed(client_address_, address); }
  Activity activity() const override {
    const ClientSession* cs = client_.session<ClientSession>();
    return {cs ? cs->request().url_text() : std::string(), flowing_ ? "FTP data" : "FTP data: waiting"};
  }
  void on_open(Connection& data) override;
  void on_input(Connection& data) override;
  void on_close(Connection& data, CloseReason reason) override;
  // The server said the transfer started: the bytes go to the browser now,
  // and into `fill` (a file of `length` bytes) when there is one.
  void start(Connection& data, Connection& client, std::unique_ptr<CacheFill> fill, std::uint64_t length);

 private:
  void emit(Connection& client, std::string_view line);

  ConnectionRef control_;
  ConnectionRef client_;
  IpAddress client_address_;
  bool listing_;
  bool flowing_ = false;
  bool finished_ = false;
  std::unique_ptr<CacheFill> fill_;
  std::uint64_t fill_length_ = 0;
  std::uint64_t relayed_ = 0;
};

class FtpControl final : public Session {
 public:
  FtpControl(ConnectionRef client, IpAddress client_address, Plan plan)
      : client_(client), client_address_(client_address), plan_(std::move(plan)) {}
  bool may_connect(const IpAddress& address) override { return target_allowed(client_address_, address); }
  Activity activity() const override;
  void on_open(Connection& up) override;
  void on_input(Connection& up) override;
  void on_close(Connection& up, CloseReason reason) override;

  // From the data connection.
  void data_open(Connection& up, Connection& data);
  void data_finished(Connection& up, const Connection& data, std::uint64_t bytes);
  void data_failed(Connection& up, const Connection& data);

 private:
  enum class State { greeting, user, pass, cwd, type, size, pasv, opening, transfer, flowing, quitting };
  void on_reply(Connection& up, Connection& client, const ftp::Reply& reply);
  void next_cwd(Connection& up);
  void open_data(Connection& up, const ftp::Reply& reply);
  void start_transfer(Connection& up, Connection& client);
  void try_as_folder(Connection& up);
  void maybe_finish(Connection& up);
  // Ends the fetch on a reply it cannot go on from: the error page when
  // nothing of the answer has gone yet, else a short answer.
  void problem(Connection& up, std::string what, ErrorPage page = ErrorPage::ftpwwwprob);
  // A refused login: the browser asks its user for one when the URL gave none.
  void refused(Connection& up, const std::string& said);
  void quit(Connection& up);
  void drop_data();

  ConnectionRef client_;
  IpAddress client_address_;
  Plan plan_;
  State state_ = State::greeting;
  ftp::ReplyReader reader_;
  std::size_t cwd_next_ = 0;
  std::optional<std::uint64_t> size_;
  ConnectionRef data_;
  bool fell_back_ = false;
  bool head_sent_ = false;
  bool data_done_ = false;
  bool reply_done_ = false;
  bool done_ = false;
  std::uint64_t bytes_ = 0;
  // The lines of a reply before its last (its "123-" lines), and those of
  // the welcome and of the listed folder's change, for the listing page.
  std::string reply_lines_;
  std::string notes_;
};

// ---- the data connection ------------------------------------------------------

void FtpData::on_open(Connection& data) {
  data.hear_half_close();
  data.set_line_limit(kListLine);
  data.pause_input();  // until the server says the transfer started
  Connection* up = control_.get();
  FtpControl* control = control_.session<FtpControl>();
  if (!up || !control) return data.close_now();
  control->data_open(*up, data);
}

void FtpData::start(Connection& data, Connection& client, std::unique_ptr<CacheFill> fill, std::uint64_t length) {
  flowing_ = true;
  fill_ = std::move(fill);
  fill_length_ = length;
  client.link(data);
  data.resume_input();
}

void FtpData::emit(Connection& client, std::string_view line) {
  std::string html = ftp::listing_entry(ftp::parse_list_line(line), text_of(config.server_name));
  relayed_ += html.size();
  client.send(std::move(html));
}

void FtpData::on_input(Connection& data) {
  if (!flowing_) return;
  Connection* client = client_.get();
  if (!client) return data.close_now();
  if (listing_) {
    std::string_view line;
    for (LineResult r; (r = data.read_line(line)) != LineResult::need_more;)
      if (r == LineResult::line) emit(*client, line);  // an overlong line is no entry
  } else {
    std::string_view bytes = data.buffered();
    client->send(bytes);
    if (fill_) fill_->send(bytes);
    relayed_ += bytes.size();
    data.consume(bytes.size());
    // Whole: kept now, before a browser that has all it was promised hangs up.
    if (fill_ && relayed_ >= fill_length_) {
      fill_->finish();
      fill_.reset();
    }
  }
  if (!data.peer_finished() || finished_) return;
  if (listing_ && !data.buffered().empty()) {
    emit(*client, data.buffered());  // a last line without its line end
    data.consume(data.buffered().size());
  }
  finished_ = true;
  if (fill_) {
    fill_->finish();  // kept only when the size the server told was reached
    fill_.reset();
  }
  Connection* up = control_.get();
  FtpControl* control = control_.session<FtpControl>();
  if (up && control) {
    control->data_finished(*up, data, relayed_);
  } else {
    client->unlink();
    client->close_after_send();
    data.close_now();
  }
}

void FtpData::on_close(Connection& data, CloseReason) {
  if (fill_) {
    fill_->abandon();
    fill_.reset();
  }
  if (finished_) return;
  Connection* up = control_.get();
  FtpControl* control = control_.session<FtpControl>();
  if (up && control) control->data_failed(*up, data);
}

// ---- the control connection -------------------------------------------------------

Session::Activity FtpControl::activity() const {
  std::string_view state;
  switch (state_) {
    case State::greeting: state = "FTP: waiting for the greeting"; break;
    case State::user:
    case State::pass: state = "FTP: logging in"; break;
    case State::cwd: state = "FTP: changing folder"; break;
    case State::type:
    case State::size: state = "FTP: asking for the file"; break;
    case State::pasv:
    case State::opening: state = "FTP: opening the data connection"; break;
    case State::transfer:
    case State::flowing: state = "FTP: transferring"; break;
    case State::quitting: state = "FTP: quitting"; break;
  }
  const ClientSession* cs = client_.session<ClientSession>();
  return {cs ? cs->request().url_text() : std::string(), std::string(state)};
}

void FtpControl::on_open(Connection& up) {
  up.set_line_limit(kReplyLine);
  up.hear_half_close();
  if (log_mask & logfac::proxy) log_message("Starting FTP request for", plan_.path, logfac::proxy);
}

void FtpControl::on_input(Connection& up) {
  std::string_view line;
  for (LineResult r; (r = up.read_line(line)) != LineResult::need_more;) {
    if (state_ == State::quitting) continue;
    Connection* client = client_.get();
    if (!client) return quit(up);  // the browser went away
    if (r == LineResult::overlong) return problem(up, "the server sent an overlong reply line");
    ftp::ReplyReader::Step step = reader_.feed(line);
    if (step == ftp::ReplyReader::Step::bad) return problem(up, "the server does not speak FTP");
    if (step == ftp::ReplyReader::Step::more && reply_lines_.size() < kNotes) {
      // "230-Welcome" and the lines after it, without the code where they repeat it.
      std::string_view text = line;
      auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(text[i])) != 0; };
      if (text.size() >= 4 && text[3] == '-' && digit(0) && digit(1) && digit(2)) text.remove_prefix(4);
      reply_lines_.append(text).append("\n");
    }
    if (step == ftp::ReplyReader::Step::reply) on_reply(up, *client, reader_.reply());
    if (up.closed() || up.phase() == Phase::closing) return;
  }
  if (up.peer_finished() && state_ != State::quitting) {
    if (state_ == State::flowing && reply_done_) return;  // the listing's last bytes may still come
    problem(up, "the server closed the control connection");
  }
}

void FtpControl::on_reply(Connection& up, Connection& client, const ftp::Reply& reply) {
  const int code = reply.code;
  const std::string said = std::to_string(code) + " " + reply.text;
  std::string lines;
  lines.swap(reply_lines_);
  if (code >= 100 && code < 200 && state_ != State::transfer) return;  // "wait a while"
  // The welcome, and the note of the folder listed, go on the listing page.
  const bool last_cwd = state_ == State::cwd && cwd_next_ + 1 >= plan_.dirs.size();
  if ((code == 230 || (code == 250 && last_cwd)) && notes_.size() + lines.size() <= kNotes) notes_ += lines;
  switch (state_) {
    case State::greeting:
      if (code != 220) return problem(up, said);
      up.send("USER " + plan_.user + "\r\n");
      state_ = State::user;
      return;
    case State::user:
      if (code == 230) return next_cwd(up);
      if (code == 530) return refused(up, said);
      if (code != 331) return problem(up, said);
      up.send("PASS " + plan_.password + "\r\n");
      state_ = State::pass;
      return;
    case State::pass:
      if (code == 530) return refused(up, said);
      if (code != 230 && code != 202) return problem(up, said);
      return next_cwd(up);
    case State::cwd:
      if (code != 250 && code != 200) return problem(up, said);
      ++cwd_next_;
      return next_cwd(up);
    case State::type:
      if (code != 200) return problem(up, said);
      if (!plan_.listing()) {
        up.send("SIZE " + plan_.file + "\r\n");
        state_ = State::size;
        return;
      }
      up.send("PASV\r\n");
      state_ = State::pasv;
      return;
    case State::size:
      // A server without SIZE (or a name it cannot size) just gives no length.
      size_ = code == 213 ? ftp::reply_size(reply.text) : std::nullopt;
      up.send("PASV\r\n");
      state_ = State::pasv;
      return;
    case State::pasv:
      if (code != 227) return problem(up, said);
      return open_data(up, reply);
    case State::opening:
      return problem(up, said);
    case State::transfer:
      if (code == 125 || code == 150) return start_transfer(up, client);
      if (code == 550 && !plan_.listing() && !fell_back_) return try_as_folder(up);
      return problem(up, said);
    case State::flowing:
      if (code == 226 || code == 250) {
        reply_done_ = true;
        return maybe_finish(up);
      }
      return problem(up, said);  // the transfer was cut off (426, 451 ...)
    case State::quitting:
      return;
  }
}

void FtpControl::next_cwd(Connection& up) {
  if (cwd_next_ < plan_.dirs.size()) {
    up.send("CWD " + plan_.dirs[cwd_next_] + "\r\n");
    state_ = State::cwd;
    return;
  }
  up.send(plan_.listing() ? "TYPE A\r\n" : "TYPE I\r\n");
  state_ = State::type;
}

void FtpControl::open_data(Connection& up, const ftp::Reply& reply) {
  auto port = ftp::passive_port(reply.text);
  if (!port || port_forbidden(*port)) return problem(up, "451 Local error in processing");
  // The address in the reply is never used: a server could name any host.
  Connection* data = connect_to(svc::proxy_server, up.peer().text, *port,
                                std::make_unique<FtpData>(ConnectionRef(up), client_, client_address_, plan_.listing()));
  if (!data) return problem(up, "425 Can't build data connection");
  data_ = ConnectionRef(*data);
  state_ = State::opening;
}

void FtpControl::data_open(Connection& up, Connection& data) {
  if (data.id() != data_.id() || state_ != State::opening) return data.close_now();
  up.send(plan_.listing() ? std::string("LIST\r\n") : "RETR " + plan_.file + "\r\n");
  state_ = State::transfer;
}

void FtpControl::start_transfer(Connection& up, Connection& client) {
  Connection* data = data_.get();
  FtpData* session = data_.session<FtpData>();
  ClientSession* cs = client_.session<ClientSession>();
  if (!data || !session || !cs) return problem(up, "425 Can't build data connection");
  std::unique_ptr<CacheFill> fill;
  std::string head;
  if (plan_.listing()) {
    head = "HTTP/1.0 200 OK\r\nServer: Velmor Server Suite (" + std::string(kVersion) +
           ")\r\nContent-Type: text/html\r\nDate: " + http::http_date(server_now ? server_now : std::time(nullptr)) +
           "\r\nConnection: close\r\n\r\n" + ftp::listing_start(plan_.path, text_of(config.server_name));
    if (!notes_.empty()) head += http::html_escape(notes_) + "</pre><hr><pre>";
  } else {
    std::string type = mime_type_for_filetype(filetype_for_name(plan_.file));
    if (type.empty()) type = "application/octet-stream";
    head = "HTTP/1.0 200 OK\r\nServer: Velmor Server Suite\r\nContent-Type: " + type + "\r\n";
    if (size_) head += "Content-Length: " + std::to_string(*size_) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (plan_.cacheable && size_ && *size_ > 0) {
      http::ResponseHead response;
      response.status = 200;
      response.reason = "OK";
      response.headers.add("Content-Type", type);
      response.headers.add("Content-Length", std::to_string(*size_));
      http::Framing framing;
      framing.body = http::BodyKind::length;
      framing.length = *size_;
      fill = response_cache().store(cs->request(), response, framing, client);
    }
  }
  client.send(std::move(head));
  head_sent_ = true;
  state_ = State::flowing;
  up.set_idle_timeout(0);  // quiet while the data flows; the data connection keeps its own clock
  session->start(*data, client, std::move(fill), size_.value_or(0));
}

void FtpControl::try_as_folder(Connection& up) {
  if (log_mask & logfac::proxy) log_message("Bad RETR response, trying to CWD instead", plan_.file, logfac::proxy);
  fell_back_ = true;
  drop_data();
  plan_.dirs.push_back(std::move(plan_.file));
  plan_.file.clear();
  if (plan_.path.empty() || plan_.path.back() != '/') plan_.path += "/";
  cwd_next_ = plan_.dirs.size() - 1;  // the walk already stands in its parent
  next_cwd(up);
}

void FtpControl::data_finished(Connection& up, const Connection& data, std::uint64_t bytes) {
  if (data.id() != data_.id()) return;
  data_done_ = true;
  bytes_ = bytes;
  maybe_finish(up);
}

void FtpControl::data_failed(Connection& up, const Connection& data) {
  if (data.id() != data_.id() || state_ == State::quitting) return;
  data_ = ConnectionRef();
  problem(up, "425 Can't build data connection");
}

void FtpControl::maybe_finish(Connection& up) {
  if (!data_done_ || !reply_done_) return;
  done_ = true;
  if (Connection* client = client_.get()) {
    if (plan_.listing()) client->send(ftp::listing_end(server_now ? server_now : std::time(nullptr)));
    if (ClientSession* cs = client_.session<ClientSession>()) cs->exchange_done(*client, false, 200, bytes_);
  }
  data_ = ConnectionRef();
  quit(up);
}

void FtpControl::drop_data() {
  Connection* data = data_.get();
  data_ = ConnectionRef();
  if (data) data->close_now();
}

void FtpControl::quit(Connection& up) {
  drop_data();
  if (state_ != State::quitting) up.send("QUIT\r\n");
  state_ = State::quitting;
  done_ = true;
  up.close_after_send();
}

void FtpControl::refused(Connection& up, const std::string& said) {
  problem(up, said, plan_.asked_login ? ErrorPage::ftpauth : ErrorPage::ftpwwwprob);
}

void FtpControl::problem(Connection& up, std::string what, ErrorPage page) {
  if (log_mask & logfac::proxy) log_message("FTP fetch failed:", what, logfac::proxy);
  drop_data();
  Connection* client = client_.get();
  ClientSession* cs = client_.session<ClientSession>();
  if (client && cs && !done_) {
    if (!head_sent_) {
      cs->upstream_failed(*client, page, what);
    } else {
      client->unlink();
      client->close_after_send();  // the answer ends short
    }
  }
  done_ = true;
  quit(up);
}

void FtpControl::on_close(Connection&, CloseReason reason) {
  drop_data();
  if (done_) return;
  done_ = true;
  Connection* client = client_.get();
  ClientSession* cs = client_.session<ClientSession>();
  if (!client || !cs) return;
  if (head_sent_) {
    client->unlink();
    client->close_after_send();
    return;
  }
  ErrorPage page = reason == CloseReason::lookup_failed     ? ErrorPage::failhttp_dns
                   : reason == CloseReason::address_refused ? ErrorPage::forbidden
                   : state_ == State::greeting              ? ErrorPage::failhttp
                                                            : ErrorPage::ftpwwwprob;
  cs->upstream_failed(*client, page, page == ErrorPage::ftpwwwprob ? "the server closed the control connection" : "");
}

}  // namespace

bool start_ftp_fetch(Connection& client, const ProxyRequest& request, bool cacheable) {
  return connect_to(svc::proxy_server, request.host, static_cast<std::uint16_t>(request.port),
                    std::make_unique<FtpControl>(ConnectionRef(client), client.peer().ip,
                                                 plan_of(request, cacheable))) != nullptr;
}

}  // namespace velmor::proxy
