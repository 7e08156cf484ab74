// The container parsers touch the outside world only through these three interfaces, so
// that the same code runs inside the freestanding engine image (sources and sinks backed by
// the host's file callbacks and temporary files, memory from the engine allocator) and in
// host-side tests and fuzzers (memory buffers, malloc).
//
// Every call happens on the thread that drives the walk; none of them is re-entered.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nvc {

// Status bits the walk returns; the values are the engine's archive status word.
enum : uint32_t {
  ST_OK = 0,
  ST_READ_ERROR = 0x20,
  ST_WRITE_ERROR = 0x40,
  ST_UNPACK_ERROR = 0x80,  // compressed data is corrupt or uses an unsupported method
  ST_ENCRYPTED = 0x100,
  ST_CONTAINER = 0x1000,  // decided by the engine after scanning an extracted member
  ST_CRC = 0x2000,
  ST_BAD_HEADER = 0x4000,
  ST_END = 0x8000,         // no further member
  ST_NO_MEMORY = 0x10000,  // allocation failed or a hard work bound was reached
  ST_TRUNCATED = 0x20000,
  ST_UNPACK_FAILURE = 0x40000,  // the data goes beyond its declared size
  ST_FAILURE = 0xFFFFFFFFu,     // misuse of the walk (no open container, no current member)
};

// A readable object of known size. read fills exactly n bytes at off and returns 0, or
// returns -1. Callers never ask for a range outside [0, size).
struct source_t {
  void* ctx;
  uint64_t size;
  int (*read)(void* ctx, uint64_t off, void* buf, size_t n);
};

// Where an extracted member goes, in order. write stores all n bytes and returns 0, or -1.
struct sink_t {
  void* ctx;
  int (*write)(void* ctx, const void* buf, size_t n);
};

// alloc returns n bytes (not necessarily zeroed) aligned for any scalar, or null.
struct allocator_t {
  void* ctx;
  void* (*alloc)(void* ctx, size_t n);
  void (*free)(void* ctx, void* p);
};

// Allocates count zero-filled objects of T, or null (also on size overflow). T must be a
// plain struct: no constructor runs.
template <typename T>
T* alloc_zeroed(const allocator_t& a, size_t count = 1) {
  if (count == 0 || count > static_cast<size_t>(-1) / sizeof(T)) return nullptr;
  void* p = a.alloc(a.ctx, count * sizeof(T));
  if (p) __builtin_memset(p, 0, count * sizeof(T));
  return static_cast<T*>(p);
}

inline void release(const allocator_t& a, void* p) {
  if (p) a.free(a.ctx, p);
}

}  // namespace nvc
