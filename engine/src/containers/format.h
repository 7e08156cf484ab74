// What every container format shares: the member record the walk hands out, the hard work
// bounds, and the helpers that enforce them while a member is copied out.
//
// Each format (zip.h, gzip.h, tar.h, mime.h) offers the same four operations on its own
// reader type: open (parse enough to list members), next (the next member's header), extract
// (the current member into a sink) and close. walk.cc dispatches to them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bounds.h"
#include "io.h"

namespace nvc {

constexpr size_t kNameMax = 4096;

struct member_t {
  char name[kNameMax + 1];  // NUL-terminated, cut at kNameMax bytes
  uint64_t size;            // unpacked size: declared by the container (or measured, GZIP)
  uint64_t packed_size;     // bytes the member occupies in the container
};

// Hard bounds on the work of one walk (from the outermost open to its close); they hold
// whatever the host's own limits are, so that nested and overlapping bombs end.
struct limits_t {
  uint32_t max_depth = 16;                     // containers open at once
  // Member headers handed out per walk. Every extracted member costs the host a
  // temporary file, so the count, not the bytes, is what bounds a message of
  // many tiny parts; 10,000 is what other scanners stop at by default too.
  uint64_t max_entries = 10000;
  uint64_t max_member_bytes = 1ull << 30;      // largest member extracted
  uint64_t max_total_bytes = 4ull << 30;       // bytes produced per walk, measuring included
  uint64_t max_measured_bytes = 256ull << 20;  // bytes decoded only to learn sizes, per walk
  uint32_t max_measure_ratio = 500;            // unpacked / packed a measurement goes up to
};

// What is left of the limits in the current walk.
struct budget_t {
  uint64_t entries_left;
  uint64_t bytes_left;
  uint64_t max_member_bytes;
  uint64_t measure_left;
  uint32_t measure_ratio;
};

// Counts one member header against the budget; false when the budget is spent.
inline bool take_entry(budget_t* b) {
  if (b->entries_left == 0) return false;
  b->entries_left--;
  return true;
}

// Whether a member of this unpacked size may be extracted at all.
inline bool may_extract(const budget_t* b, uint64_t size) {
  return size <= b->max_member_bytes && size <= b->bytes_left;
}

inline void spend_bytes(budget_t* b, uint64_t n) {
  b->bytes_left -= n < b->bytes_left ? n : b->bytes_left;
}

// Sizes that only decoding tells (GZIP, ZIP members with a data descriptor) are measured by
// decoding without output. A measurement stops at the first of: the member bound; the
// measure ratio times the packed bytes the member can have (past it the host's ratio limit
// refuses the member anyway; the bound is one byte short of ratio + 1 times them, so that the
// host's integer ratio of one byte more exceeds the ratio); and what is left of the walk's
// byte and measuring budgets, which every measurement is charged to.
struct measure_t {
  uint64_t bound;    // decode at most this much
  bool walk_budget;  // the bound is the walk's: reaching it ends the walk (ST_NO_MEMORY)
};

inline measure_t measure_bound(const budget_t* b, uint64_t packed) {
  uint64_t ratio = uint64_t(b->measure_ratio) + 1;
  uint64_t by_ratio = packed > (~uint64_t(0) - 1) / ratio ? ~uint64_t(0) - 1 : packed * ratio - 1;
  if (packed == 0) by_ratio = 0;
  uint64_t own = min64(b->max_member_bytes, by_ratio);
  uint64_t walk = min64(b->bytes_left, b->measure_left);
  return walk < own ? measure_t{walk, true} : measure_t{own, false};
}

inline void spend_measured(budget_t* b, uint64_t n) {
  spend_bytes(b, n);
  b->measure_left -= n < b->measure_left ? n : b->measure_left;
}

// Sets the member name from outside bytes: stops at a NUL, cuts at kNameMax.
void set_name(member_t* m, const uint8_t* p, size_t n);
void set_name(member_t* m, const char* text);

// Copies [off, off + len) of src to out (len already checked against the source), folding it
// into *crc when crc is not null. Returns ST_OK, ST_READ_ERROR, ST_WRITE_ERROR or ST_NO_MEMORY.
uint32_t copy_range(const allocator_t& a, const source_t& src, uint64_t off, uint64_t len,
                    const sink_t& out, uint32_t* crc);

// Case-insensitive comparison of n bytes with an ASCII lower-case literal.
bool equals_nocase(const uint8_t* p, const char* lower, size_t n);

}  // namespace nvc
