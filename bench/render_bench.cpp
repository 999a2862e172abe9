// Pages per second through the page language, on one core: a page of plain
// text (the parse and the copy alone), a page of variables, conditions and
// a form (the kind of page a login or settings page is), and a listing whose
// loop runs ROWS times over an application's rows (a mailbox or a
// directory). Every page is parsed each time, as a request does. Prints
// each rate (median of ROUNDS) and the ratio of the listing to the plain
// page of the same output size.
//
//   render_bench [PAGES [ROWS [ROUNDS]]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/lang/page.h"

using namespace velmor::web;

namespace {

class Rows : public Application {
 public:
  explicit Rows(int rows) : rows_(rows) {}
  Value variable(std::string_view name) override {
    if (name == "row name") return Value::of("message <" + std::to_string(at_) + "> & more");
    if (name == "row size") return Value::of(std::to_string(at_ * 97 % 10000));
    if (name == "row new") return Value::of(at_ % 3 ? "0" : "1");
    return Value::none();
  }
  ActionResult action(std::string_view, std::string_view, velmor::OutputSink&) override { return ActionResult::done; }
  void loop_start(std::string_view) override { at_ = 0; }
  LoopStep loop_next(std::string_view) override { return at_++ < rows_ ? LoopStep::again : LoopStep::end; }

 private:
  int rows_;
  int at_ = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Pages per second; `bytes` the size of one page's output.
double rate(const std::string& text, int pages, int rows, std::uint64_t& bytes) {
  PageHost host;
  PageRequest request;
  request.url = "/bench.shtml";
  request.query = "folder=inbox&sort=date";
  request.query_fields = {{"folder", "inbox"}, {"sort", "date"}};
  request.user = "ann";
  request.form_token = "0123456789abcdef";
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < pages; ++i) {
    PageRender page(request, host, rows ? std::make_unique<Rows>(rows) : nullptr);
    page.start(text, "/www/bench.shtml");
    if (page.run() != PageStatus::done) std::exit(1);
    bytes = page.output().size();
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return pages / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 20000;
  int rows = argc > 2 ? std::atoi(argv[2]) : 100;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  std::string form =
      "<html><head><title>Settings for <velmor-variable var=\"user login\"></title></head><body>\n"
      "<velmor-if q=\"query folder\">Folder <velmor-variable var=\"query folder\"><velmor-else>No folder<velmor-endif>\n"
      "<form method=\"post\" action=\"/mail/settings\">\n";
  for (int i = 0; i < 10; ++i) {
    form += "<p>Field " + std::to_string(i) + " <input name=\"#f" + std::to_string(i) +
            "\" value=\"<velmor-variable var=\"query sort\">\"<velmor-macro function=\"checked\" value=\"query sort\">>\n";
  }
  form += "</form><p>Served at <velmor-variable var=\"time\"> by <velmor-variable var=\"version\"></body></html>\n";
  std::string listing =
      "<html><body><table>\n<velmor-loop loop=\"rows\"><tr><td><velmor-variable var=\"loops taken\"></td>"
      "<td><a href=\"/mail/read?n=<velmor-variable var=\"loops taken\">\"><velmor-variable var=\"row name\"></a></td>"
      "<td><velmor-variable var=\"row size\"></td><td><velmor-if q=\"row new\">new<velmor-else>-<velmor-endif></td></tr>\n"
      "<velmor-endloop></table></body></html>\n";

  std::uint64_t listing_bytes = 0, form_bytes = 0, plain_bytes = 0;
  std::vector<double> plain_rates, form_rates, listing_rates;
  std::string plain;
  for (int r = 0; r < rounds; ++r) {
    listing_rates.push_back(rate(listing, pages, rows, listing_bytes));
    if (plain.empty()) plain = std::string(listing_bytes, 'x');
    plain_rates.push_back(rate(plain, pages, 0, plain_bytes));
    form_rates.push_back(rate(form, pages, 0, form_bytes));
  }
  double p = median(plain_rates), f = median(form_rates), l = median(listing_rates);
  std::printf("plain page (%llu bytes): %.0f pages/s\n", static_cast<unsigned long long>(plain_bytes), p);
  std::printf("form page (%llu bytes): %.0f pages/s\n", static_cast<unsigned long long>(form_bytes), f);
  std::printf("listing of %d rows (%llu bytes): %.0f pages/s\n", rows, static_cast<unsigned long long>(listing_bytes), l);
  std::printf("ratios render: form_pages_per_s=%.0f listing_pages_per_s=%.0f listing/plain=%.3g\n", f, l, l / p);
  return 0;
}
