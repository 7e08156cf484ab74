/*
 * Keeps the address space as one sorted list of free and used ranges. first_fit only proposes a
 * start; take then splits the free range around it, and release frees the block and joins it with
 * touching free neighbours. A result of 0 means failure throughout, so address 0 is never handed
 * out.
 */
#include "engine/engine_address_map.h"

#include <algorithm>
#include <stdexcept>

namespace nv {

// For x = 4097 and a = 4096 the rest is 1, the pad 4095 and the result 8192.
uint64_t round_up_to(uint64_t x, uint64_t a) noexcept {
  if (a <= 1) return x;
  uint64_t rest = x % a;
  if (rest == 0) return x;
  uint64_t pad = a - rest;
  return x > UINT64_MAX - pad ? 0 : x + pad;
}

void engine_address_map::add_free(uint64_t start, uint64_t size) {
  if (size == 0) return;
  if (!ranges_.empty()) {
    range& last = ranges_.back();
    if (!last.used && last.start + last.size == start) {
      last.size += size;
      return;
    }
  }
  ranges_.push_back({start, size, false});
}

uint64_t engine_address_map::first_fit(uint64_t size, uint64_t alignment) const {
  uint64_t need = round_up_to(size, granule_);
  // A nonzero size that rounds to 0 has overflowed.
  if (need == 0 && size != 0) return 0;
  uint64_t align = std::max(alignment, granule_);
  for (const range& r : ranges_) {
    if (r.used) continue;
    uint64_t candidate = round_up_to(r.start, align);
    if (candidate == 0) continue;
    uint64_t pad = candidate - r.start;
    if (pad <= r.size && r.size - pad >= need) return candidate;
  }
  return 0;
}

void engine_address_map::take(uint64_t address, uint64_t size) {
  uint64_t n = round_up_to(size, granule_);
  if (n == 0) throw std::invalid_argument("engine_address_map: empty range");
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                             [](uint64_t a, const range& r) { return a < r.start; });
  if (it == ranges_.begin()) throw std::invalid_argument("engine_address_map: not in the map");
  --it;
  // Comparing offsets instead of end addresses keeps a huge size from wrapping past the check.
  if (it->used || address - it->start > it->size || it->size - (address - it->start) < n)
    throw std::invalid_argument("engine_address_map: range not free");

  // Up to two insertions follow; growing first keeps a failure from leaving a
  // half-split range behind.
  size_t index = static_cast<size_t>(it - ranges_.begin());
  ranges_.reserve(ranges_.size() + 2);
  range& r = ranges_[index];
  uint64_t end = r.start + r.size;
  // Taking 4096 bytes at 8192 from free [4096, 20480) leaves a free tail at 12288 and a free head
  // of 4096 bytes, with the used range between them.
  if (address + n < end)
    ranges_.insert(ranges_.begin() + index + 1, {address + n, end - address - n, false});
  range& head = ranges_[index];
  if (address == head.start) {
    head.size = n;
    head.used = true;
  } else {
    head.size = address - head.start;
    ranges_.insert(ranges_.begin() + index + 1, {address, n, true});
  }
}

uint64_t engine_address_map::release(uint64_t address) {
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), address,
                             [](const range& r, uint64_t a) { return r.start < a; });
  if (it == ranges_.end() || it->start != address || !it->used) return 0;
  uint64_t size = it->size;
  it->used = false;
  auto next = it + 1;
  if (next != ranges_.end() && !next->used && it->start + it->size == next->start) {
    it->size += next->size;
    // The erase invalidates iterators from next onwards, so the merged range is found again from
    // its result.
    it = ranges_.erase(next) - 1;
  }
  if (it != ranges_.begin()) {
    auto prev = it - 1;
    if (!prev->used && prev->start + prev->size == it->start) {
      prev->size += it->size;
      ranges_.erase(it);
    }
  }
  return size;
}

}  // namespace nv
