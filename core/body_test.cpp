// Body readers on plain strings (whole, and a byte at a time as a slow peer
// sends them) and on a Connection's input buffer.
#include "core/body.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/test_fixture.h"
#include "core/test_link.h"

namespace velmor {
namespace {

struct Outcome {
  std::string body;
  BodyStatus status = BodyStatus::more;
  std::string left;  // input not taken
};

// Feeds `input` in pieces of `piece` bytes (0: whole), keeping what the
// reader left for the next call, as a connection's buffer does; `ended`
// marks the last piece as the peer's last bytes.
Outcome run(BodyReader& r, std::string_view input, std::size_t piece, bool ended) {
  Outcome o;
  std::string buffer;
  // Whole input is fed as one piece. An empty input still gets a piece of 1, so the reader is
  // called once on nothing.
  if (piece == 0) piece = input.size() ? input.size() : 1;
  std::size_t at = 0;
  do {
    buffer.append(input.substr(at, piece));
    at += piece;
    std::size_t used = 0;
    // ended is set only on the call that holds the last piece, so the reader sees the peer finish
    // only when every byte is in its buffer.
    o.status = r.take({.bytes = buffer, .full = false, .ended = ended && at >= input.size()}, o.body, used);
    buffer.erase(0, used);
  } while (o.status == BodyStatus::more && at < input.size());
  // at can overshoot the input size, hence the min. left joins the untaken buffer with input never
  // fed, which is non-empty only if the body settled early.
  o.left = buffer + std::string(input.substr(std::min(at, input.size())));
  return o;
}

struct DotCase {
  const char* name;
  DotBody::Options options;
  std::string input;
  std::string body;
  BodyStatus status;
  std::string left;
  bool ended = false;
};

// Each case runs whole and in pieces of one and two bytes. Splitting a CR LF, a stuffed dot or the
// terminator across calls must not change the body, the status or what is left.
TEST(DotBodyTest, LinesStuffingAndTheEndWhateverThePieces) {
  const DotBody::Options plain{}, stuffed{.unstuff = false, .crlf = true, .keep_terminator = true},
      as_sent{.unstuff = true, .crlf = false, .keep_terminator = false};
  // In the last case, ".\r\r\n" loses one CR as its line end, leaving ".\r". That is no
  // terminator, so it unstuffs to "\r" and gains CR LF. In "no terminator yet", the lone "." stays
  // untaken because it may still become the terminator.
  const DotCase cases[] = {
      {"unstuffed", plain, "a\r\n..b\r\n.c\r\n.\r\nNEXT", "a\r\n.b\r\nc\r\n", BodyStatus::done, "NEXT"},
      {"kept as sent, with its end", stuffed, "a\r\n..b\r\n.\r\n", "a\r\n..b\r\n.\r\n", BodyStatus::done, ""},
      {"bare line feeds become CR LF", plain, "a\nb\r\n.\n", "a\r\nb\r\n", BodyStatus::done, ""},
      {"line ends kept as they came", as_sent, "a\nb\r\nc\r\r\n..\n.\r\n", "a\nb\r\nc\r\r\n.\n", BodyStatus::done,
       ""},
      {"a dot inside a line is text", plain, "a.\r\n .\r\n.x.\r\n.\r\n", "a.\r\n .\r\nx.\r\n", BodyStatus::done, ""},
      {"an empty body", plain, ".\r\n", "", BodyStatus::done, ""},
      {"a first line of two dots", plain, "..\r\n.\r\n", ".\r\n", BodyStatus::done, ""},
      {"no terminator yet", plain, "a\r\n.", "a\r\n", BodyStatus::more, "."},
      {"the peer ended before the end", plain, "a\r\n.\r", "a\r\n", BodyStatus::truncated, ".\r", true},
      {"a dot and CR are no terminator", plain, "a\r\n.\r\r\n.\r\n", "a\r\n\r\r\n", BodyStatus::done, ""},
  };
  for (const DotCase& t : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
      DotBody r(t.options);
      Outcome o = run(r, t.input, piece, t.ended);
      EXPECT_EQ(o.body, t.body) << t.name << " in pieces of " << piece;
      EXPECT_EQ(o.status, t.status) << t.name << " in pieces of " << piece;
      EXPECT_EQ(o.left, t.left) << t.name << " in pieces of " << piece;
    }
  }
}

// head_end must run exactly once in every case, and its line must sit before the blank line, or
// before the end when there is no body. An empty first line ends the head with no head lines, so
// "A: 1" is body.
TEST(DotBodyTest, TheHeadIsToldLineByLineAndMayGrowAtItsEnd) {
  struct Case {
    const char* name;
    std::string input, body;
    std::vector<std::string> head;
  } cases[] = {
      {"head and body", "From: a\r\nSubject: s\r\n\r\nbody\r\n.\r\n",
       "From: a\r\nSubject: s\r\nX: added\r\n\r\nbody\r\n", {"From: a", "Subject: s"}},
      {"no body: the head ends at the terminator", "From: a\r\n.\r\n", "From: a\r\nX: added\r\n", {"From: a"}},
      {"an empty message", ".\r\n", "X: added\r\n", {}},
      {"an empty first line ends the head at once", "\r\nA: 1\r\n\r\n.\r\n", "X: added\r\n\r\nA: 1\r\n\r\n", {}},
  };
  for (const Case& t : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      DotBody r;
      std::vector<std::string> head;
      int ends = 0;
      r.head_line = [&head](std::string_view line, bool whole) {
        // run never reports a full buffer, so no line is split and every head line arrives whole.
        EXPECT_TRUE(whole);
        head.emplace_back(line);
      };
      r.head_end = [&ends](std::string& out) {
        ++ends;
        out += "X: added\r\n";
      };
      Outcome o = run(r, t.input, piece, false);
      EXPECT_EQ(o.body, t.body) << t.name;
      EXPECT_EQ(head, t.head) << t.name;
      EXPECT_EQ(ends, 1) << t.name;
      EXPECT_TRUE(r.done()) << t.name;
    }
  }
}

// take is called by hand here so that full can be set; only a full buffer lets an unended line go
// on in parts.
TEST(DotBodyTest, ALineLongerThanTheBufferGoesOnInParts) {
  DotBody r;
  std::vector<std::pair<std::string, bool>> head;
  r.head_line = [&head](std::string_view line, bool whole) { head.emplace_back(line, whole); };
  std::string out;
  std::size_t used = 0;
  // Not full: a line without its end waits.
  EXPECT_EQ(r.take({.bytes = "..Subject: lo", .full = false}, out, used), BodyStatus::more);
  EXPECT_EQ(used, 0u);
  // Full: its first part goes on, unstuffed; a CR at the end waits.
  EXPECT_EQ(r.take({.bytes = "..Subject: long\r", .full = true}, out, used), BodyStatus::more);
  // "..Subject: long\r" is 16 bytes; 15 are used because the trailing CR may be half of a CR LF.
  EXPECT_EQ(used, 15u);
  EXPECT_EQ(out, ".Subject: long");
  // The rest of that line is no line start: never a terminator, never unstuffed.
  EXPECT_EQ(r.take({.bytes = "\r\n", .full = false}, out, used), BodyStatus::more);
  // After the long line's end, "..\r\n" is a fresh line start and unstuffs to "."; the "." line
  // after it ends the body. With keep_terminator off, the final ".\r\n" in out is that unstuffed
  // line. The head has not ended, so the head is told it too.
  EXPECT_EQ(r.take({.bytes = "..\r\n.\r\n", .full = false}, out, used), BodyStatus::done);
  EXPECT_EQ(out, ".Subject: long\r\n.\r\n");
  // The long line's first part is told with whole false; its remainder is never told.
  EXPECT_EQ(head, (std::vector<std::pair<std::string, bool>>{{".Subject: long", false}, {".", true}}));
  // Complete lines in a full buffer are taken as lines.
  DotBody second;
  out.clear();
  // Even in a full buffer, complete lines are taken first. "cd" waits because pos is already past
  // 0, so used is 4.
  EXPECT_EQ(second.take({.bytes = "ab\r\ncd", .full = true}, out, used), BodyStatus::more);
  EXPECT_EQ(out, "ab\r\n");
  EXPECT_EQ(used, 4u);
}

// A zero length takes nothing, and a count that ends mid-stream leaves the rest, even a dot line,
// for the next command.
TEST(CountedBodyTest, ExactlyItsLength) {
  struct Case {
    std::uint64_t length;
    std::string input;
    bool ended;
    std::string body;
    BodyStatus status;
    std::string left;
  } cases[] = {
      {5, "hello world", false, "hello", BodyStatus::done, " world"},
      {5, "hel", false, "hel", BodyStatus::more, ""},
      {5, "hel", true, "hel", BodyStatus::truncated, ""},
      {0, "next", false, "", BodyStatus::done, "next"},
      {3, "a\r\n.\r\n", false, "a\r\n", BodyStatus::done, ".\r\n"},
  };
  for (const Case& t : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      CountedBody r(t.length);
      Outcome o = run(r, t.input, piece, t.ended);
      EXPECT_EQ(o.body, t.body) << t.length << " " << t.input;
      EXPECT_EQ(o.status, t.status) << t.length << " " << t.input;
      EXPECT_EQ(o.left, t.left) << t.length << " " << t.input;
    }
  }
  // An until-close body never finishes before the peer's end; after it, everything fed is the
  // body.
  UntilCloseBody until;
  EXPECT_EQ(run(until, "abc", 1, false).status, BodyStatus::more);
  Outcome o = run(until, "def", 1, true);
  EXPECT_EQ(o.status, BodyStatus::done);
  EXPECT_EQ(o.body, "def");
}

// A session that reads a counted body after a "BODY n" line, then a dot
// body after "DOT", then goes back to lines: what a protocol does.
class BodySession final : public Session {
 public:
  std::vector<std::string> got;
  std::unique_ptr<BodyReader> body;
  std::string text;
  // A body in progress comes before lines. more returns to wait for input. Any settled status
  // records the body with its outcome, then loops to read lines in the same call, as the buffer
  // may already hold the next command.
  void on_input(Connection& c) override {
    for (;;) {
      if (body) {
        BodyStatus s = body->read(c, text);
        if (s == BodyStatus::more) return;
        got.push_back((s == BodyStatus::done ? "body:" : "cut:") + text);
        text.clear();
        body.reset();
        continue;
      }
      std::string_view line;
      // Anything but a complete line ends this pass.
      if (c.read_line(line) != LineResult::line) return;
      if (line.starts_with("BODY ")) {
        body = std::make_unique<CountedBody>(std::stoull(std::string(line.substr(5))));
      } else if (line == "DOT") {
        body = std::make_unique<DotBody>();
      } else {
        got.emplace_back(line);
      }
    }
  }
};

using BodyOnAConnection = SuiteTest;

TEST_F(BodyOnAConnection, TakesItsBytesAndLeavesTheNextCommand) {
  auto made = std::make_unique<BodySession>();
  BodySession& s = *made;
  TestLink link(std::move(made), 16);  // a small buffer: a long dot line goes on in parts
  // Fed three bytes at a time: "ab\r\nc" is exactly the 5 counted bytes, so NEXT is read as a
  // line. The 40-byte line exceeds the 16-byte buffer yet arrives joined in the body. BODY 9 gets
  // only the 5 bytes "short" before finish, so it is recorded as cut.
  link.feed("BODY 5\r\nab\r\ncNEXT\r\nDOT\r\n" + std::string(40, 'x') + "\r\n..y\r\n.\r\nLAST\r\nBODY 9\r\nshort", 3);
  link.finish();
  EXPECT_EQ(s.got, (std::vector<std::string>{"body:ab\r\nc", "NEXT", "body:" + std::string(40, 'x') + "\r\n.y\r\n",
                                             "LAST", "cut:short"}));
}

}  // namespace
}  // namespace velmor
