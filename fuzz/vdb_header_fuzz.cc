// Bytes as a virus base file's header.
#include <cstdint>
#include <span>
#include <stdexcept>

#include "engine/vdb_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    nv::parse_vdb_header(std::span<const unsigned char>(data, size));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
