/*
 * Turns an engine status word into at most one report error through an ordered table of bits.
 */
#include "units/engine_status.h"

#include <array>
#include <utility>

namespace nv::engine_status {

std::optional<ScanError> status_error(uint32_t status, bool not_cured_counts) {
  // Must come first: kFailure has all bits set and would otherwise match the table's first row and
  // become SE_UNPACKING_ERROR.
  if (status == nivex::kFailure) return SE_UNEXPECTED_ERROR;
  // In the order the rule tests them: the first bit present decides.
  static constexpr std::array<std::pair<uint32_t, ScanError>, 9> kRule = {{
      {unpacking_error, SE_UNPACKING_ERROR},
      {password_protected, SE_PASSWORD_PROTECTED},
      {crc_error, SE_ARCH_CRC_ERROR},
      {invalid_header, SE_ARCH_INVALID_HEADER},
      {no_memory, SE_ARCH_NO_MEMORY},
      {incomplete, SE_ARCH_INCOMPLETE},
      {unpacking_failure, SE_UNPACKING_ERROR},
      {read_error, SE_READ_ERROR},
      {write_error, SE_WRITE_ERROR},
  }};
  for (const auto& [bit, error] : kRule)
    if ((status & bit) != 0) return error;
  // Checked after the table, so a real error hides a failed cure.
  if ((status & not_cured) != 0 && not_cured_counts) return SE_CAN_NOT_BE_CURED;
  return std::nullopt;
}

}  // namespace nv::engine_status
