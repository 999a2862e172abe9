// The renderer: a walk over the template's tree kept as a stack of frames
// (a template, a part of an if, a loop's body), so that it can stop at any
// tag an application has to wait for and go on from that same tag.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/globals.h"
#include "core/log.h"
#include "core/safedir.h"
#include "core/util.h"
#include "web/lang/page.h"
#include "web/lang/parse.h"
#include "web/lang/prefs.h"

namespace velmor::web {

namespace {

// Counted by inline_page over the page frames on the stack, so the page itself uses one place. A
// template that inlines itself therefore opens eight times: eight "(" and eight ")".
constexpr int kMaxInlineDepth = 8;   // templates open at once, the page itself one of them
// Counts only inlines that succeeded during one render, however deep or shallow they were.
constexpr int kMaxInlines = 256;     // templates inlined by one page
// Caps how much of an inlined template is read; body_text allows four times this, 16 MiB.
constexpr std::size_t kMaxTemplate = 4 << 20;
// write_value cuts the URL-encoded text to this many bytes after encoding.
constexpr std::size_t kMaxEscaped = 1024;  // a URL-encoded value

// The cast keeps bytes of 0x80 and above from counting as control bytes, as they would if a signed
// char were compared below 0x20.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The whole of an open file, at most `limit` bytes; nullopt when it cannot
// be read.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[16384];
  // A read may overshoot the limit by up to one buffer; the resize below trims it back. A read
  // error discards everything read so far.
  while (out.size() < limit) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// `path` made relative and plain: "." steps dropped, ".." taking one away.
// nullopt when it would climb above its start.
std::optional<std::string> plain_path(std::string_view path) {
  std::vector<std::string_view> steps;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view step = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    // Empty steps, from "//" or a leading "/", are skipped, so an absolute path comes out
    // relative. For example, "sub/../top" gives "top", and "sub/../../secret" pops "sub" and then
    // meets ".." with nothing left, giving nullopt.
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      if (steps.empty()) return std::nullopt;
      steps.pop_back();
    } else {
      steps.push_back(step);
    }
  }
  std::string out;
  for (std::string_view step : steps) {
    if (!out.empty()) out += '/';
    out += step;
  }
  return out;
}

// Header fields "Name: value" CR LF from an application: a line holding a
// control byte, or one without a name, never reaches the answer.
std::string clean_fields(std::string_view fields) {
  std::string out;
  for (std::size_t at = 0; at < fields.size();) {
    std::size_t end = fields.find("\r\n", at);
    // Trailing text without a final CR LF is dropped, such as "X-D: cut".
    if (end == std::string_view::npos) break;
    std::string_view line = fields.substr(at, end - at);
    std::size_t colon = line.find(':');
    // The name must be non-empty and hold no blank, and the whole line must hold no control byte.
    // So "X-B: 2\rSet-Cookie: x" is dropped entirely because of its lone CR, as are ": empty" and
    // "Bad Name: 3".
    if (colon != std::string_view::npos && colon > 0 && std::none_of(line.begin(), line.end(), is_control) &&
        line.substr(0, colon).find(' ') == std::string_view::npos) {
      out.append(line);
      out += "\r\n";
    }
    at = end + 2;
  }
  return out;
}

}  // namespace

// One level of the walk. nodes points into a tree owned by a page frame at or below this frame on
// the stack. Popping in stack order therefore frees a tree only after every frame that points into
// it is gone.
struct PageRender::Frame {
  enum class Kind { page, part, loop };
  Kind kind = Kind::part;
  const std::vector<Node>* nodes = nullptr;
  // The next node to run in nodes. A loop frame resets it to 0 for each iteration.
  std::size_t index = 0;
  std::shared_ptr<const Template> page{};  // a page frame keeps its tree
  // A loop frame:
  const Node* loop = nullptr;
  // When true, each iteration is asked of host_.loop_next rather than of the application.
  bool suite_loop = false;  // one of the host's ("filer list")
  // Set once the first question has been asked, so a loop_start or a first=true question is never
  // repeated after a pending answer.
  bool started = false;
  bool ask = true;          // loop next is due
  // Iterations begun, reported by the "loops taken" variable.
  std::uint64_t count = 0;
};

PageRender::PageRender(PageRequest request, PageHost& host, std::unique_ptr<Application> app)
    : request_(std::move(request)), host_(host), app_(std::move(app)) {}

PageRender::~PageRender() = default;

void PageRender::start(std::string_view text, std::string path) {
  Frame frame;
  frame.kind = Frame::Kind::page;
  frame.page = parse_template(text, std::move(path));
  // Safe to take before the move: the vector lives in the heap-held Template, not in the Frame, so
  // moving the Frame into stack_ leaves the pointer valid.
  frame.nodes = &frame.page->nodes;
  stack_.push_back(std::move(frame));
}

PageStatus PageRender::run() {
  for (;;) {
    // A paused step leaves the stack and every index as they were, so the next run retries the
    // same tag.
    Step step_result = stack_.empty() ? Step::stop : step();
    if (step_result == Step::pause) return PageStatus::pending;
    if (step_result == Step::stop) break;
  }
  stack_.clear();
  // Header fields are taken before the application is closed, so they can only be read once run
  // has finished.
  if (app_) header_fields_ = clean_fields(app_->header_fields());
  app_.reset();  // the application is closed once the page is rendered
  // A relocate or login ending throws away whatever was written before it; the relocation tests
  // expect empty output.
  if (ending_ != PageStatus::done) output_.clear();
  return ending_;
}

PageRender::Step PageRender::step() {
  Frame& frame = stack_.back();
  if (frame.kind == Frame::Kind::loop && frame.ask) return enter_loop(frame);
  // At the end of its nodes a loop frame only marks that the next iteration must be asked for.
  // Other frames are popped, and a popped page frame releases its tree.
  if (frame.index >= frame.nodes->size()) {
    if (frame.kind == Frame::Kind::loop) {
      frame.ask = true;
    } else {
      stack_.pop_back();
    }
    return Step::next;
  }
  return run_tag((*frame.nodes)[frame.index]);
}

PageRender::Step PageRender::enter_loop(Frame& frame) {
  LoopStep next = LoopStep::end;
  if (frame.suite_loop) {
    // With a suite loop, a nullopt from the host counts as end, and first is true only on the very
    // first question. If there is neither a suite loop nor an application, next stays end and the
    // loop ends at once.
    next = host_.loop_next(frame.loop->text, !frame.started, request_).value_or(LoopStep::end);
  } else if (app_) {
    if (!frame.started) app_->loop_start(frame.loop->text);
    frame.started = true;
    next = app_->loop_next(frame.loop->text);
  }
  // Set before the answer is examined, so after a pending answer the next run asks loop_next again
  // without restarting the loop.
  frame.started = true;
  switch (next) {
    case LoopStep::pending:
      return Step::pause;
    case LoopStep::end:
      // Ending pops the loop frame; its parent's index was already moved past the loop tag in
      // run_tag.
      stack_.pop_back();
      return Step::next;
    case LoopStep::again:
      break;
  }
  // With "two" enclosing "three", the inner count shows 1, 2 and 3. After the inner frame pops,
  // the outer count shows, giving "[1231][1232]".
  ++frame.count;
  frame.index = 0;
  frame.ask = false;
  return Step::next;
}

PageRender::Step PageRender::run_tag(const Node& node) {
  // The reference is used only before any push_back, which could move the vector's storage.
  std::size_t& index = stack_.back().index;
  switch (node.kind) {
    case Node::Kind::text:
      output_.send(node.text);
      break;
    case Node::Kind::form_token:
      write_form_token();
      break;
    case Node::Kind::variable: {
      Value value = lookup(node.text);
      // A pending value returns before the index advances, so the variable is asked for again on
      // the next run. A none value writes nothing.
      if (value.is_pending()) return Step::pause;
      if (value.is_text()) write_value(value.text, node.raw, node.escape);
      break;
    }
    case Node::Kind::branch:
      return run_if(node);
    case Node::Kind::macro:
      return run_macro(node);
    case Node::Kind::loop: {
      // Advanced before the body frame is pushed, so once that frame pops the walk continues after
      // the loop tag.
      ++index;
      Frame frame;
      frame.nodes = &node.body;
      bool filer = str_iequals(node.text, "filer list");
      // The whole loop, body included, is skipped.
      if (filer && request_.user_page) return Step::next;  // a user's page lists no folders
      if (filer || app_) {
        frame.kind = Frame::Kind::loop;
        frame.loop = &node;
        frame.suite_loop = filer;
      }
      stack_.push_back(std::move(frame));  // without an application the body runs once
      return Step::next;
    }
  }
  ++index;
  return Step::next;
}

PageRender::Step PageRender::run_if(const Node& node) {
  bool holds = false;
  // An empty condition is false before any negation.
  if (!node.text.empty()) {
    Value value = lookup(node.text);
    if (value.is_pending()) return Step::pause;
    if (value.is_text()) {
      const std::string& text = value.text;
      if (node.has_value) {
        // A value of "*" holds for any non-empty text; otherwise the comparison ignores case, so
        // "Yes" matches "yes".
        holds = !node.value.empty() && node.value[0] == '*' ? !text.empty() : str_iequals(text, node.value);
      } else if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        // Text starting with a digit is read as a number: "0" is false and "10abc" is true, since
        // strtoll stops at 10. A none value holds nothing.
        holds = std::strtoll(text.c_str(), nullptr, 10) != 0;
      } else {
        holds = !text.empty();
      }
    }
  }
  // Negation is applied last, so q!= on "0" renders the first part.
  if (node.negate) holds = !holds;
  ++stack_.back().index;
  Frame frame;
  // other holds the else part; only the first else of the if takes effect, as the double-else
  // cases show.
  frame.nodes = holds ? &node.body : &node.other;
  stack_.push_back(std::move(frame));
  return Step::next;
}

PageRender::Step PageRender::run_macro(const Node& node) {
  const std::string& name = node.text;
  const std::string& arg = node.value;
  // What a user's own pages may not do.
  bool refused = request_.user_page && (str_iequals(name, "cmd") || str_iequals(name, "webcfg save") ||
                                        str_istarts_with(name, "filer") || str_iequals(name, "set pref") ||
                                        str_iequals(name, "external task"));
  // Refused or nameless macros do nothing and just advance.
  if (name.empty() || refused) {
  } else if (str_iequals(name, "allow caching")) {
    // A value that is not a number gives 0.
    expires_ = std::strtoll(arg.c_str(), nullptr, 10);
  } else if (str_iequals(name, "checked")) {
    Value value = lookup(arg);
    if (value.is_pending()) return Step::pause;
    // Or-ing 0x20 folds an upper-case ASCII letter to lower case, so "Yes" and "yes" both write "
    // checked".
    if (value.is_text() && !value.text.empty() && (value.text[0] | 0x20) == 'y') output_.send(" checked");
  } else if (str_iequals(name, "content type")) {
    // An empty value, or one with a control byte, leaves the content type unchanged.
    if (!arg.empty() && std::none_of(arg.begin(), arg.end(), is_control)) content_type_ = arg;
  } else if (str_iequals(name, "external task")) {
    // The old application is closed before the new one opens. If the host returns null, there is
    // no application from here on.
    app_.reset();
    app_ = host_.open_application(arg, request_, current_path());
  } else if (str_iequals(name, "inline")) {
    // The index advances before the push, so the parent resumes after this tag. A failed inline
    // writes nothing.
    ++stack_.back().index;
    inline_page(arg);
    return Step::next;
  } else if (str_iequals(name, "login")) {
    const std::string* old = field("old", FieldFrom::query);
    // The "old" query field differs from the logged-in user: relocate to "reloc" if it is local,
    // else to "index". For example, old bob with user ann relocates to "mail". An old equal to the
    // user ends with login; with no "old" field nothing happens.
    if (old && *old != request_.user) {
      const std::string* reloc = field("reloc", FieldFrom::query);
      location_ = clean_location(reloc && local_location(*reloc) ? std::string_view(*reloc) : "index");
      ending_ = PageStatus::relocate;
      return Step::stop;
    }
    if (old) {
      ending_ = PageStatus::login;
      return Step::stop;
    }
  } else if (str_iequals(name, "post data")) {
    write_body(node.raw);
  } else if (str_iequals(name, "query")) {
    // With a body only the body's fields are searched, with no fallback to the query, unlike the
    // "query " variable.
    const std::string* value = field(arg, request_.has_body ? FieldFrom::body : FieldFrom::query);
    if (value) write_value(*value, node.raw, false);
  } else if (str_iequals(name, "relocate")) {
    relocate_to(arg);
    return Step::stop;
  } else if (str_iequals(name, "set pref")) {
    set_pref();
  } else if (str_iequals(name, "form token")) {
    write_form_token();
  } else if (str_iequals(name, "cmd") || str_iequals(name, "webcfg save") || str_istarts_with(name, "filer ")) {
    host_.function(name, arg, request_, output_);
  } else if (app_) {
    // A pending action is called again with the same arguments on the next run. A stub that is
    // slow three times is called four times and writes once.
    if (app_->action(name, arg, output_) == ActionResult::pending) return Step::pause;
  }
  ++stack_.back().index;
  return Step::next;
}

void PageRender::write_value(std::string_view value, bool raw, bool escape) {
  // escape wins over raw. The cut to kMaxEscaped bytes happens after encoding.
  if (escape) {
    std::string encoded = url_escape(value);
    if (encoded.size() > kMaxEscaped) encoded.resize(kMaxEscaped);
    output_.send(std::move(encoded));
  } else if (raw || !html()) {
    output_.send(value);
  } else {
    output_.send(html_escape(value));
  }
}

void PageRender::write_form_token() {
  // Only in markup and only when there is a token; the token is HTML-escaped, so tok"en becomes
  // tok&quot;en.
  if (html() && !request_.form_token.empty()) {
    output_.send("<input type=\"hidden\" name=\"" + std::string(kFormTokenField) + "\" value=\"" +
                 html_escape(request_.form_token) + "\">");
  }
}

// Markup a browser would run: HTML, and XML types (XHTML, SVG) too.
bool PageRender::html() const {
  // A case-insensitive substring test anywhere in the type, so "image/svg+xml" and "text/html;
  // charset=x" both count.
  return str_casestr(content_type_, "html").has_value() || str_casestr(content_type_, "xml").has_value();
}

std::uint64_t PageRender::loops_taken() const {
  // The innermost loop frame wins, and if-part frames in between do not hide it. Outside any loop
  // the result is 0.
  for (auto frame = stack_.rbegin(); frame != stack_.rend(); ++frame) {
    if (frame->kind == Frame::Kind::loop) return frame->count;
  }
  return 0;
}

const std::string& PageRender::current_path() const {
  // A static empty string, so the returned reference stays valid when there is no page frame.
  static const std::string none;
  for (auto frame = stack_.rbegin(); frame != stack_.rend(); ++frame) {
    if (frame->kind == Frame::Kind::page) return frame->page->path;
  }
  return none;
}

const std::string* PageRender::field(std::string_view name, FieldFrom from) const {
  auto find = [&](const FormFields& fields) -> const std::string* {
    for (const auto& [key, value] : fields) {
      // The first case-insensitive match wins when a name repeats.
      if (str_iequals(key, name)) return &value;
    }
    return nullptr;
  };
  switch (from) {
    case FieldFrom::body:
      return find(request_.body_fields);
    case FieldFrom::query:
      return find(request_.query_fields);
    case FieldFrom::either:
      break;
  }
  // either searches the body first, then the query.
  const std::string* value = find(request_.body_fields);
  return value ? value : find(request_.query_fields);
}

// The body as it came: passed on as a range of its file, or read a piece at
// a time to be escaped.
void PageRender::write_body(bool raw) {
  if (!request_.has_body || request_.body_path.empty()) return;
  // O_NOFOLLOW makes the open fail if the last component is a symbolic link.
  UniqueFd fd(::open(request_.body_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  // A failed open or fstat, or an empty body, writes nothing.
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (raw || !html()) {
    FileRange range;
    // The descriptor moves into shared ownership, so the output holds the file open after this
    // method returns.
    range.file = std::make_shared<const UniqueFd>(std::move(fd));
    range.length = size;
    output_.send_file(std::move(range));
    return;
  }
  char buffer[16384];
  ssize_t got;
  // A read error ends the loop with whatever was already written.
  while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
    output_.send(html_escape(std::string_view(buffer, static_cast<std::size_t>(got))));
  }
}

std::string PageRender::body_text() const {
  if (!request_.has_body || request_.body_path.empty()) return {};
  UniqueFd fd(::open(request_.body_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  // A read failure gives an empty string rather than nothing.
  return read_all(fd.get(), kMaxTemplate * 4).value_or(std::string{});
}

Value PageRender::lookup(std::string_view name) {
  // Order matters: the renderer's own names come first, so neither the host nor the application
  // can redefine them. Only the application's answer can be pending.
  if (request_.user_page && str_istarts_with(name, "filer ")) return Value::none();
  if (std::optional<std::string> own = own_variable(name)) return Value::of(std::move(*own));
  if (std::optional<std::string> suite = host_.variable(name, request_)) return Value::of(std::move(*suite));
  if (app_) return app_->variable(name);
  return Value::none();
}

std::optional<std::string> PageRender::own_variable(std::string_view name) {
  // An empty login, real name or home reads as "None", so "user login" with no user renders
  // "None".
  auto or_none = [](const std::string& text) { return text.empty() ? std::string("None") : text; };
  if (str_iequals(name, "loops taken")) return std::to_string(loops_taken());
  if (str_istarts_with(name, "query ")) {
    // Skips the 6 bytes of "query ".
    const std::string* value = field(name.substr(6), FieldFrom::either);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }
  if (str_iequals(name, "socket host")) return request_.peer;
  if (str_iequals(name, "socket url")) return request_.url;
  if (str_iequals(name, "time") || str_istarts_with(name, "time ")) {
    // The rest of the name after "time", blank included, goes to date_text. A zero request time
    // means the current clock. The text is capped at 40 bytes.
    std::string text = date_text(request_.now ? request_.now : std::time(nullptr), name.substr(4));
    if (text.size() > 40) text.resize(40);
    return text;
  }
  if (str_iequals(name, "user login")) return or_none(request_.user);
  if (str_iequals(name, "user real name")) return or_none(request_.real_name);
  if (str_iequals(name, "user dir")) return or_none(request_.home);
  if (str_iequals(name, "user group")) return request_.group;
  if (str_iequals(name, "user group name")) return request_.group_name;
  if (str_iequals(name, "version") || str_iequals(name, "webserver version")) return std::string(kVersion);
  if (str_iequals(name, "whole query")) return request_.has_body ? body_text() : request_.query;
  if (str_iequals(name, "form token")) return request_.form_token;
  // "pref .prefs colour" gives file ".prefs" and name "colour". The file part cannot contain a
  // blank, and a name with no second blank is not answered here.
  if (str_istarts_with(name, "pref ")) {
    std::string_view rest = name.substr(5);
    std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    return pref_value(request_, rest.substr(0, blank), rest.substr(blank + 1));
  }
  return std::nullopt;
}

bool PageRender::inline_page(std::string_view path) {
  int depth = 0;
  for (const Frame& frame : stack_) depth += frame.kind == Frame::Kind::page;
  if (depth >= kMaxInlineDepth || inlines_ >= kMaxInlines || path.empty()) return false;
  // page_root is preferred when set; with neither root, nothing is inlined.
  const std::string& root = request_.page_root.empty() ? request_.doc_root : request_.page_root;
  if (root.empty()) return false;
  std::string wanted;
  // A leading "/" is taken from the root, because plain_path drops the empty first step.
  if (path[0] == '/') {
    wanted = path;
  } else {
    // Relative to the folder of the template that inlines: it must lie
    // inside the root itself.
    std::string_view here = current_path();
    std::string base = root.back() == '/' ? root : root + "/";
    // For example, from root/sub/page.shtml, "../top" resolves to "top", while "../../secret"
    // climbs past the root and is refused by plain_path below.
    if (here.substr(0, base.size()) != base) return false;
    wanted = std::string(path_dir(here.substr(base.size()))) + "/" + std::string(path);
  }
  std::optional<std::string> rel = plain_path(wanted);
  // An empty result, meaning the root itself, is refused, as is an embedded NUL.
  if (!rel || rel->empty() || std::any_of(rel->begin(), rel->end(), [](char c) { return c == '\0'; })) return false;

  SafeDir dir;
  if (!SafeDir::open_root(root, dir).ok()) return false;
  UniqueFd fd;
  std::string found;
  // The exact name is tried first, then each extension in this order, and the first file that
  // opens wins; "part" finds part.html. A link inside the root pointing outside it is not opened,
  // as the link.html test shows.
  for (std::string_view extension : {"", ".html", ".shtml", ".gif", ".jpeg"}) {
    std::string name = *rel + std::string(extension);
    if (dir.open_file(name, O_RDONLY, fd).ok()) {
      found = name;
      break;
    }
  }
  if (!fd) return false;
  std::optional<std::string> text = read_all(fd.get(), kMaxTemplate);
  if (!text) return false;
  ++inlines_;
  Frame frame;
  frame.kind = Frame::Kind::page;
  // The recorded path is the root joined with the name found, so relative inlines inside it
  // resolve from its own folder.
  frame.page = parse_template(*text, path_join(root, found));
  frame.nodes = &frame.page->nodes;
  stack_.push_back(std::move(frame));
  return true;
}

void PageRender::relocate_to(std::string_view location) {
  std::string target;
  if (!location.empty()) {
    target = location;
    // The request's query is appended after "&" when the target already has "?": "index?b=2" with
    // query a=1 gives "index?b=2&a=1".
    if (!request_.query.empty()) target += (target.find('?') == std::string::npos ? "?" : "&") + request_.query;
  } else {
    const std::string* asked = field("relocate", FieldFrom::either);
    // A field with a CR LF, a "//" start or a scheme is not local and falls back to "/".
    target = asked && local_location(*asked) ? *asked : "/";
  }
  // Applied to every target, explicit ones too: "/x\r\ny" becomes "/x%0D%0Ay".
  location_ = clean_location(target);
  ending_ = PageStatus::relocate;
}

void PageRender::set_pref() {
  // Nothing is written without a user, a home, permission to change and a request body.
  if (request_.user.empty() || request_.home.empty() || !request_.may_change || !request_.has_body) return;
  // The file name comes from the body fields only; write_prefs receives every body field and
  // writes those starting with '#'.
  const std::string* file = field("file", FieldFrom::body);
  if (!file) return;
  if (int error = write_prefs(request_.home, *file, request_.body_fields); error != 0) {
    log_message("Couldn't write preferences file: ", *file + " (" + error_text(error) + ")", logfac::web);
  }
}

std::string clean_location(std::string_view location) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(location.size());
  for (char c : location) {
    auto u = static_cast<unsigned char>(c);
    // A blank (0x20) becomes "%20" and CR (0x0D) becomes "%0D". Bytes of 0x80 and above pass
    // unchanged.
    if (u <= 0x20 || u == 0x7f) {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool local_location(std::string_view location) {
  if (location.empty() || location.find('\\') != std::string_view::npos) return false;
  if (std::any_of(location.begin(), location.end(), is_control)) return false;
  if (location.substr(0, 2) == "//") return false;
  std::size_t colon = location.find(':');
  return colon == std::string_view::npos || location.find_first_of("/?#") < colon;
}

}  // namespace velmor::web
