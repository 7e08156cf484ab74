// The scan driver: one pass over an object, read through the host in chunks,
// with the matcher, the hashes and the packer check fed from the same window.
#pragma once

#include <stdint.h>

#include "host.h"

namespace nivex {

inline constexpr uint32_t kMaxFindings = 32;

struct Finding {
  uint32_t signature;
  uint64_t start, end;  // matched bytes
};

struct ScanOptions {
  bool heuristic;
  uint32_t extra_targets;  // bits of vdb::Target beyond what the bytes say (mail parts)
};

struct ScanOutcome {
  bool read_error;
  uint32_t finding_count;
  Finding findings[kMaxFindings];
};

// Scans the object behind an open handle from its start. Prints each finding.
void scan_object(Handle h, const ScanOptions& options, ScanOutcome* outcome);

// Scans bytes already in memory (boot records).
void scan_buffer(const uint8_t* data, uint32_t size, const ScanOptions& options,
                 uint32_t targets, ScanOutcome* outcome);

// scan_file of the dispatcher.
uint32_t scan_file(uint32_t cure, uint32_t heuristic, const char* path);

// Cure decisions shared by files and boot records: the record whose action
// applies (delete wins over zeroing), or none.
enum class CureAction { kNone, kDelete, kZero };
CureAction cure_action(const ScanOutcome& outcome);

}  // namespace nivex
