/*
 * Builds a second report from selected fields; each optional one is copied only when present, so
 * absent fields stay absent.
 */
#include "units/truncated_report.h"

namespace nv {

ScanReport truncated_report(const ScanReport& report) {
  ScanReport out;
  out.set_object(report.object());
  if (report.has_size()) out.set_size(report.size());
  if (report.has_archive()) *out.mutable_archive() = report.archive();
  if (report.has_cured()) out.set_cured(report.cured());
  if (report.has_cured_by_deletion()) out.set_cured_by_deletion(report.cured_by_deletion());
  if (report.has_boot()) out.set_boot(report.boot());
  if (report.has_new_path()) out.set_new_path(report.new_path());
  if (report.has_archive_type()) out.set_archive_type(report.archive_type());
  if (report.has_fork_pid()) out.set_fork_pid(report.fork_pid());
  // Set without a condition, so an error already in the full report is replaced, not kept.
  out.set_error(SE_REPORT_SIZE_LIMIT);
  return out;
}

}  // namespace nv
