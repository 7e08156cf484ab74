// The buffered I/O table: where it differs from the system one.
#include "engine/buffered_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "engine/callback_test_util.h"

namespace nv::test {
namespace {

// The temporary stream is destroyed at the end of this statement, so the content is flushed and
// the file closed before any callback opens it.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Slot calls go straight to the buffered table, whereas end_scan_cleanup, after_base_load and
// register_scan_object go through the hooks installed by the last selection. SetUp therefore has
// to select the buffered variant, or those three would act on another variant's files.
class BufferedIo : public ::testing::Test {
 protected:
  void SetUp() override { select_callback_table(io_mode_t::buffered); }
  void TearDown() override {
    // Cleanup runs first, while the buffered hooks and the unit are still installed; it also takes
    // streams a test left open. Selecting the system variant last returns the process-wide hooks
    // to their initial choice for later tests.
    end_scan_cleanup();
    set_current_handler(nullptr);
    set_callback_trace(false);
    select_callback_table(io_mode_t::system);
  }

  // The template arguments are spelled out in these wrappers because they fix the function type
  // the slot is cast to; deducing them from literals could give int instead of uint32_t.
  uint32_t open(const std::string& path, uint32_t mode) {
    return call_slot<uint32_t, const char*, uint32_t>(table, 4, path.c_str(), mode);
  }
  uint32_t close(uint32_t handle) { return call_slot<uint32_t, uint32_t>(table, 5, handle); }
  uint32_t read(uint32_t handle, void* buffer, uint32_t size) {
    return call_slot<uint32_t, uint32_t, void*, uint32_t>(table, 6, handle, buffer, size);
  }
  uint32_t write(uint32_t handle, const void* data, uint32_t size) {
    return call_slot<uint32_t, uint32_t, const void*, uint32_t>(table, 7, handle, data, size);
  }
  // "idx=N (fd=M)" of an open handle.
  std::string described(uint32_t handle) {
    // Clearing first makes entry 0 the trace of the size query below. From "NivexGetFileSize1:
    // idx=1 (fd=5) -> size=5" the two cuts leave "idx=1 (fd=5)". Callers pay twice for this:
    // earlier traces are lost, and the stream ends up at the end of the file.
    unit.traces.clear();
    call_slot<uint32_t, uint32_t>(table, 13, handle);
    std::string line = unit.traces.at(0);
    std::string from = line.substr(line.find("idx="));
    return from.substr(0, from.find(" ->"));
  }

  // The unit is declared before the scope that registers its address, so destruction in reverse
  // order unregisters it while it still exists.
  const nv_callback_table_t& table = buffered_io_table();
  scratch_dir_t dir;
  fake_unit_t unit;
  scoped_unit_t scope{unit};
};

TEST_F(BufferedIo, HandlesOutsideTheTableAreRefused) {
  std::string path = dir / "file";
  write_file(path, "data");
  uint32_t handle = open(path, 0);
  ASSERT_NE(handle, nivex::kFailure);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(close(handle), 0u);
  char buffer[4];
  // Three kinds of bad handle: zero, one that was valid until just closed, and one far beyond the
  // table.
  for (uint32_t bad : {0u, handle, 100000u}) {
    unit.errors.clear();
    EXPECT_EQ(read(bad, buffer, 4), nivex::kFailure);
    EXPECT_EQ((call_slot<uint32_t, uint32_t>(table, 8, bad)), nivex::kFailure);
    // The mapping slot returns an address, so its failure value is 0 and not kFailure. With the
    // read and slot 8 this makes three refusals per handle, the 3 errors counted below.
    EXPECT_EQ((call_slot<uint64_t, void*, uint32_t, uint32_t, uint32_t, uint32_t>(
                  table, 64, nullptr, 4, bad, 0, 0)),
              0u);
    EXPECT_EQ(unit.errors_with("bad filehandle index " + std::to_string(bad)), 3u) << bad;
    EXPECT_TRUE(unit.has_error("NivexReadFile1: bad filehandle index " + std::to_string(bad)));
  }
  // Only the errors are cleared in the loop, so the traces of all three rounds are still there.
  // Handle 0 reads "(invalid)" while the closed one reads "(null)"; 4294967295 is kFailure printed
  // as an unsigned number.
  EXPECT_TRUE(unit.has_trace("NivexReadFile1: idx=0 (invalid) dwSize=4 -> bytes=4294967295"));
  EXPECT_TRUE(unit.has_trace("NivexReadFile1: idx=" + std::to_string(handle) +
                             " (null) dwSize=4 -> bytes=4294967295"));
  EXPECT_EQ(open(path, 3), nivex::kFailure);
  EXPECT_TRUE(unit.has_error("NivexOpenFile1: dwMode=3: Invalid value"));
}

TEST_F(BufferedIo, SizeLeavesTheStreamAtTheEndAndShortReadsAtTheEndAreFine) {
  std::string path = dir / "file";
  write_file(path, "hello");
  uint32_t handle = open(path, 0);
  ASSERT_NE(handle, nivex::kFailure);
  // The size query inside described() is what moves the position to 5, so the first read below
  // gets 0 bytes until slot 8 rewinds the stream.
  std::string d = described(handle);
  EXPECT_EQ(d.rfind("idx=" + std::to_string(handle) + " (fd=", 0), 0u);
  EXPECT_TRUE(unit.has_trace("NivexGetFileSize1: " + d + " -> size=5"));
  char buffer[16] = {};
  EXPECT_EQ(read(handle, buffer, 5), 0u) << "the position is at the end";
  EXPECT_EQ((call_slot<uint32_t, uint32_t>(table, 8, handle)), 0u);
  EXPECT_EQ(read(handle, buffer, 16), 5u);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_TRUE(unit.errors.empty());
  EXPECT_TRUE(unit.has_trace("NivexReadFile1: " + d + " dwSize=16 -> bytes=5"));
  // Reading all five bytes left the position at 5, so -2 from there gives 3. The next call counts
  // from the end, 5 - 1 = 4, and the last asks for the absolute position -5, which fseek refuses
  // with EINVAL.
  EXPECT_EQ((call_slot<uint32_t, uint32_t, int32_t>(table, 11, handle, -2)), 3u);
  EXPECT_TRUE(unit.has_trace("NivexSeekFromCurr1: " + d + " lOffset=-2 -> pos=3"));
  EXPECT_EQ((call_slot<uint32_t, uint32_t, int32_t>(table, 12, handle, -1)), 4u);
  EXPECT_EQ((call_slot<uint32_t, uint32_t, int32_t>(table, 10, handle, -5)), nivex::kFailure);
  EXPECT_TRUE(
      unit.has_error("NivexSeekFromStart1: fseek: " + d + " SET -5: " + std::strerror(EINVAL)));
  EXPECT_EQ(close(handle), 0u);
  EXPECT_TRUE(unit.has_trace("NivexCloseFile1: idx=" + std::to_string(handle) + " -> ret=0"));
}

TEST_F(BufferedIo, WritesMustBeComplete) {
  std::string path = dir / "file";
  uint32_t handle = call_slot<uint32_t, const char*>(table, 3, path.c_str());
  ASSERT_NE(handle, nivex::kFailure);
  EXPECT_EQ(write(handle, "abcdef", 6), 6u);
  // The six bytes may still sit in the stream's buffer. If they were flushed only after the
  // truncation, the file would grow back to 6 and the size query below would not return 3.
  EXPECT_EQ((call_slot<uint32_t, uint32_t, uint32_t>(table, 15, handle, 3)), 0u)
      << "flushed, then truncated";
  EXPECT_EQ((call_slot<uint32_t, uint32_t>(table, 13, handle)), 3u);
  EXPECT_EQ(close(handle), 0u);

  // On Linux this device opens normally and fails writes with ENOSPC. The 65536-byte block is
  // meant to reach the device within the call instead of waiting in a buffer, so that the failure
  // shows in the write's own result. The handle stays open for the cleanup in TearDown.
  uint32_t full = open("/dev/full", 1);
  ASSERT_NE(full, nivex::kFailure);
  std::string d = described(full);
  std::vector<char> block(1 << 16, 'x');
  EXPECT_EQ(write(full, block.data(), static_cast<uint32_t>(block.size())), nivex::kFailure);
  EXPECT_TRUE(unit.has_error("NivexWriteFile1: fwrite: " + d + ": " + std::strerror(ENOSPC)));
  // A failed write is still traced, exactly once.
  EXPECT_EQ(unit.traces_with("NivexWriteFile1: " + d + " dwSize="), 1u);
}

TEST_F(BufferedIo, CleanupClosesForgottenStreamsAndFreesTheirHandles) {
  std::string path = dir / "file";
  write_file(path, "data");
  uint32_t first = open(path, 0);
  uint32_t second = open(path, 0);
  ASSERT_NE(first, nivex::kFailure);
  ASSERT_NE(second, nivex::kFailure);
  size_t slots = buffered_stream_slots();
  std::string d = described(second);
  // std::stoi stops at the closing bracket, so "idx=2 (fd=7)" gives 7. The number must be taken
  // now, because the handle can no longer be described after the cleanup.
  int fd = std::stoi(d.substr(d.find("fd=") + 3));
  register_scan_object(path.c_str(), true);
  end_scan_cleanup();
  EXPECT_TRUE(unit.has_error("nv_cio_cleanup: forgotten filehandle " + d));
  EXPECT_EQ(unit.errors_with("forgotten filehandle"), 2u);
  // This check has to come before the next open, which could receive the same descriptor number
  // and make fcntl succeed.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the stream was closed";
  EXPECT_LT(buffered_stream_slots(), slots);
  EXPECT_EQ(open(path, 0), first) << "the lowest free handle is reused";
}

TEST_F(BufferedIo, StreamsOpenedWhileTheBasesLoadAreKept) {
  std::string path = dir / "file";
  write_file(path, "data");
  size_t before = buffered_stream_slots();
  uint32_t base = open(path, 0);
  ASSERT_NE(base, nivex::kFailure);
  // Whatever is open at this call belongs to the bases; streams opened later belong to the scan
  // and are closed by the cleanup.
  after_base_load();
  uint32_t scan = open(path, 0);
  ASSERT_GT(scan, base);
  end_scan_cleanup();
  EXPECT_EQ(unit.errors_with("forgotten filehandle"), 1u);
  // Slots are counted from index 0, so keeping the base handle as the highest one leaves base + 1
  // of them.
  EXPECT_EQ(buffered_stream_slots(), base + 1);
  char buffer[4];
  EXPECT_EQ((call_slot<uint32_t, uint32_t>(table, 8, base)), 0u);
  EXPECT_EQ(read(base, buffer, 4), 4u) << "the base stream is still open";
  // The engine may still close it; the boundary then comes down again.
  EXPECT_EQ(close(base), 0u);
  after_base_load();
  // This stream was opened after the second after_base_load, so it counts as a scan stream
  // although it has the old base number. The cleanup closes it and the slot count returns to its
  // starting value.
  EXPECT_EQ(open(path, 0), base);
  end_scan_cleanup();
  EXPECT_EQ(buffered_stream_slots(), before);
}

TEST_F(BufferedIo, IdentityChecksAreTheSystemOnes) {
  std::string path = dir / "object";
  write_file(path, "object");
  register_scan_object(path.c_str(), false);
  write_file(dir / "swap", "swap");
  // The rename puts a different file under the registered name. The path still resolves, so only a
  // comparison of file identity can notice the change.
  ASSERT_EQ(::rename((dir / "swap").c_str(), path.c_str()), 0);
  EXPECT_EQ(open(path, 0), nivex::kFailure);
  EXPECT_TRUE(unit.has_error("NivexOpenFile1: " + path + ": File was changed"));
  // Deleting reports ENOENT although a file of that name exists; the last check proves that the
  // replacement was left alone.
  EXPECT_EQ((call_slot<uint32_t, const char*>(table, 16, path.c_str())), nivex::kFailure);
  EXPECT_TRUE(unit.has_error("NivexDeleteFile1: " + path + ": " + std::strerror(ENOENT)));
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace nv::test
