/*
 * Checks the stamp built from a made-up stat result at fixed times, then compares stamps with a
 * real temporary file through file_changed.
 */
#include "engine/file_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>

namespace nv {
namespace {

namespace fs = boost::filesystem;

TEST(FileIdentity, ChangeTimeMustLieInThePast) {
  struct stat st {};
  st.st_dev = 3;
  st.st_ino = 4;
  st.st_ctime = 1000;
  const struct {
    time_t now;
    file_stamp_t expected;
  } cases[] = {
      {1001, {3, 4, 1000}},
      {1000, {}},  // the same second: a rewrite could still follow unseen
      {999, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(file_identity(st, c.now), c.expected) << c.now;
}

TEST(FileIdentity, ChangedWhenGoneOrDifferent) {
  const fs::path path = fs::temp_directory_path() / fs::unique_path("nv-id-%%%%-%%%%");
  std::ofstream(path.string()) << "x";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // One second after the change time the stamp is complete; taken at the change time itself, as
  // below, it is empty and counts as changed.
  const file_stamp_t same = file_identity(st, st.st_ctime + 1);
  EXPECT_FALSE(file_changed(same, path.string()));
  EXPECT_TRUE(file_changed(file_identity(st, st.st_ctime), path.string()));
  file_stamp_t other_inode = same;
  // Device and time still match, as when another file takes the same name.
  ++other_inode.inode;
  EXPECT_TRUE(file_changed(other_inode, path.string()));
  fs::remove(path);
  EXPECT_TRUE(file_changed(same, path.string()));
  // A path through a regular file is neither missing nor comparable.
  EXPECT_THROW(file_changed(same, "/etc/hostname/x"), boost::system::system_error);
}

}  // namespace
}  // namespace nv
