/*
 * Checks the proxy cache from its file names and index lines, through the store decision, to the
 * Store itself. Helpers parse request and response heads from text and build 200 heads. The
 * CacheStore fixture gives each case a scratch directory and a MIME map, fills entries through
 * store, send and finish, and reads them back through answer. commit_run is called wherever
 * pending work must finish first, since dirty state, saves and file number reuse wait on it. Times
 * are fixed at kNow, so every date and deadline compares exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/commit.h"
#include "core/fileio.h"
#include "core/mime.h"
#include "core/test_files.h"
#include "core/test_fixture.h"
#include "http/date.h"
#include "proxy/cache/index.h"
#include "proxy/cache/policy.h"
#include "proxy/cache/service.h"
#include "proxy/cache/store.h"

namespace velmor::proxy::cache {
namespace {

using testing_files::read_file;
using testing_files::ScratchDir;
using testing_files::write_file;

// A fixed clock; every date and deadline below is computed from it.
constexpr std::time_t kNow = 1'700'000'000;

http::RequestHead request(std::string text) {
  http::RequestParser p;
  // Request texts carry no line end, so two CRLFs close the head.
  EXPECT_EQ(p.parse(text + "\r\n\r\n"), http::HeadResult::complete) << text;
  return p.head;
}

http::ResponseHead response(std::string text) {
  http::ResponseParser p;
  // Response texts already end each header with CRLF, so one more closes the head.
  EXPECT_EQ(p.parse(text + "\r\n"), http::HeadResult::complete) << text;
  return p.head;
}

std::string ok(std::size_t length, std::string more = "") {
  // Extra headers come before the default Content-Type, so a Content-Type given in more is the
  // first of two.
  return "HTTP/1.1 200 OK\r\n" + more + "Content-Type: text/html\r\nContent-Length: " + std::to_string(length) + "\r\n";
}

// ---- files and the index ----------------------------------------------------------

TEST(CacheIndex, FileNames) {
  // The expected names fit a first directory of n/1024 (70000 gives 068) and a second that grows
  // every 64 numbers (1023 gives 015, 1024 gives 016) and wraps, as 70000/64 = 1093 showing as 069
  // does; the file name is n in 12 digits.
  EXPECT_EQ(cache_file_path("/c", 70000), "/c/068/069/000000070000");
  EXPECT_EQ(cache_file_path("/c", 0), "/c/000/000/000000000000");
  EXPECT_EQ(cache_file_path("/c", 1023), "/c/000/015/000000001023");
  EXPECT_EQ(cache_file_path("/c", 1024), "/c/001/016/000000001024");
}

TEST(CacheIndex, LinesReadBackAndBadOnesAreDropped) {
  IndexEntry a{"http://a/x", 100, 200, 4015, 12, kLocked | kExplicitExpiry, 7};
  IndexEntry b{"http://b/", 5, 6, 4095, 1, 0, 0};
  std::string good = index_line(a) + index_line(b);
  // Fields are tab-separated in IndexEntry order, and the two flags together are written as 5.
  EXPECT_EQ(index_line(a), "http://a/x\t100\t200\t4015\t12\t5\t7\n");
  // dropped starts at 99 to show that parse_index sets it rather than adding to it.
  std::size_t dropped = 99;
  EXPECT_EQ(parse_index(good, &dropped), (std::vector<IndexEntry>{a, b}));
  EXPECT_EQ(dropped, 0u);

  // A line whose file number or URL an earlier good line already holds is dropped, so the first
  // holder keeps it; a number with a trailing blank is dropped too.
  const char* bad[] = {
      "garbage",
      "http://c/\t1\t2\t3\t4\t0",          // six fields
      "http://c/\t1\t2\t3\t4\t0\t9\textra",  // eight
      "http://c/\t1\t2\t3\t0\t0\t9",       // size 0
      "http://c/\t1\t2\t3\t4\t0\t-1",      // file number out of range
      "http://c/\t1\t2\t3\t4\t0\t1000000000",
      "http://c/\t1\t2\t3\t4\t0\t7",       // number taken by a
      "http://a/x\t1\t2\t3\t4\t0\t9",      // URL taken by a
      "http://c/\tx\t2\t3\t4\t0\t9",
      "\t1\t2\t3\t4\t0\t9",                 // no URL
      "http://c/\t1\t2\t3\t4 \t0\t9",
  };
  std::string text = good;
  for (const char* line : bad) text += std::string(line) + "\n";
  EXPECT_EQ(parse_index(text, &dropped), (std::vector<IndexEntry>{a, b}));
  // Every bad line is counted: 11 here.
  EXPECT_EQ(dropped, std::size(bad));
}

// ---- the store decision -------------------------------------------------------------

TEST(CachePolicy, NotStored) {
  struct Case {
    const char* request;
    std::string response;
    const char* url;
    Verdict verdict;
  };
  // The Expires below lies 59 seconds past this Date and still counts as expired, as does an
  // unparsable Expires of 0.
  const std::string date = "Date: " + http::http_date(kNow) + "\r\n";
  // 102401 is one byte over the 100 * 1024 = 102400 limit in the policy; two Content-Length
  // values, a length of 0 or no length at all each give no_length.
  const Case cases[] = {
      {"POST /x HTTP/1.1", ok(5), "http://h/x", Verdict::not_get},
      {"HEAD /x HTTP/1.1", ok(5), "http://h/x", Verdict::not_get},
      {"GET /x HTTP/1.1", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n", "http://h/x", Verdict::status},
      {"GET /x HTTP/1.1", "HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 0\r\n", "http://h/x", Verdict::status},
      {"GET /x HTTP/1.1", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "http://h/x", Verdict::transfer_encoding},
      {"GET /x HTTP/1.1", ok(5, "Content-Encoding: gzip\r\n"), "http://h/x", Verdict::content_encoding},
      {"GET /x HTTP/1.1", "HTTP/1.1 200 OK\r\n", "http://h/x", Verdict::no_length},
      {"GET /x HTTP/1.1", ok(0), "http://h/x", Verdict::no_length},
      {"GET /x HTTP/1.1", ok(5, "Content-Length: 6\r\n"), "http://h/x", Verdict::no_length},
      {"GET /x HTTP/1.1", ok(102401), "http://h/x", Verdict::too_large},
      {"GET /x HTTP/1.1", ok(5, "Cache-Control: no-store\r\n"), "http://h/x", Verdict::not_shared},
      {"GET /x HTTP/1.1", ok(5, "Cache-Control: public, private\r\n"), "http://h/x", Verdict::not_shared},
      {"GET /x HTTP/1.1", ok(5, "Cache-Control: no-cache=\"Set-Cookie\"\r\n"), "http://h/x", Verdict::not_shared},
      {"GET /x HTTP/1.1", ok(5, "Set-Cookie: a=b\r\n"), "http://h/x", Verdict::not_shared},
      {"GET /x HTTP/1.1", ok(5, "Vary: Accept-Language\r\n"), "http://h/x", Verdict::not_shared},
      {"GET /x HTTP/1.1\r\nAuthorization: Basic eDp5", ok(5), "http://h/x", Verdict::authorization},
      {"GET /x HTTP/1.1", ok(5, "WWW-Authenticate: Basic realm=x\r\n"), "http://h/x", Verdict::authorization},
      {"GET /x HTTP/1.1", ok(5, "Cache-Control: max-age=0\r\n"), "http://h/x", Verdict::expired},
      {"GET /x HTTP/1.1", ok(5, date + "Expires: " + http::http_date(kNow + 59) + "\r\n"), "http://h/x",
       Verdict::expired},
      {"GET /x HTTP/1.1", ok(5, "Expires: 0\r\n"), "http://h/x", Verdict::expired},
      {"GET /x?q HTTP/1.1", ok(5), "http://h/x?q", Verdict::query_no_expiry},
      {"GET /x HTTP/1.1", ok(5), "http://h/x\ty", Verdict::url},
  };
  // With 0 as its first value the policy refuses a query URL with no expiry, and a URL holding a
  // tab, the index field separator, gets the url verdict.
  StorePolicy policy{0, 100 * 1024, true};
  for (const Case& c : cases)
    EXPECT_EQ(decide_store(request(c.request), c.url, response(c.response), policy, kNow).verdict, c.verdict)
        << c.request << " / " << c.response;
  // A policy whose third value is false refuses even a plain 200, with the group verdict.
  EXPECT_EQ(decide_store(request("GET / HTTP/1.1"), "http://h/", response(ok(5)), {0, 0, false}, kNow).verdict,
            Verdict::group);
}

TEST(CachePolicy, StoredWithTheirExpiry) {
  struct Case {
    std::string response;
    const char* url;
    int strict;
    std::optional<std::time_t> expires;
  };
  // Date is 1000 s behind kNow and Expires 2600 s ahead, a lifetime of 3600 s from the origin's
  // own Date, so the entry expires at kNow + 3600.
  const std::string date = "Date: " + http::http_date(kNow - 1000) + "\r\n";
  // 102400 bytes, exactly the limit, is stored, and s-maxage wins over max-age; with a first value
  // of 1 a query URL with no expiry is stored, and with 4 so is max-age=0, both without a
  // deadline.
  const Case cases[] = {
      {ok(102400), "http://h/x", 0, std::nullopt},
      {ok(5, "Cache-Control: public, max-age=600\r\n"), "http://h/x", 0, kNow + 600},
      {ok(5, "Cache-Control: s-maxage=60, max-age=600\r\n"), "http://h/x", 0, kNow + 60},
      // the origin's lifetime, measured from its own Date
      {ok(5, date + "Expires: " + http::http_date(kNow + 2600) + "\r\n"), "http://h/x", 0, kNow + 3600},
      {ok(5, "Cache-Control: max-age=600\r\n"), "http://h/x?q", 0, kNow + 600},
      {ok(5), "http://h/x?q", 1, std::nullopt},
      {ok(5, "Cache-Control: max-age=0\r\n"), "http://h/x", 4, std::nullopt},
      {ok(5, "Vary: accept-encoding\r\n"), "http://h/x", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    Decision d = decide_store(request("GET /x HTTP/1.1"), c.url, response(c.response), {c.strict, 100 * 1024, true}, kNow);
    EXPECT_EQ(d.verdict, Verdict::store) << c.response;
    EXPECT_EQ(d.expires, c.expires) << c.response;
  }
}

TEST(CachePolicy, WhichRequestsMayBeAnswered) {
  struct Case {
    const char* request;
    bool answer;
  };
  const Case cases[] = {
      {"GET /x HTTP/1.1", true},
      {"GET /x HTTP/1.1\r\nCache-Control: max-age=30", true},
      {"HEAD /x HTTP/1.1", false},
      {"POST /x HTTP/1.1", false},
      {"GET /x HTTP/1.1\r\nAuthorization: Basic eDp5", false},
      {"GET /x HTTP/1.1\r\nPragma: no-cache", false},
      {"GET /x HTTP/1.1\r\nCache-Control: no-cache", false},
      {"GET /x HTTP/1.1\r\nCache-Control: max-age=0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(may_answer(request(c.request)), c.answer) << c.request;
}

// ---- the store ---------------------------------------------------------------------

class CacheStore : public SuiteTest {
 protected:
  void SetUp() override {
    SuiteTest::SetUp();
    mime_map_parse("text/html  html  faf  .html\nimage/gif  gif  695  .gif\n");
  }
  void TearDown() override {
    mime_map_clear();
    SuiteTest::TearDown();
  }
  // Declared before dir and index, which are built from its path, so the member order matters.
  ScratchDir scratch;
  std::string dir = (scratch.path() / "cache").string();
  std::string index = (scratch.path() / "index").string();

  StoreSettings settings() {
    StoreSettings s;
    s.dir = dir;
    s.index = index;
    return s;
  }
  // Fills `url` with `body` through a GET; true when the entry was kept.
  bool fill(Store& store, const std::string& url, const std::string& body, std::string more = "",
            std::time_t now = kNow) {
    // store gives no filler when the answer is not to be kept; finish reports whether the body was
    // kept, which needs it to match the announced length.
    auto f = store.store(request("GET / HTTP/1.1"), url, response(ok(body.size(), more)), true, now);
    if (!f) return false;
    f->send(body);
    return f->finish();
  }
  // The whole answer from the store, or "" for a miss.
  std::string get(Store& store, const std::string& url, std::string headers = "", std::time_t now = kNow) {
    OutputRecord out;
    // A miss returns false and gives ""; an output that can't be flattened shows as "unreadable".
    if (!store.answer(request("GET / HTTP/1.1" + headers), url, out, now)) return "";
    return out.flatten().value_or("unreadable");
  }
  static std::string body_of(const std::string& answer) {
    std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
  }
};

TEST_F(CacheStore, MissThenByteExactHit) {
  Store store(settings());
  // The length is given so the NUL byte stays in the body; the CR and LF check that the body is
  // passed on byte for byte.
  std::string body("a\0b\r\n<html>", 11);
  EXPECT_EQ(get(store, "http://h/x"), "");
  EXPECT_TRUE(fill(store, "http://h/x", body));
  std::string hit = get(store, "http://h/x");
  // Hits come back as HTTP/1.0 with Last-Modified set to the fill time.
  EXPECT_EQ(hit.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_NE(hit.find("\r\nContent-Length: 11\r\nContent-Type: text/html\r\nLast-Modified: " + http::http_date(kNow) +
                     "\r\n"),
            std::string::npos);
  std::string head = hit.substr(0, hit.find("\r\n\r\n") + 4);
  // Every LF in the head must follow a CR.
  for (std::size_t i = head.find('\n'); i != std::string::npos; i = head.find('\n', i + 1)) EXPECT_EQ(head[i - 1], '\r');
  EXPECT_EQ(body_of(hit), body);
  EXPECT_EQ(store.total(), 11u);
  // The first entry takes file number 0, and its file holds only the body.
  EXPECT_EQ(read_file(cache_file_path(dir, 0)), body);
}

TEST_F(CacheStore, BodyOfAnotherLengthIsNotKept) {
  Store store(settings());
  ASSERT_TRUE(fill(store, "http://h/short", "abc"));
  struct Case {
    std::size_t announced;
    std::string sent;
  };
  // 10 announced with 5 sent, 3 with 6, and 4 with none: each mismatch leaves no entry.
  for (const Case& c : {Case{10, "short"}, Case{3, "longer"}, Case{4, ""}}) {
    auto f = store.store(request("GET / HTTP/1.1"), "http://h/y", response(ok(c.announced)), true, kNow);
    ASSERT_TRUE(f);
    f->send(c.sent);
    EXPECT_FALSE(f->finish());
    EXPECT_EQ(store.find("http://h/y"), nullptr);
    EXPECT_EQ(get(store, "http://h/y"), "");
  }
  {  // dropped unfinished: the exchange failed
    // A filler dropped without finish, as when the exchange fails, stores nothing either.
    auto f = store.store(request("GET / HTTP/1.1"), "http://h/y", response(ok(3)), true, kNow);
    f->send("abc");
  }
  EXPECT_EQ(store.find("http://h/y"), nullptr);
  // Only the 3 bytes of abc remain in the total.
  EXPECT_EQ(store.total(), 3u);
}

TEST_F(CacheStore, IfModifiedSince) {
  Store store(settings());
  ASSERT_TRUE(fill(store, "http://h/x", "body"));
  struct Case {
    std::string since;
    bool not_modified;
  };
  // A date at or after the fill time's Last-Modified gives 304 with no body; an earlier or
  // unparsable one gives the full body.
  const Case cases[] = {
      {http::http_date(kNow + 10), true},
      {http::http_date(kNow), true},
      {http::http_date(kNow - 10), false},
      {"yesterday", false},
  };
  for (const Case& c : cases) {
    std::string answer = get(store, "http://h/x", "\r\nIf-Modified-Since: " + c.since);
    EXPECT_EQ(answer.starts_with("HTTP/1.0 304 Not Modified\r\n"), c.not_modified) << c.since;
    EXPECT_EQ(body_of(answer), c.not_modified ? "" : "body") << c.since;
  }
}

TEST_F(CacheStore, ExpiryOnHits) {
  Store store(settings());
  ASSERT_TRUE(fill(store, "http://h/deadline", "d", "Cache-Control: max-age=600\r\n"));
  ASSERT_TRUE(fill(store, "http://h/plain", "p"));
  EXPECT_EQ(body_of(get(store, "http://h/deadline", "", kNow + 599)), "d");
  EXPECT_EQ(body_of(get(store, "http://h/plain", "", kNow + 599)), "p");
  EXPECT_EQ(store.find("http://h/deadline")->data.expires, kNow + 600);  // a hit does not move a deadline
  EXPECT_EQ(store.find("http://h/plain")->data.expires, kNow + 599);     // but marks a last use
  // At exactly kNow + 600 the deadline has passed, so the hit misses and the entry goes.
  EXPECT_EQ(get(store, "http://h/deadline", "", kNow + 600), "");
  EXPECT_EQ(store.find("http://h/deadline"), nullptr);
}

TEST_F(CacheStore, FileMissingOrOfAnotherLengthDropsTheEntry) {
  Store store(settings());
  ASSERT_TRUE(fill(store, "http://h/gone", "1234"));
  ASSERT_TRUE(fill(store, "http://h/cut", "1234"));
  // gone has file 0 and cut has file 1; a missing file, or a 2-byte file for a 4-byte entry, drops
  // the entry on its next hit, so total falls to 0.
  std::filesystem::remove(cache_file_path(dir, 0));
  write_file(cache_file_path(dir, 1), "12");
  for (const char* url : {"http://h/gone", "http://h/cut"}) {
    EXPECT_EQ(get(store, url), "") << url;
    EXPECT_EQ(store.find(url), nullptr) << url;
  }
  EXPECT_EQ(store.total(), 0u);
}

TEST_F(CacheStore, WhatAnAnswerDoesToTheStoredEntry) {
  struct Case {
    const char* request;
    std::string response;
    bool kept_old;  // the old body still answers
    bool stored;    // a fill was offered
  };
  // A GET 200 replaces the old body, and a 404 to GET or a 200 to POST removes it; a 503, a HEAD,
  // or a POST answered 500 leaves it.
  const Case cases[] = {
      {"GET / HTTP/1.1", ok(3), false, true},
      {"GET / HTTP/1.1", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n", false, false},
      {"GET / HTTP/1.1", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n", true, false},
      {"HEAD / HTTP/1.1", ok(3), true, false},
      {"POST / HTTP/1.1", ok(3), false, false},
      {"POST / HTTP/1.1", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n", true, false},
  };
  for (const Case& c : cases) {
    // A new store per case, so each starts from the same old entry.
    Store store(settings());
    ASSERT_TRUE(fill(store, "http://h/x", "old"));
    auto f = store.store(request(c.request), "http://h/x", response(c.response), true, kNow);
    EXPECT_EQ(f != nullptr, c.stored) << c.request << c.response;
    EXPECT_EQ(body_of(get(store, "http://h/x")) == "old", c.kept_old) << c.request << c.response;
  }
  Store store(settings());
  ASSERT_TRUE(fill(store, "http://h/x", "old"));
  // Once locked, no fill is offered, remove fails and the old body still answers.
  store.set_locked("http://h/x", true);
  EXPECT_EQ(store.store(request("GET / HTTP/1.1"), "http://h/x", response(ok(3)), true, kNow), nullptr);
  EXPECT_FALSE(store.remove("http://h/x"));
  EXPECT_EQ(body_of(get(store, "http://h/x")), "old");
}

TEST_F(CacheStore, NumberReusedOnlyAfterItsLastReaderAndASave) {
  Store store(settings());
  ASSERT_TRUE(fill(store, "http://h/a", "aaaa"));
  // Lets the fill's pending work finish before the read and the save.
  commit_run();
  OutputRecord reader;
  // The answer holds a use on file 0 until the output is cleared.
  ASSERT_TRUE(store.answer(request("GET / HTTP/1.1"), "http://h/a", reader, kNow));
  EXPECT_EQ(store.find("http://h/a")->users, 1);
  ASSERT_TRUE(store.remove("http://h/a"));
  // This save leaves a out of the index while the reader still holds file 0.
  ASSERT_TRUE(store.save(kNow));
  commit_run();
  ASSERT_TRUE(fill(store, "http://h/b", "bb"));
  EXPECT_EQ(store.find("http://h/b")->data.file, 1u);  // 0 still has a reader
  // The reader still gets the removed entry's body: its last 4 bytes are aaaa.
  EXPECT_EQ(reader.flatten().value_or("").substr(reader.flatten().value_or("").size() - 4), "aaaa");
  reader.clear();  // the range is sent: the use goes back
  ASSERT_TRUE(fill(store, "http://h/c", "c"));
  EXPECT_EQ(store.find("http://h/c")->data.file, 2u);  // not before an index without it is saved
  commit_run();
  ASSERT_TRUE(store.save(kNow));
  commit_run();
  ASSERT_TRUE(fill(store, "http://h/d", "d"));
  // With the reader gone and a later save done, file 0 is free again and is taken first.
  EXPECT_EQ(store.find("http://h/d")->data.file, 0u);
}

TEST_F(CacheStore, SavedIndexReloads) {
  {
    Store store(settings());
    ASSERT_TRUE(fill(store, "http://h/a", "aaaa", "Cache-Control: max-age=600\r\n"));
    ASSERT_TRUE(fill(store, "http://h/b", "bb"));
    // Never finished: c is dropped when the filler leaves scope, so it never reaches the index.
    auto unfinished = store.store(request("GET / HTTP/1.1"), "http://h/c", response(ok(1)), true, kNow);
    EXPECT_FALSE(store.dirty());  // nothing for the index before the bodies are synced
    commit_run();
    EXPECT_TRUE(store.dirty());
    ASSERT_TRUE(store.save(kNow));
    commit_run();
    EXPECT_FALSE(store.dirty());
  }
  // Both added lines are dropped on load: the junk, and z, whose file number 0 belongs to a.
  write_file(index, read_file(index) + "junk line\nhttp://h/z\t1\t2\t3\t4\t0\t0\n");
  Store again(settings());
  EXPECT_EQ(again.load(), 2u);
  EXPECT_EQ(again.count(), 2u);
  // 4 + 2 bytes, for a and b.
  EXPECT_EQ(again.total(), 6u);
  EXPECT_EQ(again.find("http://h/a")->data.expires, kNow + 600);
  EXPECT_EQ(body_of(get(again, "http://h/b")), "bb");
  ASSERT_TRUE(fill(again, "http://h/new", "n"));
  // Numbers 0 and 1 belong to a and b, so the next fill takes 2.
  EXPECT_EQ(again.find("http://h/new")->data.file, 2u);
}

TEST_F(CacheStore, AFailedSaveLeavesTheOldOrTheNewIndex) {
  // Each of write, sync and rename is made to fail at its first, second and third call, each time
  // with a fresh directory and store.
  for (sysio::Op op : {sysio::Op::write, sysio::Op::sync, sysio::Op::rename}) {
    for (std::uint64_t n = 1; n <= 3; ++n) {
      std::filesystem::remove_all(dir);
      std::filesystem::remove(index);
      Store store(settings());
      ASSERT_TRUE(fill(store, "http://h/old", "o"));
      commit_run();
      ASSERT_TRUE(store.save(kNow));
      commit_run();
      std::string old_text = read_file(index);
      ASSERT_TRUE(fill(store, "http://h/new", "n"));
      commit_run();
      sysio::fail_nth(op, n);
      store.save(kNow);
      commit_run();
      sysio::reset();
      std::string now_text = read_file(index);
      // A save that lands puts the new entry's line ahead of the old text.
      std::string new_text = index_line(store.find("http://h/new")->data) + old_text;
      EXPECT_TRUE(now_text == old_text || now_text == new_text) << static_cast<int>(op) << " " << n;
      if (now_text == old_text) {
        EXPECT_TRUE(store.dirty()) << "a save that did not land is tried again";
      }
      // Whatever failed, no temporary index is left beside the real one.
      EXPECT_FALSE(std::filesystem::exists(scratch.path() / ".index.new"));
    }
  }
}

TEST_F(CacheStore, ExpiryWalk) {
  StoreSettings s = settings();
  // html expiry 1 and image expiry 0; kNow + 3601 below is one second past an hour after the
  // fills.
  s.expiry_html = 1;
  s.expiry_images = 0;
  Store store(s);
  ASSERT_TRUE(fill(store, "http://h/deadline", "1", "Cache-Control: max-age=60\r\n"));
  ASSERT_TRUE(fill(store, "http://h/page", "2"));
  ASSERT_TRUE(fill(store, "http://h/picture", "3", "Content-Type: image/gif\r\n"));
  ASSERT_TRUE(fill(store, "http://h/locked", "4", "Cache-Control: max-age=60\r\n"));
  ASSERT_TRUE(fill(store, "http://h/lost", "5"));
  store.set_locked("http://h/locked", true);
  std::filesystem::remove(cache_file_path(dir, store.find("http://h/lost")->data.file));
  // Steps until expiry_step reports nothing more to do.
  while (store.expiry_step(kNow + 3601, 2)) {
  }
  std::vector<std::string> left;
  for (const char* url : {"http://h/deadline", "http://h/page", "http://h/picture", "http://h/locked", "http://h/lost"})
    if (store.find(url)) left.push_back(url);
  // The max-age=60 entry and the html page have expired, and lost has no file; the gif under image
  // expiry 0 and the locked entry stay.
  EXPECT_EQ(left, (std::vector<std::string>{"http://h/picture", "http://h/locked"}));
}

TEST_F(CacheStore, SizeLimitRemovesTheLongestUnusedFirst) {
  StoreSettings s = settings();
  // Four 4-byte entries make 16 bytes against a limit of 10.
  s.size_limit = 10;
  Store store(s);
  ASSERT_TRUE(fill(store, "http://h/deadline", "dddd", "Cache-Control: max-age=9999\r\n", kNow - 40));
  ASSERT_TRUE(fill(store, "http://h/a", "aaaa", "", kNow - 30));
  ASSERT_TRUE(fill(store, "http://h/b", "bbbb", "", kNow - 20));
  ASSERT_TRUE(fill(store, "http://h/c", "cccc", "", kNow - 10));
  get(store, "http://h/a", "", kNow - 5);  // a was used last
  EXPECT_TRUE(store.over_size());
  // Entries go by oldest last use: deadline (kNow - 40), then b (kNow - 20), since a's hit moved
  // it to kNow - 5; at 8 bytes the limit is met and trimming stops.
  while (store.trim_step(1)) {
  }
  EXPECT_EQ(store.total(), 8u);
  EXPECT_EQ(store.find("http://h/deadline"), nullptr);  // a deadline ahead does not spare it
  EXPECT_EQ(store.find("http://h/b"), nullptr);
  EXPECT_NE(store.find("http://h/a"), nullptr);
}

}  // namespace
}  // namespace velmor::proxy::cache
