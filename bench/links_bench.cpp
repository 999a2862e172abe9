// The cache requests' link scanner on one core: MB of HTML read per second
// from a page of ordinary markup with a link every few hundred bytes
// (relative, absolute, images), the median of ROUNDS.
//
//   links_bench [MB [ROUNDS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "proxy/cache/links.h"

int main(int argc, char** argv) {
  const int mb = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::string piece;
  for (int i = 0; i < 10; ++i)
    piece += "<p class=\"text\">Some words of an ordinary page, with <b>markup</b> and an <a href=\"../sec" +
             std::to_string(i) + "/page.html?x=1&amp;y=2\">relative link</a>, an <img src=\"/img/p" +
             std::to_string(i) + ".gif\" alt=\"picture\"> and <a href=\"http://other.example/doc" + std::to_string(i) +
             ".html#part\">another host</a>.</p>\n";
  std::string page;
  while (page.size() < 256 * 1024) page += piece;
  const std::size_t pages = (static_cast<std::size_t>(mb) << 20) / page.size() + 1;
  std::vector<double> rates;
  std::size_t found = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < pages; ++i)
      found += velmor::proxy::cache::scan_links(page, "http://site.example/a/b/index.html", 1u << 30).size();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rates.push_back(static_cast<double>(pages * page.size()) / (1 << 20) / seconds);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("link scan: %.1f MB/s (%zu links a page)\n", rates[rates.size() / 2], found / pages / rounds);
  std::printf("ratios links: scan_mb_s=%.1f\n", rates[rates.size() / 2]);
  return found ? 0 : 1;
}
