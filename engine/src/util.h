// Small freestanding helpers shared by the engine stages.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
}

namespace nivex {

// Unaligned little-endian loads. The built-in form is spelled out because the
// image is built -ffreestanding, where a plain memcpy stays a call into rt.cc:
// one per load of the scan loop.
inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

// The one bounds check for outside bytes: does [offset, offset + length) lie in
// a region of `size` bytes? Written so that no sum can overflow.
inline bool fits(uint64_t size, uint64_t offset, uint64_t length) {
  return offset <= size && length <= size - offset;
}

// Copies at most cap - 1 bytes and always terminates.
inline void copy_text(char* dst, size_t cap, const char* src, size_t n) {
  if (cap == 0) return;
  if (n > cap - 1) n = cap - 1;
  memcpy(dst, src, n);
  dst[n] = 0;
}

template <typename T>
inline T min_of(T a, T b) { return a < b ? a : b; }
template <typename T>
inline T max_of(T a, T b) { return a > b ? a : b; }

}  // namespace nivex
