// The one place where bytes that came from outside are checked before they are read. Every
// parser reads headers into a buffer and looks at them only through bytes_t, and asks the
// source for a range only after source_fits said it lies inside the object: a length or
// offset taken from a header is never added to a pointer or offset unchecked.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "io.h"

namespace nvc {

struct bytes_t {
  const uint8_t* data;
  size_t size;

  bool fits(size_t off, size_t len) const { return off <= size && len <= size - off; }

  // Pointer to len bytes at off, or null when they are not all inside.
  const uint8_t* at(size_t off, size_t len) const { return fits(off, len) ? data + off : nullptr; }

  bool u8(size_t off, uint8_t* v) const {
    if (!fits(off, 1)) return false;
    *v = data[off];
    return true;
  }
  bool le16(size_t off, uint16_t* v) const {
    if (!fits(off, 2)) return false;
    *v = static_cast<uint16_t>(data[off] | data[off + 1] << 8);
    return true;
  }
  bool le32(size_t off, uint32_t* v) const {
    if (!fits(off, 4)) return false;
    *v = static_cast<uint32_t>(data[off]) | static_cast<uint32_t>(data[off + 1]) << 8 |
         static_cast<uint32_t>(data[off + 2]) << 16 | static_cast<uint32_t>(data[off + 3]) << 24;
    return true;
  }
  bool le64(size_t off, uint64_t* v) const {
    uint32_t lo, hi;
    if (!le32(off, &lo) || !le32(off + 4, &hi)) return false;
    *v = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
  }
  // Whether the bytes at off equal the len bytes of lit.
  bool equals(size_t off, const void* lit, size_t len) const {
    const uint8_t* p = at(off, len);
    return p && __builtin_memcmp(p, lit, len) == 0;
  }
  bytes_t sub(size_t off, size_t len) const {
    return fits(off, len) ? bytes_t{data + off, len} : bytes_t{nullptr, 0};
  }
};

// Little-endian 32-bit value of a fixed magic text, for comparisons against le32 results.
constexpr uint32_t magic32(char a, char b, char c, char d) {
  return static_cast<uint8_t>(a) | static_cast<uint8_t>(b) << 8 | static_cast<uint8_t>(c) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

inline bool source_fits(const source_t& s, uint64_t off, uint64_t len) {
  return off <= s.size && len <= s.size - off;
}

// Reads exactly n bytes at off; false when the range is outside the object or the read fails.
inline bool source_read(const source_t& s, uint64_t off, void* buf, size_t n) {
  if (!source_fits(s, off, n)) return false;
  return n == 0 || s.read(s.ctx, off, buf, n) == 0;
}

// Reads up to cap bytes at off (fewer near the end of the object) and returns the view of
// what was read; a view of size 0 when off is at or past the end or the read failed.
inline bytes_t source_window(const source_t& s, uint64_t off, uint8_t* buf, size_t cap) {
  if (off >= s.size) return {buf, 0};
  uint64_t left = s.size - off;
  size_t n = left < cap ? static_cast<size_t>(left) : cap;
  if (s.read(s.ctx, off, buf, n) != 0) return {buf, 0};
  return {buf, n};
}

inline uint64_t min64(uint64_t a, uint64_t b) { return a < b ? a : b; }

}  // namespace nvc
