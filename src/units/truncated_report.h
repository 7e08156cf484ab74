#pragma once
// The form a report takes when it is too large to send: its identity and a
// few scalar fields, with error SE_REPORT_SIZE_LIMIT and nothing else.

#include "scan_report.pb.h"

namespace nv {

ScanReport truncated_report(const ScanReport& report);

}  // namespace nv
