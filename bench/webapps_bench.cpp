// The web applications' heavy pages, on one core: a group's threads built
// from the overview of ARTICLES articles (beside writing the XOVER lines of
// the same overview, which a reader's own threading starts from), and the
// administration's user list of USERS users rendered as a page. Prints the
// medians of ROUNDS, the memory the threads took, and the ratios.
//
//   webapps_bench [ARTICLES [USERS [ROUNDS]]]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "news/store/article.h"
#include "users/groups.h"
#include "users/users.h"
#include "web/apps/config/config.h"
#include "web/apps/news/threads.h"
#include "web/lang/page.h"

using namespace velmor;
using Clock = std::chrono::steady_clock;

namespace {

// Sorts a copy and takes the element at size / 2, so for an even count, such as four rounds, it
// returns the upper of the two middle values (the third smallest).
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ru_maxrss is the process's peak resident size, which Linux reports in kilobytes. Because it is a
// peak, a later difference shows only growth above the highest point reached before.
long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A quarter of the articles start a subject; the rest answer an earlier one.
std::vector<news::OverviewEntry> overview(int n) {
  std::vector<news::OverviewEntry> out;
  unsigned seed = 12345;
  // A fixed seed in a linear congruential step makes every run build the same overview, so rounds
  // and runs compare like for like.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < n; ++i) {
    news::OverviewEntry e;
    e.number = i + 1;
    // Times rise by one second per article, so the articles are in time order as well as number
    // order.
    e.time = 1700000000u + static_cast<unsigned>(i);
    e.bytes = 2000;
    e.lines = 40;
    e.from = "User " + std::to_string(next() % 500) + " <u@example.org>";
    e.date = "Mon, 7 Dec 2026 12:00:00 +0000";
    e.message_id = "<" + std::to_string(i) + "@bench.example>";
    // Indexes 0, 4, 8 and so on each start a subject of their own.
    if (i % 4 == 0 || i == 0) {
      e.subject = "Subject number " + std::to_string(i);
    } else {
      // The parent is any earlier article, drawn from [0, i).
      int parent = static_cast<int>(next() % static_cast<unsigned>(i));
      // Rounding the parent down to a multiple of four names the subject that parent belongs to.
      // For example, parent 7 gives "Re: Subject number 4", the same subject article 7 carries,
      // while References points at article 7 itself.
      e.subject = "Re: Subject number " + std::to_string(parent - parent % 4);
      e.references = "<" + std::to_string(parent) + "@bench.example>";
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Each loop row writes a user's login, name and directory into a table row; the size check after
// the renders relies on this being at least 30 bytes a user.
constexpr const char* kUserPage =
    "<table><velmor-loop loop=\"user list\"><tr><td><velmor-variable var=\"user list login\"></td>"
    "<td><velmor-variable var=\"user list name\"></td><td><velmor-variable var=\"user list dir\"></td></tr>"
    "<velmor-endloop></table>";

}  // namespace

int main(int argc, char** argv) {
  int articles = argc > 1 ? std::atoi(argv[1]) : 50000;
  int users = argc > 2 ? std::atoi(argv[2]) : 10000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  std::vector<news::OverviewEntry> entries = overview(articles);
  // Taken after the overview exists, so the growth reported covers building the threads and the
  // XOVER lines.
  long before = max_rss_kb();
  std::vector<double> thread_ms, xover_ms;
  std::size_t threads = 0, xover_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    std::vector<web::news::ThreadEntry> built = web::news::build_threads(entries, web::news::ThreadBy::subject);
    auto t1 = Clock::now();
    // Reset every round, so the printed size is that of one pass over the overview.
    xover_bytes = 0;
    for (const news::OverviewEntry& e : entries) xover_bytes += news::xover_line(e).size();
    auto t2 = Clock::now();
    // Counted after t2 is taken, so counting the thread starts is in neither timing.
    threads = static_cast<std::size_t>(std::count_if(built.begin(), built.end(), [](const auto& t) { return t.starts; }));
    thread_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    xover_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  long grown = max_rss_kb() - before;

  std::string text;
  for (int i = 0; i < users; ++i) {
    // One comma-separated line per user; only user0 has 1 in the last field.
    text += "user" + std::to_string(i) + ",$6$salt$hash,User Number " + std::to_string(i) + ",/home/user" +
            std::to_string(i) + "," + std::to_string(i == 0 ? 1 : 0) + "\n";
  }
  users_parse(text);
  groups_parse("#0\n%group.name: Everyone\n#1\n%group.name: Admins\n%misc.config: yes\n");
  web::PageHost host;
  std::vector<double> page_ms;
  std::size_t page_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    web::PageRequest request;
    request.user = "user0";
    request.url = "/admin/users.shtml";
    // The timing covers opening the application as well as parsing and rendering the page.
    auto t0 = Clock::now();
    auto app = web::config::open_config(request, "");
    web::PageRender page(std::move(request), host, std::move(app));
    page.start(kUserPage, "users.shtml");
    if (page.run() != web::PageStatus::done) return 1;
    page_bytes = page.output().size();
    page_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // With the default 10,000 users, a page under 300,000 bytes counts as broken and ends the run
  // with 1.
  if (page_bytes < static_cast<std::size_t>(users) * 30) {
    std::fprintf(stderr, "the user list page is too short: %zu bytes\n", page_bytes);
    return 1;
  }
  double tm = median(thread_ms), xm = median(xover_ms), pm = median(page_ms);
  std::printf("threads: %d articles in %zu threads: %.1f ms (max RSS grew %ld KB)\n", articles, threads, tm, grown);
  std::printf("xover lines of the same overview: %zu bytes, %.1f ms\n", xover_bytes, xm);
  std::printf("user list: %d users, %zu bytes: %.1f ms a page\n", users, page_bytes, pm);
  // For example, a 50 ms page for 10,000 users prints 5.00.
  std::printf("ratios webapps: threads/xover %.2f, user list ms per 1000 users %.2f\n", tm / xm, pm * 1000.0 / users);
  return 0;
}
