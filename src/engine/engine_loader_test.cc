/*
 * Checks that the engine loader picks the PE or ELF implementation from a file's first bytes,
 * rejects unsuitable files with specific errors, and can load, run, version and unload an engine
 * image. Cases that need only a few bytes write them into a temporary directory, while the others
 * use prebuilt fixtures or images from a build directory and skip when the optional ones are
 * absent. A full run goes in a fixed order: create the loader, load() to get the init entry, call
 * init, ask for version(), then unload(). Expected failures are matched by error code and by text.
 */
#include "engine/engine_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "common/error.h"
#include "engine/engine_heap.h"
#include "engine/engine_loader_elf.h"
#include "engine/engine_loader_pe.h"
#include "engine/engine_memory.h"
#include "engine/engine_test_util.h"

namespace nv {
namespace {

using test::captured_log_t;

// Owns one scratch directory for the length of a test; files written into it vanish with the
// object.
class temp_dir_t {
 public:
  temp_dir_t() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. On failure path_ stays empty, which tells the destructor to delete
    // nothing.
    char name[] = "/tmp/engine_loader_XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~temp_dir_t() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string path = path_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller can open the path. Binary mode and std::string keep embedded zero bytes.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns a sentinel text instead of failing, so a missing exception shows up as a readable
// mismatch in the caller's EXPECT_EQ. Exceptions not derived from std::exception pass through.
std::string thrown_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "nothing thrown";
}

TEST(CreateEngineLoader, ChoosesByMagic) {
  temp_dir_t dir;
  captured_log_t log;
  // The ELF literals are split after \x7F because a hex escape swallows following hex digits, and
  // E is one. "MZ\0" converts as a C string and so writes two bytes, while the entries with an
  // explicit length of 4 keep their zeros.
  struct {
    const char* name;
    std::string bytes;
    const char* expected;  // loader type, or the exception's text
  } cases[] = {
      {"mz", std::string("MZ\x90\0", 4), "pe"},
      {"zm", std::string("ZM\0\0", 4), "pe"},
      {"elf",
       "\x7F"
       "ELF",
       "elf"},
      {"elf_lowercase",
       "\x7F"
       "elf",
       "Engine DLL bad format"},
      {"text", "#!/bin/sh\n", "Engine DLL bad format"},
      {"short", "MZ\0", "unexpected eof"},
      {"empty", "", "unexpected eof"},
  };
  for (const auto& c : cases) {
    std::string path = dir.write(c.name, c.bytes);
    std::string got;
    try {
      // Only creation is tested: load() is not called, so four bytes are enough to get a loader.
      auto loader = create_engine_loader(path.c_str());
      got = dynamic_cast<nv_engine_loader_pe_t*>(loader.get()) != nullptr    ? "pe"
            : dynamic_cast<nv_engine_loader_elf_t*>(loader.get()) != nullptr ? "elf"
                                                                             : "?";
    } catch (const boost::system::system_error& e) {
      // This handler must precede the one for std::runtime_error, its base class, or the code
      // check would not run. The short and empty files land in the other handler, which compares
      // only the text.
      got = e.what();
      EXPECT_EQ(e.code(), make_error_code(engine_errc::dll_bad_format)) << c.name;
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  EXPECT_TRUE(log.has(log_level::debug, "Using PE engine loader"));
  EXPECT_TRUE(log.has(log_level::debug, "Using ELF engine loader"));
}

TEST(CreateEngineLoader, RefusesWhatIsNotARegularFile) {
  temp_dir_t dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A directory, a character device and a FIFO. Nothing ever writes to the FIFO, so a plain
  // blocking open for reading would hang here instead of failing.
  for (const std::string& path : {dir.path(), std::string("/dev/null"), fifo}) {
    try {
      create_engine_loader(path.c_str());
      ADD_FAILURE() << path;
    } catch (const boost::filesystem::filesystem_error& e) {
      EXPECT_EQ(e.code(), make_error_code(EC_NOT_A_REGULAR_FILE)) << path;
      EXPECT_EQ(e.path1().string(), path);
      // rfind with position 0 can match only at the start, which makes it a prefix test; the rest
      // of the text is left open.
      EXPECT_EQ(std::string(e.what()).rfind("fstat: Not a regular file", 0), 0u) << e.what();
    }
  }
}

TEST(CreateEngineLoader, MissingFileIsAnOpenError) {
  try {
    create_engine_loader("/nonexistent/engine.dll");
    ADD_FAILURE();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(std::string(e.what()).rfind("open: ", 0), 0u) << e.what();
  }
}

std::string fixture(const char* name) {
  return std::string(NV_ENGINE_FIXTURE_DIR) + "/" + name + ".so";
}

using init_t = void* (*)(void* table, uint32_t count, void* environment, uint32_t reserved);

TEST(ElfEngineLoader, LoadsCallsAndReadsTheVersion) {
  captured_log_t log;
  std::string path = fixture("elf_engine_full");
  auto loader = create_engine_loader(path.c_str());
  EXPECT_EQ(loader->needs_engine_reload(), 1);
  auto init = reinterpret_cast<init_t>(loader->load());
  ASSERT_NE(init, nullptr);
  // The fixture's init accepts a null table and environment, unlike the real engine test, which
  // builds both.
  EXPECT_NE(init(nullptr, 90, nullptr, 0), nullptr);
  EXPECT_EQ(loader->version(), "11.05.2210241838");
  EXPECT_FALSE(log.has(log_level::warning, "Old engine version used: no \"engine_build\"!"));
  loader->unload();
}

TEST(ElfEngineLoader, WithoutBuildGivesTwoPartsAndAWarningPerCall) {
  captured_log_t log;
  std::string path = fixture("elf_engine_no_build");
  auto loader = create_engine_loader(path.c_str());
  loader->load();
  EXPECT_EQ(loader->version(), "11.05");
  // The repeated call is deliberate: the count below must reach 2, so a warning given only once
  // per loader or process would fail.
  EXPECT_EQ(loader->version(), "11.05");
  int warnings = 0;
  for (const auto& line : log.lines())
    warnings += line == "Warning: Old engine version used: no \"engine_build\"!";
  EXPECT_EQ(warnings, 2);
  loader->unload();
}

TEST(ElfEngineLoader, Failures) {
  captured_log_t log;
  temp_dir_t dir;
  // The magic is valid, so creation succeeds and the failure appears only in load().
  std::string not_elf = dir.write("broken.so",
                                  "\x7F"
                                  "ELF garbage");

  // A loader keeps the caller's path.
  const std::string no_version_path = fixture("elf_engine_no_version");
  const std::string no_entry_path = fixture("elf_engine_no_entry");
  auto no_version = create_engine_loader(no_version_path.c_str());
  EXPECT_NE(no_version->load(), nullptr);
  // A missing version does not stop load(); it is reported when version() is called.
  EXPECT_EQ(thrown_text([&] { no_version->version(); }), "Engine DLL bad format");
  no_version->unload();

  auto no_entry = create_engine_loader(no_entry_path.c_str());
  try {
    no_entry->load();
    ADD_FAILURE();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(engine_errc::init_proc_not_found));
    EXPECT_STREQ(e.what(), "Engine init proc not found");
  }
  // unload() must also be harmless after a load() that threw.
  no_entry->unload();

  auto broken = create_engine_loader(not_elf.c_str());
  try {
    broken->load();
    ADD_FAILURE();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(engine_errc::dll_read_error));
    EXPECT_STREQ(e.what(), "Engine DLL read error");
  }
  // The exception carries only a general text; the dlopen detail goes to the log. Only the start
  // is compared, up to the path, because the remainder is the dynamic linker's own wording.
  bool logged = false;
  for (const auto& line : log.lines())
    logged |= line.rfind("Error: Cannot load ELF engine: dlopen: " + not_elf, 0) == 0;
  EXPECT_TRUE(logged);
  broken->unload();  // nothing loaded: nothing to do
}

using dispatcher_t = uint32_t (*)(void* context, uint32_t code);

TEST(MingwPeEngine, LoadsRelocatesAndRuns) {
  NV_REQUIRE_RESERVATION();
  const std::string path = std::string(NV_ENGINE_FIXTURE_DIR) + "/pe_engine.dll";
  if (access(path.c_str(), R_OK) != 0)
    GTEST_SKIP() << "no mingw-w64 cross compiler for this processor";
  auto loader = create_engine_loader(path.c_str());
  auto init = reinterpret_cast<init_t>(loader->load());
  // The entry point must lie below 4 GiB, that is, fit in 32 bits.
  EXPECT_LT(reinterpret_cast<uint64_t>(init), 0x100000000u);
  // The dispatcher comes out of a relocated table of absolute addresses.
  auto dispatcher = reinterpret_cast<dispatcher_t>(init(nullptr, 90, nullptr, 0));
  ASSERT_NE(dispatcher, nullptr);
  EXPECT_EQ(dispatcher(nullptr, 41), 42u);
  EXPECT_EQ(loader->version(), "7.00.81.01234");
  loader->unload();
}

// The reference engine's images, once the engine build has produced them.
std::string built_engine(const char* name) {
  const char* build = std::getenv("NIVEX_BUILD_DIR");
  // An empty result covers both an unset variable and an unreadable file, and callers turn it into
  // a skip.
  if (build == nullptr) return {};
  std::string path = std::string(build) + "/engine/" + name;
  return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

NV_ENGINE_ABI uint64_t callback_returns_zero() { return 0; }
NV_ENGINE_ABI uint64_t callback_not_implemented() { return nivex::kFailure; }

// Loads the image, initialises the engine with a table whose memory
// callbacks are real and whose other slots refuse, and reads the version.
void load_real_engine(const std::string& path, const char* version_pattern) {
  auto loader = create_engine_loader(path.c_str());
  auto init = reinterpret_cast<init_t>(loader->load());
  ASSERT_NE(init, nullptr);

  struct slot_t {
    uint64_t address, count;
  };
  // engine_calloc returns null until the engine arena exists, so this comes after load(). 68 slots
  // of 16 bytes make 1088 bytes.
  auto* table = static_cast<slot_t*>(engine_calloc(68, sizeof(slot_t)));
  ASSERT_NE(table, nullptr);
  // Fills the whole table first; the assignments below then replace single slots, so the order
  // matters. Slots 66 and 67 end up with a null address rather than the refusing callback.
  for (int i = 0; i < 68; ++i)
    table[i] = {reinterpret_cast<uint64_t>(&callback_not_implemented), 0};
  table[0] = {reinterpret_cast<uint64_t>(&callback_returns_zero), 0};
  table[1] = {reinterpret_cast<uint64_t>(&NivexMalloc), 1};
  table[2] = {reinterpret_cast<uint64_t>(&NivexFree), 1};
  table[51] = {reinterpret_cast<uint64_t>(&NivexPageMalloc), 1};
  table[52] = {reinterpret_cast<uint64_t>(&NivexPageFree), 1};
  table[59] = {reinterpret_cast<uint64_t>(&NivexDenialMalloc), 1};
  table[66] = table[67] = {0, 0};
  auto* environment = static_cast<uint32_t*>(engine_malloc(12));
  ASSERT_NE(environment, nullptr);
  environment[0] = 7;
  environment[1] = 600;
  environment[2] = 0;
  void* dispatcher = init(table, 90, environment, 0);
  // The environment is needed only during init, whereas the table stays allocated until after
  // unload().
  engine_free(environment);
  // EXPECT, not ASSERT: an early return here would skip the unload and the free below.
  EXPECT_NE(dispatcher, nullptr);

  std::string version = loader->version();
  testing::Test::RecordProperty("engine_version", version);
  EXPECT_TRUE(std::regex_match(version, std::regex(version_pattern))) << version;
  loader->unload();
  engine_free(table);
}

TEST(RealEngine, ElfImage) {
  NV_REQUIRE_RESERVATION();
  std::string path = built_engine("libnivexengine.so");
  if (path.empty()) GTEST_SKIP() << "the reference engine's ELF image is not built";
  // The part after the second dot is optional, since an ELF engine without a build gives just two:
  // both "11.05" and "11.05.2210241838" match.
  load_real_engine(path, R"(\d+\.\d\d(\..+)?)");
}

TEST(RealEngine, PeImage) {
  NV_REQUIRE_RESERVATION();
  std::string path = built_engine("nivex64.dll");
  if (path.empty()) GTEST_SKIP() << "the reference engine's PE image is not built";
  // Four parts are required, the last with at least five digits: "7.00.81.01234" matches and
  // "11.05" does not.
  load_real_engine(path, R"(\d+\.\d\d\.\d+\.\d{5,})");
}

}  // namespace
}  // namespace nv
