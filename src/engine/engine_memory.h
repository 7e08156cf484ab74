#pragma once
// Engine memory: everything the core engine touches lives below 4 GiB.
//
// The master reserves the low address range once, before anything else runs
// (reserve_engine_address_space); forked children inherit the reservation,
// the address map and the engine arena and use them independently. Its first
// 0x1FF0000 bytes are the engine image range, where the PE loader maps the
// engine; the rest feeds a dedicated jemalloc arena and the engine's file
// mappings.
//
// The address map and the file mappings are shared by the thread that loads
// the bases and the event loop, which may both allocate for the engine; one
// lock guards them. A process forks only while no base load runs, so the
// lock is never held by another thread at a fork.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace nv {

// Size of the engine image range.
inline constexpr uint64_t engine_image_range_size = 0x1FF0000;
// The arena never grows past this address.
inline constexpr uint64_t engine_reservation_limit = 0xFFFF0000;

// Creates the reservation, the address map and the engine arena. Call once,
// in the master, before any thread exists. Throws a bare nv::ErrorCode
// EC_NO_MEMORY when no low range can be had, a system_error "mmap" for any
// other mmap failure and a system_error "mallctl" when the arena cannot be
// created.
void reserve_engine_address_space();

struct engine_range_t {
  uint64_t start;
  uint64_t end;
};
// The engine image range; {0, 0} before the reservation.
engine_range_t engine_image_range() noexcept;
// Lowest address at which the reservation may still be extended;
// engine_reservation_limit once the whole low range is reserved.
uint64_t engine_growth_cursor() noexcept;

// A fresh read-write, zero-filled mapping at the image range start rounded up
// to alignment, replacing the reserved pages there. Throws ENOMEM
// "nv_create_engine_mapping" when it does not fit the image range (or there
// is no reservation) and an OS error "mmap" when mapping fails.
void* nv_create_engine_mapping(size_t size, size_t alignment);

// Makes [address, address + size) inaccessible again, keeping it reserved.
// Throws an OS error "mmap".
void release_engine_range(void* address, size_t size);

// A private read-only mapping of size bytes of fd at offset, placed in the
// low range. Null with errno set on failure.
void* nv_mmap(size_t size, int fd, uint64_t offset) noexcept;
// Releases a mapping nv_mmap returned: 0, or -1 with errno set (an address
// nv_mmap never returned fails and changes nothing). A file mapping whose file
// was cut short reads as zeros where the pages were lost, and the next release
// fails with EIO after releasing.
int nv_munmap(void* address) noexcept;

// Allocation in the engine arena, bypassing the thread cache. A size (or
// count) of 0 gives null without allocating; failure gives null.
void* engine_malloc(size_t size) noexcept;
void* engine_calloc(size_t count, size_t size) noexcept;
void engine_free(void* pointer) noexcept;

// Whether the engine declared that its heap need not be zeroed.
void set_no_zero(bool flag);
bool no_zero() noexcept;

// Standard-container allocator on the engine arena, for the buffers the host
// hands to the engine. Throws std::bad_alloc on failure.
template <class T>
struct engine_allocator {
  using value_type = T;

  engine_allocator() noexcept = default;
  template <class U>
  engine_allocator(const engine_allocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* p = engine_malloc(n == 0 ? 1 : n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { engine_free(p); }

  template <class U>
  bool operator==(const engine_allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace nv
