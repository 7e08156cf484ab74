/*
 * Checks the file helpers against real files in a temporary directory that each test gets for
 * itself. The failure tests compare exact message texts, so rewording an error breaks them.
 */
#include "common/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>

#include "common/error.h"

namespace nv {
namespace {

namespace fs = boost::filesystem;

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random name keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / fs::unique_path("nv-file-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary that closes at the end of this statement, so the content is in the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path dir_;
};

TEST_F(FileUtilTest, Md5OfContentsAndFailures) {
  const md5_digest_t abc = file_md5(write("abc", "abc"));
  const unsigned char expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                      0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_TRUE(std::equal(abc.begin(), abc.end(), expected));
  const std::string missing = (dir_ / "missing").string();
  try {
    file_md5(missing);
    FAIL();
  } catch (const cf_proto_exception_t& e) {
    EXPECT_EQ(e.code(), EC_NO_SUCH_ENTRY);
    EXPECT_EQ(std::string(e.what()), "MD5: open: No such file or directory: " + missing);
  }
}

TEST_F(FileUtilTest, ReadExactStopsAtEof) {
  // The file holds 3 bytes and 4 are asked for, so the first read succeeds and end of file comes
  // with one byte still owed.
  int fd = ::open(write("three", "123").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[4];
  try {
    read_exact(fd, buffer, 4);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unexpected eof");
  }
  ::close(fd);
}

TEST_F(FileUtilTest, StampSeesReplacementNotRewrite) {
  const std::string path = write("f", "same");
  const file_stamp_t stamp = file_stamp(path);
  EXPECT_FALSE(file_changed(stamp, path));
  // Same contents, new inode: a different file.
  const std::string other = write("g", "same");
  // Both files exist before the rename, so their inodes differ, and path then leads to the inode
  // of g.
  fs::rename(other, path);
  EXPECT_TRUE(file_changed(stamp, path));
  fs::remove(path);
  EXPECT_TRUE(file_changed(stamp, path));
}

}  // namespace
}  // namespace nv
