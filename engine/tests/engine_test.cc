// The engine suite: every test runs against each engine image (ELF, and PE
// where the cross compiler built one) through the test host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "harness.h"
#include "nivex/vdb_format.h"

namespace nivex::test {
namespace {

const char kEicar[] = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";

std::string build_dir() {
  const char* d = std::getenv("NIVEX_BUILD_DIR");
  return d ? d : ".";
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class EngineTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string image = build_dir() + "/engine/" + GetParam();
    if (!exists(image)) GTEST_SKIP() << image << " not built";
    host_ = std::make_unique<TestHost>(image);
    ASSERT_TRUE(host_->ok()) << host_->error();
    dir_ = host_->temp_dir;
  }

  // Loads the shipped base set and builds the matcher.
  void load_shipped() {
    for (const char* name : {"nivex-test.vdb", "imported.vdb"})
      ASSERT_GT(host_->load_base(build_dir() + "/bases/" + name), 0u) << name;
    ASSERT_EQ(host_->call(kEndLoadBases), 0u);
  }

  std::vector<std::string> found() const {
    std::vector<std::string> names;
    for (auto& r : host_->viruses) names.push_back(r.name);
    return names;
  }

  std::unique_ptr<TestHost> host_;
  std::string dir_;
};

TEST_P(EngineTest, AnswersIdentityQueries) {
  EXPECT_EQ(host_->call(kGetApiVersion), 0x20002u);
  EXPECT_EQ(host_->call(kGetExtInfo, kExtInfoNoZeroMemory), 1u);
  EXPECT_EQ(host_->call(kGetEngineVersion), 100u);
  EXPECT_EQ(host_->call(kUnknownVirusType), 4u);
  EXPECT_EQ(host_->call(kScanMemory, 0x1000), 0u);
  EXPECT_EQ(host_->call(99), kFailure);
}

TEST_P(EngineTest, FindsEicarInPlainFileWithFullInformation) {
  load_shipped();
  std::string path = write_file(dir_, "eicar.com", kEicar);
  EXPECT_EQ(host_->scan_file(path), 0u);
  ASSERT_EQ(host_->viruses.size(), 1u);
  EXPECT_EQ(host_->viruses[0].name, "EICAR-Test-File");
  EXPECT_EQ(host_->viruses[0].type, 1u);
  // get_virus_info, asked from inside the print callback, already knows it.
  EXPECT_EQ(host_->viruses[0].info_name, "EICAR-Test-File");
  EXPECT_EQ(host_->viruses[0].info_type, 1u);
  EXPECT_EQ(host_->open_handles(), 2);  // the two mapped bases only
}

TEST_P(EngineTest, CleanFileAndMissingFile) {
  load_shipped();
  EXPECT_EQ(host_->scan_file(write_file(dir_, "clean", std::string(100000, 'x'))), 0u);
  EXPECT_EQ(host_->scan_file(dir_ + "/does-not-exist"), uint32_t(kStatusReadError));
  EXPECT_TRUE(host_->viruses.empty());
}

// Matches that straddle chunk boundaries, with reads cut short and bases read
// instead of mapped, as under a forwarding host.
TEST_P(EngineTest, FindsAcrossChunkBoundariesWithShortReadsAndNoMapping) {
  host_->map_supported = false;
  host_->max_read = 4093;
  load_shipped();
  for (size_t at : {size_t(0), size_t(256 * 1024 - 30), size_t(3 * 256 * 1024 + 7), size_t(1 << 20)}) {
    host_->viruses.clear();
    std::string data(at, 'A');
    data += kEicar;
    data += std::string(5000, 'B');
    EXPECT_EQ(host_->scan_file(write_file(dir_, "big", data)), 0u);
    EXPECT_EQ(found(), std::vector<std::string>{"EICAR-Test-File"}) << "at " << at;
  }
  EXPECT_EQ(host_->open_handles(), 0);
}

struct FeatureCase {
  const char* what;
  std::string data;
  bool heuristic;
  std::vector<std::string> expect;
};

std::string pe_with(const std::string& body, const char* section = ".text") {
  std::string d(0x200, '\0');
  d[0] = 'M', d[1] = 'Z';
  d[0x3C] = 0x80;
  std::memcpy(&d[0x80], "PE\0\0", 4);
  d[0x86] = 1;     // one section
  d[0x94] = 0xF0;  // optional header size
  std::memcpy(&d[0x80 + 24 + 0xF0], section, std::strlen(section));
  return d + body;
}

std::string elf_with(const std::string& body) {
  std::string d(64, '\0');
  std::memcpy(&d[0], "\x7f" "ELF", 4);
  return d + body;
}

TEST_P(EngineTest, SignatureFeatures) {
  load_shipped();
  const FeatureCase cases[] = {
      {"gap at its shortest", "xxNIVEX-GAP12MARK!5", true, {"Nivex-Test.Gap"}},
      {"gap at its longest", "NIVEX-GAP12345678MARK!?", true, {"Nivex-Test.Gap"}},
      {"gap too long", "NIVEX-GAP123456789MARK!5", true, {}},
      {"nibble mismatch", "NIVEX-GAP12MARK!A", true, {}},
      {"start anchor", "NIVEX-START and more", true, {"Nivex-Test.Start"}},
      {"start anchor shifted", "1234NIVEX-START", true, {"Nivex-Test.Start"}},
      {"start anchor too far", "12345NIVEX-START", true, {}},
      {"end anchor", "lead NIVEX-END-MARKER", true, {"Nivex-Test.End"}},
      {"end anchor not at end", "NIVEX-END-MARKER trailing", true, {}},
      {"pe target in pe", pe_with("NIVEX-PE-MARKER"), true, {"Nivex-Test.PE"}},
      {"pe target in text", "NIVEX-PE-MARKER", true, {}},
      {"elf target in elf", elf_with("NIVEX-ELF-MARKER"), true, {"Nivex-Test.ELF"}},
      {"mail target in a file", "NIVEX-MAIL-MARKER", true, {}},
      {"boot target in a file", "NIVEX-BOOT-MARKER", true, {}},
      {"heuristic on", "NIVEX-HEURISTIC-MARKER", true, {"Nivex-Test.Heuristic"}},
      {"heuristic off", "NIVEX-HEURISTIC-MARKER", false, {}},
      {"md5 of whole object", "NIVEX-HASH-TEST-OBJECT-MD5\n", true, {"Nivex-Test.MD5"}},
      {"md5 needs whole object", "NIVEX-HASH-TEST-OBJECT-MD5\n\n", true, {}},
      {"sha256 of whole object", "NIVEX-HASH-TEST-OBJECT-SHA256\n", true, {"Nivex-Test.SHA256"}},
      {"imported ndb gap", "NIVEX-NDB-ANY12TAIL", true, {"Nivex-Test.Ndb.Any"}},
      {"imported ndb offset", "12345678NIVEX-NDB-OFFSET", true, {"Nivex-Test.Ndb.Offset"}},
      {"imported hdb", "NIVEX-HDB-TEST-OBJECT\n", true, {"Nivex-Test.Hdb"}},
      {"imported hsb", "NIVEX-HSB-TEST-OBJECT\n", true, {"Nivex-Test.Hsb"}},
      {"two findings", std::string("NIVEX-ADWARE-MARKER ") + kEicar, true,
       {"Nivex-Test.Adware", "EICAR-Test-File"}},
  };
  for (const auto& c : cases) {
    host_->viruses.clear();
    EXPECT_EQ(host_->scan_file(write_file(dir_, "object", c.data), false, c.heuristic), 0u) << c.what;
    EXPECT_EQ(found(), c.expect) << c.what;
  }
}

TEST_P(EngineTest, ReportsVirusTypes) {
  load_shipped();
  host_->scan_file(write_file(dir_, "adware", "NIVEX-ADWARE-MARKER"));
  ASSERT_EQ(host_->viruses.size(), 1u);
  EXPECT_EQ(host_->viruses[0].type, 5u);
  EXPECT_EQ(host_->viruses[0].info_type, 5u);
}

TEST_P(EngineTest, ZeroingCureThenCleanRescan) {
  load_shipped();
  std::string data = "head NIVEX-TEST-ZERO-CURE tail";
  std::string path = write_file(dir_, "zero", data);
  EXPECT_EQ(host_->scan_file(path, true), uint32_t(kStatusChanged));
  EXPECT_EQ(host_->prompts, std::vector<uint32_t>{kPromptCure});
  host_->viruses.clear();
  EXPECT_EQ(host_->scan_file(path, true), 0u);
  EXPECT_TRUE(host_->viruses.empty());
  std::string expect = "head " + std::string(20, '\0') + " tail";
  EXPECT_EQ(read_file(path), expect);
}

TEST_P(EngineTest, CureOutcomes) {
  load_shipped();
  struct Case {
    const char* what;
    std::string data;
    bool answer;
    uint32_t status;
    bool deleted;
  } cases[] = {
      {"delete", kEicar, true, kStatusDeleted, true},
      {"refused", kEicar, false, kStatusNotCured, false},
      {"no cure action", "NIVEX-ADWARE-MARKER", true, kStatusNotCured, false},
  };
  for (const auto& c : cases) {
    host_->prompt_answer = c.answer;
    host_->deleted.clear();
    std::string path = write_file(dir_, "cure", c.data);
    EXPECT_EQ(host_->scan_file(path, true), c.status) << c.what;
    EXPECT_EQ(!host_->deleted.empty(), c.deleted) << c.what;
    EXPECT_EQ(exists(path), !c.deleted) << c.what;
  }
  // Without the cure flag nothing is asked and nothing is changed.
  host_->prompts.clear();
  EXPECT_EQ(host_->scan_file(write_file(dir_, "nocure", kEicar), false), 0u);
  EXPECT_TRUE(host_->prompts.empty());
}

TEST_P(EngineTest, RecognisesUpxPackedImages) {
  load_shipped();
  host_->scan_file(write_file(dir_, "upx.exe", pe_with("", "UPX0")));
  std::string elf = elf_with(std::string(40, '\0') + "UPX!" + std::string(100, '\0'));
  host_->scan_file(write_file(dir_, "upx.elf", elf));
  host_->scan_file(write_file(dir_, "plain.exe", pe_with("")));
  EXPECT_EQ(host_->packers, (std::vector<std::string>{"UPX", "UPX"}));
}

TEST_P(EngineTest, BootRecords) {
  load_shipped();
  std::vector<char> sector(1024, 0);
  std::memcpy(sector.data() + 100, "NIVEX-BOOT-MARKER", 17);
  char* buf = host_->heap_string(std::string(sector.begin(), sector.end()));
  auto lba = [&](bool cure) {
    return host_->call(kScanBootLba, cure, 1, reinterpret_cast<uintptr_t>(buf), 1024, 128, 0, 0,
                       1, uint32_t(-2), 2048, 0);
  };
  EXPECT_EQ(lba(false), 0u);
  EXPECT_EQ((std::vector<std::string>{"Nivex-Test.Boot"}), found());
  EXPECT_TRUE(host_->disk_writes.empty());
  EXPECT_EQ(lba(true), uint32_t(kStatusChanged));
  ASSERT_EQ(host_->disk_writes.count(2048), 1u);
  EXPECT_EQ(host_->disk_writes[2048], std::vector<uint8_t>(1024, 0));
  // The CHS form takes one classic sector.
  host_->viruses.clear();
  EXPECT_EQ(host_->call(kScanBoot, 0, 1, reinterpret_cast<uintptr_t>(buf), 128, 0, 0, 1, 0), 0u);
  EXPECT_EQ((std::vector<std::string>{"Nivex-Test.Boot"}), found());
  // EICAR is no boot record signature.
  char* eicar = host_->heap_string(std::string(kEicar) + std::string(512, '\0'));
  host_->viruses.clear();
  host_->call(kScanBoot, 0, 1, reinterpret_cast<uintptr_t>(eicar), 128, 0, 0, 1, 0);
  EXPECT_TRUE(host_->viruses.empty());
}

struct LoadCase {
  const char* what;
  std::function<void(std::string&)> damage;
  uint32_t error;
};

TEST_P(EngineTest, BadBasesGiveTheirLoadError) {
  std::string good = read_file(build_dir() + "/bases/nivex-test.vdb");
  ASSERT_GT(good.size(), 256u);
  const LoadCase cases[] = {
      {"flipped payload byte", [](std::string& b) { b[b.size() - 20] ^= 1; }, kLoadCorrupted},
      {"truncated", [](std::string& b) { b.resize(b.size() - 8); }, kLoadCorrupted},
      {"no QVBX", [](std::string& b) { b[0] = 'X'; }, kLoadCorrupted},
      {"shorter than the header", [](std::string& b) { b.resize(100); }, kLoadCorrupted},
      {"payload version", [](std::string& b) { b[vdb::kHeaderSize + 4] = 7; }, kLoadOldVersion},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    EXPECT_EQ(host_->load_base(write_file(dir_, "bad.vdb", bytes)), 0u) << c.what;
    EXPECT_EQ(host_->last_error(), c.error) << c.what;
  }
  EXPECT_EQ(host_->load_base(dir_ + "/missing.vdb"), 0u);
  EXPECT_EQ(host_->last_error(), uint32_t(kLoadIoError));
  EXPECT_EQ(host_->load_base(compile_base(dir_, "empty.vdb", "# nothing\n")), 0u);
  EXPECT_EQ(host_->last_error(), uint32_t(kLoadEmptyBase));
  EXPECT_GT(host_->load_base(build_dir() + "/bases/nivex-test.vdb"), 0u);
  EXPECT_EQ(host_->last_error(), uint32_t(kLoadOk));
}

TEST_P(EngineTest, ReloadReplacesTheSignatures) {
  ASSERT_EQ(host_->load_base(compile_base(dir_, "a.vdb", "Only-A pattern=414141414141\n")), 1u);
  ASSERT_EQ(host_->call(kEndLoadBases), 0u);
  std::string object = write_file(dir_, "obj", "AAAAAA BBBBBB");
  host_->scan_file(object);
  EXPECT_EQ(found(), std::vector<std::string>{"Only-A"});
  EXPECT_EQ(host_->call(kUnloadBases), 0u);
  ASSERT_EQ(host_->load_base(compile_base(dir_, "b.vdb", "Only-B pattern=424242424242\n")), 1u);
  ASSERT_EQ(host_->call(kEndLoadBases), 0u);
  host_->viruses.clear();
  host_->scan_file(object);
  EXPECT_EQ(found(), std::vector<std::string>{"Only-B"});
}

INSTANTIATE_TEST_SUITE_P(Images, EngineTest, ::testing::Values("libnivexengine.so", "nivex64.dll"),
                         [](const auto& info) {
                           return std::string(info.param).find(".so") != std::string::npos ? "elf"
                                                                                            : "pe";
                         });

}  // namespace
}  // namespace nivex::test
