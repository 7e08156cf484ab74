// UPX leaves recognisable traces without being unpacked: a PE image keeps its
// sections named UPX0/UPX1, and an ELF image carries the "UPX!" marker of the
// packer's header right after its program headers. Both are looked for only in
// the first bytes, with every header field bounds-checked.
#include "packer.h"

#include "nivex/vdb_format.h"
#include "util.h"

namespace nivex {
namespace {

constexpr uint32_t kElfMarkerWindow = 1024;

// File offset of the PE header, or 0 when this is no PE image.
uint32_t pe_header(const uint8_t* d, uint32_t size) {
  if (size < 0x40 || d[0] != 'M' || d[1] != 'Z') return 0;
  uint32_t at = load32(d + 0x3C);
  if (at == 0 || !fits(size, at, 24) || memcmp(d + at, "PE\0\0", 4) != 0) return 0;
  return at;
}

bool is_elf(const uint8_t* d, uint32_t size) {
  return size >= 16 && d[0] == 0x7F && d[1] == 'E' && d[2] == 'L' && d[3] == 'F';
}

bool pe_upx(const uint8_t* d, uint32_t size, uint32_t at) {
  uint32_t sections = load16(d + at + 6);
  uint32_t table = at + 24 + load16(d + at + 20);
  for (uint32_t i = 0; i < sections && i < 96; ++i) {
    uint32_t s = table + 40 * i;
    if (!fits(size, s, 40)) return false;
    if (memcmp(d + s, "UPX", 3) == 0) return true;
  }
  return false;
}

bool elf_upx(const uint8_t* d, uint32_t size) {
  uint32_t n = min_of(size, kElfMarkerWindow);
  for (uint32_t i = 0; i + 4 <= n; ++i)
    if (memcmp(d + i, "UPX!", 4) == 0) return true;
  return false;
}

}  // namespace

const char* detect_packer(const uint8_t* head, uint32_t size) {
  if (uint32_t at = pe_header(head, size)) return pe_upx(head, size, at) ? "UPX" : nullptr;
  if (is_elf(head, size)) return elf_upx(head, size) ? "UPX" : nullptr;
  return nullptr;
}

uint32_t object_targets(const uint8_t* head, uint32_t size) {
  uint32_t t = 1u << vdb::kAny;
  if (pe_header(head, size)) t |= 1u << vdb::kPe;
  if (is_elf(head, size)) t |= 1u << vdb::kElf;
  return t;
}

}  // namespace nivex
