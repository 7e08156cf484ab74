/*
 * Runs exception_scan_error over a table of system and project error codes, then over exceptions
 * of other types.
 */
#include "common/scan_error.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace nv {
namespace {

using boost::system::error_code;
using boost::system::system_error;

TEST(ScanErrorMapping, ExceptionToScanError) {
  // Uses the system category, so these rows pass only if the mapping compares by equivalence and
  // not by category.
  const auto sys = [](int err) { return system_error(error_code(err, boost::system::system_category())); };
  const auto nv_code = [](ErrorCode code) { return system_error(make_error_code(code)); };
  // EIO and EC_BAD_CONFIG have no mapping of their own and cover the fallback, one for each
  // category.
  const struct {
    system_error error;
    ScanError expected;
  } cases[] = {
      {sys(ENAMETOOLONG), SE_NAME_TOO_LONG},       {sys(ENOENT), SE_FILE_NOT_FOUND},
      {sys(ENOTDIR), SE_FILE_NOT_FOUND},           {sys(EACCES), SE_NO_ACCESS},
      {sys(EPERM), SE_NO_ACCESS},                  {sys(EIO), SE_UNEXPECTED_ERROR},
      {nv_code(EC_NO_SUCH_ENTRY), SE_FILE_NOT_FOUND},
      {nv_code(EC_NOT_ABSOLUTE_PATH), SE_PATH_NOT_ABSOLUTE},
      {nv_code(EC_NOT_A_DRIVE), SE_FILE_NOT_BLOCK_DEVICE},
      {nv_code(EC_NOT_A_REGULAR_FILE), SE_FILE_NOT_REGULAR},
      {nv_code(EC_PERMISSION_DENIED), SE_NO_ACCESS},
      {nv_code(EC_BAD_CONFIG), SE_UNEXPECTED_ERROR},
  };
  for (const auto& c : cases) EXPECT_EQ(exception_scan_error(c.error), c.expected) << c.error.what();
  // The result must come from the code the exception carries, not from its text.
  EXPECT_EQ(exception_scan_error(cf_proto_exception_t("x", EC_NOT_A_REGULAR_FILE)),
            SE_FILE_NOT_REGULAR);
  EXPECT_EQ(exception_scan_error(std::runtime_error("x")), SE_UNEXPECTED_ERROR);
  // A thrown int is not a std::exception, yet it must still yield a result.
  EXPECT_EQ(exception_scan_error(std::make_exception_ptr(1)), SE_UNEXPECTED_ERROR);
}

}  // namespace
}  // namespace nv
