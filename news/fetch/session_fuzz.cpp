// The fetch session through the test driver: an upstream sends arbitrary
// bytes in arbitrary pieces (after a greeting, a login and a group's
// listing, when the first byte asks for them). Every command sent is one
// CR LF line, no ID is asked for twice or unchecked, the password goes only
// after a 381, every batch in the incoming queue holds whole articles and
// nothing hidden is left, and the run is settled once, keeping its marks
// unless it ended well.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/commit.h"
#include "core/config.h"
#include "core/filecache.h"
#include "core/globals.h"
#include "core/test_link.h"
#include "news/fetch/session.h"
#include "news/queue.h"
#include "news/store/names.h"
#include "news/store/store.h"

using namespace velmor;
using namespace velmor::news;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Scratch {
  std::string root;
  Scratch() {
    char pattern[] = "/tmp/velmor_fetch_fuzz.XXXXXX";
    root = mkdtemp(pattern);
    paths.tmp_dir = root + "/tmp";
    std::filesystem::create_directories(root + "/tmp");
    config.sock_buffer = 1024;
    config.news_client_batch = 2;
    config.news_client_batch_size = 1;
    config.news_dir_incoming = root + "/in";
    config.news_dir_outgoing = root + "/out";
    config.news_file_active = root + "/active";
    config.news_file_articles = root + "/history";
    filecache_init();
  }
  void clear() {
    for (const char* d : {"/in", "/out", "/c"}) {
      std::filesystem::remove_all(root + d);
      std::filesystem::create_directories(root + d);
    }
    news_store_load();
    news_queue_start(1700000000);
  }
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  if (size < 2) return 0;
  scratch.clear();
  const std::size_t piece = data[1] % 31 + 1;
  std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  // The dialogue up to the fetching, when asked for: the fuzzer's bytes
  // then answer GROUP (or NEWNEWS) and the ARTICLE requests.
  std::string prefix;
  if (data[0] & 1) {
    prefix = "200 hi\r\n200 reader\r\n" + std::string(data[0] & 2 ? "381 more\r\n281 ok\r\n" : "") +
             "215 list\r\na.b 2 1 y\r\n.\r\n111 20261106120005\r\n";
    if (data[0] & 4) prefix += "211 2 1 2 a.b\r\n221 ids\r\n1 <x@y>\r\n2 <z@y>\r\n.\r\n";
  }
  input = prefix + input;
  auto run = std::make_shared<FetchRun>();
  run->client.host = "up.example";
  if (data[0] & 2) {
    run->client.user = "u";
    run->client.password = "secret";
  }
  if (data[0] & 8) run->client.flags = kClientNewnews;
  run->dir = scratch.root + "/c";
  run->marks = {{"a.b", 0}, {"c.d", 5}};
  run->new_marks = run->marks;
  int settled = 0;
  run->on_settled = [&settled](FetchRun&) { ++settled; };
  server_now = 1700000000;
  std::string sent;
  {
    TestLink link(fetch_session(run));
    link.feed(input, piece);
    link.finish();
    link.advance(std::chrono::seconds(1));
    sent = link.output();
  }
  commit_run();
  check(settled == 1);
  if (!run->normal) check(run->new_marks.size() == 2);
  // One CR LF line a command; IDs checked and asked for once; the password after 381.
  std::set<std::string> asked;
  std::size_t at = 0;
  while (at < sent.size()) {
    std::size_t end = sent.find("\r\n", at);
    check(end != std::string::npos);
    std::string line = sent.substr(at, end - at);
    check(line.find_first_of("\r\n") == std::string::npos);
    if (line.starts_with("ARTICLE ")) {
      std::string id = line.substr(8);
      check(message_id_valid(id));
      check(asked.insert(id).second);
    }
    if (line.starts_with("AUTHINFO PASS")) check(input.find("381") != std::string::npos);
    check(!line.starts_with("AUTHINFO") || (data[0] & 2));
    at = end + 2;
  }
  for (const auto& e : std::filesystem::directory_iterator(scratch.root + "/in")) {
    std::string name = e.path().filename().string();
    check(name.find_first_not_of("0123456789") == std::string::npos);  // nothing half written
    std::string text = read_all(e.path().string());
    check(text.size() >= 5 && text.ends_with("\r\n.\r\n"));
  }
  return 0;
}
