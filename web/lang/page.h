// Pages in the page language: templates of HTML with tags that insert
// variables, test conditions, repeat sections, call functions and inline
// other templates. The server fills a PageRequest, hands the template's
// text to a PageRender and runs it; the rendering goes into an
// OutputRecord, which the server sends after its header (Content-Length is
// the record's size) or drops for a relocation or a new login.
//
// Rendering pauses when an application has to wait (PageStatus::pending)
// and goes on from where it stopped when run() is called again.
//
// Values are HTML-escaped in text/html output unless the tag says `raw`:
// nothing a stranger sent reaches a page as markup.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/output.h"
#include "web/lang/app.h"

namespace velmor::web {

// The hidden field every POST form of a page carries, holding the user's
// form token; the server checks it before any changing action.
inline constexpr std::string_view kFormTokenField = "form_token";

using FormFields = std::vector<std::pair<std::string, std::string>>;  // decoded names and values, in order

// A file sent in a multipart form.
struct FormFile {
  std::string field;     // the form field's name
  std::string filename;  // as the browser gave it
  std::string type;      // its Content-Type ("" when none)
  std::string data;
};

// What the server knows of the request a page renders for.
struct PageRequest {
  std::string url;    // the request path, decoded ("socket url")
  std::string query;  // the query string as sent, without its "?"; appended to relocations
  FormFields query_fields;
  bool has_body = false;      // a request body came (POST)
  std::string body_path;      // the file holding it, as received ("post data", "whole query", applications)
  FormFields body_fields;     // its form fields (urlencoded, or multipart's parts)
  std::vector<FormFile> body_files;  // a multipart body's files
  std::string user_agent;
  std::string boundary;       // a multipart body's boundary

  std::string user;           // the authenticated user, empty when none
  std::string home;           // that user's home folder
  std::string real_name;      // from the user database
  std::string group;          // the user's group number
  std::string group_name;
  std::string default_pref_dir;  // the group's misc.default.dir: preferences a user has not set
  std::string peer;           // the client's address

  std::string doc_root;       // the web root
  // The folder inline stays inside: the web root, or for a page below a
  // user's home the owner's page folder.
  std::string page_root;
  // A page from a user's own page folder: "cmd", "webcfg save", the filer
  // (functions, variables and the "filer list" loop),
  // "set pref" and "external task" do nothing there.
  bool user_page = false;
  std::string form_token;     // the user's form token, put into every POST form
  // The server found this request fit to change things: a POST carrying the
  // user's form token from a page of this site. "set pref" (and every
  // changing action of the suite) needs it.
  bool may_change = false;
  std::time_t now = 0;        // 0: the clock
  // Called by an application whose pending answer is ready.
  std::function<void()> wake;
};

// The suite around the renderer: variables, functions and loops of other
// parts ("host name", "info smtp con", "mail access", "verify config",
// "webcfg <key>", "filer ...", "cmd"), and the applications by name.
// Every answer defaults to "not mine".
class PageHost {
 public:
  virtual ~PageHost() = default;
  // nullopt: not a variable of the suite's (the application is asked then).
  virtual std::optional<std::string> variable(std::string_view name, const PageRequest& request) { return std::nullopt; }
  // Whether the function is the suite's (then it has run). What it writes
  // goes into the page unchanged.
  virtual bool function(std::string_view name, std::string_view argument, const PageRequest& request, OutputSink& out) {
    return false;
  }
  // The suite's own loops ("filer list"): nullopt when `name` is none.
  virtual std::optional<LoopStep> loop_next(std::string_view name, bool first, const PageRequest& request) {
    return std::nullopt;
  }
  // The application `name` opened for this request and the template at
  // `path`; nullptr when there is none of that name or it cannot serve.
  virtual std::unique_ptr<Application> open_application(std::string_view name, const PageRequest& request,
                                                        std::string_view path) {
    return nullptr;
  }
};

enum class PageStatus {
  done,      // the output is the page
  pending,   // an application waits: run() again after its wake
  relocate,  // answer 302 to location() (the output is dropped)
  login,     // answer 401 so the browser asks for other credentials
};

struct Node;
struct Template;

class PageRender {
 public:
  // `app` is the application the request is bound to, if any.
  PageRender(PageRequest request, PageHost& host, std::unique_ptr<Application> app = nullptr);
  ~PageRender();
  PageRender(const PageRender&) = delete;
  PageRender& operator=(const PageRender&) = delete;

  // Renders the template `text`, read from `path` (relative inlines start
  // from its folder).
  void start(std::string_view text, std::string path);
  // Runs until the page is done or has to wait. The application is closed
  // once rendering ends.
  PageStatus run();

  OutputRecord& output() { return output_; }
  const std::string& content_type() const { return content_type_; }
  // The Expires value: 0, or what the page's "allow caching" said.
  std::int64_t expires() const { return expires_; }
  // Where a relocation goes: a clean Location value (no control byte, no
  // blank).
  const std::string& location() const { return location_; }
  // What the application adds to the answer's head (Application::header_fields).
  const std::string& header_fields() const { return header_fields_; }
  const PageRequest& request() const { return request_; }

 private:
  struct Frame;
  enum class Step { next, pause, stop };
  Step step();
  Step run_tag(const Node& node);
  Step run_if(const Node& node);
  Step run_macro(const Node& node);
  Step enter_loop(Frame& frame);
  void write_value(std::string_view value, bool raw, bool escape);
  void write_form_token();
  void write_body(bool raw);
  Value lookup(std::string_view name);
  std::optional<std::string> own_variable(std::string_view name);
  bool inline_page(std::string_view path);
  void relocate_to(std::string_view location);
  void set_pref();
  std::string body_text() const;
  enum class FieldFrom { body, query, either };
  const std::string* field(std::string_view name, FieldFrom from) const;
  const std::string& current_path() const;
  std::uint64_t loops_taken() const;
  bool html() const;

  PageRequest request_;
  PageHost& host_;
  std::unique_ptr<Application> app_;
  OutputRecord output_;
  std::string content_type_ = "text/html";
  std::int64_t expires_ = 0;
  std::string location_;
  std::string header_fields_;
  PageStatus ending_ = PageStatus::done;
  std::vector<Frame> stack_;
  int inlines_ = 0;  // templates inlined so far
};

// A Location value safe to send: control bytes and blanks become %XX, so
// no request text can split the response.
std::string clean_location(std::string_view location);
// Whether a location taken from a request field stays on this server: no
// scheme, no authority ("//host", "\\host"), no control byte.
bool local_location(std::string_view location);

}  // namespace velmor::web
