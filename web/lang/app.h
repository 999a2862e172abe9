// The application interface of the page language: what web mail, web news,
// the proxy pages, administration and the diary each provide to the pages
// that show them. One object serves one request; it is opened by the suite
// (PageHost::open_application, or the server for a folder bound to it) and
// closed by destroying it.
//
// Every call may answer "pending" when the application has to wait (for a
// mail or news server, say). The renderer then pauses; once the
// application's answer is ready it calls the `wake` of the request it was
// opened for, the server resumes the rendering, and the renderer repeats
// the very same call, which the application now answers from what it
// fetched.
#pragma once

#include <string>
#include <string_view>

#include "core/output.h"

namespace velmor::web {

// A variable's value: text, nothing (the page writes nothing), or pending.
struct Value {
  enum class Kind { null, text, pending };
  Kind kind = Kind::null;
  std::string text{};

  static Value none() { return {}; }
  static Value of(std::string text) { return {Kind::text, std::move(text)}; }
  static Value wait() { return {Kind::pending, {}}; }
  bool is_text() const { return kind == Kind::text; }
  bool is_pending() const { return kind == Kind::pending; }
};

enum class ActionResult { done, pending };
enum class LoopStep { end, again, pending };

class Application {
 public:
  virtual ~Application() = default;
  // The value of a variable the page language does not know itself. Text
  // is HTML-escaped by the renderer unless the tag says `raw`.
  virtual Value variable(std::string_view name) = 0;
  // A function the page language does not know itself; what it writes to
  // `out` goes into the page unchanged (the application escapes it).
  virtual ActionResult action(std::string_view function, std::string_view argument, OutputSink& out) = 0;
  // The loop `name` starts; loop_next then says whether its body runs once more.
  virtual void loop_start(std::string_view name) = 0;
  virtual LoopStep loop_next(std::string_view name) = 0;
  // Header fields the page's answer carries beside the server's own, each
  // ending in CR LF (a download's Content-Disposition, say). Asked once,
  // when the page is rendered; a field holding a control byte is dropped.
  virtual std::string header_fields() { return {}; }
};

}  // namespace velmor::web
