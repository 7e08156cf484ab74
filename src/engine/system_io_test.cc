// The system I/O table, called through its slots as the engine calls it, on
// real files in a scratch directory.
#include "engine/system_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>

#include "engine/callback_test_util.h"
#include "engine/engine_test_util.h"
#include "scan_report.pb.h"
#include "support/files.h"

namespace nv::test {
namespace {

// Takes the wording from the C library, so the expected messages match whatever text the platform
// uses.
std::string text_of(int err) { return std::strerror(err); }

// F_GETFD changes nothing and fails on a closed number. A number that has been reused counts as
// open again, so check before opening anything else.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Calls go through literal slot numbers, so a callback registered in the wrong slot fails these
// tests as well as one that misbehaves.
class SystemIo : public ::testing::Test {
 protected:
  // Selects the system table for the process as well, so that scan-wide calls such as
  // end_scan_cleanup reach this table's hooks.
  void SetUp() override { select_callback_table(io_mode_t::system); }
  // Closes what a test left open, as the descriptor table outlives the fixture. It runs before the
  // members are destroyed, so the unit can still receive the reports this produces.
  void TearDown() override {
    end_scan_cleanup();
    set_current_handler(nullptr);
    set_callback_trace(false);
  }

  const nv_callback_table_t& table = system_io_table();
  // These wrappers share their names with system calls; inside the tests the operating system's
  // own functions need the leading "::".
  uint32_t open(const std::string& path, uint32_t mode) {
    return call_slot<uint32_t, const char*, uint32_t>(table, 4, path.c_str(), mode);
  }
  uint32_t create(const std::string& path) {
    return call_slot<uint32_t, const char*>(table, 3, path.c_str());
  }
  uint32_t close(uint32_t fd) { return call_slot<uint32_t, uint32_t>(table, 5, fd); }
  uint32_t read(uint32_t fd, void* buffer, uint32_t size) {
    return call_slot<uint32_t, uint32_t, void*, uint32_t>(table, 6, fd, buffer, size);
  }
  // Passes the length without a terminating zero, so an empty string is a write of 0 bytes.
  uint32_t write(uint32_t fd, const std::string& data) {
    return call_slot<uint32_t, uint32_t, const void*, uint32_t>(table, 7, fd, data.data(),
                                                                static_cast<uint32_t>(data.size()));
  }
  uint32_t remove(const std::string& path) {
    return call_slot<uint32_t, const char*>(table, 16, path.c_str());
  }
  uint32_t rename(const std::string& from, const std::string& to) {
    return call_slot<uint32_t, const char*, const char*>(table, 14, from.c_str(), to.c_str());
  }

  // The order matters: scope refers to unit and is declared after it, so it is destroyed first.
  scratch_dir_t dir;
  fake_unit_t unit;
  scoped_unit_t scope{unit};
};

TEST_F(SystemIo, OpenModesAndTheirFailures) {
  std::string path = dir / "file";
  write_file(path, "data");
  for (uint32_t mode : {0u, 1u, 2u}) {
    uint32_t fd = open(path, mode);
    ASSERT_NE(fd, nivex::kFailure) << mode;
    EXPECT_EQ(system_descriptor_state(static_cast<int>(fd)), nv_descriptor_state_t::scan);
    int access = ::fcntl(static_cast<int>(fd), F_GETFL);
    // The access mode has to be masked out and compared as a value, since O_RDONLY is 0 and cannot
    // be tested as a bit.
    EXPECT_EQ(access & O_ACCMODE, mode == 0 ? O_RDONLY : mode == 1 ? O_WRONLY : O_RDWR);
    EXPECT_EQ(access & O_NONBLOCK, 0) << "the non-blocking flag is cleared again";
    EXPECT_TRUE(unit.has_trace("NivexOpenFile: szFile=" + path + " dwMode=" + std::to_string(mode) +
                               " -> fd=" + std::to_string(fd)));
    EXPECT_EQ(close(fd), 0u);
  }
  std::string missing = dir / "missing";
  EXPECT_EQ(open(missing, 0), nivex::kFailure);
  EXPECT_TRUE(unit.has_error("NivexOpenFile: open: " + missing + ": " + text_of(ENOENT)));
  // kFailure is printed as an unsigned 32-bit number, 4294967295. A failed call leaves both an
  // error and a trace.
  EXPECT_TRUE(unit.has_trace("NivexOpenFile: szFile=" + missing + " dwMode=0 -> fd=4294967295"));
}

TEST_F(SystemIo, ModeThreeIsRefusedWithoutTouchingTheFileSystem) {
  std::string missing = dir / "missing";
  EXPECT_EQ(open(missing, 3), nivex::kFailure);
  // The path does not exist, so trying to open it would have reported ENOENT. A single "Invalid
  // value" shows that the mode was rejected first.
  EXPECT_EQ(unit.errors, std::vector<std::string>{"NivexOpenFile: dwMode=3: Invalid value"});
}

TEST_F(SystemIo, FifoIsRefusedForReadingAndWritingOnly) {
  std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody has the FIFO open for writing, so an ordinary blocking open for reading would hang the
  // test here.
  EXPECT_EQ(open(fifo, 0), nivex::kFailure);
  // A write-only FIFO opens without blocking only when it has a reader.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(open(fifo, 1), nivex::kFailure);
  // One report from mode 0 and one from mode 1.
  EXPECT_EQ(unit.errors_with("NivexOpenFile: " + fifo + ": Is a named pipe"), 2u);
  // The read-write mode is accepted, so only the two one-way modes count as errors for a FIFO.
  uint32_t fd = open(fifo, 2);
  EXPECT_NE(fd, nivex::kFailure);
  EXPECT_EQ(close(fd), 0u);
  ::close(reader);
}

TEST_F(SystemIo, ReplacedObjectIsRefusedAndOtherPathsAreNotChecked) {
  std::string path = dir / "object";
  std::string other = dir / "other";
  write_file(path, "original");
  write_file(other, "other");
  // Registration returns the size of the object; "original" has 8 bytes.
  EXPECT_EQ(register_scan_object(path.c_str(), false), 8u);

  uint32_t fd = open(path, 0);
  ASSERT_NE(fd, nivex::kFailure);
  close(fd);

  write_file(dir / "replacement", "replacement");
  // The rename puts a different file under the registered name, so the path is the same but the
  // file's identity is not.
  ASSERT_EQ(::rename((dir / "replacement").c_str(), path.c_str()), 0);
  EXPECT_EQ(open(path, 2), nivex::kFailure);
  EXPECT_TRUE(unit.has_error("NivexOpenFile: " + path + ": File was changed"));
  EXPECT_EQ(create(path), nivex::kFailure);
  // One report comes from the open above and one from the create.
  EXPECT_EQ(unit.errors_with(path + ": File was changed"), 2u);
  EXPECT_EQ(read_file(path), "replacement") << "the replacement is not truncated";

  fd = open(other, 0);
  EXPECT_NE(fd, nivex::kFailure);
  close(fd);
  // Create still truncates a path that is not registered. The descriptor is left for TearDown to
  // close.
  fd = create(other);
  ASSERT_NE(fd, nivex::kFailure);
  EXPECT_EQ(read_file(other), "");
}

TEST_F(SystemIo, CreateTruncatesTheObjectWhileItIsStillItself) {
  std::string path = dir / "object";
  write_file(path, "original");
  // The object is registered with 8 bytes of content; create must accept it and leave it empty.
  register_scan_object(path.c_str(), true);
  uint32_t fd = create(path);
  ASSERT_NE(fd, nivex::kFailure);
  EXPECT_EQ(read_file(path), "");
  EXPECT_TRUE(unit.has_trace("NivexCreateFile: szFile=" + path + " -> fd=" + std::to_string(fd)));
  std::string fresh = dir / "fresh";
  // Reuses the variable; the first descriptor stays open until TearDown.
  fd = create(fresh);
  ASSERT_NE(fd, nivex::kFailure);
  struct stat st {};
  ::fstat(static_cast<int>(fd), &st);
  // A file created by the engine is private to its owner. A usual umask such as 022 removes none
  // of these bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SystemIo, DescriptorsTheEngineDidNotOpenAreRefused) {
  std::string path = dir / "file";
  write_file(path, "data");
  // Opened behind the table's back, and for both reading and writing, so a refusal below can only
  // come from the missing mark and not from the access mode.
  int own = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(own, 0);
  auto fd = static_cast<uint32_t>(own);
  char buffer[8];
  // Start at 1 so that a zero written by the refused call can be told from an untouched variable.
  uint16_t date = 1, time = 1;
  // Each entry pairs a callback with the name its error must carry. The results are widened to 64
  // bits, which leaves kFailure unchanged.
  struct {
    const char* name;
    std::function<uint64_t()> call;
  } cases[] = {
      {"NivexCloseFile", [&] { return call_slot<uint32_t, uint32_t>(table, 5, fd); }},
      {"NivexReadFile", [&] { return read(fd, buffer, 4); }},
      {"NivexWriteFile", [&] { return write(fd, "x"); }},
      {"NivexSeekToStart", [&] { return call_slot<uint32_t, uint32_t>(table, 8, fd); }},
      {"NivexSeekToEnd", [&] { return call_slot<uint32_t, uint32_t>(table, 9, fd); }},
      {"NivexSeekFromStart",
       [&] { return call_slot<uint32_t, uint32_t, int32_t>(table, 10, fd, 1); }},
      {"NivexSeekFromCurr",
       [&] { return call_slot<uint32_t, uint32_t, int32_t>(table, 11, fd, 1); }},
      {"NivexSeekFromEnd",
       [&] { return call_slot<uint32_t, uint32_t, int32_t>(table, 12, fd, 1); }},
      {"NivexGetFileSize", [&] { return call_slot<uint32_t, uint32_t>(table, 13, fd); }},
      {"NivexSetFileSize",
       [&] { return call_slot<uint32_t, uint32_t, uint32_t>(table, 15, fd, 0); }},
      {"NivexGetFileDateTime",
       [&] {
         return call_slot<uint32_t, uint32_t, uint16_t*, uint16_t*>(table, 17, fd, &date, &time);
       }},
      {"NivexUnmapMemory",
       [&] { return call_slot<uint32_t, void*, uint32_t>(table, 65, buffer, fd); }},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the comparison below proves exactly one report per refused
    // call, with no second one from a later step.
    unit.errors.clear();
    EXPECT_EQ(c.call(), nivex::kFailure) << c.name;
    EXPECT_EQ(unit.errors, std::vector<std::string>{std::string(c.name) + ": bad filehandle " +
                                                    std::to_string(fd)});
  }
  // Kept out of the table of cases because a failed mapping returns 0 instead of kFailure.
  EXPECT_EQ((call_slot<uint64_t, void*, uint32_t, uint32_t, uint32_t, uint32_t>(table, 64, nullptr,
                                                                                4, fd, 0, 0)),
            0u);
  EXPECT_TRUE(unit.has_error("NivexMapMemory: bad filehandle " + std::to_string(fd)));
  EXPECT_EQ(date, 0);
  // The refused write and the refused resize to 0 would both have changed this content.
  EXPECT_EQ(read_file(path), "data");
  EXPECT_TRUE(is_open(own));
  // Far beyond the end of the descriptor table, so this covers the bounds test rather than an
  // unmarked entry.
  EXPECT_EQ(close(100000), nivex::kFailure);
  ::close(own);
}

TEST_F(SystemIo, ReadWriteSeekAndSize) {
  std::string path = dir / "file";
  uint32_t fd = create(path);
  ASSERT_NE(fd, nivex::kFailure);
  std::string h = "hFile=" + std::to_string(fd);
  // Leaves the position at 11, the end of the file.
  EXPECT_EQ(write(fd, "hello world"), 11u);
  EXPECT_EQ(write(fd, ""), 0u);
  EXPECT_TRUE(unit.has_trace("NivexWriteFile: " + h + " dwSize=11 -> bytes=11"));
  EXPECT_EQ((call_slot<uint32_t, uint32_t>(table, 8, fd)), 0u);
  char buffer[32] = {};
  EXPECT_EQ(read(fd, buffer, 5), 5u);
  EXPECT_STREQ(buffer, "hello");
  // Five bytes have been read, so moving on by 1 skips the space and gives 6.
  EXPECT_EQ((call_slot<uint32_t, uint32_t, int32_t>(table, 11, fd, 1)), 6u);
  // From position 6 only 11 - 6 = 5 bytes are left, fewer than the 32 asked for.
  EXPECT_EQ(read(fd, buffer, 32), 5u) << "a read stops at the end of the file";
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_TRUE(unit.has_trace("NivexReadFile: " + h + " dwSize=32 -> bytes=5"));
  EXPECT_EQ((call_slot<uint32_t, uint32_t, int32_t>(table, 10, fd, 3)), 3u);
  EXPECT_TRUE(unit.has_trace("NivexSeekFromStart: " + h + " lOffset=3 -> offset=3"));
  // Measured from the end: 11 - 2 = 9. The trace for this callback leaves lOffset out.
  EXPECT_EQ((call_slot<uint32_t, uint32_t, int32_t>(table, 12, fd, -2)), 9u);
  EXPECT_TRUE(unit.has_trace("NivexSeekFromEnd: " + h + " -> offset=9"));
  EXPECT_EQ((call_slot<uint32_t, uint32_t>(table, 9, fd)), 11u);
  EXPECT_EQ((call_slot<uint32_t, uint32_t>(table, 13, fd)), 11u);
  EXPECT_TRUE(unit.has_trace("NivexGetFileSize: " + h + " -> st.st_size=11"));
  // Cuts the file to 4 bytes while the position stays at 11, where the seek to the end left it.
  EXPECT_EQ((call_slot<uint32_t, uint32_t, uint32_t>(table, 15, fd, 4)), 0u);
  EXPECT_TRUE(unit.has_trace("NivexSetFileSize: " + h + " dwSize=4 -> ret=0"));
  EXPECT_EQ(read_file(path), "hell");

  // A position before the start of the file is invalid, and the failed seek does not move the
  // descriptor.
  EXPECT_EQ((call_slot<uint32_t, uint32_t, int32_t>(table, 10, fd, -5)), nivex::kFailure);
  EXPECT_TRUE(
      unit.has_error("NivexSeekFromStart: lseek: " + h + " SEEK_SET -5: " + text_of(EINVAL)));
  // From position 11 this would lead to -89. The error text shows the offset even though this
  // callback's trace would not.
  EXPECT_EQ((call_slot<uint32_t, uint32_t, int32_t>(table, 11, fd, -100)), nivex::kFailure);
  EXPECT_TRUE(
      unit.has_error("NivexSeekFromCurr: lseek: " + h + " SEEK_CUR -100: " + text_of(EINVAL)));
  EXPECT_EQ(close(fd), 0u);
  EXPECT_TRUE(unit.has_trace("NivexCloseFile: " + h + " -> ret=0"));
  // A closed number loses its mark, so the engine cannot use it again unless it is handed out
  // anew.
  EXPECT_EQ(system_descriptor_state(static_cast<int>(fd)), nv_descriptor_state_t::not_engine);
}

TEST_F(SystemIo, ReadAndWriteErrorsNameTheCall) {
  // A directory can be opened for reading, but reading from it fails with EISDIR, which gives a
  // real read error on an accepted handle.
  uint32_t fd = open(dir.path().string(), 0);
  ASSERT_NE(fd, nivex::kFailure);
  char buffer[4];
  EXPECT_EQ(read(fd, buffer, 4), nivex::kFailure);
  EXPECT_TRUE(
      unit.has_error("NivexReadFile: read: hFile=" + std::to_string(fd) + ": " + text_of(EISDIR)));
  std::string path = dir / "file";
  write_file(path, "data");
  fd = open(path, 0);
  // The descriptor is open for reading only, so the system call itself returns EBADF. The text
  // "write: hFile=" tells this from a handle refused by the table, which reports "bad filehandle".
  EXPECT_EQ(write(fd, "x"), nivex::kFailure);
  EXPECT_TRUE(
      unit.has_error("NivexWriteFile: write: hFile=" + std::to_string(fd) + ": " + text_of(EBADF)));
}

TEST_F(SystemIo, DeleteAndRenameActOnTheObjectOnly) {
  std::string path = dir / "object";
  std::string victim = dir / "victim";
  write_file(path, "object");
  write_file(victim, "victim");
  register_scan_object(path.c_str(), false);

  // Swapped for another file: neither delete nor rename touches it.
  write_file(dir / "swap", "swap");
  // From here the registered name belongs to a file that was not registered.
  ASSERT_EQ(::rename((dir / "swap").c_str(), path.c_str()), 0);
  EXPECT_EQ(remove(path), nivex::kFailure);
  // The path does exist, yet ENOENT is reported: as far as the engine is concerned, the object is
  // gone.
  EXPECT_TRUE(unit.has_error("NivexDeleteFile: " + path + ": " + text_of(ENOENT)));
  EXPECT_EQ(rename(path, dir / "moved"), nivex::kFailure);
  EXPECT_TRUE(unit.has_error("NivexRenameFile: from " + path + " to " + dir / "moved" + ": " +
                             text_of(ENOENT)));
  EXPECT_EQ(read_file(path), "swap");

  // Swapped for a link to another file: the link is not followed.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The registered name now leads to victim, so following the link would delete or rename the
  // wrong file.
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  EXPECT_EQ(remove(path), nivex::kFailure);
  EXPECT_EQ(rename(path, dir / "moved"), nivex::kFailure);
  EXPECT_EQ(read_file(victim), "victim");
  // The unit hears of successful renames, and none has succeeded.
  EXPECT_TRUE(unit.renames.empty());
}

TEST_F(SystemIo, RenameAndDeleteOfTheObjectItself) {
  std::string path = dir / "object";
  write_file(path, "object");
  // Needed for the second rename below, which moves the object into another directory.
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  register_scan_object(path.c_str(), true);
  EXPECT_EQ(rename(path, dir / "renamed"), 0u);
  EXPECT_EQ(read_file(dir / "renamed"), "object");
  EXPECT_TRUE(unit.has_trace("NivexRenameFile: szSrcFile=" + path +
                             " szDestFile=" + dir / "renamed" + " -> ret=0"));

  write_file(path, "second");
  // The name now belongs to a new file, so it has to be registered again before it counts as the
  // object.
  register_scan_object(path.c_str(), true);
  EXPECT_EQ(rename(path, dir / "sub/moved"), 0u);
  EXPECT_EQ(read_file(dir / "sub/moved"), "second");
  // Both renames are passed to the unit in order, each as the old path followed by the new one.
  EXPECT_EQ(unit.renames, (std::vector<std::pair<std::string, std::string>>{
                              {path, dir / "renamed"}, {path, dir / "sub/moved"}}));

  write_file(path, "third");
  register_scan_object(path.c_str(), true);
  EXPECT_EQ(remove(path), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(unit.has_trace("NivexDeleteFile: szFile=" + path + " -> ret=0"));
  // The object is gone: a new file of that name is not it, and is not checked.
  write_file(path, "fourth");
  uint32_t fd = open(path, 0);
  EXPECT_NE(fd, nivex::kFailure);

  // Neither missing path is the registered object, so these errors come from the system calls and
  // name them, unlike the reports for a replaced object.
  EXPECT_EQ(remove(dir / "missing"), nivex::kFailure);
  EXPECT_TRUE(
      unit.has_error("NivexDeleteFile: unlink: " + dir / "missing" + ": " + text_of(ENOENT)));
  EXPECT_EQ(rename(dir / "missing", dir / "x"), nivex::kFailure);
  EXPECT_TRUE(unit.has_error("NivexRenameFile: rename: from " + dir / "missing" + " to " +
                             dir / "x" + ": " + text_of(ENOENT)));
}

TEST_F(SystemIo, DateAndTimeArePackedTheMsDosWay) {
  std::string path = dir / "file";
  write_file(path, "data");
  struct tm local {};
  // tm_mon counts from 0, so 2 is March. The time is built as local time with tm_isdst at -1, so
  // mktime works out daylight saving and the expected values hold in any time zone.
  local.tm_year = 2021 - 1900, local.tm_mon = 2, local.tm_mday = 5;
  local.tm_hour = 12, local.tm_min = 30, local.tm_sec = 45, local.tm_isdst = -1;
  struct timeval times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  uint32_t fd = open(path, 0);
  uint16_t date = 1, time = 1;
  EXPECT_EQ((call_slot<uint32_t, uint32_t, uint16_t*, uint16_t*>(table, 17, fd, &date, &time)), 0u);
  // Years count from 1980: 41 * 512 + 3 * 32 + 5 = 21093, which is 0x5265.
  EXPECT_EQ(date, 0x5265);
  // Seconds are stored in steps of two, so 45 becomes 22: 12 * 2048 + 30 * 32 + 22 = 25558, which
  // is 0x63D6.
  EXPECT_EQ(time, 0x63D6);
  EXPECT_TRUE(unit.has_trace("NivexGetFileDateTime: hFile=" + std::to_string(fd) +
                             " -> *pwDate=21093 *pwTime=25558"));
}

TEST_F(SystemIo, AttributesAreTheRawMode) {
  std::string path = dir / "file";
  write_file(path, "data");
  ::chmod(path.c_str(), 0640);
  // The file type bits are kept along with the permissions. The explicit chmod makes the expected
  // value independent of the umask.
  EXPECT_EQ((call_slot<uint32_t, const char*>(table, 19, path.c_str())),
            static_cast<uint32_t>(S_IFREG | 0640));
  EXPECT_EQ((call_slot<uint32_t, const char*>(table, 19, (dir / "missing").c_str())),
            nivex::kFailure);
  EXPECT_TRUE(
      unit.has_error("NivexGetFileAttributes: stat: " + dir / "missing" + ": " + text_of(ENOENT)));
}

TEST_F(SystemIo, TempFilesFollowTheMask) {
  set_temp_mask(dir / "tmpXXXXXX");
  // The callback is given no buffer size, so there has to be room for the whole path.
  char name[4096] = {};
  uint32_t fd = call_slot<uint32_t, char*>(table, 27, name);
  ASSERT_NE(fd, nivex::kFailure);
  // With a start of 0, rfind matches only at the beginning, so this is a prefix test.
  EXPECT_EQ(std::string(name).rfind(dir / "tmp", 0), 0u);
  // The X characters must have been replaced, and the caller sees the result in its own buffer.
  EXPECT_NE(std::string(name), dir / "tmpXXXXXX");
  EXPECT_TRUE(std::filesystem::exists(name));
  EXPECT_TRUE(unit.has_trace(std::string("NivexOpenTempFile: szFile=") + name +
                             " -> fd=" + std::to_string(fd)));
  // The directory does not exist, so creating the file fails with ENOENT.
  set_temp_mask(dir / "none/tmpXXXXXX");
  EXPECT_EQ((call_slot<uint32_t, char*>(table, 27, name)), nivex::kFailure);
  ASSERT_EQ(unit.errors.size(), 1u);
  // Only the beginning and the end of the message are compared, which leaves the variable part of
  // the name open.
  EXPECT_EQ(unit.errors[0].rfind("NivexOpenTempFile: mkstemp: " + dir / "none/tmp", 0), 0u);
  EXPECT_TRUE(unit.errors[0].ends_with(": " + text_of(ENOENT)));
}

TEST_F(SystemIo, CleanupClosesWhatTheScanLeftButKeepsBaseFiles) {
  std::string path = dir / "file";
  write_file(path, "data");
  // Two separate descriptors on one file, since marks belong to descriptors and not to paths.
  uint32_t base_a = open(path, 0);
  uint32_t base_b = open(path, 0);
  // Everything opened so far becomes a base file; what is opened after this belongs to the scan.
  after_base_load();
  EXPECT_EQ(system_descriptor_state(static_cast<int>(base_a)), nv_descriptor_state_t::base_load);
  uint32_t scan_a = open(path, 0);
  uint32_t scan_b = create(dir / "other");
  register_scan_object(path.c_str(), true);
  end_scan_cleanup();
  // Checked before anything else is opened, because the kernel hands out the lowest free number
  // and would soon reuse these.
  EXPECT_FALSE(is_open(static_cast<int>(scan_a)));
  EXPECT_FALSE(is_open(static_cast<int>(scan_b)));
  EXPECT_TRUE(unit.has_error("nv_sysio_cleanup: forgotten filehandle " + std::to_string(scan_a)));
  EXPECT_TRUE(unit.has_error("nv_sysio_cleanup: forgotten filehandle " + std::to_string(scan_b)));
  // Exactly the two scan descriptors are reported; the base files are not treated as forgotten.
  EXPECT_EQ(unit.errors_with("forgotten"), 2u);
  EXPECT_TRUE(is_open(static_cast<int>(base_a)));
  EXPECT_TRUE(is_open(static_cast<int>(base_b)));
  // A child forked afterwards inherits them as base files.
  pid_t child = ::fork();
  if (child == 0) {
    // The child has its own copy of the table and runs its own cleanup, which must skip the
    // inherited base files too.
    end_scan_cleanup();
    bool kept =
        is_open(static_cast<int>(base_a)) &&
        system_descriptor_state(static_cast<int>(base_a)) == nv_descriptor_state_t::base_load;
    ::_exit(kept ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child leaves through _exit, skipping destructors and exit handlers that belong to the
  // parent, so its verdict arrives only as the exit status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The object was forgotten too: a replaced file of that name is no longer checked.
  write_file(dir / "swap", "swap");
  ::rename((dir / "swap").c_str(), path.c_str());
  uint32_t fd = open(path, 0);
  // Had the object still been registered, this open would have failed with "File was changed".
  EXPECT_NE(fd, nivex::kFailure);
  // Base files survive the next scan too, and the engine may still close them.
  end_scan_cleanup();
  EXPECT_TRUE(is_open(static_cast<int>(base_a)));
  // A base_load mark protects a file from cleanup only; an explicit close by the engine is still
  // accepted.
  EXPECT_EQ(close(base_a), 0u);
  EXPECT_EQ(close(base_b), 0u);
}

TEST_F(SystemIo, RegisterScanObjectFailsWithScanErrors) {
  std::string path = dir / "file";
  write_file(path, "12345");
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
  // A path below a regular file counts as not found, as a missing one does. The name of 300
  // characters exceeds the usual limit of 255. With follow off, a link and a directory are both
  // rejected as not regular.
  struct {
    std::string path;
    bool follow;
    ScanError error;
  } cases[] = {
      {dir / "missing", true, SE_FILE_NOT_FOUND},
      {dir / "file/below", true, SE_FILE_NOT_FOUND},
      {dir / std::string(300, 'n'), true, SE_NAME_TOO_LONG},
      {dir / "link", false, SE_FILE_NOT_REGULAR},
      {dir.path().string(), false, SE_FILE_NOT_REGULAR},
  };
  for (const auto& c : cases) {
    try {
      register_scan_object(c.path.c_str(), c.follow);
      // Reached only when registration did not throw, which is the failure this loop looks for.
      ADD_FAILURE() << c.path;
    } catch (ScanError e) {
      EXPECT_EQ(e, c.error) << c.path;
    }
  }
  // With follow on, the link leads to the file, and the size returned is that of its 5 bytes.
  EXPECT_EQ(register_scan_object((dir / "link").c_str(), true), 5u);
  // The same directory was rejected above with follow off; with follow on it is accepted.
  EXPECT_NO_THROW(register_scan_object(dir.path().c_str(), true));
}

TEST_F(SystemIo, MappingsLieInTheLowRange) {
  NV_REQUIRE_RESERVATION();
  std::string path = dir / "file";
  write_file(path, "mapped content");
  uint32_t fd = open(path, 0);
  uint64_t address = call_slot<uint64_t, void*, uint32_t, uint32_t, uint32_t, uint32_t>(
      table, 64, nullptr, 14, fd, 0, 0);
  ASSERT_NE(address, 0u);
  // The address must lie below 4 GiB, so that it fits in 32 bits.
  EXPECT_LT(address, 0x100000000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(address), 14), "mapped content");
  // The expected text stops at "0x" because the address differs from run to run.
  EXPECT_EQ(unit.traces_with("NivexMapMemory: pAddr=0x0 dwSize=14 hFile=" + std::to_string(fd) +
                             " dwOffset=0 dwFlags=0 -> ret=0x"),
            1u);
  auto* pointer = reinterpret_cast<void*>(address);
  EXPECT_EQ((call_slot<uint32_t, void*, uint32_t>(table, 65, pointer, fd)), 0u);
  // The handle is still valid, but the range is no longer mapped, so the second call fails in
  // nv_munmap and not in the handle check.
  EXPECT_EQ((call_slot<uint32_t, void*, uint32_t>(table, 65, pointer, fd)), nivex::kFailure);
  EXPECT_EQ(unit.errors_with("NivexUnmapMemory: nv_munmap: pAddr=0x"), 1u);
  // Offsets must be page-aligned.
  EXPECT_EQ((call_slot<uint64_t, void*, uint32_t, uint32_t, uint32_t, uint32_t>(table, 64, nullptr,
                                                                                4, fd, 1, 0)),
            0u);
  EXPECT_TRUE(unit.has_error("NivexMapMemory: nv_mmap: dwSize=4 hFile=" + std::to_string(fd) +
                             " dwOffset=1: " + text_of(EINVAL)));
}

}  // namespace
}  // namespace nv::test
