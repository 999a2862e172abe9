// Any template rendered with fixed request fields and an application whose
// loops run a few times and whose answers are sometimes pending: rendering
// ends, and a relocation never carries a blank or a control byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/lang/page.h"

using namespace velmor::web;

namespace {

class FuzzApp : public Application {
 public:
  Value variable(std::string_view name) override {
    if (++calls_ % 3 == 0) return Value::wait();
    return name.size() % 2 ? Value::of("<app>") : Value::none();
  }
  ActionResult action(std::string_view, std::string_view, velmor::OutputSink& out) override {
    if (++calls_ % 4 == 0) return ActionResult::pending;
    out.send("!");
    return ActionResult::done;
  }
  void loop_start(std::string_view name) override { left_ = name.size() % 3; }
  LoopStep loop_next(std::string_view) override {
    if (++calls_ % 5 == 0) return LoopStep::pending;
    return left_-- > 0 ? LoopStep::again : LoopStep::end;
  }

 private:
  unsigned calls_ = 0;
  int left_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  PageRequest request;
  request.url = "/fuzz.shtml";
  request.query = "a=<b>&relocate=/x";
  request.query_fields = {{"a", "<b>"}, {"relocate", "/x"}, {"old", "u"}};
  request.user = "u";
  request.form_token = "t";
  PageHost host;
  PageRender page(request, host, std::make_unique<FuzzApp>());
  page.start(text, "/nowhere/fuzz.shtml");
  int rounds = 0;
  while (page.run() == PageStatus::pending) {
    if (++rounds > 1000000) std::abort();  // rendering that never ends
  }
  for (char c : page.location()) {
    if (static_cast<unsigned char>(c) <= 0x20) std::abort();
  }
  return 0;
}
