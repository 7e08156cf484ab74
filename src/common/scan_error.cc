/*
 * Reduces failures to the ScanError that a report stores. Both exception overloads first obtain an
 * error_code through exception_error and then share one mapping, while stat failures are mapped
 * directly from errno and have a different fallback.
 */
#include "common/scan_error.h"

#include <cerrno>

#include "common/error.h"

namespace nv {
namespace {

ScanError scan_error_of(const boost::system::error_code& ec) noexcept {
  namespace errc = boost::system::errc;
  // Comparing with a condition tests equivalence, so a system-category ENOENT matches the generic
  // "no such file".
  auto is = [&ec](errc::errc_t condition) { return ec == errc::make_error_condition(condition); };
  if (is(errc::filename_too_long)) return SE_NAME_TOO_LONG;
  if (is(errc::no_such_file_or_directory) || is(errc::not_a_directory)) return SE_FILE_NOT_FOUND;
  if (is(errc::permission_denied) || is(errc::operation_not_permitted)) return SE_NO_ACCESS;
  // Values are unique only within a category; without this check a foreign code with the same
  // number would be misread.
  if (ec.category() == error_code_category()) {
    switch (ec.value()) {
      case EC_NO_SUCH_ENTRY: return SE_FILE_NOT_FOUND;
      case EC_NOT_ABSOLUTE_PATH: return SE_PATH_NOT_ABSOLUTE;
      case EC_NOT_A_DRIVE: return SE_FILE_NOT_BLOCK_DEVICE;
      case EC_NOT_A_REGULAR_FILE: return SE_FILE_NOT_REGULAR;
      case EC_PERMISSION_DENIED: return SE_NO_ACCESS;
      default: break;
    }
  }
  return SE_UNEXPECTED_ERROR;
}

}  // namespace

ScanError exception_scan_error(const std::exception& e) noexcept {
  return scan_error_of(exception_error(e));
}

ScanError exception_scan_error(const std::exception_ptr& e) noexcept {
  return scan_error_of(exception_error(e));
}

ScanError stat_scan_error(int err) noexcept {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return SE_FILE_NOT_FOUND;
    case ENAMETOOLONG:
      return SE_NAME_TOO_LONG;
    case EACCES:
      return SE_NO_ACCESS;
    // stat reports this when a value such as the file size does not fit its structure.
    case EOVERFLOW:
      return SE_FILE_TOO_LARGE;
    default:
      return SE_READ_ERROR;
  }
}

}  // namespace nv
