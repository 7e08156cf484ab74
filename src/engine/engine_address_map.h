#pragma once
// Bookkeeping of the part of the low reservation that serves the engine arena
// and the engine's file mappings. It only records ranges; mapping and
// unmapping are the caller's business.
//
// Not thread-safe: the engine never runs on two threads at once, and the
// owner (engine_memory.cc) is its only user.

#include <cstdint>
#include <vector>

namespace nv {

class engine_address_map {
 public:
  struct range {
    uint64_t start;
    uint64_t size;
    bool used;
    bool operator==(const range&) const = default;
  };

  // Every size taken is rounded up to the granule (the page size), and every
  // start the map hands out is a multiple of it.
  explicit engine_address_map(uint64_t granule) : granule_(granule) {}

  // Adds free space [start, start + size) that lies above everything in the
  // map: extends the last range when it is free and ends exactly at start,
  // else appends. An empty range is ignored.
  void add_free(uint64_t start, uint64_t size);

  // First free range (in address order) that holds size bytes at a start
  // rounded up to max(alignment, granule); returns that start, 0 when none.
  uint64_t first_fit(uint64_t size, uint64_t alignment) const;

  // Marks [address, address + size rounded to the granule) as used. The span
  // must lie inside one free range (what first_fit returned); throws
  // std::invalid_argument otherwise and std::bad_alloc when the vector
  // cannot grow, leaving the map unchanged in both cases.
  void take(uint64_t address, uint64_t size);

  // Frees the used range starting exactly at address and merges it with free
  // neighbours that touch it. Returns its size, 0 when no used range starts
  // there.
  uint64_t release(uint64_t address);

  const std::vector<range>& ranges() const noexcept { return ranges_; }
  uint64_t granule() const noexcept { return granule_; }

 private:
  uint64_t granule_;
  std::vector<range> ranges_;  // sorted by start, never overlapping
};

// x rounded up to a multiple of a (any a > 0); 0 when the result would not fit
// in 64 bits.
uint64_t round_up_to(uint64_t x, uint64_t a) noexcept;

}  // namespace nv
