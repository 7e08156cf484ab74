/*
 * Backs a file whose bytes are fetched from the client on first use. present_ records which byte
 * ranges the local file already holds: read asks the delegate for the gaps before it reads
 * locally, while write and truncate change the local file first and then mark the range. Ranges
 * are inclusive pairs of first and last byte, kept disjoint and merged when they touch.
 */
#include "units/sparse_file.h"

#include <unistd.h>

#include <ctime>
#include <limits>

#include "common/error.h"

namespace nv {
namespace {

constexpr uint64_t kEnd = std::numeric_limits<uint64_t>::max();

// The last byte of a non-empty range, saturating at the end of the space.
uint64_t last_of(uint64_t offset, uint64_t size) {
  // Compares by subtraction because offset + size could wrap. Offset 100 with size 50 gives 149. A
  // size of 0 would wrap too, so callers filter it out.
  return size - 1 > kEnd - offset ? kEnd : offset + (size - 1);
}

}  // namespace

void nv_sparse_file_t::present_set_t::insert(uint64_t first, uint64_t last) {
  if (last < first) return;
  // The interval that contains first or ends just before it takes the range.
  auto at = intervals_.upper_bound(first);
  if (at != intervals_.begin()) {
    auto before = std::prev(at);
    // The second test cannot overflow: an interval ending at kEnd already passes the first.
    if (before->second >= first || before->second + 1 == first) at = before;
  }
  if (at == intervals_.end() || at->first > first) at = intervals_.emplace_hint(at, first, first);
  // Inserting 10..19 between 0..9 and 20..29 extends the first to 19, then absorbs the second,
  // leaving 0..29.
  uint64_t end = std::max(at->second, last);
  // Absorb every following interval that starts at or before end + 1.
  for (auto next = std::next(at);
       next != intervals_.end() && (end == kEnd || next->first <= end + 1);) {
    end = std::max(end, next->second);
    next = intervals_.erase(next);
  }
  at->second = end;
}

// Needs first <= last. With 0..9 and 20..29 present, asking for 5..24 yields one region at offset
// 10 with size 10.
std::vector<nv::Region> nv_sparse_file_t::present_set_t::missing(uint64_t first,
                                                                 uint64_t last) const {
  std::vector<nv::Region> out;
  auto add = [&out](uint64_t from, uint64_t to) {
    nv::Region& region = out.emplace_back();
    region.set_offset(from);
    region.set_size(to - from + 1);
  };
  uint64_t cursor = first;
  auto at = intervals_.upper_bound(first);
  if (at != intervals_.begin()) --at;
  for (; at != intervals_.end() && at->first <= last; ++at) {
    if (at->second < cursor) continue;
    if (at->first > cursor) add(cursor, at->first - 1);
    if (at->second >= last) return out;
    // Cannot wrap, since this interval ends before last.
    cursor = at->second + 1;
  }
  add(cursor, last);
  return out;
}

nv_sparse_file_t::nv_sparse_file_t(delegate_t& delegate, int fd, const nv::InodeInfo& inode,
                                   const std::vector<nv::Region>& regions)
    : nv_file_t(fd), delegate_(delegate), timestamp_(static_cast<int64_t>(inode.timestamp())) {
  for (const nv::Region& region : regions)
    if (region.size() > 0) present_.insert(region.offset(), last_of(region.offset(), region.size()));
  // Bytes past the end count as present, so reading there does not ask the client.
  present_.insert(inode.size(), kEnd);
}

uint64_t nv_sparse_file_t::read(void* buffer, uint64_t size, uint64_t offset) {
  if (size == 0) return 0;
  std::vector<nv::Region> missing = present_.missing(offset, last_of(offset, size));
  if (!missing.empty()) {
    // The client's word decides what is present now, whatever it covers.
    for (const nv::Region& region : delegate_.region_fault(missing))
      if (region.size() > 0) present_.insert(region.offset(), last_of(region.offset(), region.size()));
  }
  return nv_file_t::read(buffer, size, offset);
}

void nv_sparse_file_t::write(const void* data, uint64_t size, uint64_t offset) {
  touch();
  nv_file_t::write(data, size, offset);
  if (size == 0) return;
  // If this throws, a range not yet present stays unmarked and a later read fetches it.
  delegate_.region_update(offset, data, size);
  present_.insert(offset, last_of(offset, size));
}

void nv_sparse_file_t::truncate(uint64_t size) {
  touch();
  if (::ftruncate(fd(), static_cast<off_t>(size)) != 0) throw_errno("ftruncate");
  // After shrinking from 100 to 50 and growing again, bytes 50 to 99 read as local zeros instead
  // of being fetched.
  present_.insert(size, kEnd);
}

void nv_sparse_file_t::touch() { timestamp_ = static_cast<int64_t>(std::time(nullptr)); }

}  // namespace nv
