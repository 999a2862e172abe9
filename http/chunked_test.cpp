/*
 * Tests the chunked decoder on whole bodies, on input given one byte per call, and under small
 * limits. It also checks that the encoder pieces and the output of ChunkedSink decode back to the
 * same body and trailers. The used counts show how much input each result consumes, which a caller
 * drops before the next feed.
 */
#include "http/chunked.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/test_files.h"

namespace velmor::http {
namespace {

// Maps a result to its name, so that a failing EXPECT_STREQ prints a readable value.
const char* name(ChunkResult r) {
  switch (r) {
    case ChunkResult::need_more: return "need_more";
    case ChunkResult::done: return "done";
    case ChunkResult::too_big: return "too_big";
    case ChunkResult::bad: return "bad";
  }
  return "?";
}

// The sizes are 4 for "Wiki", 5 for "pedia" and E (14) for " in\r\n\r\nchunks.". The CR LFs inside
// the third chunk are data, not line ends.
const std::string kWiki = "4\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n\r\n";

TEST(ChunkedDecoder, WholeBodiesGoodAndBad) {
  struct Case {
    std::string text;
    ChunkResult result;
    std::string body;  // decoded, when done
    std::size_t used;  // when done or need_more
  } cases[] = {
      {kWiki, ChunkResult::done, "Wikipedia in\r\n\r\nchunks.", kWiki.size()},
      {"5;name=value\r\nhello\r\n0\r\n\r\n", ChunkResult::done, "hello", 26},
      {"5 ;ext\r\nhello\r\n0\r\n\r\n", ChunkResult::done, "hello", 20},
      {"0005\r\nhello\r\n000\r\n\r\n", ChunkResult::done, "hello", 20},
      {"A\r\n0123456789\r\n0\r\n\r\n", ChunkResult::done, "0123456789", 20},
      // Trailers, and the next message right behind the body.
      {"3\r\nabc\r\n0\r\nExpires: x\r\nX-Sum: 1\r\n\r\nGET / HTTP/1.1", ChunkResult::done, "abc", 35},
      {"5\r\nhel", ChunkResult::need_more, "", 6},
      {"5\r\nhello\r", ChunkResult::need_more, "", 8},
      {"5\r\nhello\r\n0\r", ChunkResult::need_more, "", 10},
      // Sizes that other parsers read differently.
      {"0x5\r\nhello\r\n0\r\n\r\n", ChunkResult::bad, "", 0},
      {"+5\r\nhello\r\n0\r\n\r\n", ChunkResult::bad, "", 0},
      {" 5\r\nhello\r\n0\r\n\r\n", ChunkResult::bad, "", 0},
      {"-1\r\n", ChunkResult::bad, "", 0},
      {"\r\nhello\r\n0\r\n\r\n", ChunkResult::bad, "", 0},
      {"5 x\r\nhello\r\n0\r\n\r\n", ChunkResult::bad, "", 0},
      {"g\r\n", ChunkResult::bad, "", 0},
      {"5;a\x01\r\nhello\r\n0\r\n\r\n", ChunkResult::bad, "", 0},
      {"1000000000000000\r\n", ChunkResult::too_big, "", 0},  // 2^60
      {"0fffffffffffffff\r\n", ChunkResult::need_more, "", 18},
      // Data longer than its size, and line ends without CR.
      {"5\r\nhelloX\r\n0\r\n\r\n", ChunkResult::bad, "", 0},
      {"5\r\nhelloX", ChunkResult::bad, "", 0},  // known at the first byte too many
      {"5\nhello\r\n0\r\n\r\n", ChunkResult::bad, "", 0},
      {"5\r\nhello\n0\r\n\r\n", ChunkResult::bad, "", 0},
      {"5\rhello\r\n0\r\n\r\n", ChunkResult::bad, "", 0},
      {"0\r\n\n", ChunkResult::bad, "", 0},
      // Trailers that fold or are no fields.
      {"0\r\nA: b\r\n c\r\n\r\n", ChunkResult::bad, "", 0},
      {"0\r\nno colon\r\n\r\n", ChunkResult::bad, "", 0},
  };
  // Worked counts: "5;name=value\r\nhello\r\n0\r\n\r\n" uses 14 + 7 + 3 + 2 = 26 bytes. The
  // trailer case uses 8 + 3 + 12 + 10 + 2 = 35 and stops before "GET". "5\r\nhello\r" uses 8,
  // since the lone CR waits.
  for (const Case& c : cases) {
    ChunkedDecoder d;
    std::string body;
    ChunkStep step = d.feed(c.text, &body);
    EXPECT_STREQ(name(step.result), name(c.result)) << c.text;
    if (step.result == ChunkResult::done) {
      EXPECT_EQ(body, c.body) << c.text;
    }
    if (step.result == ChunkResult::done || step.result == ChunkResult::need_more) {
      EXPECT_EQ(step.used, c.used) << c.text;
    }
    // Every bad result must come with an error text.
    if (step.result == ChunkResult::bad) {
      EXPECT_FALSE(d.error().empty());
    }
  }
}

// Feeds the text a byte more at a time, dropping what each call used.
ChunkResult trickle(ChunkedDecoder& d, std::string_view text, std::string* body, std::size_t& used) {
  // pending holds only bytes not yet consumed, so a partial size or trailer line stays and grows
  // until it is whole.
  std::string pending;
  used = 0;
  for (char c : text) {
    pending += c;
    ChunkStep step = d.feed(pending, body);
    pending.erase(0, step.used);
    used += step.used;
    // Stops at the first result that is not need_more, so bytes behind the end are never fed and
    // used shows where the body ended.
    if (step.result != ChunkResult::need_more) return step.result;
  }
  return ChunkResult::need_more;
}

TEST(ChunkedDecoder, ResumesAtAnyByteWithTheSameResult) {
  ChunkedDecoder d;
  std::string body;
  std::size_t used = 0;
  // kWiki without its last CR LF ends in "0\r\n", so a trailer line and the blank line follow it.
  // The 4 bytes of "next" stay unconsumed.
  const std::string text = "1a;x=\"y\"\r\nabcdefghijklmnopqrstuvwxyz\r\n" + kWiki.substr(0, kWiki.size() - 2) +
                           "Trailer-One: 1\r\n\r\nnext";
  ASSERT_EQ(trickle(d, text, &body, used), ChunkResult::done);
  EXPECT_EQ(body, "abcdefghijklmnopqrstuvwxyzWikipedia in\r\n\r\nchunks.");
  EXPECT_EQ(used, text.size() - 4);
  EXPECT_EQ(d.body_size(), body.size());
  EXPECT_EQ(d.trailers().get("trailer-one"), "1");
  // A decoder that has finished returns done and consumes nothing.
  EXPECT_EQ(d.feed("more").result, ChunkResult::done);  // a finished body takes nothing more

  // With no body string the data is still stepped over, so the end is found at the same byte.
  ChunkedDecoder relay;  // no body wanted: only its end
  EXPECT_EQ(trickle(relay, kWiki, nullptr, used), ChunkResult::done);
  EXPECT_EQ(used, kWiki.size());
}

TEST(ChunkedDecoder, Limits) {
  // max_line counts a size line without its CR LF, so "5;" plus 14 bytes is exactly 16 and passes,
  // while 15 bytes make 17. Two chunks of 5 reach max_body 10 exactly, and a 6 after a 5 would
  // make 11. "0\r\nA: " plus 20 bytes has 23 trailer bytes seen, more than 20, with no line end.
  // Three fields exceed the limit of 2.
  const ChunkLimits limits{.max_line = 16, .max_trailer_bytes = 20, .max_trailer_fields = 2, .max_body = 10};
  struct Case {
    std::string text;
    ChunkResult result;
  } cases[] = {
      {"5;" + std::string(14, 'e') + "\r\n", ChunkResult::need_more},  // a 16-byte line
      {"5;" + std::string(15, 'e') + "\r\n", ChunkResult::too_big},
      {"5;" + std::string(20, 'e'), ChunkResult::too_big},  // no line end needed to know
      {"5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n", ChunkResult::done},
      {"5\r\nhello\r\n6\r\n", ChunkResult::too_big},
      {"0\r\nA: 1\r\nB: 2\r\n\r\n", ChunkResult::done},
      {"0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", ChunkResult::too_big},
      {"0\r\nA: " + std::string(20, 'x'), ChunkResult::too_big},
  };
  for (const Case& c : cases) {
    ChunkedDecoder d(limits);
    EXPECT_STREQ(name(d.feed(c.text).result), name(c.result)) << c.text;
  }
}

TEST(ChunkedEncoder, PiecesDecodeBackWithTrailers) {
  // Empty data writes nothing, since an empty chunk would end the body.
  EXPECT_EQ(chunk(""), "");
  EXPECT_EQ(chunk("hello"), "5\r\nhello\r\n");
  EXPECT_EQ(chunk_size_line(255), "ff\r\n");
  HeaderList trailers;
  trailers.add("X-Sum", "7");
  // 300 bytes give the size line "12c".
  const std::string text = chunk("abc") + chunk(std::string(300, 'z')) + last_chunk(trailers);
  EXPECT_TRUE(text.ends_with("0\r\nX-Sum: 7\r\n\r\n"));
  ChunkedDecoder d;
  std::string body;
  EXPECT_EQ(d.feed(text, &body).result, ChunkResult::done);
  EXPECT_EQ(body, "abc" + std::string(300, 'z'));
  EXPECT_EQ(d.trailers(), trailers);
}

// Through the sink: text, a string handed over, file ranges (one with a
// transform, read and sent as text), then the end; the wire decodes back.
TEST(ChunkedEncoder, ASinkSendsTextStringsAndFileRangesAsChunks) {
  testing_files::ScratchDir dir;
  const std::string path = (dir.path() / "f").string();
  // Offset 6 with length 7 is "..dot\r\n".
  testing_files::write_file(path, "head\r\n..dot\r\nend\r\n");
  auto file = std::make_shared<const UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  OutputRecord wire;
  ChunkedSink sink(wire);
  sink.send("ab");
  sink.send(std::string());  // nothing, not the last chunk
  // 70000 is 0x11170, the size line the check below looks for.
  sink.send(std::string(70000, 'x'));
  sink.send_file({.file = file, .offset = 6, .length = 7});
  // A zero-length range sends nothing, just like the empty string above.
  sink.send_file({.file = file, .offset = 0, .length = 0});
  // Unstuffed, the same 7 bytes become ".dot\r\n", so this chunk's size line is 6.
  sink.send_file({.file = file, .offset = 6, .length = 7, .transform = FileRange::Transform::dot_unstuff});
  HeaderList trailers;
  trailers.add("X-Sum", "1");
  sink.finish(trailers);
  const std::optional<std::string> text = wire.flatten();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("2\r\nab\r\n11170\r\nxxx")) << text->substr(0, 20);
  // The plain range and the transformed one follow each other directly, and the last chunk comes
  // next.
  EXPECT_NE(text->find("\r\n7\r\n..dot\r\n\r\n6\r\n.dot\r\n\r\n0\r\n"), std::string::npos);
  ChunkedDecoder d;
  std::string body;
  EXPECT_EQ(d.feed(*text, &body).result, ChunkResult::done);
  EXPECT_EQ(body, "ab" + std::string(70000, 'x') + "..dot\r\n.dot\r\n");
  EXPECT_EQ(d.trailers(), trailers);
}

}  // namespace
}  // namespace velmor::http
