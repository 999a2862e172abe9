// The web server's session: one connection, any number of requests on it.
// A request's head is read whole (a head that fills the input buffer is
// refused at once), its body, when it has one, goes to an unnamed temporary
// file up to a ceiling, and its answer is queued on the connection before
// the next request is read; requests the client sent ahead (pipelined) wait
// in the input buffer meanwhile. The connection stays open after an answer
// only when the client asked for it and the auth files of this request's
// own folders allow it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/connection.h"
#include "core/fileio.h"
#include "core/network.h"
#include "core/safedir.h"
#include "http/head.h"
#include "web/lang/page.h"
#include "web/server/auth_file.h"
#include "web/server/host.h"
#include "web/server/route.h"

namespace velmor {
struct GroupOptions;
}

namespace velmor::web {

// The most a request body may hold.
inline constexpr std::uint64_t kMaxBody = 16 * 1024 * 1024;
// Scripts running at once; a request beyond gets 503.
inline constexpr int kMaxScripts = 16;

// A request body in a temporary file of its own, removed with the request.
struct BodyFile {
  UniqueFd fd;
  std::string path;
  BodyFile() = default;
  BodyFile(BodyFile&&) = default;
  BodyFile& operator=(BodyFile&&) = delete;
  ~BodyFile();
};

// One request, from its head to its answer.
struct Request {
  http::RequestHead head;
  Route route;
  bool keep_alive = false;       // the client asked to keep the connection
  bool has_body = false;
  BodyFile body;
  std::uint64_t body_length = 0;
  std::string user;              // the logged-in user ("" = none)
  std::string home;
  std::shared_ptr<const GroupOptions> group;
  std::string login_refusal;     // why credentials given were not taken
  std::string session;           // the login session's id, when the user came by one
  FormFields body_fields;        // a form body's fields (urlencoded, or multipart's text parts)
  std::vector<FormFile> body_files;  // a multipart body's files
  bool head_only() const { return head.method == "HEAD"; }
  bool versioned() const { return head.version >= 10; }
};

// Where the file of a request lies: the web root or a user's page folder.
struct Tree {
  SafeDir dir;              // the folder page paths start from
  std::string disk;         // its path on disk
  std::string owner;        // a user's pages: the user
  AuthSettings auth;
};

class WebSession final : public Session {
 public:
  // `admission` identify: the peer must log in for every page (web.auth).
  explicit WebSession(Admission admission = Admission::accepted) : admission_(admission) {}
  void on_open(Connection& c) override;
  void on_input(Connection& c) override;
  void on_timer(Connection& c) override;
  void on_wake(Connection& c) override;
  void on_close(Connection& c, CloseReason reason) override;

  // The error answer: a page from the error templates, or the built-in one
  // when the template cannot be read. The connection closes after it.
  void error(Connection& c, int status, std::string_view page, std::string_view extra_field = {});

 private:
  enum class State {
    head,     // reading a request head
    body,     // reading its body into the temporary file
    waiting,  // a refused login's answer waits for its time
    page,     // a page waits for an application's answer
    script,   // a script's output goes out; the connection ends with it
    done,     // the last answer is queued; the connection closes after it
  };

  bool read_head(Connection& c);
  bool start_body(Connection& c);
  bool read_body(Connection& c);
  void authenticate(Connection& c);
  void resolve(Connection& c);
  // Sends the queued answer's end: the next request, or the close.
  void finish(Connection& c, bool keep);
  void end_connection(Connection& c);

  // Resolution steps (resolve.cpp).
  bool open_tree(Connection& c, Tree& tree);
  bool apply_auth(Connection& c, Tree& tree, std::string_view dir);
  bool check_access(Connection& c, const Tree& tree);
  void serve(Connection& c, Tree& tree);
  void serve_file(Connection& c, const Tree& tree, UniqueFd fd, const struct stat& st, const std::string& rel);
  void serve_listing(Connection& c, const Tree& tree, const std::string& rel);
  void relocate(Connection& c, const std::string& path);
  void run_script(Connection& c, const Tree& tree, const std::string& rel);

  // Pages (pages.cpp).
  PageRequest page_request(Connection& c, const Tree* tree);
  void render_page(Connection& c, const Tree& tree, std::string text, const std::string& path,
                   std::unique_ptr<SuiteHost> host, bool keep);
  void continue_page(Connection& c);
  bool login_endpoint(Connection& c);
  void read_form_body();
  std::string head_text(int status, std::string_view reason, bool keep) const;
  void relocate_to(Connection& c, const std::string& location, bool keep, std::string_view extra_field = {});
  void access_log(Connection& c, int status, std::uint64_t bytes);

  Admission admission_;
  State state_ = State::head;
  std::unique_ptr<http::RequestParser> parser_;
  std::optional<Request> req_;
  std::uint64_t body_left_ = 0;
  std::string verified_credentials_;  // an Authorization value that logged in on this connection
  std::string verified_user_;
  int script_pid_ = -1;
  std::uint64_t pipe_id_ = 0;  // the script's output, as a linked connection
  int served_this_pass_ = 0;
  std::string pending_relocation_;  // a refused form login's answer, sent when its wait is over
  std::unique_ptr<SuiteHost> host_;
  std::unique_ptr<PageRender> page_;
  bool page_keep_ = false;
};

// HTTPS is there: its listener is on and a certificate is loaded. Passwords
// from outside the site's own networks are then taken only over it.
bool https_on();

// Scripts running now (for the cap, and for tests).
int web_scripts_running();

}  // namespace velmor::web
