// Table-driven CRC-32, four bytes per step ("slicing by 4"). The tables are computed by the
// compiler so that the image needs neither a static constructor nor a first-use check.
#include "crc32.h"

namespace nvc {
namespace {

struct crc_tables_t {
  uint32_t t[4][256];
};

constexpr crc_tables_t make_tables() {
  crc_tables_t r{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    r.t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (int s = 1; s < 4; ++s) r.t[s][i] = r.t[0][r.t[s - 1][i] & 0xFF] ^ (r.t[s - 1][i] >> 8);
  }
  return r;
}

constexpr crc_tables_t kTables = make_tables();

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
  while (n >= 4) {
    c ^= static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    c = kTables.t[3][c & 0xFF] ^ kTables.t[2][(c >> 8) & 0xFF] ^ kTables.t[1][(c >> 16) & 0xFF] ^
        kTables.t[0][c >> 24];
    p += 4;
    n -= 4;
  }
  while (n--) c = kTables.t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace nvc
