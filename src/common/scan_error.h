#pragma once
// Exception -> ScanError, for the scan units and the boot scan, which record
// a failure in the report instead of letting it escape.

#include <exception>

#include "scan_report.pb.h"

namespace nv {

ScanError exception_scan_error(const std::exception& e) noexcept;
ScanError exception_scan_error(const std::exception_ptr& e) noexcept;

// The error of a failed stat or lstat of the object a client named, by errno.
ScanError stat_scan_error(int err) noexcept;

}  // namespace nv
