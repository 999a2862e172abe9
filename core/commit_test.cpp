// The group commit through the file seam: its syncs are counted, and a
// failed sync, rename or folder sync costs exactly the files it touched.
#include "core/commit.h"

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/network.h"
#include "core/test_files.h"
#include "core/test_fixture.h"

namespace velmor {
namespace {

using testing_files::read_file;
using testing_files::write_file;

class CommitTest : public SuiteTest {
 protected:
  void SetUp() override {
    SuiteTest::SetUp();
    root = scratch.path().string();
    a = NumberedNames(root + "/a", 10);
    b = NumberedNames(root + "/b", 10);
  }
  void TearDown() override {
    commit_overlap(false);
    commit_set_sync(CommitSync::files);
    SuiteTest::TearDown();
  }
  bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  // Reserves, writes and hands over a file with `text`; its result lands in results[path].
  std::string hand_over(NumberedNames& names, const std::string& text) {
    CommitFile f = names.reserve();
    EXPECT_TRUE(f);
    EXPECT_EQ(write_all(f.fd.get(), text), 0);
    std::string path = f.path, hidden = f.hidden;
    hiddens.push_back(hidden);
    commit_later(std::move(f), [this, path](int error) {
      EXPECT_EQ(results.count(path), 0u) << "told twice";
      results[path] = error;
    });
    return path;
  }

  testing_files::ScratchDir scratch;
  std::string root;
  NumberedNames a, b;
  std::map<std::string, int> results;
  std::vector<std::string> hiddens;
};

// Three files in two folders: one sync of the data of all of them, one
// rename each, one sync per folder. A failure costs the files it touched
// and nothing else, and a failed file is gone under both of its names. The
// same whether the commit runs to its end at once or the loop serves on
// while the kernel syncs (nobody is told in the pass that started it).
TEST_F(CommitTest, EachFailureCostsOnlyTheFilesItTouched) {
  struct Case {
    sysio::Op op;
    int nth;  // 0: nothing fails
    std::vector<bool> stored;
  } cases[] = {
      {sysio::Op::sync, 0, {true, true, true}},
      {sysio::Op::sync, 1, {false, false, false}},  // the data
      {sysio::Op::rename, 1, {false, true, true}},  // the first file's rename
      {sysio::Op::sync, 2, {false, false, true}},   // folder a: both its renames are taken back
      {sysio::Op::sync, 3, {true, true, false}},    // folder b
  };
  commit_register();
  for (bool overlap : {false, true}) {
    commit_overlap(overlap);
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << "overlap " << overlap << " op " << int(k.op) << " nth " << k.nth);
      results.clear();
      hiddens.clear();
      sysio::reset();
      if (k.nth) sysio::fail_nth(k.op, k.nth);
      std::vector<std::string> paths{hand_over(a, "one"), hand_over(a, "two"), hand_over(b, "three")};
      EXPECT_TRUE(commit_pending());
      EXPECT_TRUE(results.empty());  // nobody is told before the commit
      if (overlap) {
        run_after_pass();
        EXPECT_TRUE(results.empty());
        EXPECT_TRUE(commit_pending());
        for (int pass = 0; pass < 1000 && commit_pending(); ++pass) net_pass(10);
      } else {
        commit_run();
      }
      EXPECT_FALSE(commit_pending());
      EXPECT_EQ(sysio::count(sysio::Op::sync), k.nth == 1 && k.op == sysio::Op::sync ? 1u : 3u);
      for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "file " << i);
        ASSERT_EQ(results.count(paths[i]), 1u);
        EXPECT_EQ(results[paths[i]] == 0, k.stored[i]);
        EXPECT_EQ(exists(paths[i]), k.stored[i]);
        EXPECT_FALSE(exists(hiddens[i]));
        if (k.stored[i]) {
          EXPECT_EQ(read_file(paths[i]), (std::vector<std::string>{"one", "two", "three"}[i]));
        }
      }
    }
  }
}

// Syncing each file system instead: one sync for the data of all, so its
// failure costs the whole batch.
TEST_F(CommitTest, AFileSystemSyncCountsOnceForTheBatch) {
  commit_set_sync(CommitSync::filesystem);
  std::vector<std::string> paths{hand_over(a, "one"), hand_over(b, "two")};
  commit_run();
  EXPECT_EQ(sysio::count(sysio::Op::sync), 3u);  // the file system, then two folders
  EXPECT_EQ(results, (std::map<std::string, int>{{paths[0], 0}, {paths[1], 0}}));
  results.clear();
  sysio::fail_nth(sysio::Op::sync, 1);
  paths = {hand_over(a, "three"), hand_over(b, "four")};
  commit_run();
  EXPECT_EQ(results, (std::map<std::string, int>{{paths[0], 5}, {paths[1], 5}}));
  EXPECT_FALSE(exists(paths[0]) || exists(paths[1]));
}

// Names are never handed out twice: a number whose final or hidden name
// exists is passed over, and a file written through another door (closed
// before it is handed over) is committed as well. What a stop leaves
// behind, and nothing else, is removed at the next start.
TEST_F(CommitTest, NamesAreNeverHandedOutTwiceAndLeftoversGo) {
  make_path(root + "/a");
  write_file(root + "/a/10", "old mail");
  write_file(root + "/a/.11.new", "being written");
  CommitFile f = a.reserve();
  EXPECT_EQ(f.path, root + "/a/12");
  EXPECT_EQ(f.hidden, root + "/a/.12.new");
  a.prepare(2);  // 13 and 14 wait
  EXPECT_TRUE(exists(root + "/a/.14.new"));
  f.fd.close();
  write_file(f.hidden, "written elsewhere");
  commit_later(std::move(f), [this](int error) { results["12"] = error; });
  commit_run();
  EXPECT_EQ(results["12"], 0);
  EXPECT_EQ(read_file(root + "/a/12"), "written elsewhere");
  EXPECT_EQ(a.reserve().path, root + "/a/13");
  write_file(root + "/a/.notes.new", "not ours");
  NumberedNames again(root + "/a", 100);
  again.remove_unfinished();
  for (const char* gone : {".11.new", ".13.new", ".14.new"}) EXPECT_FALSE(exists(root + "/a/" + gone)) << gone;
  for (const char* kept : {"10", "12", ".notes.new"}) EXPECT_TRUE(exists(root + "/a/" + kept)) << kept;
}

}  // namespace
}  // namespace velmor
