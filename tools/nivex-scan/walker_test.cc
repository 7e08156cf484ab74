/*
 * Checks the walker against a small tree on disk. The fixture builds the tree in a fresh temporary
 * directory and makes that the current directory, so relative roots resolve inside it. walk() runs
 * a walker to its end and merges the files returned with the delegate's error and skip calls into
 * one ordered list, which the tests compare with the full expected list.
 */
#include "walker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "common/lex.h"

namespace nv {
namespace {

namespace fs = boost::filesystem;

// Everything a walk produced, in order, as one text per event.
struct recorder_t : nv_walk_delegate_t {
  std::vector<std::string> events;
  void on_walk_error(const std::string& shown, ScanError error) override {
    events.push_back("error " + shown + ": " + display_name(error));
  }
  void on_walk_skip(const std::string& shown, const char* why) override {
    events.push_back("skip " + shown + ": " + why);
  }
};

class WalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fs::unique_path("nv-walk-%%%%-%%%%");
    fs::create_directories(root_ / "t/sub/deeper");
    fs::create_directories(root_ / "t/.git");
    fs::create_directories(root_ / "outside");
    for (const char* f : {"t/b.txt", "t/a.iso", "t/sub/c", "t/sub/deeper/d", "t/.git/e", "outside/f"})
      std::ofstream((root_ / f).string()) << f;
    fs::create_symlink(root_ / "outside", root_ / "t/link-dir");
    // Points back at t, so a walk from t that follows links meets its own ancestor here.
    fs::create_symlink(root_ / "t", root_ / "t/sub/loop");
    fs::create_symlink(root_ / "nowhere", root_ / "t/dangling");
    ASSERT_EQ(::mkfifo((root_ / "t/fifo").c_str(), 0600), 0);
    previous_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    // The current directory is put back before the tree it pointed into is removed.
    fs::current_path(previous_);
    fs::remove_all(root_);
  }
  std::vector<std::string> walk(std::vector<std::string> roots, std::vector<std::string> excludes,
                                bool follow) {
    recorder_t recorder;
    nv_walker_t walker(std::move(roots), std::move(excludes), follow, recorder);
    while (auto entry = walker.next()) {
      EXPECT_EQ(entry->absolute, (root_ / entry->shown).string());
      recorder.events.push_back(entry->shown);
    }
    EXPECT_TRUE(walker.done());
    return recorder.events;
  }

  fs::path root_, previous_;
};

// The third root passes through the link "loop" without `follow`, because lstat() leaves just the
// last part of a path unresolved. The dangling link gives no event, since links met inside a
// directory are passed over before stat() is tried.
TEST_F(WalkerTest, FilesInOrderLinksSkippedSpecialFilesNoted) {
  EXPECT_EQ(walk({"t/", "missing", "t/sub/loop/b.txt"}, {"*.iso", "*/t/.git"}, false),
            (std::vector<std::string>{"t/b.txt", "skip t/fifo: not a regular file", "t/sub/c",
                                      "t/sub/deeper/d", "error missing: File not found",
                                      "t/sub/loop/b.txt"}));
}

TEST_F(WalkerTest, FollowedLinksReachOtherTreesButNoLoop) {
  EXPECT_EQ(walk({"t"}, {"*.iso", ".git"}, true),
            (std::vector<std::string>{"t/b.txt", "error t/dangling: File not found",
                                      "skip t/fifo: not a regular file", "t/link-dir/f",
                                      "t/sub/c", "t/sub/deeper/d",
                                      "skip t/sub/loop: a directory loop"}));
}

TEST_F(WalkerTest, UnreadableDirectoryIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  fs::permissions(root_ / "t/sub", fs::no_perms);
  const auto events = walk({"t/sub"}, {}, false);
  // Access is restored before the comparison so that TearDown can remove the tree.
  fs::permissions(root_ / "t/sub", fs::owner_all);
  EXPECT_EQ(events, std::vector<std::string>{"error t/sub: Permission denied"});
}

}  // namespace
}  // namespace nv
