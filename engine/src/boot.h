// scan_boot and scan_boot_lba of the dispatcher.
#pragma once

#include <stdint.h>

namespace nivex {

// buffer must hold 512 bytes, since no length is passed and that many are scanned.
uint32_t scan_boot(uint32_t cure, uint32_t heuristic, const uint8_t* buffer, uint32_t drive,
                   uint32_t head, uint32_t cylinder, uint32_t sector);
// With cure set, a finding under a nonzero lba_high gives kStatusNotCured, not a write.
uint32_t scan_boot_lba(uint32_t cure, uint32_t heuristic, const uint8_t* buffer, uint32_t size,
                       uint32_t drive, uint32_t head, uint32_t cylinder, uint32_t sector,
                       uint32_t lba_low, uint32_t lba_high);

}  // namespace nivex
