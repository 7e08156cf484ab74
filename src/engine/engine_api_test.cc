// The engine API wrapper against the real engine images (ELF and PE) and the
// scripted test engine. Tests skip when an image has not been built.
#include "engine/engine_api.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/error.h"
#include "engine/callback_test_util.h"
#include "engine/engine_test_util.h"
#include "engine/forwarding_io.h"

// Has to be declared at global scope: inside nv::test it would name a different variable.
extern char** environ;

namespace nv::test {
namespace {

// Returns an empty string both when the build directory is not set and when the image cannot be
// read; the fixtures turn that into a skip.
std::string built_engine(const char* name) {
  const char* build = std::getenv("NIVEX_BUILD_DIR");
  if (build == nullptr) return {};
  std::string path = std::string(build) + "/engine/" + name;
  return ::access(path.c_str(), R_OK) == 0 ? path : std::string();
}

// The vector's allocator places the text in the engine arena, as the operations require of
// pointers. The terminator is added by hand because the iterator range leaves it out.
nv_engine_buffer_t engine_text(const std::string& text) {
  nv_engine_buffer_t buffer(text.begin(), text.end());
  buffer.push_back('\0');
  return buffer;
}

// Has no "0x" prefix, unlike the helper in the wrapper, so the expected trace lines spell the
// prefix out.
std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

bool is_engine_error(const boost::system::system_error& e, engine_errc code) {
  return e.code() == make_error_code(code);
}

// Each test runs once per engine image; the parameter is the image's file name.
class EngineApi : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    NV_REQUIRE_RESERVATION();
    path = built_engine(GetParam());
    if (path.empty()) GTEST_SKIP() << GetParam() << " is not built";
  }
  // Runs even when SetUp skipped, hence the ready() check before unloading. Tracing goes off first
  // so that the unload is not traced, and the handlers and the selected table are reset because
  // they are shared beyond this object and would carry over into the next test.
  void TearDown() override {
    api.set_trace(false);
    set_current_handler(nullptr);
    set_callback_handler(nullptr);
    if (api.ready()) api.unload_engine();
    select_callback_table(io_mode_t::system);
  }

  std::string path;
  nv_engine_api_t api;
  scratch_dir_t dir;
};

TEST_P(EngineApi, OpensTheEngineAndReportsItsVersions) {
  api.open_engine(path, io_mode_t::system);
  EXPECT_TRUE(api.ready());
  // Major version 2 in the high half, minor version 2 in the low half.
  EXPECT_EQ(api.get_api_version(), 0x20002u);
  EXPECT_EQ(api.get_engine_version(), 100u);
  EXPECT_FALSE(api.loader_version().empty());
  EXPECT_EQ(api.get_ext_info_nozero_memory(), 1u);
  EXPECT_EQ(api.unknown_virus_type(), 4u);
  api.unload_engine();
  EXPECT_FALSE(api.ready());
  try {
    api.get_api_version();
    ADD_FAILURE() << "no engine, no call";
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(is_engine_error(e, engine_errc::scanner_not_ready)) << e.what();
  }
}

TEST_P(EngineApi, InitialisingAgainKeepsTheSecondDispatcherAndTable) {
  fake_unit_t unit;
  scoped_unit_t scope(unit, false);
  api.set_trace(true);
  api.open_engine(path, io_mode_t::system);
  recording_handler_t handler;
  // Makes the handler refuse whatever it is asked, so the scan below cannot open its object.
  handler.answer = nivex::kFailure;
  set_callback_handler(&handler);
  api.init_engine(io_mode_t::forwarding);
  // Two lines are expected because open_engine initialises once by itself and the explicit call
  // does it again.
  EXPECT_EQ(unit.traces_with("-> init_engine: env={host=7 shell=600 os=0}"), 2u);
  EXPECT_EQ(unit.traces_with("<- init_engine: rc=0x"), 2u);
  // The engine now reaches its files through the forwarding table.
  std::string object = dir / "object";
  std::ofstream(object) << "clean content";
  auto name = engine_text(object);
  uint32_t status = api.scan_file(0, 1, name.data(), 0);
  EXPECT_EQ(status & 0x20, 0x20u) << "the handler refused the open";
  EXPECT_EQ(handler.calls, std::vector<std::string>{"open_file(" + object + ",0)"});
  // The refusal, -1 as a signed value, is traced as the unsigned 4294967295.
  EXPECT_EQ(unit.traces_with("NivexOpenFile2: szFile=" + object + " dwMode=0 -> ret=4294967295"),
            1u);

  api.init_engine(io_mode_t::system);
  EXPECT_EQ(api.scan_file(0, 1, name.data(), 0), 0u);
  // The count is still 1, so the second scan bypassed the handler and used the system table.
  EXPECT_EQ(handler.calls.size(), 1u);
  EXPECT_EQ(unit.traces_with("NivexOpenFile: szFile=" + object + " dwMode=0 -> fd="), 1u);
  EXPECT_TRUE(
      unit.has_trace("-> scan_file: bCure=0 bHeuristicAnalysis=1 path=" + object + " size=0"));
  EXPECT_TRUE(unit.has_trace("<- scan_file: rc=0x0"));
  // The engine closed what it opened.
  end_scan_cleanup();
  EXPECT_EQ(unit.errors_with("forgotten"), 0u);
}

TEST_P(EngineApi, InitialisationFailures) {
  nv_engine_api_t fresh;
  try {
    fresh.init_engine(io_mode_t::system);
    ADD_FAILURE() << "no engine loaded";
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(is_engine_error(e, engine_errc::scanner_not_ready));
  }
  api.open_engine(path, io_mode_t::system);
  // There is no table for the value 3, so init_engine throws before it allocates the environment
  // block or replaces the dispatcher.
  EXPECT_THROW(api.init_engine(static_cast<io_mode_t>(3)), boost::system::system_error);
  // The dispatcher from the successful open still answers.
  EXPECT_EQ(api.get_api_version(), 0x20002u);
}

TEST_P(EngineApi, ArchiveNameBufferIsExactlyThirtyThreeBytes) {
  api.open_engine(path, io_mode_t::system);
  fake_unit_t unit;
  scoped_unit_t scope(unit, false);
  api.set_trace(true);
  // One buffer is too long and the next is empty, which covers both shrinking and growing to 33
  // bytes.
  nv_engine_buffer_t longer(40, 'x');
  uint32_t code = api.last_archive_name(longer);
  EXPECT_EQ(longer.size(), 33u);
  nv_engine_buffer_t empty;
  EXPECT_EQ(api.last_archive_name(empty), code);
  EXPECT_EQ(empty.size(), 33u);
  std::string name(empty.data(), ::strnlen(empty.data(), empty.size()));
  EXPECT_TRUE(unit.has_trace("-- last_archive_name: rc=0x" + hex(code) + " name=" + name));
  EXPECT_EQ(unit.traces_with("-> last_archive_name"), 0u) << "traced after the call only";
}

TEST_P(EngineApi, VirusInfoWithoutAFindingIsEmpty) {
  api.open_engine(path, io_mode_t::system);
  fake_unit_t unit;
  scoped_unit_t scope(unit, false);
  api.set_trace(true);
  // The wrapper passes a zeroed buffer, so when the engine writes no name the text comes back
  // empty.
  auto [result, text] = api.get_virus_info();
  EXPECT_EQ(text, "");
  EXPECT_TRUE(unit.has_trace("-- get_virus_info: buffer= rc=" + std::to_string(result)));
}

TEST_P(EngineApi, TracesEachOperationOnlyWhileTracing) {
  api.open_engine(path, io_mode_t::system);
  fake_unit_t unit;
  scoped_unit_t scope(unit, false);
  {
    // This log belongs to the inner block only, so the untraced phase is checked apart from the
    // traced one.
    captured_log_t log;
    api.get_api_version();
    api.open_archive(1);
    api.unknown_virus_type();
    EXPECT_TRUE(unit.traces.empty());
    EXPECT_TRUE(log.lines().empty());
  }
  captured_log_t log;
  api.set_trace(true);
  // The wrapper's flag and the callback flag are switched by the same call.
  EXPECT_TRUE(callback_trace());
  api.get_api_version();
  uint32_t open = api.open_archive(1);
  api.unknown_virus_type();
  // Allocated zeroed in the engine arena, so the copied name stays terminated; released by hand
  // once the calls are done.
  auto* item = static_cast<nv_archive_item_t*>(engine_calloc(1, sizeof(nv_archive_item_t)));
  ASSERT_NE(item, nullptr);
  std::strcpy(item->name, "member");
  item->len = 7;
  item->compressed_len = 3;
  api.close_archive(item);
  uint32_t scan = api.scan_memory(reinterpret_cast<void*>(0x1000));
  std::vector<std::string> expected = {
      "-> get_api_version: void",
      "<- get_api_version: rc=0x20002",
      "-> open_archive: bCheckArchive=1",
      "<- open_archive: rc=0x" + hex(open),
      "-- unknown_virus_type: rc=0x4",
      "-> close_archive: info={name='member' len=7 compressed=3}",
  };
  // Must be fatal: the next check builds a range of six elements, which would run past the end of
  // a shorter list.
  ASSERT_GE(unit.traces.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(unit.traces.begin(), unit.traces.begin() + expected.size()),
            expected);
  // Only the first six lines are compared in exact order. Later ones are searched for, so
  // additional trace lines between them do no harm.
  EXPECT_TRUE(unit.has_trace("-> scan_memory: memoryAddress=0x1000"));
  EXPECT_TRUE(unit.has_trace("<- scan_memory: rc=0x" + hex(scan)));
  EXPECT_TRUE(log.has(log_level::debug, "-> get_api_version: void"));
  engine_free(item);
  api.set_trace(false);
  EXPECT_FALSE(callback_trace());
}

// GoogleTest allows only letters, digits and underscores in parameter names, so the file names
// with their dots are mapped to "ELF" and "PE".
INSTANTIATE_TEST_SUITE_P(Images, EngineApi, ::testing::Values("libnivexengine.so", "nivex64.dll"),
                         [](const auto& info) {
                           return std::string(info.param) == "nivex64.dll" ? "PE" : "ELF";
                         });

// The scripted engine reads NIVEX_SCRIPTED_INIT from the environment the
// process started with, so those cases run in a fresh copy of this binary.
int run_scripted_child(const char* test, const std::string& script) {
  std::string filter = std::string("--gtest_filter=") + test;
  std::string variable = "NIVEX_SCRIPTED_INIT=" + script;
  std::vector<char*> env;
  // Only pointers are copied. The strings stay in the parent's environment and in variable, which
  // must live until the spawn has returned.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  // Callers come here only when the variable is not set, so the child's list has no second entry
  // for it.
  env.push_back(variable.data());
  env.push_back(nullptr);
  // argv[0] rather than /proc/self/exe, which names valgrind under valgrind.
  std::string self = program_invocation_name;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the invocation name has to be usable as a path. A child
  // that could not be started gives -1, which no caller accepts.
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal becomes 128 plus its number, for example 139 for signal 11, so a crash is
  // never taken for the 0 of a passing run.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ScriptedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_RESERVATION();
    path = built_engine("libnivexscripted.so");
    if (path.empty()) GTEST_SKIP() << "the scripted engine is not built";
  }
  void TearDown() override {
    set_current_handler(nullptr);
    api.set_trace(false);
    if (api.ready()) api.unload_engine();
  }
  // Tells the two runs of one test apart. Without it the child would spawn another copy instead of
  // running the checks.
  bool in_child() const { return std::getenv("NIVEX_SCRIPTED_INIT") != nullptr; }

  std::string path;
  nv_engine_api_t api;
  scratch_dir_t dir;
};

TEST_F(ScriptedEngine, ReportsTheApiVersionItIsToldTo) {
  if (!in_child()) {
    // The filter has to repeat the suite and test name exactly, so rename both together. The
    // scripted 0x20003 differs from the 0x20002 the real images report, which shows that the
    // script took effect.
    EXPECT_EQ(run_scripted_child("ScriptedEngine.ReportsTheApiVersionItIsToldTo", "api 0x20003"),
              0);
    return;
  }
  api.open_engine(path, io_mode_t::system);
  EXPECT_EQ(api.get_api_version(), 0x20003u);
}

TEST_F(ScriptedEngine, NullDispatcherIsAnInitError) {
  if (!in_child()) {
    EXPECT_EQ(run_scripted_child("ScriptedEngine.NullDispatcherIsAnInitError", "init_fail"), 0);
    return;
  }
  try {
    api.open_engine(path, io_mode_t::system);
    ADD_FAILURE() << "the engine refused to initialise";
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(is_engine_error(e, engine_errc::init_error)) << e.what();
  }
  // open_engine had loaded the image before it threw, but no dispatcher was stored, so TearDown
  // does not call unload_engine.
  EXPECT_FALSE(api.ready());
}

TEST_F(ScriptedEngine, CallbacksCalledByTheEngineReachTheUnit) {
  if (in_child()) GTEST_SKIP();
  api.open_engine(path, io_mode_t::system);
  std::string object = dir / "object";
  // The scanned object itself carries the script. Its two callback lines pass bad values on
  // purpose: open mode 3 and a buffer size of 0, each of which must show up as an error on the
  // unit.
  std::ofstream(object) << "NIVEX-SCRIPT\n"
                           "virus Test.Virus 1\n"
                           "print hello\n"
                           "callback 4 s:" +
                               object +
                               " 3\n"
                               "callback 60 12 0 0\n";
  fake_unit_t unit;
  scoped_unit_t scope(unit);
  auto name = engine_text(object);
  // The scan still returns 0; the finding reaches the unit through a callback, not through this
  // result.
  EXPECT_EQ(api.scan_file(0, 1, name.data(), 0), 0u);
  EXPECT_EQ(unit.viruses, (std::vector<std::pair<std::string, int>>{{"Test.Virus", 1}}));
  EXPECT_TRUE(unit.has_trace("NivexPrintStr: hello"));
  EXPECT_TRUE(unit.has_error("NivexOpenFile: dwMode=3: Invalid value"));
  EXPECT_TRUE(
      unit.has_error("NivexCallNvShieldEx: NVSHIELD_GATE_DISK_CAPACITY: invalid buffer size: 0"));
  auto [type, text] = api.get_virus_info();
  // The type matches the 1 that follows the name in the script's virus line.
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(text, "Test.Virus");
  end_scan_cleanup();
  EXPECT_EQ(unit.errors_with("forgotten"), 0u);
}

}  // namespace
}  // namespace nv::test
