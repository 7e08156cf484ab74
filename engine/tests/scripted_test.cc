// The scripted test engine does what its scripts say, under the daemon's host.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "harness.h"

namespace nivex::test {
namespace {

std::string image() { return build_dir() + "/engine/libnivexscripted.so"; }

std::string script(const std::string& body) { return "NIVEX-SCRIPT\n" + body; }

// Death-test children die without running destructors, so their hosts make
// their temporary directories inside one that the parent test owns and
// removes; a child (which runs the test body again) finds it in the
// environment it inherited.
class ChildTempRoot {
 public:
  ChildTempRoot() {
    if (const char* inherited = std::getenv(kTempRootVariable)) {
      path_ = inherited;
      return;
    }
    char pattern[] = "/tmp/nivex-death-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    owner_ = true;
    setenv(kTempRootVariable, pattern, 1);
  }
  ~ChildTempRoot() {
    if (!owner_) return;
    unsetenv(kTempRootVariable);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::string path_;
  bool owner_ = false;
};

// The engine reads the environment a process started with, so the scripted
// process is a fresh one (a death-test child started with the variable set).
TEST(ScriptedEngineDeathTest, EnvironmentScriptsTheEngine) {
  if (!reservation_failure().empty()) GTEST_SKIP() << "no low reservation";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ChildTempRoot root;
  setenv("NIVEX_SCRIPTED_INIT", "api 0x20003;nozero 0", 1);
  EXPECT_EXIT(
      {
        TestHost host(image(), Io::kSystem);
        std::exit(host.ok() && host.api.get_api_version() == 0x20003u ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  // A null dispatcher is the wrapper's init error; the host is then not ready.
  setenv("NIVEX_SCRIPTED_INIT", "init_fail", 1);
  EXPECT_EXIT(
      {
        TestHost host(image(), Io::kSystem);
        std::exit(!host.ok() && host.error().find("init") != std::string::npos ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  unsetenv("NIVEX_SCRIPTED_INIT");
}

class ScriptedEngineTest : public ::testing::TestWithParam<Io> {
 protected:
  void SetUp() override {
    if (!reservation_failure().empty()) GTEST_SKIP() << "no low reservation";
    host_ = std::make_unique<TestHost>(image(), GetParam());
    ASSERT_TRUE(host_->ok()) << host_->error();
  }
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->forgotten_handles(), 0u);
    }
  }

  std::unique_ptr<TestHost> host_;
};

TEST_P(ScriptedEngineTest, BaseScriptsLoadResults) {
  TestHost& host = *host_;
  EXPECT_EQ(host.load_base(write_file(host.temp_dir, "a.vdb", script("load_error 5\n"))), 0u);
  EXPECT_EQ(host.api.get_ext_info_lasterror(), 5u);
  EXPECT_EQ(host.load_base(write_file(host.temp_dir, "b.vdb", script("records 1234\n"))), 1234u);
}

TEST_P(ScriptedEngineTest, ObjectScriptsItsScan) {
  TestHost& host = *host_;
  std::string path = write_file(host.temp_dir, "o",
                                script("virus Odd.Type 3\npackers 10 UPX\nstatus 0x20\nchanged\n"));
  EXPECT_EQ(host.scan_file(path), 0x28u);
  EXPECT_EQ(host.scan_file(path), 0x28u);  // changed, again and again
  ASSERT_EQ(host.unit.viruses.size(), 2u);
  EXPECT_EQ(host.unit.viruses[0].name, "Odd.Type");
  EXPECT_EQ(host.unit.viruses[0].type, 3);
  EXPECT_EQ(host.unit.viruses[0].info_type, 3u);
  EXPECT_EQ(host.unit.packers.size(), 20u);
}

TEST_P(ScriptedEngineTest, ReportsNestedContainers) {
  TestHost& host = *host_;
  std::string path =
      write_file(host.temp_dir, "c",
                 script("container 3 code=47 names=x.bin,y.txt sizes=600000,5 extract=0x10000\n"));
  ASSERT_EQ(host.start_scan(path), uint32_t(kStatusArchive));
  nv::nv_archive_item_t* item = host.item();
  std::vector<std::string> seen;
  int depth = 0;
  std::function<void()> walk = [&] {
    uint32_t code;
    host.last_archive_name(&code);
    EXPECT_EQ(code, 47u);
    ASSERT_EQ(host.api.open_archive(1), 0u);
    ++depth;
    for (;;) {
      uint32_t st = host.api.get_next_file_header(item, 0);
      if (st & kStatusWalkEnd) break;
      seen.push_back(std::to_string(depth) + ":" + item->name + ":" + std::to_string(item->len));
      st = host.api.extract_and_test_next_file(item, 1);
      EXPECT_TRUE(st & 0x10000u);
      if (st & kStatusArchive) walk();
    }
    host.api.close_archive(item);
    --depth;
  };
  walk();
  host.end_scan();
  EXPECT_EQ(seen, (std::vector<std::string>{"1:x.bin:600000", "2:x.bin:600000", "3:x.bin:600000",
                                            "3:y.txt:5", "2:y.txt:5", "1:y.txt:5"}));
}

TEST_P(ScriptedEngineTest, CallsAnyCallback) {
  TestHost& host = *host_;
  std::string victim = write_file(host.temp_dir, "victim", "x");
  host.scan_file(write_file(host.temp_dir, "o", script("callback 16 s:" + victim + "\n")));
  EXPECT_EQ(host.unit.deleted, std::vector<std::string>{victim});
}

// NivexUnmapMemory releases what NivexMapMemory made and nothing else: not
// the engine heap's pages, whose extents are ranges of the same address map.
TEST_P(ScriptedEngineTest, UnmapReleasesOnlyMappings) {
  TestHost& host = *host_;
  const std::string object = host.temp_dir + "/o";
  write_file(host.temp_dir, "o",
             script("callback 1 268435456\n"         // 0: a block that needs a new extent
                    "callback 4 s:" + object + " 0\n"  // 1: a handle of the engine's
                    "callback 65 $0^ $1\n"           // 2: the extent's start: refused
                    "callback 65 $0 $1\n"            // 3: the block: refused
                    "callback 64 0 4096 $1 0 0\n"    // 4: a mapping of the file
                    "callback 65 $4 $1\n"            // 5: released
                    "callback 65 $4 $1\n"            // 6: not any more
                    "callback 5 $1\n"                // 7
                    "callback 2 $0\n"));             // 8
  host.scan_file(object);
  std::vector<uint64_t> results;
  for (const std::string& line : host.unit.traces) {
    const std::string prefix = "NivexPrintStr: callback " + std::to_string(results.size()) + ": ";
    if (line.rfind(prefix, 0) == 0) results.push_back(std::stoull(line.substr(prefix.size()), nullptr, 16));
  }
  ASSERT_EQ(results.size(), 9u);
  EXPECT_EQ(results[2], kFailure);
  EXPECT_EQ(results[3], kFailure);
  EXPECT_NE(results[4], 0u);
  EXPECT_LT(results[4], 0x100000000u);
  EXPECT_EQ(results[5], 0u);
  EXPECT_EQ(results[6], kFailure);
  EXPECT_EQ(host.unit.errors_with("nv_munmap: pAddr="), 3u);
}

INSTANTIATE_TEST_SUITE_P(Tables, ScriptedEngineTest, ::testing::Values(Io::kSystem, Io::kBuffered),
                         [](const auto& info) { return std::string(io_name(info.param)); });

TEST(ScriptedEngineDeathTest, CrashesAndAbortsOnRequest) {
  if (!reservation_failure().empty()) GTEST_SKIP() << "no low reservation";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer takes the fatal signal and exits by itself";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ChildTempRoot root;
  EXPECT_EXIT(
      {
        TestHost host(image(), Io::kSystem);
        host.scan_file(write_file(host.temp_dir, "o", script("crash\n")));
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        TestHost host(image(), Io::kSystem);
        host.scan_file(write_file(host.temp_dir, "o", script("crash 13\n")));
        host.api.get_next_file_header(host.item(), 0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        TestHost host(image(), Io::kSystem);
        host.scan_file(write_file(host.temp_dir, "o", script("abort\n")));
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace nivex::test
