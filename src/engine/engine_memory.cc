#include "engine/engine_memory.h"

#include <jemalloc/jemalloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fatal_signal.h"
#include "common/log.h"
#include "engine/engine_address_map.h"

namespace nv {
namespace {

constexpr uint64_t k4GiB = 0x100000000;
constexpr uint64_t kStep = 0x10000;
constexpr uint64_t kHugePage = 2u << 20;
// Shortest full reservation still worth having: anything shorter and the
// engine is better served by the image range alone plus growth on demand.
constexpr uint64_t kShortestFullReservation = 0x3FFEFFFF;

// Process-wide; a forked child inherits the master's copy.
uint64_t g_page_size = 0;
uint64_t g_cursor = 0;
uint64_t g_image_start = 0;
uint64_t g_image_end = 0;
// Never destroyed: the arena may still call its hooks while the process exits.
engine_address_map* g_map = nullptr;
// Starts of the ranges nv_mmap made, sorted. The arena's extents are used
// ranges of the same map, so the map alone cannot tell nv_munmap that an
// address is a heap extent it must not release.
std::vector<uint64_t>* g_file_mappings = nullptr;
int g_arena_flags = 0;
bool g_no_zero = false;
// Set by lose_page, reported and cleared by the next nv_munmap.
std::atomic<bool> g_lost_pages{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");
// Guards g_map, g_cursor and g_file_mappings. Taken inside jemalloc's extent
// hooks too, so nothing holding it allocates in the engine arena.
std::mutex g_space_mutex;

uint64_t page_size() noexcept {
  if (g_page_size == 0) g_page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return g_page_size;
}

void* as_pointer(uint64_t address) noexcept { return reinterpret_cast<void*>(address); }
uint64_t as_address(const void* p) noexcept { return reinterpret_cast<uint64_t>(p); }

void* map_inaccessible(uint64_t hint, uint64_t length, int extra_flags) noexcept {
  return mmap(as_pointer(hint), length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1,
              0);
}

bool remap(uint64_t address, uint64_t length, int prot) noexcept {
  return mmap(as_pointer(address), length, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
         MAP_FAILED;
}

// Heap pages the engine may use. A range of a huge page and more committed
// at once (the matcher's filters and tables, the bases' copies) asks for
// huge pages where the system allows them: a million signatures fill about
// 240 MiB, whose 60 000 small pages cost their faults at load and, spread
// over more memory than the TLB covers, a page walk on nearly every filter
// or table access of a scan. On a VM where a fault costs microseconds, the
// million loaded in 0.54 to 1.05 s instead of 1.2 to 1.6 s (scale_bench).
// A child that writes into a shared huge page copies only the small page it
// writes: the daemon's PSS per extra child stayed at 1.7 MiB.
bool remap_heap(uint64_t address, uint64_t length) noexcept {
  if (!remap(address, length, PROT_READ | PROT_WRITE)) return false;
  if (length >= kHugePage) madvise(as_pointer(address), length, MADV_HUGEPAGE);  // a hint only
  return true;
}

// A file cut short while mapped turns every access to its lost pages into a
// SIGBUS, and so does a page the disk cannot read. The engine scans large
// objects through nv_mmap, and an object may well shrink while it is scanned
// (a log rotated, an upload replaced). Rather than let that kill the engine
// child, such a page becomes a page of zeros, and the next nv_munmap fails
// with EIO, which the engine takes for a read error. The rest of the low
// range is anonymous memory, which never faults this way. Runs in the
// signal handler.
bool lose_page(void* address) noexcept {
  const uint64_t a = as_address(address);
  if (g_image_end == 0 || g_page_size == 0 || a < g_image_end || a >= engine_reservation_limit)
    return false;
  if (!remap(a & ~(g_page_size - 1), g_page_size, PROT_READ)) return false;
  g_lost_pages.store(true);
  return true;
}

// Extends the reservation upward from the growth cursor by at least size
// bytes, the first alignment-aligned byte at or after the returned start.
// Returns that start (0 when the low range is exhausted); the new part is
// [start, g_cursor).
uint64_t grow_engine_reservation(uint64_t size, uint64_t alignment) noexcept {
  for (uint64_t p = g_cursor; p < engine_reservation_limit; p += kStep) {
    uint64_t a = round_up_to(p, alignment);
    if (a == 0) return 0;
    uint64_t room = engine_reservation_limit - p;
    if (a - p > room || size > room - (a - p)) return 0;
    uint64_t length = round_up_to((a - p) + size, page_size());
    void* got = map_inaccessible(p, length, 0);
    if (got == MAP_FAILED) {
      g_cursor = engine_reservation_limit;
      return 0;
    }
    if (as_address(got) == p) {
      g_cursor = p + length;
      return p;
    }
    munmap(got, length);
  }
  return 0;
}

// First fit in the address map, growing the reservation once when nothing
// fits. Does not mark the space used.
uint64_t find_space(uint64_t size, uint64_t alignment) noexcept {
  if (g_map == nullptr) return 0;
  uint64_t found = g_map->first_fit(size, alignment);
  if (found != 0) return found;
  uint64_t start = grow_engine_reservation(size, std::max(page_size(), alignment));
  if (start == 0) return 0;
  try {
    g_map->add_free(start, g_cursor - start);
  } catch (...) {
    return 0;
  }
  return g_map->first_fit(size, alignment);
}

// The engine arena's extent hooks. jemalloc asks for uncommitted extents and
// commits them later (its "retain" mode), so commit and decommit really grant
// and revoke access. Extents are never handed back: dalloc refuses and
// jemalloc keeps them for reuse.
void* hook_alloc(extent_hooks_t*, void* new_addr, size_t size, size_t alignment, bool* zero,
                 bool* commit, unsigned) {
  if (new_addr != nullptr) return nullptr;
  std::lock_guard lock(g_space_mutex);
  uint64_t address = find_space(size, alignment);
  if (address == 0) return nullptr;
  if (*commit && !remap_heap(address, size)) return nullptr;
  try {
    g_map->take(address, size);
  } catch (...) {
    remap(address, size, PROT_NONE);
    return nullptr;
  }
  // Fresh anonymous pages: either never touched or remapped since last use.
  *zero = true;
  return as_pointer(address);
}

bool hook_dalloc(extent_hooks_t*, void*, size_t, bool, unsigned) { return true; }

void hook_destroy(extent_hooks_t*, void*, size_t, bool, unsigned) {}

bool hook_commit(extent_hooks_t*, void* addr, size_t, size_t offset, size_t length, unsigned) {
  return !remap_heap(as_address(addr) + offset, length);
}

bool hook_decommit(extent_hooks_t*, void* addr, size_t, size_t offset, size_t length, unsigned) {
  return !remap(as_address(addr) + offset, length, PROT_NONE);
}

bool hook_purge(extent_hooks_t*, void*, size_t, size_t, size_t, unsigned) { return true; }

bool hook_split(extent_hooks_t*, void*, size_t, size_t, size_t, bool, unsigned) { return false; }

bool hook_merge(extent_hooks_t*, void*, size_t, void*, size_t, bool, unsigned) { return false; }

extent_hooks_t g_hooks = {hook_alloc, hook_dalloc, hook_destroy, hook_commit, hook_decommit,
                          hook_purge, hook_purge,  hook_split,   hook_merge};

void create_engine_arena() {
  extent_hooks_t* hooks = &g_hooks;
  unsigned index = 0;
  size_t index_size = sizeof index;
  int rc = mallctl("arenas.create", &index, &index_size, &hooks, sizeof hooks);
  if (rc != 0) throw_errno(rc, "mallctl");
  g_arena_flags = MALLOCX_ARENA(index) | MALLOCX_TCACHE_NONE;
}

// The image range alone, at or above from; the arena grows on demand.
void reserve_image_range_only(uint64_t from) {
  NV_LOG(debug, "Reserve address space only for core engine");
  g_cursor = from;
  uint64_t start = grow_engine_reservation(engine_image_range_size, page_size());
  if (start == 0) throw EC_NO_MEMORY;
  g_image_start = start;
  g_image_end = g_cursor;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

}  // namespace

void reserve_engine_address_space() {
  bool reserved = false;
  for (uint64_t d = kStep; k4GiB - d > kShortestFullReservation; d += kStep) {
    uint64_t length = k4GiB - d;
    void* got = map_inaccessible(d, length, 0);
    if (got == MAP_FAILED) {
      if (errno != ENOMEM) throw_errno("mmap");
      reserve_image_range_only(d);
      reserved = true;
      break;
    }
    if (as_address(got) == d) {
      g_image_start = d;
      g_image_end = d + engine_image_range_size;
      g_cursor = engine_reservation_limit;
      reserved = true;
      break;
    }
    munmap(got, length);
  }
  // AddressSanitizer's shadow memory lies inside the low range, so no full
  // reservation ever fits there; its builds run the daemon on the image range
  // and an arena that grows between the shadow's pieces.
  if (!reserved && kAddressSanitizer) {
    reserve_image_range_only(kStep);
    reserved = true;
  }
  if (!reserved) throw EC_NO_MEMORY;

  auto* map = new engine_address_map(page_size());
  map->add_free(g_image_end, g_cursor - g_image_end);
  delete g_map;
  g_map = map;
  create_engine_arena();
  set_bus_fault_hook(&lose_page);
}

engine_range_t engine_image_range() noexcept { return {g_image_start, g_image_end}; }

uint64_t engine_growth_cursor() noexcept {
  std::lock_guard lock(g_space_mutex);
  return g_cursor;
}

void* nv_create_engine_mapping(size_t size, size_t alignment) {
  uint64_t address = round_up_to(g_image_start, alignment);
  uint64_t offset = address - g_image_start;
  if (g_image_start == 0 || address == 0 || offset > engine_image_range_size ||
      size > engine_image_range_size - offset)
    throw_errno(ENOMEM, "nv_create_engine_mapping");
  if (!remap(address, size, PROT_READ | PROT_WRITE)) throw_errno("mmap");
  return as_pointer(address);
}

void release_engine_range(void* address, size_t size) {
  if (!remap(as_address(address), size, PROT_NONE)) throw_errno("mmap");
}

void* nv_mmap(size_t size, int fd, uint64_t offset) noexcept {
  if (size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  std::lock_guard lock(g_space_mutex);
  uint64_t address = find_space(size, 0);
  if (address == 0) {
    errno = ENOMEM;
    return nullptr;
  }
  void* got = mmap(as_pointer(address), size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd,
                   static_cast<off_t>(offset));
  if (got == MAP_FAILED) {
    // A failed fixed mapping may already have dropped the reserved pages.
    int saved = errno;
    remap(address, size, PROT_NONE);
    errno = saved;
    return nullptr;
  }
  try {
    if (g_file_mappings == nullptr) g_file_mappings = new std::vector<uint64_t>;
    g_file_mappings->insert(
        std::lower_bound(g_file_mappings->begin(), g_file_mappings->end(), address), address);
  } catch (...) {
    remap(address, size, PROT_NONE);
    errno = ENOMEM;
    return nullptr;
  }
  try {
    g_map->take(address, size);
  } catch (...) {
    g_file_mappings->erase(
        std::lower_bound(g_file_mappings->begin(), g_file_mappings->end(), address));
    remap(address, size, PROT_NONE);
    errno = ENOMEM;
    return nullptr;
  }
  return got;
}

int nv_munmap(void* address) noexcept {
  const uint64_t start = as_address(address);
  std::lock_guard lock(g_space_mutex);
  if (g_file_mappings == nullptr ||
      !std::binary_search(g_file_mappings->begin(), g_file_mappings->end(), start)) {
    errno = EINVAL;
    return -1;
  }
  g_file_mappings->erase(std::lower_bound(g_file_mappings->begin(), g_file_mappings->end(), start));
  if (!remap(start, g_map->release(start), PROT_NONE)) return -1;
  if (g_lost_pages.exchange(false)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

void* engine_malloc(size_t size) noexcept {
  if (size == 0 || g_arena_flags == 0) return nullptr;
  return mallocx(size, g_arena_flags);
}

void* engine_calloc(size_t count, size_t size) noexcept {
  if (count == 0 || size == 0 || g_arena_flags == 0) return nullptr;
  if (count > SIZE_MAX / size) return nullptr;
  return mallocx(count * size, g_arena_flags | MALLOCX_ZERO);
}

void engine_free(void* pointer) noexcept {
  if (pointer != nullptr) dallocx(pointer, MALLOCX_TCACHE_NONE);
}

void set_no_zero(bool flag) {
  g_no_zero = flag;
  NV_LOG(debug, std::string("Shell: using nozero_memory flag ") + (flag ? "1" : "0"));
}

bool no_zero() noexcept { return g_no_zero; }

}  // namespace nv
