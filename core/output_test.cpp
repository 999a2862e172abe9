// Output sinks: a range's transform in any pieces, the recording sink and
// its replay into a connection, and strings handed over to a connection.
#include "core/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "core/connection.h"
#include "core/test_files.h"
#include "core/test_fixture.h"
#include "core/test_link.h"
#include "core/util.h"

namespace velmor {
namespace {

// Each transform written out line by line, the plain way.
std::string transformed(std::string_view text, FileRange::Transform t) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t lf = text.find('\n', at);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(at, end - at);
    // Lines are never empty here, so front() is safe; ".\r" can only be a final line, since lines
    // split at LF.
    const bool dotted = line.front() == '.';
    const bool lone = line == ".\r\n" || line == ".\n" || line == ".\r";
    if (t == FileRange::Transform::dot_stuff && dotted) out += '.';
    if (t == FileRange::Transform::stuff_lone_dots && lone) out += '.';
    // dot_unstuff drops a line's first dot; the other transforms copy the line after any added
    // dot.
    out += t == FileRange::Transform::dot_unstuff && dotted ? line.substr(1) : line;
    at = end;
  }
  return out;
}

TEST(RangeFilterTest, AnyPiecesGiveTheSameBytes) {
  // Lone dots after CRLF, after LF and twice in a row, a doubled dot, a dot inside a line, an
  // empty line, and a final dot with no line end, which stuff_lone_dots leaves alone.
  const std::string text = ".\r\nab\r\n..c\n.\n.d.\r\n\r\n.\r\n.";
  for (auto t : {FileRange::Transform::none, FileRange::Transform::dot_stuff, FileRange::Transform::dot_unstuff,
                 FileRange::Transform::stuff_lone_dots}) {
    const std::string expected = transformed(text, t);
    // Every cut, including an empty first or second piece, must match the reference; no finish is
    // needed without a decoder.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      RangeFilter f(t);
      std::string out;
      f.apply(std::string_view(text).substr(0, cut), out);
      f.apply(std::string_view(text).substr(cut), out);
      ASSERT_EQ(out, expected) << static_cast<int>(t) << " cut at " << cut;
    }
    RangeFilter f(t);
    std::string out;
    // One byte at a time carries a line start and a trailing dot across every boundary.
    for (char ch : text) f.apply(std::string_view(&ch, 1), out);
    EXPECT_EQ(out, expected) << static_cast<int>(t) << " a byte at a time";
  }
}

using OutputRecordTest = SuiteTest;

TEST_F(OutputRecordTest, ReplaysIntoAConnectionWhatItFlattensTo) {
  testing_files::ScratchDir dir;
  const std::string path = (dir.path() / "f").string();
  // "head\r\n" is bytes 0 to 5, "..dot\r\n" bytes 6 to 12 and "end\r\n" bytes 13 to 17.
  testing_files::write_file(path, "head\r\n..dot\r\nend\r\n");
  auto file = std::make_shared<const UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));

  OutputRecord r;
  // "a" and "b" go into one text piece; the range after them starts a new piece.
  r.send("a");
  r.send(std::string("b"));
  // The doubled dot loses one and gives ".dot\r\n", while size() counts the 7 bytes read.
  r.send_file({.file = file, .offset = 6, .length = 7, .transform = FileRange::Transform::dot_unstuff});
  r.send(std::string(100000, 'x'));  // handed over whole
  // Zero length: no piece, and nothing is added to size().
  r.send_file({.file = file, .offset = 0, .length = 0});  // nothing
  r.send_file({.file = file, .offset = 13, .length = 5});
  EXPECT_EQ(r.size(), 2u + 7 + 100000 + 5);
  const std::string expected = "ab.dot\r\n" + std::string(100000, 'x') + "end\r\n";
  EXPECT_EQ(r.flatten(), expected);

  struct Quiet final : Session {
    void on_input(Connection&) override {}
  };
  TestLink link(std::make_unique<Quiet>());
  r.replay(link.connection());  // a copy: the record stays
  link.turn();
  EXPECT_EQ(link.take(), expected);
  // The moving replay must send the same bytes and leave the record empty.
  std::move(r).replay(link.connection());
  link.turn();
  EXPECT_EQ(link.take(), expected);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.size(), 0u);

  // A range whose file is shorter than it says cannot be flattened.
  OutputRecord cut;
  // The file has 18 bytes, so pread gives 8 from offset 10 and then 0, and flatten fails.
  cut.send_file({.file = file, .offset = 10, .length = 100});
  EXPECT_EQ(cut.flatten(), std::nullopt);
}

TEST_F(OutputRecordTest, DecodingRangesGoOutDecodedWhereverTheyAreRead) {
  std::string big;
  // i * 7 mod 251 runs over every value from 0 to 250.
  for (std::size_t i = 0; i < 300000; ++i) big += static_cast<char>(i * 7 % 251);
  const std::string encoded = base64_encode(big);
  std::string lines;  // 76 a line, as mail carries it
  // 300000 bytes make 400000 base64 characters on 5264 lines, 410528 bytes in all, so flatten
  // reads seven pieces with line ends and bit carries crossing their edges.
  for (std::size_t at = 0; at < encoded.size(); at += 76) lines += encoded.substr(at, 76) + "\r\n";
  struct Case {
    std::string text;
    FileRange::Transform transform;
    TransferDecoder::Kind decode;
    std::string expected;
  };
  const Case cases[] = {
      {lines, FileRange::Transform::none, TransferDecoder::Kind::base64, big},  // many stages
      // Unstuffed first, then decoded; an escape cut short by the range's end is kept.
      {"..caf=C3=A9 soft=\r\nbreak\r\nend=3", FileRange::Transform::dot_unstuff,
       TransferDecoder::Kind::quoted_printable, ".café softbreak\r\nend=3"},
  };
  testing_files::ScratchDir dir;
  struct Quiet final : Session {
    void on_input(Connection&) override {}
  };
  TestLink link(std::make_unique<Quiet>());
  for (const Case& c : cases) {
    const std::string path = (dir.path() / "f").string();
    // The text sits between "<" and ">", so reading past either end of the range would show in the
    // result.
    testing_files::write_file(path, "<" + c.text + ">");
    auto file = std::make_shared<const UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    OutputRecord r;
    r.send("[");
    r.send_file({.file = file, .offset = 1, .length = c.text.size(), .transform = c.transform, .decode = c.decode});
    r.send("]");
    // Both cases transform or decode, so size() is not what goes out.
    EXPECT_FALSE(r.exact());
    const std::string expected = "[" + c.expected + "]";
    EXPECT_EQ(r.flatten(), expected);
    std::move(r).replay(link.connection());
    std::string got;
    // The connection may send over several turns; the 1000-turn bound ends the test even if bytes
    // stop arriving.
    for (int turn = 0; turn < 1000 && got.size() < expected.size(); ++turn) {
      link.turn();
      got += link.take();
    }
    EXPECT_EQ(got, expected);
  }
  OutputRecord plain;
  // No transform and no decoder keep exact() true; this descriptor is never read, since only
  // exact() is asked.
  plain.send_file({.file = std::make_shared<const UniqueFd>(), .length = 1});
  EXPECT_TRUE(plain.exact());
}

TEST_F(OutputRecordTest, AConnectionSendsHandedOverStringsInOrder) {
  struct Quiet final : Session {
    void on_input(Connection&) override {}
  };
  TestLink link(std::make_unique<Quiet>());
  // With the peer's window at 1000, output_full() is expected and all 200007 bytes count as
  // pending.
  link.peer_window(1000);
  Connection& c = link.connection();
  std::string big(200000, 'y');
  // Marked ends show that the moved string arrives whole and between its neighbours.
  big.front() = '[';
  big.back() = ']';
  c.send("<");
  c.send(std::string("small"));
  c.send(std::move(big));
  c.send(std::string(">"));
  EXPECT_EQ(c.pending(), 1 + 5 + 200000 + 1u);
  EXPECT_TRUE(c.output_full());
  while (c.pending() > 0) link.peer_window(65536);
  const std::string got = link.take();
  EXPECT_EQ(got.size(), 200007u);
  EXPECT_EQ(got.substr(0, 7), "<small[");
  EXPECT_EQ(got.substr(got.size() - 2), "]>");
}

}  // namespace
}  // namespace velmor
