// The file unit scanning real files through the real engine images (ELF and
// PE, with the bundled test base) and the scripted test engine, loaded and
// served by the daemon's own loader, engine API and system I/O callbacks,
// with the report built as the regular scan job builds it.
#include "units/file_unit.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/callback_test_util.h"
#include "engine/callbacks.h"
#include "engine/engine_test_util.h"
#include "fixtures.h"
#include "units/digest.h"

namespace nv {
namespace {

using nvc::test::eicar;

// An unset NIVEX_BUILD_DIR and a missing or unreadable file both give an empty string, which the
// fixtures take as the sign to skip the test.
std::string built(const std::string& name) {
  const char* build = std::getenv("NIVEX_BUILD_DIR");
  if (build == nullptr) return {};
  std::string path = std::string(build) + "/" + name;
  return ::access(path.c_str(), R_OK) == 0 ? path : std::string();
}

// A path that cannot be opened reads as an empty string, just like an empty file, so a test that
// cares about the difference must check for existence itself, as Cure does.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is destroyed at the end of its statement, so the data is flushed and the
// file closed before the path is returned. An existing file is truncated and rewritten in place,
// which keeps its inode; ChangedThenCleanIsCured relies on that.
std::string write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

se::ScanFileRequest request_for(const std::string& path) {
  se::ScanFileRequest request;
  request.set_path(path);
  return request;
}

using tweak_t = std::function<void(se::ScanFileRequest&, nv_file_unit_t&)>;

// One scan as the regular scan job runs it.
ScanReport scan(nv_engine_api_t& api, se::ScanFileRequest request, const tweak_t& tweak = {}) {
  // Declared before the unit so that it is destroyed after it, since the unit requires its builder
  // to outlive it. It is built from the request before the tweak runs, so a tweak that changes the
  // path, list_clean_items or shell_trace comes too late for the digest; set those on the request
  // before calling scan.
  nv_digest_t digest(request.path(), false, nv_component_info_t{}, request.list_clean_items(),
                     request.shell_trace(), request.report_component_info());
  digest.remember_scan_timeout(request.scan_timeout_ms());
  nv_file_unit_t unit(api, request.path(), digest);
  // The tweak is called twice. This call lets its changes to the request be seen by configure; the
  // one after configure puts back unit settings that configure has overwritten. A tweak must
  // therefore give the same result when repeated.
  if (tweak) tweak(request, unit);
  unit.configure(request);
  if (tweak) tweak(request, unit);  // unit settings the request does not carry
  unit.run();
  EXPECT_EQ(current_handler(), nullptr) << "the unit uninstalls itself";
  digest.finish();
  return digest.take_report();
}

// The report reached through the item names, or null.
const ScanReport* descend(const ScanReport& root, const std::vector<std::string>& names) {
  // An empty name list returns the root itself. The result points into root, so it is valid only
  // as long as that report lives.
  const ScanReport* at = &root;
  for (const auto& name : names) {
    const ScanReport* next = nullptr;
    // The loop does not stop at a match, so among items with the same name the last one is
    // followed.
    for (const auto& item : at->item())
      if (item.object() == name) next = &item;
    if (next == nullptr) return nullptr;
    at = next;
  }
  return at;
}

std::vector<std::string> viruses(const ScanReport& report) {
  std::vector<std::string> names;
  for (const auto& v : report.virus()) names.push_back(v.name());
  return names;
}

size_t log_lines_with(const ScanReport& report, const std::string& part) {
  size_t n = 0;
  // Adds a bool per line, so a line that contains the text twice still counts once.
  for (const auto& line : report.log()) n += line.find(part) != std::string::npos;
  return n;
}

// The engine image loaded as the kernel loads it, temporary files in a
// scratch directory; unloaded again at the end of each test.
class engine_fixture_t : public ::testing::Test {
 protected:
  // The skip and the assertion return from this function alone, but gtest sees the skip or fatal
  // failure raised during SetUp and does not run the test body. An empty base means that the
  // engine runs without bases, which is how ScriptedEngine uses it.
  void load(const std::string& image, const std::string& base) {
    NV_REQUIRE_RESERVATION();
    if (image.empty()) GTEST_SKIP() << "the engine image is not built";
    // LimitsAndRefusedObjects scans as uid 65534 when started by root. The scratch directory must
    // stay searchable for that uid, or the parent directory would refuse the access and the mode
    // of the object under test would never matter.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::create_directory(dir / "tmp");
    set_temp_mask(dir / "tmp/XXXXXX");
    api.open_engine(image, io_mode_t::system);
    set_no_zero(api.get_ext_info_nozero_memory() == 1);
    if (!base.empty()) {
      nv_engine_buffer_t name(base.begin(), base.end());
      // The range constructor copies just the characters of the path, and load_base gets a bare
      // pointer without a length, so the terminator has to be added here.
      name.push_back('\0');
      ASSERT_GT(api.load_base(name.data()), 0u) << base;
      api.end_load_bases();
      after_base_load();
    }
  }
  // gtest calls this even when SetUp skipped, so the engine may not be loaded and tmp may not
  // exist; both are checked before use. The bases are unloaded while the engine is still there.
  // Trace and no-zero are put back to false so that a test does not pass its settings on to the
  // next one.
  void TearDown() override {
    if (api.ready()) {
      api.unload_bases();
      api.unload_engine();
    }
    api.set_trace(false);
    set_no_zero(false);
    if (std::filesystem::exists(dir / "tmp")) {
      EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")) << "members extracted are deleted";
    }
  }
  std::string file(const std::string& name, const std::string& data) {
    return write_file(dir / name, data);
  }

  // Declared before api, so it is destroyed after it and the directory still exists while the
  // engine wrapper is torn down.
  test::scratch_dir_t dir;
  nv_engine_api_t api;
};

class RealEngine : public engine_fixture_t, public ::testing::WithParamInterface<const char*> {
 protected:
  // The missing base has to be caught here: load accepts an empty base name and would start the
  // engine without signatures, so the tests would fail instead of being skipped.
  void SetUp() override {
    std::string base = built("bases/nivex-test.vdb");
    if (base.empty()) GTEST_SKIP() << "the test base is not built";
    load(built(std::string("engine/") + GetParam()), base);
  }
};

INSTANTIATE_TEST_SUITE_P(Images, RealEngine, ::testing::Values("libnivexengine.so", "nivex64.dll"));

TEST_P(RealEngine, PlainFiles) {
  struct row_t {
    const char* name;
    std::string data;
    std::vector<std::string> found;
    // Compared only when found is not empty; the value in the clean rows is a filler.
    VirusType type;
  };
  const row_t rows[] = {
      {"eicar.com", eicar(), {"EICAR-Test-File"}, SE_KNOWN_VIRUS},
      {"clean.txt", "nothing to see here\n", {}, SE_KNOWN_VIRUS},
      {"adware.bin", "xx NIVEX-ADWARE-MARKER xx", {"Nivex-Test.Adware"}, SE_ADWARE},
      {"empty", "", {}, SE_KNOWN_VIRUS},
  };
  for (const auto& row : rows) {
    std::string path = file(row.name, row.data);
    auto request = request_for(path);
    request.set_report_component_info(true);
    // One loaded engine serves all rows in turn, while scan makes a new unit and digest for each,
    // because run may be called once per unit.
    const ScanReport r = scan(api, request);
    EXPECT_EQ(r.object(), path);
    EXPECT_EQ(r.size(), row.data.size()) << row.name;
    EXPECT_TRUE(r.heuristic_analysis());
    EXPECT_EQ(r.core_fingerprint().size(), 16u);
    EXPECT_TRUE(r.has_se_version());
    EXPECT_TRUE(r.has_user_time());
    EXPECT_EQ(viruses(r), row.found) << row.name;
    if (!row.found.empty()) {
      EXPECT_EQ(r.virus(0).type(), row.type) << row.name;
    }
    EXPECT_FALSE(r.has_error()) << row.name << ": " << r.error();
    EXPECT_EQ(r.item_size(), 0) << row.name;
    EXPECT_EQ(read_file(path), row.data) << "no cure asked, nothing changed";
  }
}

TEST_P(RealEngine, ZipOfTenCleanAndOneInfected) {
  std::vector<nvc::test::zip_entry> entries;
  std::vector<std::string> names;
  for (int i = 0; i < 11; ++i) {
    std::string name = i == 6 ? "eicar.com" : "clean" + std::to_string(i) + ".txt";
    entries.push_back({name, i == 6 ? eicar() : "clean member " + std::to_string(i)});
    names.push_back(name);
  }
  std::string path = file("eleven.zip", nvc::test::make_zip(entries));
  // The infected member sits in the middle, at index 6, so clean members are walked both before
  // and after it. Without list_clean the report keeps one item of eleven; with it, all eleven in
  // archive order.
  for (bool list_clean : {false, true}) {
    auto request = request_for(path);
    request.set_list_clean_items(list_clean);
    const ScanReport r = scan(api, request);
    EXPECT_EQ(r.archive().name(), "ZIP");
    EXPECT_EQ(r.archive().type(), SE_ARCHIVE);
    EXPECT_EQ(r.archive_type(), 1u);
    std::vector<std::string> got;
    for (const auto& item : r.item()) got.push_back(item.object());
    EXPECT_EQ(got, list_clean ? names : std::vector<std::string>{"eicar.com"});
    const ScanReport* infected = descend(r, {"eicar.com"});
    ASSERT_NE(infected, nullptr);
    EXPECT_EQ(viruses(*infected), std::vector<std::string>{"EICAR-Test-File"});
    EXPECT_EQ(infected->size(), eicar().size());
    EXPECT_TRUE(viruses(r).empty()) << "the finding is the member's";
  }
}

TEST_P(RealEngine, NestedContainers) {
  // The same infected file is wrapped step by step: eicar.com in inner.zip, that in a tar, and the
  // tar in a gzip member named bundle.tar.
  const std::string zip = nvc::test::make_zip({{"eicar.com", eicar()}});
  const std::string tar = nvc::test::tar_member("inner.zip", zip) + nvc::test::tar_end();
  const std::string mail =
      "From: a@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"==b1==\"\r\n\r\n"
      "--==b1==\r\nContent-Type: text/plain\r\n\r\nHello\r\n"
      "--==b1==\r\nContent-Type: application/octet-stream\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n"
      "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNU\r\n"
      "LUZJTEUhJEgrSCo=\r\n--==b1==--\r\n";
  struct row_t {
    const char* name;
    std::string data;
    std::vector<std::string> items;          // down to the infected member
    std::vector<std::string> archive_names;  // of the root and each item but the last
    ArchiveType root_type;
  };
  const row_t rows[] = {
      {"bundle.tar.gz",
       nvc::test::gzip_member(tar, "bundle.tar"),
       {"bundle.tar", "inner.zip", "eicar.com"},
       {"GZIP", "TAR", "ZIP"},
       SE_ARCHIVE},
      {"message.eml", mail, {"eicar.com"}, {"MIME"}, SE_MAIL},
  };
  for (const auto& row : rows) {
    const ScanReport r = scan(api, request_for(file(row.name, row.data)));
    EXPECT_EQ(r.archive().type(), row.root_type) << row.name;
    const ScanReport* at = &r;
    // Report and item are checked in step. For bundle.tar.gz, i = 0 expects GZIP on the root and
    // moves to bundle.tar, i = 1 expects TAR there and moves to inner.zip, i = 2 expects ZIP there
    // and moves to eicar.com, whose finding is checked after the loop.
    for (size_t i = 0; i < row.items.size(); ++i) {
      // Clean members are not listed by default, so one item is expected even where a container
      // also holds harmless text. The assertion also guards the item(0) access below.
      ASSERT_EQ(at->item_size(), 1) << row.name << " " << r.DebugString();
      EXPECT_EQ(at->archive().name(), row.archive_names[i]) << row.name;
      at = &at->item(0);
      EXPECT_EQ(at->object(), row.items[i]) << row.name;
    }
    EXPECT_EQ(viruses(*at), std::vector<std::string>{"EICAR-Test-File"}) << row.name;
  }
}

TEST_P(RealEngine, Cure) {
  const std::string zero_marker = "NIVEX-TEST-ZERO-CURE";
  // The zeroing cure overwrites the 20 bytes of the marker and leaves the rest, so the file keeps
  // its length of 5 + 20 + 5 = 30 bytes.
  const std::string zeroed = "head " + std::string(zero_marker.size(), '\0') + " tail";
  struct row_t {
    const char* what;
    std::string data;
    bool cure;
    std::string found;
    bool cured, deleted;
    std::optional<std::string> after;  // the file's bytes afterwards; none: gone
    std::optional<ScanError> error;
  };
  const row_t rows[] = {
      {"delete", eicar(), true, "EICAR-Test-File", true, true, std::nullopt, {}},
      {"zeroing",
       "head " + zero_marker + " tail",
       true,
       "Nivex-Test.Zero",
       true,
       false,
       zeroed,
       {}},
      {"not asked", eicar(), false, "EICAR-Test-File", false, false, eicar(), {}},
      {"not asked, zeroing",
       "head " + zero_marker + " tail",
       false,
       "Nivex-Test.Zero",
       false,
       false,
       "head " + zero_marker + " tail",
       {}},
      // Only a non-virus found: the cure is not confirmed, so no cure error either.
      {"adware",
       "NIVEX-ADWARE-MARKER",
       true,
       "Nivex-Test.Adware",
       false,
       false,
       "NIVEX-ADWARE-MARKER",
       {}},
  };
  for (const auto& row : rows) {
    std::string path = file("cure.bin", row.data);
    auto request = request_for(path);
    request.set_cure(row.cure);
    const ScanReport r = scan(api, request);
    EXPECT_EQ(viruses(r), std::vector<std::string>{row.found}) << row.what;
    EXPECT_EQ(r.cured(), row.cured) << row.what;
    EXPECT_EQ(r.cured_by_deletion(), row.deleted) << row.what;
    // An unset error field still reads as some enum value, so presence is folded into an optional;
    // otherwise "no error" could not be told from that default.
    EXPECT_EQ(r.has_error() ? std::optional<ScanError>(r.error()) : std::nullopt, row.error)
        << row.what;
    EXPECT_EQ(std::filesystem::exists(path), row.after.has_value()) << row.what;
    if (row.after) {
      EXPECT_EQ(read_file(path), *row.after) << row.what;
    }
    // All rows reuse the name cure.bin. Removing it gives the next row a new file, and does
    // nothing in the row where the cure has already deleted it.
    std::filesystem::remove(path);
  }
}

// Every limit and every refused object, each with its error on its report.
TEST_P(RealEngine, LimitsAndRefusedObjects) {
  std::string nine = nvc::test::make_zip({{"eicar.com", eicar()}});
  std::vector<std::string> nine_items;
  // Wraps from the inside out. The first archive holds eicar.com and becomes level9.zip, and the
  // last round adds level2.zip. Saved as level1.zip, that makes nine archives, one more than the
  // limit of 8. Names are inserted at the front, so nine_items reads level2.zip to level9.zip, and
  // the error is expected on the last.
  for (int level = 9; level >= 2; --level) {
    std::string name = "level" + std::to_string(level) + ".zip";
    nine = nvc::test::make_zip({{name, nine, 0}});
    nine_items.insert(nine_items.begin(), name);
  }
  // 8 << 20 is 8388608 bytes, so the member exceeds the ratio limit of 500 once it packs to less
  // than about 16700 bytes, which a run of zeros easily does.
  const std::string zeros(8 << 20, '\0');
  const std::string bomb = nvc::test::make_zip({{"readme.txt", "hello"}, {"bomb.bin", zeros}});
  const std::string big = nvc::test::make_zip({{"big.bin", std::string(1000, 'b'), 0}});
  std::filesystem::create_directory(dir / "locked");
  const bool root = ::geteuid() == 0;

  struct row_t {
    const char* what;
    // Called just before its row is scanned, because rows share objects: locked is scanned as a
    // plain directory first, and a later row takes away its permissions.
    std::function<std::string()> make;  // returns the path to scan
    // In the total ratio row the threshold becomes 1 << 30 bytes. bomb.bin is packed far smaller
    // than that, so its per-member check is skipped and the limit error can come only from the
    // total ratio.
    tweak_t tweak;
    std::vector<std::string> items;  // down to the report with the error
    ScanError error;
    bool as_nobody = false;  // the object is refused to an unprivileged reader
  };
  const row_t rows[] = {
      {"nine nested archives",
       [&] { return file("level1.zip", nine); },
       {},
       nine_items,
       SE_ARCHIVE_LEVEL_LIMIT},
      {"compression bomb",
       [&] { return file("bomb.zip", bomb); },
       {},
       {"bomb.bin"},
       SE_COMPRESSION_LIMIT},
      {"total compression ratio",
       [&] { return file("bomb.zip", bomb); },
       [](se::ScanFileRequest&, nv_file_unit_t& u) { u.set_compression_ratio_threshold(1u << 30); },
       {"bomb.bin"},
       SE_COMPRESSION_LIMIT},
      {"member above max size",
       [&] { return file("big.zip", big); },
       [](se::ScanFileRequest& r, nv_file_unit_t&) { r.set_max_size_to_extract(100); },
       {"big.bin"},
       SE_OBJECT_SIZE_LIMIT},
      {"archive above max size",
       [&] { return file("big.zip", big); },
       [](se::ScanFileRequest&, nv_file_unit_t& u) { u.set_max_archive_size(10); },
       {},
       SE_ARCHIVE_SIZE_LIMIT},
      {"relative path",
       [] { return std::string("relative/eicar.com"); },
       {},
       {},
       SE_PATH_NOT_ABSOLUTE},
      {"symbolic link",
       [&] {
         std::filesystem::create_symlink(file("target.com", eicar()), dir / "link");
         // The target exists and is infected, so a link that was followed would show up as a
         // finding instead of this error.
         return dir / "link";
       },
       {},
       {},
       SE_FILE_NOT_REGULAR},
      {"fifo",
       [&] {
         ::mkfifo((dir / "fifo").c_str(), 0600);
         // Nothing ever writes to this fifo, so an ordinary blocking open for reading would hang
         // the test; the object has to be refused without one.
         return dir / "fifo";
       },
       {},
       {},
       SE_FILE_NOT_REGULAR},
      {"directory", [&] { return dir / "locked"; }, {}, {}, SE_FILE_NOT_REGULAR},
      {"missing file", [&] { return dir / "missing"; }, {}, {}, SE_FILE_NOT_FOUND},
      {"missing directory", [&] { return dir / "missing/x"; }, {}, {}, SE_FILE_NOT_FOUND},
      {"unreadable file",
       [&] {
         std::string path = file("unreadable.com", eicar());
         ::chmod(path.c_str(), 0);
         return path;
       },
       {},
       {},
       SE_READ_ERROR,
       true},
      {"unsearchable directory",
       [&] {
         // The file has to be written before the directory loses its permissions, since an
         // unprivileged run could not create it afterwards. The chmod after the loop gives access
         // back, so that the scratch directory can be emptied.
         std::string path = file("locked/eicar.com", eicar());
         ::chmod((dir / "locked").c_str(), 0);
         return path;
       },
       {},
       {},
       SE_NO_ACCESS,
       true},
  };
  for (const auto& row : rows) {
    std::string path = row.make();
    // Root reads everything: an unprivileged file-system identity on this
    // thread, where the engine runs, makes the object unreadable.
    if (row.as_nobody && root) ::setfsgid(65534), ::setfsuid(65534);
    // Only the scan runs under the other identity. On Linux, setfsuid affects the calling thread,
    // and leaving uid 0 drops the capabilities that bypass file modes. Root is restored before the
    // checks, so the next row can create its files again.
    const std::optional<ScanReport> r = scan(api, request_for(path), row.tweak);
    if (row.as_nobody && root) ::setfsuid(0), ::setfsgid(0);
    EXPECT_EQ(r->object(), path) << row.what;
    const ScanReport* at = descend(*r, row.items);
    ASSERT_NE(at, nullptr) << row.what << ": " << r->DebugString();
    EXPECT_EQ(at->error(), row.error) << row.what << ": " << r->DebugString();
    // Both ratio rows end here. The report must give the member's full unpacked size and a ratio
    // above the limit, even though the limit cut the work short.
    if (row.error == SE_COMPRESSION_LIMIT) {
      EXPECT_GT(at->compression_ratio(), 500u) << row.what;
      EXPECT_EQ(at->size(), zeros.size()) << row.what;
    }
    if (row.error == SE_OBJECT_SIZE_LIMIT) {
      EXPECT_EQ(at->size(), 1000u);
    }
  }
  ::chmod((dir / "locked").c_str(), 0700);
}

// The scripted engine drives the unit down the paths a well-behaved engine
// rarely takes.
class ScriptedEngine : public engine_fixture_t {
 protected:
  void SetUp() override { load(built("engine/libnivexscripted.so"), ""); }
};

TEST_F(ScriptedEngine, ScriptedLimitsAndWalks) {
  struct row_t {
    const char* script;
    std::vector<std::string> items;  // down to the report checked
    std::optional<ScanError> error;
    int item_count = 0;                              // of that report
    // Given to all three kinds at once, so the error in the report reveals the kind a code was
    // counted as: 99 as container, 8 as mail, 100 as archive. With 1, the outer container is
    // admitted and the nested one is at level 2.
    uint32_t max_level = 8;                          // of every kind
    // The bound is inclusive: for a container of 5000 bytes, 5000 admits it and 4999 leaves it to
    // the level limit. The same holds for code_limit.
    uint64_t exec_max = 0;                           // exec container max size
    // Code 0 means that the row sets no such limit.
    std::pair<uint32_t, uint64_t> code_limit{0, 0};  // archive limit of a code
  };
  const row_t rows[] = {
      // A member that cannot be extracted is listed with its error; the walk goes on.
      {"container 1 names=a,b,c header=0x100", {"b"}, SE_PASSWORD_PROTECTED},
      {"container 1 names=a,b,c header=0x20000", {"c"}, SE_ARCH_INCOMPLETE},
      {"container 1 names=a,b extract=0x10000", {"b"}, SE_ARCH_NO_MEMORY},
      // Any other extraction error ends the walk of that archive.
      {"container 1 names=a,b extract=0x2000", {}, std::nullopt, 1},
      // The nested container is one level too deep, by its kind.
      {"container 2 code=30 sizes=5000", {"member"}, SE_CONTAINER_LEVEL_LIMIT, 0, 1},
      {"container 2 code=99 sizes=5000", {"member"}, SE_CONTAINER_LEVEL_LIMIT, 0, 1},
      {"container 2 code=8", {"member"}, SE_MAIL_LEVEL_LIMIT, 0, 1},
      {"container 2 code=100", {"member"}, SE_ARCHIVE_LEVEL_LIMIT, 0, 1},
      // Containers admitted beyond their level: nothing to report.
      {"container 2 code=21 sizes=5000", {}, std::nullopt, 0, 1},  // unlimited by default
      {"container 2 code=47 sizes=5000", {}, std::nullopt, 0, 1, 5000},
      {"container 2 code=47 sizes=5000", {"member"}, SE_CONTAINER_LEVEL_LIMIT, 0, 1, 4999},
      {"container 2 code=30 sizes=5000", {}, std::nullopt, 0, 1, 0, {30, 5000}},
      {"container 2 code=30 sizes=5000", {"member"}, SE_CONTAINER_LEVEL_LIMIT, 0, 1, 0, {30, 4999}},
  };
  for (const auto& row : rows) {
    std::string path = file("script", std::string("NIVEX-SCRIPT\n") + row.script + "\n");
    auto request = request_for(path);
    request.set_shell_trace(true);
    // configure applies the request's own nesting limits, so the levels set here hold only because
    // scan calls the tweak again after it.
    const ScanReport r = scan(api, request, [&](se::ScanFileRequest&, nv_file_unit_t& u) {
      u.set_archive_max_level(row.max_level);
      u.set_mail_max_level(row.max_level);
      u.set_container_max_level(row.max_level);
      u.set_exec_container_max_size(row.exec_max);
      if (row.code_limit.first != 0)
        u.set_archive_limit(row.code_limit.first, row.code_limit.second);
    });
    const ScanReport* at = descend(r, row.items);
    ASSERT_NE(at, nullptr) << row.script << ": " << r.ShortDebugString();
    EXPECT_EQ(at->has_error() ? std::optional<ScanError>(at->error()) : std::nullopt, row.error)
        << row.script << ": " << r.ShortDebugString();
    // For "names=a,b extract=0x2000" one item instead of two shows that the walk ended early. In
    // the rows where a nested container is admitted, the root has no items at all, as nothing
    // below it was found or refused.
    EXPECT_EQ(at->item_size(), row.item_count) << row.script << ": " << r.ShortDebugString();
  }
}

TEST_F(ScriptedEngine, TenPackersKeepNine) {
  std::string path = file("packed", "NIVEX-SCRIPT\npackers 10 UPX\n");
  auto request = request_for(path);
  request.set_shell_trace(true);
  const ScanReport r = scan(api, request);
  // The level limit is 8, yet nine names are kept: the one that goes over the limit is still
  // recorded along with the error. The tenth is dropped, which gives the single skip line below.
  EXPECT_EQ(r.packer_size(), 9);
  EXPECT_EQ(r.packer_type_size(), 9);
  EXPECT_EQ(r.error(), SE_PACKER_LEVEL_LIMIT);
  EXPECT_EQ(log_lines_with(r, "PrintPackerName: skip packer"), 1u);
}

TEST_F(ScriptedEngine, ChangedForeverStopsAfterFiveHundredPasses) {
  std::string path = file("changed", "NIVEX-SCRIPT\nvirus Forever 1\nchanged\n");
  auto request = request_for(path);
  request.set_shell_trace(true);
  request.set_cure(true);
  const ScanReport r = scan(api, request);
  EXPECT_EQ(r.error(), SE_CURING_LIMIT_REACHED);
  // The engine's scan_file is traced once per pass, so counting these lines counts the passes, 500
  // in all.
  EXPECT_EQ(log_lines_with(r, "-> scan_file: "), nv_file_unit_t::max_cure_passes);
  EXPECT_FALSE(r.cured());
  // The script reports the virus on every pass, but the report holds it once, so findings of
  // earlier passes do not pile up.
  EXPECT_EQ(viruses(r), std::vector<std::string>{"Forever"}) << "the last pass's finding";
}

TEST_F(ScriptedEngine, ChangedThenCleanIsCured) {
  // The script is read on every pass: the first pass rewrites it as the engine cures.
  std::string path = file("cured", "NIVEX-SCRIPT\nvirus Once 1\nchanged\n");
  nv_digest_t digest(path, false, nv_component_info_t{}, false, false, false);
  struct rewriting_unit_t : nv_file_unit_t {
    using nv_file_unit_t::nv_file_unit_t;
    // Runs inside the engine's first pass. The base call comes first so that the finding is
    // recorded; then the script is emptied. That pass still answers "changed", so a second one
    // follows, finds nothing, and the object counts as cured. Rewriting in place matters, because
    // later opens are checked against the file registered for the pass.
    void print_virus(const char* name, int type) override {
      nv_file_unit_t::print_virus(name, type);
      write_file(path(), "NIVEX-SCRIPT\n");
    }
  } unit(api, path, digest);
  unit.set_cure(true);
  // The unit is driven directly, without configure, so everything except cure keeps the defaults
  // of the class.
  unit.run();
  digest.finish();
  const ScanReport r = digest.take_report();
  EXPECT_TRUE(r.cured());
  EXPECT_EQ(viruses(r), std::vector<std::string>{"Once"});
  EXPECT_FALSE(r.has_error());
}

TEST_F(ScriptedEngine, RenameOfTheObjectIsFollowed) {
  std::string path = dir / "renamed";
  std::string to = dir / "renamed.cured";
  // The script contains its own path, so both names are settled before the file is written. Its
  // first rename concerns the scanned object, the second two unrelated names that the unit must
  // ignore.
  file("renamed", "NIVEX-SCRIPT\ncallback 14 s:" + path + " s:" + to + "\n" +
                      "callback 14 s:" + (dir / "other") + " s:" + (dir / "other2") + "\n");
  nv_digest_t digest(path, false, nv_component_info_t{}, false, false, false);
  nv_file_unit_t unit(api, path, digest);
  unit.run();
  digest.finish();
  const ScanReport r = digest.take_report();
  EXPECT_EQ(unit.path(), to) << "another file's rename is not the object's";
  EXPECT_EQ(r.new_path(), to);
  // The report keeps the path that was asked for; the name after the rename appears only in
  // new_path.
  EXPECT_EQ(r.object(), path);
  EXPECT_TRUE(std::filesystem::exists(to));
}

TEST_F(ScriptedEngine, ContainerAnswerWithAnErrorIsLoggedAndWalked) {
  std::string path = file("odd", "NIVEX-SCRIPT\ncontainer 1 names=a\nstatus 0x20\nvirus X 1\n");
  auto request = request_for(path);
  // The member is clean and would otherwise be left out, and then nothing in the report would
  // prove that the archive was walked.
  request.set_list_clean_items(true);
  const ScanReport r = scan(api, request);
  EXPECT_EQ(r.error(), SE_READ_ERROR);
  EXPECT_EQ(log_lines_with(r, "E: "), 1u) << r.ShortDebugString();
  // The scripted status 0x20 is contained in the logged value: 0x1020 = 0x1000 + 0x20. The same
  // status gives the read error expected above.
  EXPECT_EQ(log_lines_with(r, "run: unexpected return 0x1020"), 1u) << r.ShortDebugString();
  EXPECT_EQ(r.item_size(), 1) << "the archive is walked all the same";
}

TEST(FileUnit, EngineFailureAbortsTheBuilder) {
  test::captured_log_t log;
  nv_engine_api_t api;  // no engine: every call fails
  test::scratch_dir_t dir;
  // The file itself is sound, so the failure can come only from the engine wrapper. Its size, the
  // 4 bytes of "data", is still reported.
  std::string path = write_file(dir / "f", "data");
  nv_digest_t digest(path, false, nv_component_info_t{}, false, false, false);
  nv_file_unit_t unit(api, path, digest);
  unit.run();
  EXPECT_TRUE(digest.aborted()) << "the child must end after reporting";
  EXPECT_EQ(current_handler(), nullptr);
  digest.finish();
  const ScanReport r = digest.take_report();
  EXPECT_EQ(r.error(), SE_UNEXPECTED_ERROR);
  EXPECT_EQ(r.size(), 4u);
  EXPECT_TRUE(log.has(log_level::info, "Scan " + nv_unit_base_t::quoted(path)));
  bool logged = false;
  for (const auto& line : log.lines())
    logged |= line.rfind("Error: Scan unrecoverable error: ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST(FileUnit, ScanErrorsAreLoggedByName) {
  test::captured_log_t log;
  nv_engine_api_t api;
  nv_digest_t digest("relative", false, nv_component_info_t{}, false, false, false);
  nv_file_unit_t unit(api, "relative", digest);
  // Needed because the class default is false and configure is not called here. No engine is
  // loaded in this test either, so a digest that is not aborted shows that the path was refused
  // before the engine was needed.
  unit.set_require_absolute_path(true);
  unit.run();
  EXPECT_FALSE(digest.aborted());
  EXPECT_TRUE(log.has(log_level::debug, "Scan error: SE_PATH_NOT_ABSOLUTE"));
}

TEST(FileUnit, QuotedPaths) {
  EXPECT_EQ(nv_unit_base_t::quoted("/a b/c"), "\"/a b/c\"");
  // The quoting character is &, which is put before a double quote and before another &: in /x"&y
  // the quote becomes &" and the ampersand &&.
  EXPECT_EQ(nv_unit_base_t::quoted("/x\"&y"), "\"/x&\"&&y\"");
}

}  // namespace
}  // namespace nv
