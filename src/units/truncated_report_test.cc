/*
 * Fills a report with kept fields, an earlier error, a log line and an item, then checks what
 * truncated_report leaves.
 */
#include "units/truncated_report.h"

#include <gtest/gtest.h>

namespace nv {
namespace {

TEST(TruncatedReport, KeepsIdentityDropsContents) {
  ScanReport report;
  report.set_object("/srv/big.zip");
  report.set_size(123);
  report.mutable_archive()->set_type(static_cast<ArchiveType>(ArchiveType_MIN));
  report.mutable_archive()->set_name("ZIP");
  report.set_fork_pid(77);
  // This earlier error must give way to the size limit.
  report.set_error(SE_ENGINE_CRASH);
  report.add_log("line");
  report.add_item()->set_object("member");
  const ScanReport out = truncated_report(report);
  EXPECT_EQ(out.object(), "/srv/big.zip");
  EXPECT_EQ(out.size(), 123u);
  EXPECT_EQ(out.archive().name(), "ZIP");
  EXPECT_EQ(out.fork_pid(), 77u);
  EXPECT_EQ(out.error(), SE_REPORT_SIZE_LIMIT);
  EXPECT_EQ(out.log_size(), 0);
  EXPECT_EQ(out.item_size(), 0);
  // The source never set it, so the copy must not hold an explicit false.
  EXPECT_FALSE(out.has_cured());
}

}  // namespace
}  // namespace nv
