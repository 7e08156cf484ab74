// CRC-32 (IEEE 802.3, reflected, polynomial 0xEDB88320) as ZIP and GZIP use it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nvc {

// Continues a CRC: start with crc = 0, feed the data in any number of pieces.
uint32_t crc32_update(uint32_t crc, const void* data, size_t n);

}  // namespace nvc
