#pragma once
// The status word that scan_file, scan_boot_lba and the archive operations
// return, and the one rule that turns it into the report's ScanError. The
// file unit and the boot unit share both.

#include <cstdint>
#include <optional>

#include "engine/callbacks.h"
#include "scan_report.pb.h"

namespace nv::engine_status {

inline constexpr uint32_t changed = 0x8;  // cured by rewriting: scan again
inline constexpr uint32_t not_cured = 0x10;
inline constexpr uint32_t read_error = 0x20;
inline constexpr uint32_t write_error = 0x40;
inline constexpr uint32_t unpacking_error = 0x80;
inline constexpr uint32_t password_protected = 0x100;
inline constexpr uint32_t deleted = 0x200;
inline constexpr uint32_t archive = 0x1000;  // a container to open
inline constexpr uint32_t crc_error = 0x2000;
inline constexpr uint32_t invalid_header = 0x4000;
inline constexpr uint32_t walk_end = 0x8000;
inline constexpr uint32_t no_memory = 0x10000;
inline constexpr uint32_t incomplete = 0x20000;
inline constexpr uint32_t unpacking_failure = 0x40000;
inline constexpr uint32_t error_mask = 0x7E1E0;
static_assert(error_mask ==
              (read_error | write_error | unpacking_error | password_protected | crc_error |
               invalid_header | walk_end | no_memory | incomplete | unpacking_failure));

// nivex::kFailure (0xFFFFFFFF), or any bit of the error mask.
inline bool is_error(uint32_t status) {
  return status == nivex::kFailure || (status & error_mask) != 0;
}

// The first matching error of the rule; SE_CAN_NOT_BE_CURED for bit 0x10
// only when not_cured_counts (the file unit asks its cure confirmation, the
// boot unit always counts it). Nothing for a status without an error.
std::optional<ScanError> status_error(uint32_t status, bool not_cured_counts);

}  // namespace nv::engine_status
