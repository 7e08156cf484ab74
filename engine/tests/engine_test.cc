// The engine suite: every test runs against each engine image (ELF, and PE
// where the cross compiler built one) under the daemon's host, with the
// system and buffered callback tables, and a few scans with forwarding.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <tuple>

#include "harness.h"
#include "hash.h"
#include "nivex/vdb_format.h"
#include "scan_report.pb.h"

namespace nivex::test {
namespace {

const char kEicar[] = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

using Param = std::tuple<const char*, Io>;

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  std::string image = std::get<0>(info.param);
  return std::string(image.find(".so") != std::string::npos ? "elf" : "pe") + "_" +
         io_name(std::get<1>(info.param));
}

class EngineTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!reservation_failure().empty()) GTEST_SKIP() << "no low reservation";
    std::string image = build_dir() + "/engine/" + std::get<0>(GetParam());
    if (!exists(image)) GTEST_SKIP() << image << " not built";
    host_ = std::make_unique<TestHost>(image, std::get<1>(GetParam()));
    ASSERT_TRUE(host_->ok()) << host_->error();
    dir_ = host_->temp_dir;
  }

  // Every scan closed what it opened: the host's clean-up found nothing.
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->forgotten_handles(), 0u);
    }
  }

  // Loads the shipped base set and builds the matcher.
  void load_shipped() {
    for (const char* name : {"nivex-test.vdb", "imported.vdb"})
      ASSERT_GT(host_->load_base(build_dir() + "/bases/" + name), 0u) << name;
    ASSERT_EQ(host_->end_load_bases(), 0u);
  }

  std::vector<std::string> found() const {
    std::vector<std::string> names;
    for (auto& r : host_->unit.viruses) names.push_back(r.name);
    return names;
  }

  RecordingUnit& unit() { return host_->unit; }

  // Makes the callbacks whose traces start with `calls` slow, as the engine
  // times them; the engine then reads large objects the other way.
  void slow_down(const char* calls) {
    unit().slow_calls = calls;
    unit().slow_ms = 20;
    host_->api.set_trace(true);
  }

  std::unique_ptr<TestHost> host_;
  std::string dir_;
};

TEST_P(EngineTest, AnswersIdentityQueries) {
  nv::nv_engine_api_t& api = host_->api;
  EXPECT_EQ(api.get_api_version(), 0x20002u);
  EXPECT_EQ(api.get_ext_info_nozero_memory(), 1u);
  EXPECT_EQ(api.get_engine_version(), 100u);
  EXPECT_EQ(api.unknown_virus_type(), 4u);
  EXPECT_EQ(api.scan_memory(reinterpret_cast<void*>(0x1000)), 0u);
  // The ELF loader reads the version symbols, the PE loader the version resource.
  bool pe = std::string(std::get<0>(GetParam())) == "nivex64.dll";
  EXPECT_EQ(api.loader_version(), pe ? "1.00.0.00001" : "1.00.1");
}

TEST_P(EngineTest, FindsEicarInPlainFileWithFullInformation) {
  load_shipped();
  std::string path = write_file(dir_, "eicar.com", kEicar);
  EXPECT_EQ(host_->scan_file(path), 0u);
  ASSERT_EQ(unit().viruses.size(), 1u);
  EXPECT_EQ(unit().viruses[0].name, "EICAR-Test-File");
  EXPECT_EQ(unit().viruses[0].type, 1);
  // get_virus_info, asked from inside the print callback, already knows it.
  EXPECT_EQ(unit().viruses[0].info_name, "EICAR-Test-File");
  EXPECT_EQ(unit().viruses[0].info_type, 1u);
  if (host_->io == Io::kSystem) {
    // The bases were read at load: nothing of theirs stays open.
    EXPECT_EQ(TestHost::system_descriptors(nv::nv_descriptor_state_t::base_load), 0u);
    EXPECT_EQ(TestHost::system_descriptors(nv::nv_descriptor_state_t::scan), 0u);
  }
}

TEST_P(EngineTest, CleanFileAndMissingFile) {
  load_shipped();
  EXPECT_EQ(host_->scan_file(write_file(dir_, "clean", std::string(100000, 'x'))), 0u);
  // A missing object never reaches the engine: registering it fails as the unit reports it.
  EXPECT_THROW(host_->scan_file(dir_ + "/does-not-exist"), nv::ScanError);
  // One that vanishes between registration and scan is the engine's read error.
  std::string gone = write_file(dir_, "gone", "x");
  host_->register_object(gone);
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  EXPECT_EQ(host_->engine_scan(gone, false, true), uint32_t(kStatusReadError));
  host_->end_scan();
  EXPECT_TRUE(unit().viruses.empty());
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
    unit().viruses.clear();
    EXPECT_EQ(host_->scan_file(write_file(dir_, "object", c.data), false, c.heuristic), 0u)
        << c.what;
    EXPECT_EQ(found(), c.expect) << c.what;
  }
}

std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// Objects of a MiB and more are scanned in place where views are cheaper than
// reads, through the host's mapped views of 16 MiB plus the history and
// look-ahead around them: a match at the head, one across a view's edge, a
// gapped one whose atom (in its longer part) lies a view after its start, one
// ending on the last byte, and the digest of the whole object must all come
// out as they would from reads.
TEST_P(EngineTest, ScansLargeObjectsInPlace) {
  slow_down("NivexReadFile");
  constexpr size_t kView = 16u << 20;
  std::string data((kView + (3u << 20)) + 1234, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + (i * 7919 >> 5) % 26);
  auto plant = [&](size_t at, const std::string& what) { data.replace(at, what.size(), what); };
  plant(0, "HEAD-MARK-1234");
  plant(kView - 7, "EDGE-MARK-5678");
  plant(kView - 150, "LONG");
  plant(kView + 100, "LONG-PART-B-LONGER");
  plant(data.size() - 14, "TAIL-MARK-9999");
  Md5 md5;
  md5.init();
  md5.update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  uint8_t digest[16];
  md5.finish(digest);
  std::string sigs = "Head pattern=" + hex("HEAD-MARK-1234") + "\nEdge pattern=" +
                     hex("EDGE-MARK-5678") + "\nLong pattern=" + hex("LONG") + "{200-300}" +
                     hex("LONG-PART-B-LONGER") + "\nTail pattern=" + hex("TAIL-MARK-9999") +
                     "\nWhole md5=" + hex(std::string(reinterpret_cast<char*>(digest), 16)) +
                     " size=" + std::to_string(data.size()) + "\n";
  ASSERT_EQ(host_->load_base(compile_base(dir_, "big.vdb", sigs)), 5u);
  ASSERT_EQ(host_->end_load_bases(), 0u);
  EXPECT_EQ(host_->scan_file(write_file(dir_, "big", data)), 0u);
  std::vector<std::string> names = found();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Edge", "Head", "Long", "Tail", "Whole"}));
}

// Each process times views against reads on its first object large enough
// to map, and keeps to the cheaper: under a host whose maps are slow the next
// object is read, under one whose reads are slow it is mapped, and both ways
// find the same.
TEST_P(EngineTest, KeepsToTheCheaperWayOfReadingLargeObjects) {
  std::string data(3u << 20, 'x');
  data.replace(0, 14, "HEAD-MARK-1234");
  data.replace(data.size() - 14, 14, "TAIL-MARK-9999");
  std::string sigs =
      "Head pattern=" + hex("HEAD-MARK-1234") + "\nTail pattern=" + hex("TAIL-MARK-9999") + "\n";
  const std::string image = build_dir() + "/engine/" + std::get<0>(GetParam());
  struct Case {
    const char* slow;
    size_t maps;  // by the second scan
  } cases[] = {{"NivexMapMemory", 0}, {"NivexReadFile", 1}};
  for (const auto& c : cases) {
    // A fresh image: what the engine knows of a new process.
    host_.reset();
    host_ = std::make_unique<TestHost>(image, std::get<1>(GetParam()));
    ASSERT_TRUE(host_->ok()) << host_->error();
    ASSERT_EQ(host_->load_base(compile_base(host_->temp_dir, "marks.vdb", sigs)), 2u);
    ASSERT_EQ(host_->end_load_bases(), 0u);
    std::string path = write_file(host_->temp_dir, "big", data);
    slow_down(c.slow);
    for (int scan = 0; scan < 2; ++scan) {
      unit().traces.clear();
      unit().viruses.clear();
      EXPECT_EQ(host_->scan_file(path), 0u) << c.slow;
      std::vector<std::string> names = found();
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"Head", "Tail"})) << c.slow;
    }
    size_t maps =
        std::count_if(unit().traces.begin(), unit().traces.end(),
                      [](const std::string& t) { return t.rfind("NivexMapMemory", 0) == 0; });
    EXPECT_EQ(maps, c.maps) << c.slow;
  }
}

TEST_P(EngineTest, ReportsVirusTypes) {
  load_shipped();
  host_->scan_file(write_file(dir_, "adware", "NIVEX-ADWARE-MARKER"));
  ASSERT_EQ(unit().viruses.size(), 1u);
  EXPECT_EQ(unit().viruses[0].type, 5);
  EXPECT_EQ(unit().viruses[0].info_type, 5u);
}

TEST_P(EngineTest, ZeroingCureThenCleanRescan) {
  load_shipped();
  std::string data = "head NIVEX-TEST-ZERO-CURE tail";
  std::string path = write_file(dir_, "zero", data);
  EXPECT_EQ(host_->scan_file(path, true), uint32_t(kStatusChanged));
  EXPECT_EQ(unit().cure_prompts, 1);
  unit().viruses.clear();
  EXPECT_EQ(host_->scan_file(path, true), 0u);
  EXPECT_TRUE(unit().viruses.empty());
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
    unit().cure_answer = c.answer;
    unit().deleted.clear();
    std::string path = write_file(dir_, "cure", c.data);
    EXPECT_EQ(host_->scan_file(path, true), c.status) << c.what;
    std::vector<std::string> gone;
    if (c.deleted) gone.push_back(path);
    EXPECT_EQ(unit().deleted, gone) << c.what;
    EXPECT_EQ(exists(path), !c.deleted) << c.what;
  }
  // Without the cure flag nothing is asked and nothing is changed.
  unit().cure_prompts = 0;
  EXPECT_EQ(host_->scan_file(write_file(dir_, "nocure", kEicar), false), 0u);
  EXPECT_EQ(unit().cure_prompts, 0);
}

TEST_P(EngineTest, RecognisesUpxPackedImages) {
  load_shipped();
  host_->scan_file(write_file(dir_, "upx.exe", pe_with("", "UPX0")));
  std::string elf = elf_with(std::string(40, '\0') + "UPX!" + std::string(100, '\0'));
  host_->scan_file(write_file(dir_, "upx.elf", elf));
  host_->scan_file(write_file(dir_, "plain.exe", pe_with("")));
  EXPECT_EQ(unit().packers, (std::vector<std::string>{"UPX", "UPX"}));
}

TEST_P(EngineTest, BootRecords) {
  load_shipped();
  nv::nv_engine_api_t& api = host_->api;
  std::string sector(1024, '\0');
  std::memcpy(sector.data() + 100, "NIVEX-BOOT-MARKER", 17);
  auto buf = TestHost::engine_bytes(sector);
  auto lba = [&](bool cure) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(buf.data()), 1024);
    return api.scan_boot_lba(cure, 1, bytes, 128, 0, 0, 1, -2, 2048, 0);
  };
  EXPECT_EQ(lba(false), 0u);
  EXPECT_EQ((std::vector<std::string>{"Nivex-Test.Boot"}), found());
  EXPECT_TRUE(unit().disk_writes.empty());
  // The boot type is an unsigned word of the API, and traced as one.
  api.set_trace(true);
  unit().traces.clear();
  lba(false);
  api.set_trace(false);
  ASSERT_FALSE(unit().traces.empty());
  EXPECT_NE(unit().traces.front().find(" sector=1 bootType=4294967294 lba_low=2048 "),
            std::string::npos)
      << unit().traces.front();
  unit().viruses.clear();
  EXPECT_EQ(lba(true), uint32_t(kStatusChanged));
  ASSERT_EQ(unit().disk_writes.count(2048), 1u);
  EXPECT_EQ(unit().disk_writes[2048], std::vector<uint8_t>(1024, 0));
  // The CHS form takes one classic sector.
  unit().viruses.clear();
  EXPECT_EQ(api.scan_boot(0, 1, buf.data(), 128, 0, 0, 1, 0), 0u);
  EXPECT_EQ((std::vector<std::string>{"Nivex-Test.Boot"}), found());
  // EICAR is no boot record signature.
  auto eicar = TestHost::engine_bytes(std::string(kEicar) + std::string(512, '\0'));
  unit().viruses.clear();
  api.scan_boot(0, 1, eicar.data(), 128, 0, 0, 1, 0);
  EXPECT_TRUE(unit().viruses.empty());
}

struct LoadCase {
  const char* what;
  std::function<void(std::string&)> damage;
  uint32_t error;
};

TEST_P(EngineTest, BadBasesGiveTheirLoadError) {
  nv::nv_engine_api_t& api = host_->api;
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
    EXPECT_EQ(api.get_ext_info_lasterror(), c.error) << c.what;
  }
  EXPECT_EQ(host_->load_base(dir_ + "/missing.vdb"), 0u);
  EXPECT_EQ(api.get_ext_info_lasterror(), uint32_t(kLoadIoError));
  EXPECT_EQ(host_->load_base(compile_base(dir_, "empty.vdb", "# nothing\n")), 0u);
  EXPECT_EQ(api.get_ext_info_lasterror(), uint32_t(kLoadEmptyBase));
  EXPECT_GT(host_->load_base(build_dir() + "/bases/nivex-test.vdb"), 0u);
  EXPECT_EQ(api.get_ext_info_lasterror(), uint32_t(kLoadOk));
  // Every load closed what it opened, failed or not.
  EXPECT_EQ(host_->end_load_bases(), 0u);
  if (host_->io == Io::kSystem) {
    EXPECT_EQ(TestHost::system_descriptors(nv::nv_descriptor_state_t::base_load), 0u);
  }
}

// A full reload as the kernel does it: bases out, and where the loader says
// so (ELF) the engine too, then the new bases in.
TEST_P(EngineTest, ReloadReplacesTheSignatures) {
  nv::nv_engine_api_t& api = host_->api;
  ASSERT_EQ(host_->load_base(compile_base(dir_, "a.vdb", "Only-A pattern=414141414141\n")), 1u);
  ASSERT_EQ(host_->end_load_bases(), 0u);
  std::string object = write_file(dir_, "obj", "AAAAAA BBBBBB");
  host_->scan_file(object);
  EXPECT_EQ(found(), std::vector<std::string>{"Only-A"});
  EXPECT_EQ(api.unload_bases(), 0u);
  if (api.needs_engine_reload()) {
    api.unload_engine();
    api.open_engine(build_dir() + "/engine/" + std::get<0>(GetParam()),
                    static_cast<nv::io_mode_t>(host_->io));
  }
  ASSERT_EQ(host_->load_base(compile_base(dir_, "b.vdb", "Only-B pattern=424242424242\n")), 1u);
  ASSERT_EQ(host_->end_load_bases(), 0u);
  unit().viruses.clear();
  host_->scan_file(object);
  EXPECT_EQ(found(), std::vector<std::string>{"Only-B"});
}

// The kernel's incremental reload loads a changed file again under its path
// and rebuilds the matcher without unloading the other bases: what the file
// gives now replaces what it gave before, whatever the load's outcome.
TEST_P(EngineTest, LoadingAPathAgainReplacesItsBase) {
  std::string object = write_file(dir_, "obj", "AAAAAA BBBBBB CCCCCC DDDDDD");
  auto scan = [&] {
    unit().viruses.clear();
    host_->scan_file(object);
    std::vector<std::string> names = found();
    std::sort(names.begin(), names.end());
    return names;
  };
  using Names = std::vector<std::string>;
  ASSERT_EQ(host_->load_base(compile_base(dir_, "a.vdb",
                                          "A-1 pattern=414141414141\nA-2 pattern=424242424242\n")),
            2u);
  ASSERT_EQ(host_->load_base(compile_base(dir_, "b.vdb", "B pattern=434343434343\n")), 1u);
  ASSERT_EQ(host_->end_load_bases(), 0u);
  EXPECT_EQ(scan(), (Names{"A-1", "A-2", "B"}));

  // A signature removed from a.vdb stops detecting.
  ASSERT_EQ(host_->load_base(compile_base(dir_, "a.vdb", "A-1 pattern=414141414141\n")), 1u);
  ASSERT_EQ(host_->end_load_bases(), 0u);
  EXPECT_EQ(scan(), (Names{"A-1", "B"}));

  // a.vdb damaged: the engine holds nothing from it, as the host reports.
  ASSERT_EQ(host_->load_base(write_file(dir_, "a.vdb", std::string(300, 'Q'))), 0u);
  EXPECT_EQ(host_->api.get_ext_info_lasterror(), uint32_t(kLoadCorrupted));
  ASSERT_EQ(host_->end_load_bases(), 0u);
  EXPECT_EQ(scan(), (Names{"B"}));

  // A new base, and a.vdb back with the other signature.
  ASSERT_EQ(host_->load_base(compile_base(dir_, "c.vdb", "C pattern=444444444444\n")), 1u);
  ASSERT_EQ(host_->load_base(compile_base(dir_, "a.vdb", "A-2 pattern=424242424242\n")), 1u);
  ASSERT_EQ(host_->end_load_bases(), 0u);
  EXPECT_EQ(scan(), (Names{"A-2", "B", "C"}));
}

// A loaded base file rewritten in place, then cut short: the engine goes on
// with what it validated at load, until the base is loaded again.
TEST_P(EngineTest, BaseRewrittenInPlaceKeepsWhatWasLoaded) {
  std::string object = write_file(dir_, "obj", "AAAAAA");
  const std::string base = compile_base(dir_, "a.vdb", "Only-A pattern=414141414141\n");
  ASSERT_EQ(host_->load_base(base), 1u);
  ASSERT_EQ(host_->end_load_bases(), 0u);
  std::string others;
  for (int i = 0; i < 200; ++i)
    others += "Other-" + std::to_string(i) + " pattern=4f{1-9}??{3}" + std::to_string(1000 + i) +
              "\n";
  ASSERT_EQ(compile_base(dir_, "a.vdb", others), base);  // same file, same inode
  host_->scan_file(object);
  EXPECT_EQ(found(), std::vector<std::string>{"Only-A"});
  ASSERT_EQ(::truncate(base.c_str(), 0), 0);
  unit().viruses.clear();
  host_->scan_file(object);
  EXPECT_EQ(found(), std::vector<std::string>{"Only-A"});
}

INSTANTIATE_TEST_SUITE_P(Images, EngineTest,
                         ::testing::Combine(::testing::Values("libnivexengine.so", "nivex64.dll"),
                                            ::testing::Values(Io::kSystem, Io::kBuffered)),
                         param_name);

// Scans under the forwarding table, whose files a client serves: here one
// that serves them from local disk and cuts reads short.
class ForwardedScanTest : public EngineTest {
 protected:
  LocalClient& client() { return *host_->client; }
};

TEST_P(ForwardedScanTest, FindsEicarAndClosesEveryClientFile) {
  load_shipped();
  EXPECT_EQ(client().open_files(), 0u) << "bases read and closed";
  EXPECT_EQ(host_->scan_file(write_file(dir_, "eicar.com", kEicar)), 0u);
  ASSERT_EQ(unit().viruses.size(), 1u);
  EXPECT_EQ(unit().viruses[0].name, "EICAR-Test-File");
  EXPECT_EQ(unit().viruses[0].info_name, "EICAR-Test-File");
  EXPECT_EQ(client().open_files(), 0u);
}

// Matches that straddle chunk boundaries, with every read cut short.
TEST_P(ForwardedScanTest, FindsAcrossChunkBoundariesWithShortReads) {
  client().max_read = 4093;
  load_shipped();
  for (size_t at :
       {size_t(0), size_t(256 * 1024 - 30), size_t(3 * 256 * 1024 + 7), size_t(1 << 20)}) {
    unit().viruses.clear();
    std::string data(at, 'A');
    data += kEicar;
    data += std::string(5000, 'B');
    EXPECT_EQ(host_->scan_file(write_file(dir_, "big", data)), 0u);
    EXPECT_EQ(found(), std::vector<std::string>{"EICAR-Test-File"}) << "at " << at;
  }
  EXPECT_EQ(client().open_files(), 0u);
}

TEST_P(ForwardedScanTest, ZeroingCureWritesThroughTheClient) {
  load_shipped();
  std::string path = write_file(dir_, "zero", "head NIVEX-TEST-ZERO-CURE tail");
  EXPECT_EQ(host_->scan_file(path, true), uint32_t(kStatusChanged));
  EXPECT_EQ(unit().cure_prompts, 1);
  EXPECT_EQ(read_file(path), "head " + std::string(20, '\0') + " tail");
  EXPECT_EQ(client().open_files(), 0u);
}

// The daemon's own order: the master loads the bases under the
// system table, a session job initialises the engine again for forwarding.
TEST_P(ForwardedScanTest, SessionAfterTheMasterLoadedTheBases) {
  host_.reset();
  std::string image = build_dir() + "/engine/" + std::get<0>(GetParam());
  host_ = std::make_unique<TestHost>(image, Io::kSystem);
  ASSERT_TRUE(host_->ok()) << host_->error();
  load_shipped();
  host_->reinit(Io::kForwarding);
  EXPECT_EQ(host_->scan_file(write_file(host_->temp_dir, "eicar.com", kEicar)), 0u);
  EXPECT_EQ(found(), std::vector<std::string>{"EICAR-Test-File"});
  EXPECT_EQ(host_->client->open_files(), 0u);
  host_->reinit(Io::kSystem);
}

INSTANTIATE_TEST_SUITE_P(Images, ForwardedScanTest,
                         ::testing::Combine(::testing::Values("libnivexengine.so", "nivex64.dll"),
                                            ::testing::Values(Io::kForwarding)),
                         param_name);

}  // namespace
}  // namespace nivex::test
