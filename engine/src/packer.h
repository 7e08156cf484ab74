// Recognition of executable packers from an object's first bytes.
#pragma once

#include <stdint.h>

namespace nivex {

inline constexpr uint32_t kPackerUpx = 1;

// Name of the packer of a PE or ELF image, or null.
const char* detect_packer(const uint8_t* head, uint32_t size);

// Which vdb::Target bits the object's bytes make it (always kAny).
uint32_t object_targets(const uint8_t* head, uint32_t size);

}  // namespace nivex
