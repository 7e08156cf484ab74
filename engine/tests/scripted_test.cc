// The scripted test engine does what its scripts say.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "harness.h"

namespace nivex::test {
namespace {

std::string image() {
  const char* d = std::getenv("NIVEX_BUILD_DIR");
  return std::string(d ? d : ".") + "/engine/libnivexscripted.so";
}

std::string script(const std::string& body) { return "NIVEX-SCRIPT\n" + body; }

// The engine reads the environment a process started with, so the scripted
// process is a fresh one (a death-test child started with the variable set).
TEST(ScriptedEngineDeathTest, EnvironmentScriptsTheEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("NIVEX_SCRIPTED_INIT", "api 0x20003;nozero 0", 1);
  EXPECT_EXIT(
      {
        TestHost host(image());
        std::exit(host.ok() && host.call(kGetApiVersion) == 0x20003u ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  setenv("NIVEX_SCRIPTED_INIT", "init_fail", 1);
  EXPECT_EXIT(std::exit(TestHost(image()).ok() ? 1 : 7), ::testing::ExitedWithCode(7), "");
  unsetenv("NIVEX_SCRIPTED_INIT");
}

TEST(ScriptedEngineTest, BaseScriptsLoadResults) {
  TestHost host(image());
  EXPECT_EQ(host.load_base(write_file(host.temp_dir, "a.vdb", script("load_error 5\n"))), 0u);
  EXPECT_EQ(host.last_error(), 5u);
  EXPECT_EQ(host.load_base(write_file(host.temp_dir, "b.vdb", script("records 1234\n"))), 1234u);
}

TEST(ScriptedEngineTest, ObjectScriptsItsScan) {
  TestHost host(image());
  std::string path = write_file(host.temp_dir, "o",
                                script("virus Odd.Type 3\npackers 10 UPX\nstatus 0x20\nchanged\n"));
  EXPECT_EQ(host.scan_file(path), 0x28u);
  EXPECT_EQ(host.scan_file(path), 0x28u);  // changed, again and again
  ASSERT_EQ(host.viruses.size(), 2u);
  EXPECT_EQ(host.viruses[0].name, "Odd.Type");
  EXPECT_EQ(host.viruses[0].type, 3u);
  EXPECT_EQ(host.viruses[0].info_type, 3u);
  EXPECT_EQ(host.packers.size(), 20u);
}

TEST(ScriptedEngineTest, ReportsNestedContainers) {
  TestHost host(image());
  std::string path = write_file(host.temp_dir, "c",
                                script("container 3 code=47 names=x.bin,y.txt sizes=600000,5 extract=0x10000\n"));
  ASSERT_EQ(host.scan_file(path), uint32_t(kStatusArchive));
  auto* item = reinterpret_cast<ArchiveItem*>(host.heap_string(std::string(sizeof(ArchiveItem), '\0')));
  auto addr = reinterpret_cast<uintptr_t>(item);
  std::vector<std::string> seen;
  int depth = 0;
  std::function<void()> walk = [&] {
    uint32_t code;
    host.last_archive_name(&code);
    EXPECT_EQ(code, 47u);
    ASSERT_EQ(host.call(kOpenArchive, 1), 0u);
    ++depth;
    for (;;) {
      uint32_t st = host.call(kGetNextFileHeader, addr, 0);
      if (st & kStatusWalkEnd) break;
      seen.push_back(std::to_string(depth) + ":" + item->name + ":" + std::to_string(item->len));
      st = host.call(kExtractAndTestNextFile, addr, 1);
      EXPECT_TRUE(st & 0x10000u);
      if (st & kStatusArchive) walk();
    }
    host.call(kCloseArchive, addr);
    --depth;
  };
  walk();
  EXPECT_EQ(seen, (std::vector<std::string>{"1:x.bin:600000", "2:x.bin:600000", "3:x.bin:600000",
                                            "3:y.txt:5", "2:y.txt:5", "1:y.txt:5"}));
}

TEST(ScriptedEngineTest, CallsAnyCallback) {
  TestHost host(image());
  std::string victim = write_file(host.temp_dir, "victim", "x");
  host.scan_file(write_file(host.temp_dir, "o", script("callback 16 s:" + victim + "\n")));
  EXPECT_EQ(host.deleted, std::vector<std::string>{victim});
}

TEST(ScriptedEngineDeathTest, CrashesAndAbortsOnRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestHost host(image());
        host.scan_file(write_file(host.temp_dir, "o", script("crash\n")));
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        TestHost host(image());
        host.scan_file(write_file(host.temp_dir, "o", script("crash 13\n")));
        host.call(kGetNextFileHeader, 0, 0);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        TestHost host(image());
        host.scan_file(write_file(host.temp_dir, "o", script("abort\n")));
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace nivex::test
