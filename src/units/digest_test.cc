// The nested report builder: nesting with and without clean items, the error
// rule, cure passes, progress paths, log lines, the final lock and the
// truncated form of an oversize report.
#include "units/digest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc_link.h"
#include "engine/engine_test_util.h"
#include "nivex_version.h"
#include "units/truncated_report.h"
#include "units/virus_type.h"

namespace nv {
namespace {

// Fixed values that the tests compare against; the fingerprint bytes count up from 0, so a shifted
// or shortened copy would show.
nv_component_info_t component() {
  nv_component_info_t info;
  for (size_t i = 0; i < info.core_fingerprint.size(); ++i) info.core_fingerprint[i] = uint8_t(i);
  info.engine_version = "1.00.1";
  info.virus_records = 42;
  info.base_stamp = 1666636685;
  return info;
}

// The same bytes as a string, the form in which the report returns its bytes field. The length is
// passed because the first byte is zero and would end a C string.
std::string fingerprint() {
  auto info = component();
  return std::string(reinterpret_cast<const char*>(info.core_fingerprint.data()),
                     info.core_fingerprint.size());
}

// A builder for the path "/srv/f" with everything optional switched off unless a test asks for it.
struct builder_t {
  explicit builder_t(bool list_clean = false, bool trace = false, bool component_info = false)
      : digest("/srv/f", false, component(), list_clean, trace, component_info) {}
  // Keeps the required order: the report is taken only after finish, which adds the CPU times to
  // the root.
  ScanReport finish() {
    digest.finish();
    return digest.take_report();
  }
  nv_digest_t digest;
};

// An archive "a" of members; each member is clean unless its name is in infected.
void archive(nv_digest_t& d, const std::vector<std::string>& members,
             const std::vector<std::string>& infected) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(d.enter_container());
  d.set_archive("ZIP", SE_ARCHIVE, 1);
  for (const auto& m : members) {
    d.enter_item(m.c_str());
    d.set_sizes(100, 50);
    for (const auto& i : infected)
      if (i == m) d.add_virus("EICAR-Test-File", SE_KNOWN_VIRUS);
  }
  d.leave_container();
}

// Looks at direct children only; deeper levels need a call of their own.
std::vector<std::string> names(const ScanReport& report) {
  std::vector<std::string> out;
  for (const auto& item : report.item()) out.push_back(item.object());
  return out;
}

TEST(Digest, CleanFileHasIdentitySizesAndTimes) {
  builder_t b;
  b.digest.set_size(1234);
  b.digest.set_heuristic_analysis(true);
  const ScanReport r = b.finish();
  EXPECT_EQ(r.object(), "/srv/f");
  EXPECT_EQ(r.core_fingerprint(), fingerprint());
  EXPECT_EQ(r.size(), 1234u);
  EXPECT_TRUE(r.heuristic_analysis());
  EXPECT_TRUE(r.has_user_time());
  EXPECT_TRUE(r.has_system_time());
  EXPECT_EQ(r.item_size(), 0);
  EXPECT_FALSE(r.has_se_version());
  EXPECT_FALSE(r.has_boot());
  // finish writes the times as fields in any case, but as log lines only when trace is on.
  EXPECT_EQ(r.log_size(), 0) << "no trace, no time lines";
}

// Uses the constructor directly because builder_t fixes the path and the boot flag.
TEST(Digest, ComponentInformationAndBootFlag) {
  nv_digest_t d("/dev/sda", true, component(), false, false, true);
  d.finish();
  const ScanReport r = d.take_report();
  EXPECT_TRUE(r.boot());
  EXPECT_EQ(r.se_version(), kVersion);
  EXPECT_EQ(r.core_engine_version(), "1.00.1");
  EXPECT_EQ(r.virus_records(), 42u);
  EXPECT_EQ(r.base_stamp(), 1666636685u);
  // A second call returns the empty message that the swap left in the builder, which serializes to
  // no bytes.
  EXPECT_EQ(d.take_report().ByteSizeLong(), 0u) << "take_report leaves nothing behind";
}

// Which items an archive of ten clean members and one infected leaves.
TEST(Digest, CleanItemsAreDroppedUnlessListed) {
  std::vector<std::string> members;
  for (int i = 0; i < 11; ++i) members.push_back("m" + std::to_string(i));
  struct row_t {
    bool list_clean;
    std::vector<std::string> infected;
    std::vector<std::string> root_items;
    int archive_items;
  };
  // With only m7 infected, m0 to m7 share one place in turn, m8 to m10 share a second, and leaving
  // the archive removes m10: one item is left. With m0 and m10 infected, m1 to m10 share the
  // second place and m10 stays, which gives two.
  const row_t rows[] = {
      {false, {"m7"}, {"a"}, 1}, {true, {"m7"}, {"a"}, 11},
      {false, {}, {}, 0},  // an archive of clean members disappears too
      {true, {}, {"a"}, 11},     {false, {"m0", "m10"}, {"a"}, 2},
  };
  for (const auto& row : rows) {
    builder_t b(row.list_clean);
    // Opens the root as a container, so "a" becomes its child and archive() then opens "a" in
    // turn.
    ASSERT_TRUE(b.digest.enter_container());  // the scanned file is an archive
    b.digest.enter_item("a");
    archive(b.digest, members, row.infected);
    // This outer call is what drops "a" when all its members were clean: by then it has no items,
    // and its archive data does not keep it.
    b.digest.leave_container();
    const ScanReport r = b.finish();
    EXPECT_EQ(names(r), row.root_items) << row.list_clean << " " << row.infected.size();
    // The checks below need item 0, which the row of clean members without listing does not have.
    if (r.item_size() == 0) continue;
    const ScanReport& a = r.item(0);
    ASSERT_EQ(a.item_size(), row.archive_items);
    if (row.list_clean) {
      EXPECT_EQ(names(a), members) << "scan order";
    }
    if (!row.list_clean && row.infected.size() == 1) {
      // The place was used by m0 to m6 before, so these checks also show that m7's own data ended
      // up in it.
      EXPECT_EQ(a.item(0).object(), "m7");
      EXPECT_EQ(a.item(0).virus(0).name(), "EICAR-Test-File");
      EXPECT_EQ(a.item(0).size(), 100u);
      EXPECT_EQ(a.item(0).compressed_size(), 50u);
      EXPECT_EQ(a.archive().name(), "ZIP");
      EXPECT_EQ(a.archive_type(), 1u);
    }
  }
}

TEST(Digest, ItemWithAnErrorStays) {
  builder_t b;
  ASSERT_TRUE(b.digest.enter_container());
  // "clean" gives its place to "locked"; the error then keeps that place, so "clean2" gets a new
  // one, which leave_container removes.
  b.digest.enter_item("clean");
  b.digest.enter_item("locked");
  b.digest.set_error(SE_PASSWORD_PROTECTED);
  b.digest.enter_item("clean2");
  b.digest.leave_container();
  const ScanReport r = b.finish();
  ASSERT_EQ(names(r), std::vector<std::string>{"locked"});
  EXPECT_EQ(r.item(0).error(), SE_PASSWORD_PROTECTED);
}

TEST(Digest, ItemPathFollowsTheNestingAndNewPaths) {
  builder_t b;
  EXPECT_EQ(b.digest.progress_info().object().size(), 1);
  EXPECT_EQ(b.digest.progress_info().object(0), "/srv/f");
  ASSERT_TRUE(b.digest.enter_container());
  // The root is now both the current report and the open container, and the path must name it
  // once.
  EXPECT_EQ(b.digest.progress_info().object().size(), 1) << "the container is the file";
  b.digest.enter_item("a");
  ASSERT_TRUE(b.digest.enter_container());
  b.digest.enter_item("b");
  auto info = b.digest.progress_info();
  EXPECT_EQ(std::vector<std::string>(info.object().begin(), info.object().end()),
            (std::vector<std::string>{"/srv/f", "a", "b"}));
  // Called while "b" is current, yet it changes the first path element, because the new path is
  // stored on the root.
  b.digest.set_new_path("/srv/f.cured");
  info = b.digest.progress_info();
  EXPECT_EQ(info.object(0), "/srv/f.cured");
}

TEST(Digest, NestingStopsAtTheRecursionLimit) {
  builder_t b;
  // Runs one level past the limit. The root is container number 1, so the refused call is made on
  // the item named after level max_report_nesting.
  for (size_t level = 1; level <= max_report_nesting + 1; ++level) {
    bool allowed = b.digest.enter_container();
    EXPECT_EQ(allowed, level <= max_report_nesting) << level;
    if (!allowed) {
      b.digest.set_archive("ZIP", SE_ARCHIVE, 1);
      b.digest.set_error(SE_REPORT_RECURSION_LIMIT);
      break;
    }
    b.digest.enter_item(("level" + std::to_string(level)).c_str());
  }
  // One leave for each enter, including the refused one, which was pushed as well:
  // max_report_nesting + 1 calls.
  for (size_t level = 0; level <= max_report_nesting; ++level) b.digest.leave_container();
  const ScanReport r = b.finish();
  const ScanReport* deepest = &r;
  size_t depth = 0;
  while (deepest->item_size() > 0) deepest = &deepest->item(0), ++depth;
  // The chain of otherwise clean levels survives because the innermost one has an error, and each
  // parent then has a child.
  EXPECT_EQ(depth, max_report_nesting);
  EXPECT_EQ(deepest->error(), SE_REPORT_RECURSION_LIMIT);
  EXPECT_EQ(deepest->archive().name(), "ZIP");
}

// The error rule, each row on a fresh builder inside one archive item.
TEST(Digest, ErrorRule) {
  struct row_t {
    int code;
    bool cure_requested;
    bool via_abort;
    std::optional<ScanError> stored;
    uint32_t ratio, timeout;
  };
  // Read together with the CRC error set first: the first row expects no new error, since no cure
  // was requested, so the CRC error stays. The ratio is expected only with the compression limit
  // and the timeout only with the scan timeout.
  const row_t rows[] = {
      {SE_CAN_NOT_BE_CURED, false, false, std::nullopt, 0, 0},
      {SE_CAN_NOT_BE_CURED, true, false, SE_CAN_NOT_BE_CURED, 0, 0},
      {SE_COMPRESSION_LIMIT, false, false, SE_COMPRESSION_LIMIT, 600, 0},
      {SE_SCAN_TIMEOUT, false, true, SE_SCAN_TIMEOUT, 0, 1000},
      {SE_READ_ERROR, false, false, SE_READ_ERROR, 0, 0},
  };
  for (const auto& row : rows) {
    builder_t b;
    b.digest.set_cure_requested(row.cure_requested);
    // Both values are remembered in each row, so a row that expects 0 shows that remembering alone
    // does not put them into the report.
    b.digest.remember_compression_ratio(600);
    b.digest.remember_scan_timeout(1000);
    ASSERT_TRUE(b.digest.enter_container());
    b.digest.enter_item("m");
    b.digest.set_error(SE_ARCH_CRC_ERROR);  // replaced by what follows, if anything
    // The abort row leaves the container open: abort alone must finish the builder, with the error
    // on the current item.
    if (row.via_abort) {
      b.digest.abort(row.code);
      EXPECT_TRUE(b.digest.aborted());
    } else {
      b.digest.set_error(row.code);
      b.digest.leave_container();
      b.digest.finish();
      EXPECT_FALSE(b.digest.aborted());
    }
    EXPECT_TRUE(b.digest.finished());
    const ScanReport r = b.digest.take_report();
    EXPECT_FALSE(r.has_error()) << "errors go to the current report, not the root";
    ASSERT_EQ(r.item_size(), 1) << row.code;
    const ScanReport& m = r.item(0);
    // An empty stored value means that the earlier CRC error must still be there.
    EXPECT_EQ(m.error(), row.stored.value_or(SE_ARCH_CRC_ERROR)) << row.code;
    EXPECT_EQ(m.compression_ratio(), row.ratio) << row.code;
    EXPECT_EQ(m.scan_timeout_ms(), row.timeout) << row.code;
  }
}

// fail differs from abort in that the builder still accepts calls; the packer added afterwards
// must appear in the report.
TEST(Digest, FailMarksAbortedWithoutFinishing) {
  builder_t b;
  b.digest.fail(SE_UNEXPECTED_ERROR);
  EXPECT_TRUE(b.digest.aborted());
  EXPECT_FALSE(b.digest.finished());
  b.digest.add_packer("UPX", 1);  // still open for the unit
  const ScanReport r = b.finish();
  EXPECT_EQ(r.error(), SE_UNEXPECTED_ERROR);
  EXPECT_EQ(r.packer(0), "UPX");
}

// Cure passes: a pass that changed the object is followed by restart_object.
TEST(Digest, CurePasses) {
  enum class end_t { cured, deleted, none };
  struct row_t {
    const char* what;
    end_t end;
    bool second_finds;
    std::vector<std::string> viruses;
    bool cured, deleted;
  };
  // "Zero" is found on the first pass and "Again" on the second. Marking the object brings "Zero"
  // back; without a mark, the report shows only what the second pass found.
  const row_t rows[] = {
      {"cured after a clean pass", end_t::cured, false, {"Zero"}, true, false},
      {"deleted on the second pass", end_t::deleted, false, {"Zero"}, true, true},
      {"no cure: the last pass only", end_t::none, true, {"Again"}, false, false},
  };
  for (const auto& row : rows) {
    builder_t b(false, false, true);
    b.digest.set_heuristic_analysis(true);
    b.digest.set_size(10);
    b.digest.add_virus("Zero", SE_VIRUS_MODIFICATION);
    b.digest.log(nv_log_kind_t::trace, "first");
    b.digest.set_new_path("/srv/f.1");
    // From here on the first pass waits in the snapshot, and the live report starts again with the
    // identity and the log.
    b.digest.restart_object("/srv/f");
    b.digest.set_size(10);
    b.digest.log(nv_log_kind_t::error, "second");
    if (row.second_finds) b.digest.add_virus("Again", SE_KNOWN_VIRUS);
    // Replaces "/srv/f.1" from the first pass. The later path must win even where the first pass's
    // findings are restored.
    b.digest.set_new_path("/srv/f.2");
    if (row.end == end_t::cured) b.digest.mark_cured();
    if (row.end == end_t::deleted) b.digest.mark_deleted();
    const ScanReport r = b.finish();
    std::vector<std::string> viruses;
    for (const auto& v : r.virus()) viruses.push_back(v.name());
    EXPECT_EQ(viruses, row.viruses) << row.what;
    EXPECT_EQ(r.cured(), row.cured) << row.what;
    EXPECT_EQ(r.cured_by_deletion(), row.deleted) << row.what;
    EXPECT_EQ(r.has_new_path(), !row.deleted) << row.what;
    if (!row.deleted) {
      EXPECT_EQ(r.new_path(), "/srv/f.2") << row.what;
    }
    // Both passes' lines in their order, whichever pass supplied the findings; trace is off, so
    // finish adds none.
    ASSERT_EQ(r.log_size(), 2) << row.what;
    EXPECT_NE(r.log(0).find("first"), std::string::npos);
    EXPECT_NE(r.log(1).find("second"), std::string::npos);
    EXPECT_EQ(r.object(), "/srv/f");
    EXPECT_EQ(r.core_fingerprint(), fingerprint());
    EXPECT_TRUE(r.heuristic_analysis());
    EXPECT_EQ(r.size(), 10u);
    // Without a mark this comes from the copy made at the restart, since the snapshot is not
    // brought back.
    EXPECT_EQ(r.core_engine_version(), "1.00.1") << row.what;
  }
}

TEST(Digest, LogLinesAndTraceTimes) {
  builder_t b(false, true);
  b.digest.log(nv_log_kind_t::trace, "-> scan_file: void");
  b.digest.log(nv_log_kind_t::error, "NivexOpenFile: open: /x: No such file or directory");
  ASSERT_TRUE(b.digest.enter_container());
  b.digest.enter_item("m");
  b.digest.log(nv_log_kind_t::trace, "in an item");
  b.digest.leave_container();
  const ScanReport r = b.finish();
  // Three lines logged by the test, the one from inside "m" among them, and the two that finish
  // adds when trace is on.
  ASSERT_EQ(r.log_size(), 5) << "root only, plus the two CPU time lines";
  const std::string time = R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d\d )"
                           R"(\d\d:\d\d:\d\d(\.\d{6})? )";
  // regex_match must cover the whole line, so the prefix letter, the time and the text are checked
  // together; the microseconds are optional.
  EXPECT_TRUE(std::regex_match(r.log(0), std::regex("D: " + time + "-> scan_file: void")))
      << r.log(0);
  EXPECT_TRUE(std::regex_match(r.log(1), std::regex("E: " + time + "NivexOpenFile: .*")));
  EXPECT_TRUE(std::regex_match(r.log(3), std::regex("D: " + time + R"(User time: \d+\.\d{6})")))
      << r.log(3);
  EXPECT_TRUE(std::regex_match(r.log(4), std::regex("D: " + time + R"(System time: \d+\.\d{6})")));
}

TEST(Digest, ScanThreadBlocksAfterAbort) {
  // Leaked on purpose: the blocked thread keeps using it until the test ends.
  auto* b = new builder_t;
  b->digest.abort(SE_SCAN_TIMEOUT);
  b->digest.abort(SE_ENGINE_HANGUP);  // a second end changes nothing and does not deadlock
  b->digest.finish();
  std::atomic<bool> returned{false};
  std::thread scan([b, &returned] {
    b->digest.add_virus("late", SE_KNOWN_VIRUS);
    returned = true;
  });
  scan.detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The late call must hang rather than return, so that the scan thread can no longer change a
  // report that is being taken.
  EXPECT_FALSE(returned);
  const ScanReport r = b->digest.take_report();
  // The first abort decides the error; the second abort and finish leave it alone.
  EXPECT_EQ(r.error(), SE_SCAN_TIMEOUT);
  EXPECT_EQ(r.virus_size(), 0);
}

TEST(Digest, OversizeReportTruncates) {
  builder_t b(true);
  ASSERT_TRUE(b.digest.enter_container());
  b.digest.set_archive("ZIP", SE_ARCHIVE, 1);
  const std::string line(1 << 20, 'x');
  // 65 names of 1 MiB each come to 68157440 bytes before any overhead. Each member has a virus, so
  // none gives up its place.
  for (int i = 0; i < 65; ++i) {
    b.digest.enter_item(("member" + std::to_string(i)).c_str());
    b.digest.add_virus(line, SE_KNOWN_VIRUS);
  }
  b.digest.leave_container();
  const ScanReport r = b.finish();
  ASSERT_GT(r.ByteSizeLong(), kIpcMessageLimit);
  const ScanReport t = truncated_report(r);
  // The short form keeps the object and the archive data, drops the items and names the size limit
  // as its error.
  EXPECT_LT(t.ByteSizeLong(), 1024u);
  EXPECT_EQ(t.object(), "/srv/f");
  EXPECT_EQ(t.error(), SE_REPORT_SIZE_LIMIT);
  EXPECT_EQ(t.archive().name(), "ZIP");
  EXPECT_EQ(t.item_size(), 0);
}

TEST(VirusType, EngineCodes) {
  // Created before the first conversion so that it sees the messages of the whole loop.
  test::captured_log_t log;
  const std::pair<uint32_t, VirusType> rows[] = {{1, SE_KNOWN_VIRUS},   {2, SE_VIRUS_MODIFICATION},
                                                 {3, SE_UNKNOWN_VIRUS}, {4, SE_UNKNOWN_VIRUS},
                                                 {5, SE_ADWARE},        {6, SE_DIALER},
                                                 {7, SE_JOKE},          {8, SE_RISKWARE},
                                                 {9, SE_HACKTOOL},      {10, SE_UNKNOWN_VIRUS}};
  for (const auto& [code, type] : rows) EXPECT_EQ(virus_type(code), type) << code;
  // Codes 3, 4 and 10 all give SE_UNKNOWN_VIRUS, but 4 does so without a message.
  EXPECT_TRUE(log.has(log_level::error, "Unknown virus type 3"));
  EXPECT_TRUE(log.has(log_level::error, "Unknown virus type 10"));
  EXPECT_FALSE(log.has(log_level::error, "Unknown virus type 4"));
  // The second argument replaces the start of the message, and the code is appended to it.
  virus_type(3, "BootScan: Unknown virus type code=");
  EXPECT_TRUE(log.has(log_level::error, "BootScan: Unknown virus type code=3"));
}

}  // namespace
}  // namespace nv
