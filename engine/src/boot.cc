// Boot records: the host hands us the sectors it read; boot-targeted records
// are matched against them in memory. A zeroing cure repairs a heap copy and
// writes whole sectors back through the host's sector callbacks; the host then
// reads them again and scans the result.
#include "boot.h"

#include "engine.h"
#include "scan.h"
#include "util.h"

namespace nivex {
namespace {

constexpr uint32_t kClassicSector = 512;

// With lba set, write_back addresses the disk by drive and lba_low alone; otherwise it uses drive,
// head, cylinder and sector, and both LBA halves are zero.
struct Place {
  bool lba;
  uint32_t drive, head, cylinder, sector;
  uint32_t lba_low, lba_high;
};

uint32_t write_back(const Place& at, const uint8_t* data, uint32_t size,
                    const ScanOutcome& outcome) {
  uint32_t sector_size = kClassicSector;
  if (at.lba && !host_disk_sector_size(at.drive, &sector_size)) sector_size = kClassicSector;
  // Whole sectors only: 1300 bytes at 512 per sector give count 2 and leave out the last 276
  // bytes. Less than one sector gives 0 and no cure, as does a nonzero lba_high, which the write
  // call has no parameter for.
  uint32_t count = size / sector_size;
  if (count == 0 || at.lba_high != 0) return kStatusNotCured;
  auto* copy = static_cast<uint8_t*>(host_alloc(count * sector_size));
  if (!copy) return kStatusNotCured;
  memcpy(copy, data, count * sector_size);
  for (uint32_t i = 0; i < outcome.finding_count; ++i) {
    const Finding& f = outcome.findings[i];
    const vdb::Record& r = *g_engine.matcher.signature(f.signature).record;
    if (r.cure != vdb::kCureZero || r.kind != vdb::kPattern) continue;
    // Clips the finding to the copied sectors: with 1024 bytes copied, a finding from 1000 to 1100
    // clears 1000 to 1023, and one starting at 1024 is skipped.
    uint64_t end = min_of<uint64_t>(f.end, uint64_t(count) * sector_size);
    if (f.start < end) memset(copy + f.start, 0, size_t(end - f.start));
  }
  uint32_t rc = at.lba ? host_write_sectors_lba(at.drive, at.lba_low, count, copy)
                       : host_write_sectors_chs(at.drive, at.head, at.cylinder, at.sector, count,
                                                copy);
  host_free(copy);
  return rc == 0 ? kStatusChanged : kStatusWriteError;
}

uint32_t scan_boot_record(uint32_t cure, uint32_t heuristic, const uint8_t* data, uint32_t size,
                          const Place& at) {
  // Cleared before any return so that get_virus_info cannot report the previous object's finding.
  g_engine.has_finding = false;
  if (!data || size == 0) return kStatusReadError;
  ScanOutcome outcome;
  scan_buffer(data, size, ScanOptions{heuristic != 0, 0}, 1u << vdb::kBoot, &outcome);
  // A finding without a cure request also gives 0; the status carries only a read error or the
  // outcome of the cure.
  if (outcome.finding_count == 0 || !cure) return 0;
  // The host is prompted only when zeroing is the chosen action.
  if (cure_action(outcome) != CureAction::kZero || !host_prompt(kPromptCure))
    return kStatusNotCured;
  return write_back(at, data, size, outcome);
}

}  // namespace

uint32_t scan_boot(uint32_t cure, uint32_t heuristic, const uint8_t* buffer, uint32_t drive,
                   uint32_t head, uint32_t cylinder, uint32_t sector) {
  Place at{false, drive, head, cylinder, sector, 0, 0};
  return scan_boot_record(cure, heuristic, buffer, kClassicSector, at);
}

uint32_t scan_boot_lba(uint32_t cure, uint32_t heuristic, const uint8_t* buffer, uint32_t size,
                       uint32_t drive, uint32_t head, uint32_t cylinder, uint32_t sector,
                       uint32_t lba_low, uint32_t lba_high) {
  Place at{true, drive, head, cylinder, sector, lba_low, lba_high};
  return scan_boot_record(cure, heuristic, buffer, size, at);
}

}  // namespace nivex
