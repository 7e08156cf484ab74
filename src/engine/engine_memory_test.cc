/*
 * Exercises the low reservation through the engine's heap callbacks, the host's allocation
 * functions, the file mappings and the image range. The reservation already exists when a test
 * starts, and NV_REQUIRE_RESERVATION skips the test where it could not be made. EngineHeap gathers
 * heap error lines in a process-wide vector and puts the error hook and the no-zero flag back
 * afterwards; EngineFileMapping adds a three-page temporary file with a known pattern. Checks that
 * need a fork, a fatal signal or an address-space limit run in child processes, which answer
 * through their exit status or a pipe.
 */
#include "engine/engine_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fatal_signal.h"
#include "engine/engine_address_map.h"
#include "engine/engine_heap.h"
#include "engine/engine_test_util.h"

namespace nv {
namespace {

using test::captured_log_t;

// Exclusive bound: 0xFFFFFFFF still counts as low, 0x100000000 does not.
constexpr uint64_t k4GiB = 0x100000000;

// Zero is not low, so a null result fails the same check as an address that is too high.
bool low(uint64_t address) { return address != 0 && address < k4GiB; }
bool low(const void* p) { return low(reinterpret_cast<uint64_t>(p)); }

// Inaccessible pages count as mapped too, so true means the space is taken, not that it can be
// read.
bool reserved(uint64_t address, uint64_t length) { return test::mapped(address, length); }

// The hook is a free function without state of its own, so the lines go to a global that SetUp
// clears for each test.
std::vector<std::string> g_error_lines;
void collect_error_line(const std::string& text) { g_error_lines.push_back(text); }

class EngineHeap : public testing::Test {
 protected:
  void SetUp() override {
    // The macro returns from SetUp when it skips, so the hook is then not installed; TearDown runs
    // all the same.
    NV_REQUIRE_RESERVATION();
    g_error_lines.clear();
    set_heap_error_line(collect_error_line);
  }
  void TearDown() override {
    // The hook and the flag are process-wide and would otherwise carry over into the next test.
    set_heap_error_line(nullptr);
    set_no_zero(false);
  }
};

// Sizes from one byte to 64 MiB: every power of two and its neighbours.
std::vector<uint32_t> all_sizes() {
  std::vector<uint32_t> sizes;
  for (uint32_t p = 1; p <= (64u << 20); p <<= 1) {
    // The list starts 1, 2, 2, 3, 3, 4, 5. Zero must stay out because the callbacks fail on it;
    // the few duplicates do no harm.
    if (p > 2) sizes.push_back(p - 1);
    sizes.push_back(p);
    // No neighbour above the last power, so 64 MiB is the largest size. One pass over the list
    // asks for about 320 MiB.
    if (p < (64u << 20)) sizes.push_back(p + 1);
  }
  return sizes;
}

// Allocates every size a few times through each allocating callback, writes
// the first and last byte, frees everything. Returns the first offending
// address or size as text, empty when all went well.
std::string allocate_everything() {
  using callback_t = uint64_t (*)(void*, uint32_t);
  callback_t callbacks[] = {NivexMalloc, NivexPageMalloc, NivexDenialMalloc};
  std::vector<uint64_t> live;
  std::string problem;
  for (int round = 0; round < 3 && problem.empty(); ++round) {
    for (uint32_t size : all_sizes()) {
      // Over the three rounds each size goes through each callback once: size 5 takes index 2,
      // then 0, then 1.
      uint64_t a = callbacks[(round + size) % 3](nullptr, size);
      if (!low(a)) {
        problem = "size " + std::to_string(size) + " gave " + std::to_string(a);
        // Leaves only the inner loop: the blocks obtained so far are still freed below, and the
        // outer condition then ends the rounds.
        break;
      }
      auto* p = reinterpret_cast<unsigned char*>(a);
      p[0] = 1;
      // For size 1 this is the same byte as the first.
      p[size - 1] = 2;
      live.push_back(a);
    }
    // Free every other block now and the rest at the end, so reuse and
    // fresh extents mix.
    for (size_t i = 0; i < live.size(); i += 2)
      NivexFree(nullptr, reinterpret_cast<void*>(live[i]));
    // Drops the even positions that the loop above has just freed; the counter stands for the
    // index, so both must agree or a block is freed twice.
    std::erase_if(live, [i = size_t{0}](uint64_t) mutable { return i++ % 2 == 0; });
  }
  // Blocks are freed without regard to the callback that gave them, through the other free
  // function than in the rounds.
  for (uint64_t a : live) NivexPageFree(nullptr, reinterpret_cast<void*>(a));
  return problem;
}

TEST(EngineReservation, CoversTheImageRangeAndTheArenaBelow4GiB) {
  NV_REQUIRE_RESERVATION();
  engine_range_t image = engine_image_range();
  EXPECT_GE(image.start, 0x10000u);
  EXPECT_EQ(image.end - image.start, engine_image_range_size);
  EXPECT_LE(engine_growth_cursor(), engine_reservation_limit);
  EXPECT_TRUE(reserved(image.start, engine_image_range_size));
  // In the fallback only part of the low range is reserved, and these addresses may then belong to
  // nobody.
  if (engine_growth_cursor() == engine_reservation_limit && image.start == 0x10000) {
    // The whole low range is ours: nothing else can land there.
    EXPECT_TRUE(reserved(0xF0000000, 0x10000));
    // The last 64 KiB, up to 0xFFFFFFFF, lie above the arena's limit but are held as well.
    EXPECT_TRUE(reserved(0xFFFF0000, 0x10000));
  }
}

TEST_F(EngineHeap, EveryAllocationIsBelow4GiB) { EXPECT_EQ(allocate_everything(), ""); }

// An assertion failing in the child would be recorded only in the child's copy of the test state,
// so the child sends its finding through a pipe and the parent asserts.
TEST_F(EngineHeap, AForkedChildAllocatesBelow4GiBToo) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    close(fds[0]);
    std::string problem = allocate_everything();
    if (problem.empty()) {
      // The running binary is a file sure to exist with known first bytes.
      int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
      void* p = nv_mmap(4096, fd, 0);
      // The expected magic is split into two literals because the E of ELF would otherwise be read
      // as a further hex digit of the escape.
      if (!low(p))
        problem = "nv_mmap gave " + std::to_string(reinterpret_cast<uint64_t>(p));
      else if (std::memcmp(p,
                           "\x7F"
                           "ELF",
                           4) != 0)
        problem = "nv_mmap content";
      else if (nv_munmap(p) != 0)
        problem = "nv_munmap failed";
    }
    // With no problem this writes nothing, and the parent reads an empty text.
    ssize_t ignored = write(fds[1], problem.data(), problem.size());
    (void)ignored;
    // Skips the exit handlers and buffered output copied from the parent.
    _exit(problem.empty() ? 0 : 1);
  }
  // Must come before the read loop: while the parent holds a write end itself, read never reports
  // the end.
  close(fds[1]);
  std::string problem;
  char buffer[256];
  // Drained before waitpid, so the child cannot block on a full pipe while the parent waits for
  // it.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) problem.append(buffer, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << problem << " status " << status;
}

// Each failure must show up twice, at the error-line hook and in the debug log. Comparing the
// whole vector also checks the order and that no further line came.
TEST_F(EngineHeap, ZeroSizeFailsWithTheFailureValueNotNull) {
  captured_log_t log;
  EXPECT_EQ(NivexMalloc(nullptr, 0), nivex::kFailure);
  EXPECT_EQ(NivexPageMalloc(nullptr, 0), nivex::kFailure);
  EXPECT_EQ(NivexDenialMalloc(nullptr, 0), nivex::kFailure);
  const std::vector<std::string> expected = {"NivexMalloc: failed, dwSize=0",
                                             "NivexPageMalloc: failed, dwSize=0",
                                             "NivexDenialMalloc: failed, dwSize=0"};
  EXPECT_EQ(g_error_lines, expected);
  for (const auto& text : expected) EXPECT_TRUE(log.has(log_level::debug, text)) << text;
}

TEST_F(EngineHeap, DenialMallocRefusesAbove1GiB) {
  // Exactly 1 GiB, 1073741824 bytes, is still granted; one byte more is refused, with "limited" in
  // place of "failed".
  uint64_t a = NivexDenialMalloc(nullptr, 0x40000000);
  EXPECT_TRUE(low(a)) << a;
  if (low(a)) NivexFree(nullptr, reinterpret_cast<void*>(a));
  EXPECT_TRUE(g_error_lines.empty());

  EXPECT_EQ(NivexDenialMalloc(nullptr, 0x40000001), nivex::kFailure);
  EXPECT_EQ(g_error_lines,
            std::vector<std::string>{"NivexDenialMalloc: limited, dwSize=1073741825"});
}

TEST_F(EngineHeap, ImpossibleSizeFails) {
  // One byte short of 4 GiB cannot fit below 4 GiB next to the image range.
  EXPECT_EQ(NivexMalloc(nullptr, 0xFFFFFFFF), nivex::kFailure);
  EXPECT_EQ(g_error_lines, std::vector<std::string>{"NivexMalloc: failed, dwSize=4294967295"});
  EXPECT_TRUE(low(NivexMalloc(nullptr, 16))) << "a failed request leaves the arena usable";
}

TEST_F(EngineHeap, ReusedMemoryReadsAsZerosUnlessNoZeroIsSet) {
  for (uint32_t size : {8u, 100u, 4096u, 40000u, 3u << 20}) {
    for (int i = 0; i < 2; ++i) {
      // Round 0 leaves the block full of 0xAB, so round 1 would see those bytes if it got the same
      // memory back without zeroing.
      uint64_t a = NivexMalloc(nullptr, size);
      ASSERT_TRUE(low(a));
      auto* p = reinterpret_cast<unsigned char*>(a);
      std::vector<unsigned char> zeros(size, 0);
      EXPECT_EQ(std::memcmp(p, zeros.data(), size), 0) << "size " << size << " round " << i;
      std::memset(p, 0xAB, size);
      NivexFree(nullptr, p);
    }
  }
  captured_log_t log;
  // With the flag set the content is left unchecked; only the allocation itself has to work.
  set_no_zero(true);
  EXPECT_TRUE(no_zero());
  EXPECT_TRUE(log.has(log_level::debug, "Shell: using nozero_memory flag 1"));
  uint64_t a = NivexMalloc(nullptr, 100);
  EXPECT_TRUE(low(a));
  NivexFree(nullptr, reinterpret_cast<void*>(a));
  set_no_zero(false);
  EXPECT_TRUE(log.has(log_level::debug, "Shell: using nozero_memory flag 0"));
}

// There is nothing to assert: surviving the calls is the check.
TEST_F(EngineHeap, FreeIgnoresNull) {
  NivexFree(nullptr, nullptr);
  NivexPageFree(nullptr, nullptr);
  engine_free(nullptr);
}

TEST_F(EngineHeap, HostAllocationFunctions) {
  EXPECT_EQ(engine_malloc(0), nullptr);
  EXPECT_EQ(engine_calloc(0, 8), nullptr);
  EXPECT_EQ(engine_calloc(8, 0), nullptr);
  // The product does not fit size_t: (2^63 - 1) * 4 wraps to 2^64 - 4, so the multiplication
  // itself has to be checked.
  EXPECT_EQ(engine_calloc(SIZE_MAX / 2, 4), nullptr);
  void* p = engine_calloc(16, 16);
  ASSERT_TRUE(low(p));
  engine_free(p);

  std::vector<char, engine_allocator<char>> buffer(8204);
  EXPECT_TRUE(low(buffer.data()));
  using engine_vector = std::vector<char, engine_allocator<char>>;
  // 8 GiB is within what the vector accepts, so the exception comes from the allocator, which
  // turns the null of engine_malloc into bad_alloc.
  EXPECT_THROW(engine_vector(size_t{1} << 33), std::bad_alloc);
}

// Large heap blocks (a matcher's tables) ask for huge pages; small ones
// (a scan's buffers, which children allocate) stay in small pages.
TEST_F(EngineHeap, LargeBlocksAskForHugePages) {
  if (access("/sys/kernel/mm/transparent_hugepage", F_OK) != 0)
    GTEST_SKIP() << "no transparent huge pages in this kernel";
  void* large = engine_malloc(64u << 20);
  void* small = engine_malloc(256u << 10);
  ASSERT_TRUE(low(large));
  ASSERT_TRUE(low(small));
  const std::string large_flags = test::vm_flags_at(reinterpret_cast<uint64_t>(large));
  const std::string small_flags = test::vm_flags_at(reinterpret_cast<uint64_t>(small));
  // The hg flag shows that huge pages were asked for, not that the kernel supplied them. The
  // leading space keeps the search from matching inside another flag.
  EXPECT_NE(large_flags.find(" hg"), std::string::npos) << large_flags;
  EXPECT_EQ(small_flags.find(" hg"), std::string::npos) << small_flags;
  engine_free(large);
  engine_free(small);
}

// Byte i of the file is 'a' + i % 26, so a byte read through a mapping tells whether the offset
// was honoured.
class EngineFileMapping : public EngineHeap {
 protected:
  void SetUp() override {
    EngineHeap::SetUp();
    // A skip inside EngineHeap::SetUp returns from that function only, so it has to be noticed
    // here.
    if (IsSkipped()) return;
    char name[] = "/tmp/engine_mapping_XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    // The open descriptor keeps the file alive; without a name it leaves nothing behind, even
    // after a crash.
    unlink(name);
    std::string content(3 * 4096, 'x');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  void TearDown() override {
    // Still -1 when SetUp was skipped before the file was made.
    if (fd_ >= 0) close(fd_);
    EngineHeap::TearDown();
  }
  int fd_ = -1;
};

TEST_F(EngineFileMapping, MapsReadOnlyBelow4GiBAndUnmapsOnce) {
  auto* whole = static_cast<const char*>(nv_mmap(3 * 4096, fd_, 0));
  ASSERT_TRUE(low(whole));
  EXPECT_EQ(std::string(whole, 4), "abcd");
  // The length need not be a multiple of the page size, the offset must be. Since 8192 = 26 * 315
  // + 2, the first byte is 'c'.
  auto* tail = static_cast<const char*>(nv_mmap(100, fd_, 8192));
  ASSERT_TRUE(low(tail));
  EXPECT_EQ(tail[0], static_cast<char>('a' + 8192 % 26));

  EXPECT_EQ(nv_munmap(const_cast<char*>(whole)), 0);
  EXPECT_TRUE(reserved(reinterpret_cast<uint64_t>(whole), 3 * 4096)) << "stays reserved";
  // The first release forgot the mapping, so the same address is now unknown.
  EXPECT_EQ(nv_munmap(const_cast<char*>(whole)), -1);
  EXPECT_EQ(nv_munmap(const_cast<char*>(tail)), 0);
}

TEST_F(EngineFileMapping, UnknownAddressFailsAndChangesNothing) {
  auto* p = static_cast<const char*>(nv_mmap(2 * 4096, fd_, 0));
  ASSERT_TRUE(low(p));
  // An address inside a mapping does not name it; only the start does.
  EXPECT_EQ(nv_munmap(const_cast<char*>(p + 4096)), -1);
  EXPECT_EQ(nv_munmap(reinterpret_cast<void*>(0x12345000)), -1);
  EXPECT_EQ(nv_munmap(nullptr), -1);
  EXPECT_EQ(p[4096], static_cast<char>('a' + 4096 % 26)) << "the mapping is still there";
  EXPECT_EQ(nv_munmap(const_cast<char*>(p)), 0);
}

TEST_F(EngineFileMapping, FailuresGiveNullAndErrno) {
  errno = 0;
  EXPECT_EQ(nv_mmap(4096, -1, 0), nullptr);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(nv_mmap(4096, fd_, 100), nullptr) << "unaligned offset";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(nv_mmap(0, fd_, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // The failed attempts left no used range behind: the next mapping reuses
  // the space they found.
  void* p = nv_mmap(4096, fd_, 0);
  ASSERT_TRUE(low(p));
  EXPECT_EQ(nv_munmap(p), 0);
  EXPECT_EQ(nv_mmap(4096, fd_, 0), p);
  EXPECT_EQ(nv_munmap(p), 0);
}

// Runs body in a forked child with the fatal-signal handlers in place, as in an
// engine child; the child exits with body's result. Its wait status, or -1.
template <typename Body>
int status_in_child(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    install_fatal_handlers();
    _exit(body());
  }
  int status = 0;
  // After a failed fork waitpid is not called, since a pid of -1 would make it wait for any child.
  return pid != -1 && waitpid(pid, &status, 0) == pid ? status : -1;
}

// A file cut short under its mapping: the lost pages read as zeros rather than
// kill the process, and the release that follows reports EIO once.
TEST_F(EngineFileMapping, PagesLostToTruncationReadAsZerosAndFailTheRelease) {
  // The body returns the number of the step that went wrong, 0 when none did.
  int status = status_in_child([&] {
    // Volatile makes each read below go to memory; otherwise the value of p[1] from before the
    // truncation could be reused.
    auto* p = static_cast<const volatile char*>(nv_mmap(3 * 4096, fd_, 0));
    if (!low(const_cast<const char*>(p))) return 1;
    if (p[1] != 'b' || ftruncate(fd_, 4096) != 0) return 2;
    // Checks the page that is left, then the first and the last byte of the two lost ones.
    if (p[1] != 'b' || p[4096] != 0 || p[3 * 4096 - 1] != 0) return 3;
    if (nv_munmap(const_cast<char*>(p)) != -1 || errno != EIO) return 4;
    void* again = nv_mmap(4096, fd_, 0);
    if (!low(again) || nv_munmap(again) != 0) return 5;  // the loss was reported once
    return 0;
  });
  ASSERT_NE(status, -1);
  ASSERT_FALSE(WIFSIGNALED(status)) << strsignal(WTERMSIG(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A SIGBUS elsewhere stays fatal.
TEST_F(EngineFileMapping, OtherBusErrorsStayFatal) {
  int status = status_in_child([&] {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);  // no dump in the test's output
    // A file mapping of its own, outside the low range, cut short.
    auto* p = static_cast<volatile char*>(mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd_, 0));
    // The address check makes sure that the mapping is not one of the engine's own; cutting the
    // file to 0 loses its three pages.
    if (p == MAP_FAILED || reinterpret_cast<uint64_t>(p) < k4GiB || ftruncate(fd_, 0) != 0)
      return 1;
    // Either value means that the read survived, which the parent reports as a failure.
    return p[8192] == 0 ? 2 : 3;
  });
  ASSERT_NE(status, -1);
  // The child must die of the signal itself; a handler that ended it with an exit code would fail
  // here.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGBUS);
}

// The base-load thread allocates for the engine while the event loop maps
// files for it: neither may hand out space the other already took.
TEST_F(EngineFileMapping, HeapAndFileMappingsFromTwoThreadsNeverOverlap) {
  std::thread heap([] {
    std::vector<std::pair<unsigned char*, size_t>> blocks;
    for (size_t i = 0; i < 400; ++i) {
      // From 256 KiB to 1.75 MiB, 7 MiB for each seven blocks. The 400 blocks stay live together,
      // close to 400 MiB, while the other thread maps files.
      const size_t size = (i % 7 + 1) * 256 * 1024;
      auto* p = static_cast<unsigned char*>(engine_malloc(size));
      if (p == nullptr) break;
      std::memset(p, static_cast<int>(i & 0xFF), size);
      blocks.emplace_back(p, size);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      const auto [p, size] = blocks[i];
      // A block that shared space with a file mapping or another block would most likely have lost
      // its fill value at one end.
      EXPECT_EQ(p[0], static_cast<unsigned char>(i & 0xFF)) << i;
      EXPECT_EQ(p[size - 1], static_cast<unsigned char>(i & 0xFF)) << i;
      engine_free(p);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto* p = static_cast<const char*>(nv_mmap(3 * 4096, fd_, 0));
    // Leaves the loop instead of asserting: a return with the thread still joinable would
    // terminate the process.
    if (!low(p)) {
      ADD_FAILURE() << "mapping " << i << " failed";
      break;
    }
    EXPECT_EQ(p[8191], static_cast<char>('a' + 8191 % 26)) << i;
    EXPECT_EQ(nv_munmap(const_cast<char*>(p)), 0) << i;
  }
  heap.join();
}

TEST(EngineImageMapping, IsFreshZeroedAndConfinedToTheImageRange) {
  NV_REQUIRE_RESERVATION();
  engine_range_t image = engine_image_range();
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

  auto* p = static_cast<unsigned char*>(nv_create_engine_mapping(0x3000, page));
  ASSERT_EQ(reinterpret_cast<uint64_t>(p), image.start);
  p[0] = 1;
  p[0x2FFF] = 2;
  release_engine_range(p, 0x3000);
  EXPECT_TRUE(reserved(image.start, 0x3000));
  p = static_cast<unsigned char*>(nv_create_engine_mapping(0x3000, page));
  // Had the old pages come back, the sum would be 3.
  EXPECT_EQ(p[0] + p[0x2FFF], 0) << "a new mapping is zero-filled";
  release_engine_range(p, 0x3000);

  void* whole = nv_create_engine_mapping(engine_image_range_size, page);
  EXPECT_EQ(reinterpret_cast<uint64_t>(whole), image.start);
  release_engine_range(whole, engine_image_range_size);

  // With the range starting at 0x10000 this gives 0x100000, so 0xF0000 bytes at the start cannot
  // be used.
  uint64_t aligned = round_up_to(image.start, 0x100000);
  void* at_alignment = nv_create_engine_mapping(page, 0x100000);
  EXPECT_EQ(reinterpret_cast<uint64_t>(at_alignment), aligned);
  release_engine_range(at_alignment, page);

  // One byte too many for the whole range, one too many for what alignment leaves (0x1F00001 in
  // the example above), and an alignment that rounds the start far past the range.
  struct {
    size_t size, alignment;
  } too_big[] = {{engine_image_range_size + 1, page},
                 {engine_image_range_size - (aligned - image.start) + 1, 0x100000},
                 {page, size_t{1} << 40}};
  for (const auto& c : too_big) {
    try {
      nv_create_engine_mapping(c.size, c.alignment);
      ADD_FAILURE() << "size " << c.size << " alignment " << c.alignment;
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOMEM);
      EXPECT_EQ(std::string(e.what()).rfind("nv_create_engine_mapping: ", 0), 0u) << e.what();
    }
  }
}

// Runs the one test below in a fresh copy of this binary whose address space
// is too small for the full reservation.
TEST(EngineReservation, FallsBackToTheImageRangeAndGrowsOnDemand) {
  NV_REQUIRE_RESERVATION();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory cannot be mapped under an address-space limit";
#endif
  // One byte is kept free because readlink does not terminate the text.
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    // 2 GiB of address space cannot hold the full low range. It must be set before execl, since
    // the new process reads it in main.
    setenv(test::address_limit_variable, "0x80000000", 1);
    execl(self, self, "--gtest_filter=EngineReservationFallback.*", static_cast<char*>(nullptr));
    // Reached only when execl failed.
    _exit(127);
  }
  close(fds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t r; (r = read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, r);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // A filter that matches nothing, or a skipped test, also exits with 0, so the count of passed
  // tests is checked too.
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

TEST(EngineReservationFallback, InChildOnly) {
  // In an ordinary run the reservation was made without the limit, so the fallback cannot be seen.
  if (std::getenv(test::address_limit_variable) == nullptr) GTEST_SKIP() << "run by the test above";
  NV_REQUIRE_RESERVATION();
  engine_range_t image = engine_image_range();
  EXPECT_EQ(image.end - image.start, engine_image_range_size);
  EXPECT_LT(image.end, engine_growth_cursor()) << "the arena has grown past the image range";

  // A request that would pass the top of the low range is refused without
  // giving up growth for good.
  EXPECT_EQ(NivexMalloc(nullptr, 0xFFFFFFFF), nivex::kFailure);
  uint64_t cursor = engine_growth_cursor();
  EXPECT_LT(cursor, engine_reservation_limit);
  std::vector<uint64_t> blocks;
  // Four blocks of 64 MiB, 256 MiB together, are meant to exceed what the arena already holds, so
  // that the cursor has to move.
  for (int i = 0; i < 4; ++i) {
    uint64_t a = NivexMalloc(nullptr, 64u << 20);
    ASSERT_TRUE(low(a));
    EXPECT_GE(a, image.end);
    blocks.push_back(a);
  }
  EXPECT_GT(engine_growth_cursor(), cursor);
  EXPECT_LE(engine_growth_cursor(), engine_reservation_limit);
  for (uint64_t a : blocks) NivexFree(nullptr, reinterpret_cast<void*>(a));

  char name[] = "/tmp/engine_fallback_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  unlink(name);
  // Extends the empty file to one page, so the mapping has a page to show.
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  void* p = nv_mmap(4096, fd, 0);
  EXPECT_TRUE(low(p));
  EXPECT_GE(reinterpret_cast<uint64_t>(p), image.end);
  EXPECT_EQ(nv_munmap(p), 0);
  close(fd);
}

}  // namespace
}  // namespace nv
