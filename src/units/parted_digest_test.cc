// The flat report builder: records per object with their levels, clean
// records dropped with their log kept, cure passes, progress paths, and the
// splitting of records that outgrow a message.
#include "units/parted_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nv {
namespace {

nv_parted_digest_t make(bool list_clean = false, uint64_t largest = 0) {
  return nv_parted_digest_t("/srv/f", nv_component_info_t{}, list_clean, false, false, largest);
}

// One string shows order, levels and dropped records at once; "-" stands for a record without an
// object.
std::string levels(const std::vector<nv::PartedScanReport>& records) {
  std::string out;
  for (const auto& r : records) out += (r.has_object() ? r.object() : "-") + ":" + std::to_string(r.level()) + " ";
  return out;
}

std::string path(nv_parted_digest_t& d) {
  const se::ScanFileInfo info = d.progress_info();
  std::string out;
  for (const auto& name : info.object()) out += name + " ";
  return out;
}

// clean1 is dropped when bad is entered and hands its line to /srv/f; clean2 goes on leaving the
// container, while bad stays for its virus.
TEST(PartedDigest, ArchiveKeepsInfectedMembersAndTheirNeighboursLog) {
  nv_parted_digest_t d = make();
  d.set_size(10);
  ASSERT_TRUE(d.enter_container());
  d.set_archive("ZIP", SE_ARCHIVE, 1);
  d.enter_item("clean1");
  d.log(nv_log_kind_t::trace, "from clean1");
  d.enter_item("bad");
  d.add_virus("EICAR-Test-File", SE_KNOWN_VIRUS);
  d.enter_item("clean2");
  d.leave_container();
  // At depth 0 the walk skips bad, the last record, because its level is 1.
  EXPECT_EQ(path(d), "/srv/f ");
  d.finish();
  const auto& records = d.records();
  EXPECT_EQ(levels(records), "/srv/f:0 bad:1 -:0 ");
  ASSERT_EQ(records[0].log_size(), 1);
  EXPECT_NE(records[0].log(0).find("from clean1"), std::string::npos);
  EXPECT_FALSE(records[0].has_level());
  EXPECT_TRUE(records[2].has_user_time()) << "times go to a record at the top";
}

// list_clean keeps a and m; the restart adds a second level 0 record, and mark_cured lands in that
// one, records[1].
TEST(PartedDigest, CurePassesAndNestedPaths) {
  nv_parted_digest_t d = make(true);
  d.restart_object("/srv/f");
  d.mark_cured();
  ASSERT_TRUE(d.enter_container());
  d.enter_item("a");
  ASSERT_TRUE(d.enter_container());
  d.enter_item("m");
  EXPECT_EQ(path(d), "/srv/f a m ");
  d.finish();
  EXPECT_EQ(levels(d.records()), "/srv/f:0 /srv/f:0 a:1 m:2 -:0 ");
  EXPECT_TRUE(d.records()[1].cured());
}

TEST(PartedDigest, OversizeRecordsAreSplitOnTheirLogInOrder) {
  constexpr uint64_t kLargest = 1000;
  nv_parted_digest_t d = make(false, kLargest);
  ASSERT_TRUE(d.enter_container());
  d.enter_item("member");
  d.add_virus("EICAR-Test-File", SE_KNOWN_VIRUS);
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    // 0 to 60 dots make the lines uneven, so parts with equal line counts differ in size.
    lines.push_back("line " + std::to_string(i) + std::string(i % 7 * 10, '.'));
    d.log(nv_log_kind_t::trace, lines.back());
  }
  d.leave_container();
  d.finish();
  const auto& records = d.records();
  // At least four: the object, two or more parts of member, and the times.
  ASSERT_GT(records.size(), 3u);
  EXPECT_EQ(records[1].virus_size(), 1) << "the first part keeps the other fields";
  std::vector<std::string> seen;
  // The last record holds the CPU times, at the top.
  for (size_t i = 1; i + 1 < records.size(); ++i) {
    EXPECT_EQ(records[i].level(), 1u) << i;
    // A part down to one line cannot be split further and may stay over the limit.
    if (records[i].log_size() > 1) {
      EXPECT_LE(records[i].ByteSizeLong(), kLargest) << i;
    }
    for (const auto& line : records[i].log()) seen.push_back(line);
  }
  // Equal counts and matching order show that no line was lost or repeated at a cut.
  ASSERT_EQ(seen.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_NE(seen[i].find(lines[i]), std::string::npos) << i;
}

}  // namespace
}  // namespace nv
