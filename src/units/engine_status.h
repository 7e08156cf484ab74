#pragma once
// The status word that scan_file, scan_boot_lba and the archive operations
// return, and the one rule that turns it into the report's ScanError. The
// file unit and the boot unit share both.

#include <cstdint>
#include <optional>

#include "engine/callbacks.h"
#include "nivex/engine_abi.h"
#include "scan_report.pb.h"

namespace nv::engine_status {

// Short names for the engine interface's status bits, which the engine's
// header defines once.
inline constexpr uint32_t changed = nivex::kStatusChanged;  // cured by rewriting: scan again
inline constexpr uint32_t not_cured = nivex::kStatusNotCured;
inline constexpr uint32_t read_error = nivex::kStatusReadError;
inline constexpr uint32_t write_error = nivex::kStatusWriteError;
inline constexpr uint32_t unpacking_error = nivex::kStatusUnpackError;
inline constexpr uint32_t password_protected = nivex::kStatusPassword;
inline constexpr uint32_t deleted = nivex::kStatusDeleted;
inline constexpr uint32_t archive = nivex::kStatusArchive;  // a container to open
inline constexpr uint32_t crc_error = nivex::kStatusArchiveCrc;
inline constexpr uint32_t invalid_header = nivex::kStatusArchiveHeader;
inline constexpr uint32_t walk_end = nivex::kStatusWalkEnd;
inline constexpr uint32_t no_memory = nivex::kStatusArchiveNoMemory;
inline constexpr uint32_t incomplete = nivex::kStatusArchiveIncomplete;
inline constexpr uint32_t unpacking_failure = nivex::kStatusUnpackFailure;
inline constexpr uint32_t error_mask = nivex::kStatusErrorMask;

// nivex::kFailure (0xFFFFFFFF), or any bit of the error mask.
inline bool is_error(uint32_t status) {
  return status == nivex::kFailure || (status & error_mask) != 0;
}

// The first matching error of the rule; SE_CAN_NOT_BE_CURED for bit 0x10
// only when not_cured_counts (the file unit asks its cure confirmation, the
// boot unit always counts it). Nothing for a status without an error.
std::optional<ScanError> status_error(uint32_t status, bool not_cured_counts);

}  // namespace nv::engine_status
