// What signing costs: messages per second through the outgoing queue's
// signer (the message read as the queue keeps it, its body hashed relaxed,
// the header signed) for a 4 KB and a 1 MB message, with a 2048-bit RSA
// key and with an Ed25519 key, on one core. Also the rate of the body hash
// alone over the 1 MB message (MB/s), which bounds the large message's
// rate. Prints the medians of ROUNDS.
//
//   dkim_bench [MESSAGES [ROUNDS]]   (the 1 MB message gets MESSAGES / 50, at least 2)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/source.h"
#include "mail/dkim/dkim.h"

using namespace velmor::mail::dkim;

namespace {

// A queued message of about `size` bytes: a usual header, then lines of text.
std::string message(std::size_t size) {
  std::string m =
      "Received: from 192.168.1.20\r\n\tby mail.site.example with ESMTP; Mon, 7 Dec 2026 10:00:00 +0000\r\n"
      "From: Ann Example <ann@site.example>\r\nTo: Bob <bob@remote.example>\r\nCc: carl@remote.example\r\n"
      "Subject: The report for this week\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\n"
      "Message-ID: <20261207100000.1234@site.example>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  while (m.size() < size) m += "The figures are in the table below, as every week; nothing unusual.  \r\n";
  return m + ".\r\n";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double signing_rate(const std::string& text, const Key& key, int count) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    velmor::TextSource in(text);
    Scanned scanned = scan_message(in, 0, Form::queued, Canon::relaxed);
    if (sign(scanned, {"site.example", "bench", &key}, 1700000000).empty()) std::exit(1);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return count / took.count();
}

double hash_rate(const std::string& text, int count) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    BodyHash hash(Canon::relaxed);
    hash.add(text);
    if (hash.finish().empty()) std::exit(1);
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return count * (text.size() / 1e6) / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int large_count = std::max(2, count / 50);
  Key rsa = Key::generate(Algorithm::rsa_sha256);
  Key ed = Key::generate(Algorithm::ed25519_sha256);
  if (!rsa || !ed) return 1;
  std::string small = message(4096), large = message(1 << 20);
  std::vector<double> rs, es, rl, el, h;
  for (int r = 0; r < rounds; ++r) {
    rs.push_back(signing_rate(small, rsa, count));
    es.push_back(signing_rate(small, ed, count));
    rl.push_back(signing_rate(large, rsa, large_count));
    el.push_back(signing_rate(large, ed, large_count));
    h.push_back(hash_rate(large, large_count));
  }
  std::printf("%-28s %12s %12s\n", "(messages/s)", "rsa-sha256", "ed25519");
  std::printf("%-28s %12.0f %12.0f\n", "4 KB message", median(rs), median(es));
  std::printf("%-28s %12.1f %12.1f\n", "1 MB message", median(rl), median(el));
  std::printf("relaxed body hash: %.0f MB/s\n", median(h));
  std::printf("ratios dkim: rsa_4k_per_s=%.0f ed25519_4k_per_s=%.0f rsa_1m_per_s=%.1f ed25519_1m_per_s=%.1f"
              " ed25519/rsa_4k=%.2f body_hash_mb_per_s=%.0f\n",
              median(rs), median(es), median(rl), median(el), median(es) / median(rs), median(h));
  return 0;
}
