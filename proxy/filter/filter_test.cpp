/*
 * Tests list parsing, the phrase scan across piece edges, and growing a block list while its file
 * writes fail. sysio fault injection makes one write step fail, and commit_run drives the deferred
 * write so each outcome can be checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/commit.h"
#include "core/fileio.h"
#include "core/test_files.h"
#include "core/test_fixture.h"
#include "proxy/filter/filter.h"
#include "proxy/filter/lists.h"

namespace velmor::proxy::filter {
namespace {

using testing_files::read_file;
using testing_files::write_file;

TEST(FilterLists, PatternsOfAFile) {
  // A 300-byte line is cut to kMaxPatternBytes. The comment line and blank lines are dropped, and
  // " doubleclick" keeps its leading space.
  std::string long_line(300, 'x');
  EXPECT_EQ(parse_list("Ads.Example\r\n|comment\n\n\r\n doubleclick\n" + long_line),
            (std::vector<std::string>{"ads.example", " doubleclick", std::string(kMaxPatternBytes, 'x')}));
  EXPECT_TRUE(parse_list("|only\n\n").empty());
}

TEST(FilterPhrases, FoundAcrossPiecesAndIgnoringCase) {
  struct Case {
    std::vector<std::string> pieces;
    bool found;
  } cases[] = {
      {{"<p>some BAD word</p>"}, true},
      {{"<p>some b", "ad wo", "rd</p>"}, true},
      {{"bad w", "", "ord"}, true},
      {{"bad", " ", "wor"}, false},
      {{"good words only"}, false},
      {{"x", "secret"}, true},
  };
  for (const Case& c : cases) {
    // A fresh scanner is needed for each case, since a find stays latched. "bad", " ", "wor" joins
    // to "bad wor", which lacks the final letter.
    PhraseScanner scanner({"bad word", "secret"});
    bool found = false;
    for (const std::string& p : c.pieces) found = scanner.feed(p);
    EXPECT_EQ(found, c.found) << c.pieces.front();
  }
}

// A grown block list keeps every line the administrator wrote, and a write
// that fails at any step leaves the old file whole and the URL waiting for
// the next write.
class FilterListFile : public ScratchTest {};

TEST_F(FilterListFile, GrownListKeepsCommentsAndSurvivesFailedWrites) {
  std::string path = (scratch.path() / "block").string();
  const std::string original = "|blocked sites\nads.example\n";
  // Each step of the replace (write, sync, rename) fails once in turn.
  for (sysio::Op op : {sysio::Op::write, sysio::Op::sync, sysio::Op::rename}) {
    write_file(path, original);
    Lists lists;
    sysio::reset();
    sysio::fail_nth(op, 1);
    // grow reports true, because the write's failure only arrives through the commit callback.
    ASSERT_TRUE(lists.grow(path, "http://Bad.Example/page\r\nforged"));
    commit_run();
    EXPECT_EQ(read_file(path), original) << static_cast<int>(op);
    sysio::reset();
    // The URL is still in `added` after the failure, so save_dirty writes it again.
    lists.save_dirty();
    commit_run();
    // The CR and LF are stripped and the URL is lower-cased, then appended after the
    // administrator's comment and pattern lines.
    EXPECT_EQ(read_file(path), original + "http://bad.example/pageforged\n") << static_cast<int>(op);
    const ListFile* list = lists.load(path, ListKind::block);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->entries, (std::vector<std::string>{"ads.example", "http://bad.example/pageforged"}));
    EXPECT_TRUE(list->added.empty());
  }
}

}  // namespace
}  // namespace velmor::proxy::filter
