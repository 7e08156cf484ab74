// Multi-pattern matching in one pass.
//
// Every byte pattern is compiled (by nivex-vdb) into segments of fully or
// partly specified bytes separated by bounded gaps, and carries an "atom": two to
// four fully specified bytes of one segment, chosen to be rare. The scan never
// walks patterns byte by byte. For each position of the object it asks a bit
// filter whether an atom could start there: four-byte atoms through a filter
// indexed by a multiplicative hash of the next four bytes (about 32 bits per
// atom, so a few percent of random positions pass), shorter atoms through a
// direct 64 Ki-bit filter on the next two bytes. Only positions that pass look
// up their bucket of candidate signatures, and only those candidates are
// verified: the atom's segment in place, then the segments before it walking
// backwards over their gaps, then those after it walking forwards. Ranged gaps
// backtrack, bounded by a step budget so that no pattern can make a scan slow.
//
// This is the prefilter-plus-verification shape of yara's atoms rather than a
// full Aho-Corasick automaton: the filters fit the caches even with 100 000
// signatures, the inner loop is a load, a multiply and a bit test, and every
// structure is built from the mapped bases in one linear pass with no pointers
// into the bases that need fixing.
#include "matcher.h"

#include "util.h"

namespace nivex {
namespace {

constexpr uint32_t kHashMul = 0x9E3779B1u;
constexpr uint32_t kStepBudget = 4096;

uint32_t ceil_log2(uint64_t n) {
  uint32_t b = 0;
  while ((uint64_t(1) << b) < n) ++b;
  return b;
}

// LSD radix sort of 64-bit keys (key in the high half, signature index low).
// Byte digits keep the counters small: the engine runs on the host's stack.
void radix_sort(uint64_t* a, uint64_t* tmp, uint32_t n) {
  for (uint32_t shift = 0; shift < 64; shift += 8) {
    uint32_t count[257];
    memset(count, 0, sizeof count);
    for (uint32_t i = 0; i < n; ++i) ++count[((a[i] >> shift) & 0xFF) + 1];
    if (n == 0 || count[((a[0] >> shift) & 0xFF) + 1] == n) continue;  // one digit only
    for (uint32_t i = 1; i <= 256; ++i) count[i] += count[i - 1];
    for (uint32_t i = 0; i < n; ++i) tmp[count[(a[i] >> shift) & 0xFF]++] = a[i];
    memcpy(a, tmp, sizeof(uint64_t) * n);
  }
}

struct Walk {
  const uint8_t* buf;
  uint32_t len;
  uint64_t base;
  const Segment* seg;
  uint32_t nseg;
  uint32_t steps;
  uint64_t lo, hi;  // allowed absolute start of the match
};

bool segment_at(const Walk& w, const Segment& s, int64_t pos) {
  if (pos < 0 || uint64_t(pos) + s.length > w.len) return false;
  const uint8_t* d = w.buf + pos;
  for (uint32_t j = 0; j < s.length; ++j)
    if ((d[j] & s.mask[j]) != s.value[j]) return false;
  return true;
}

// Segment i starts at pos; find a placement of segments i-1 .. 0 before it.
bool walk_back(Walk& w, uint32_t i, int64_t pos, int64_t* start) {
  if (i == 0) {
    uint64_t abs = w.base + uint64_t(pos);
    if (abs < w.lo || abs > w.hi) return false;
    *start = pos;
    return true;
  }
  const Segment& cur = w.seg[i];
  const Segment& prev = w.seg[i - 1];
  for (uint32_t g = cur.gap_min; g <= cur.gap_max; ++g) {
    if (++w.steps > kStepBudget) return false;
    int64_t p = pos - int64_t(g) - prev.length;
    if (p < 0) return false;
    if (segment_at(w, prev, p) && walk_back(w, i - 1, p, start)) return true;
  }
  return false;
}

// Segment i ends at end; place segments i+1 .. last after it.
bool walk_forward(Walk& w, uint32_t i, int64_t end, int64_t* out) {
  if (i + 1 == w.nseg) {
    *out = end;
    return true;
  }
  const Segment& next = w.seg[i + 1];
  for (uint32_t g = next.gap_min; g <= next.gap_max; ++g) {
    if (++w.steps > kStepBudget) return false;
    int64_t p = end + g;
    if (uint64_t(p) + next.length > w.len) return false;
    if (segment_at(w, next, p) && walk_forward(w, i + 1, p + next.length, out)) return true;
  }
  return false;
}

}  // namespace

bool Matcher::build(const PayloadView* bases, uint32_t count, const Allocator& allocator) {
  release();
  alloc_ = allocator;
  uint32_t total = 0;
  for (uint32_t b = 0; b < count; ++b) total += bases[b].record_count;
  if (total == 0) return true;

  uint64_t* keys = nullptr;
  uint64_t* tmp = nullptr;
  bool ok = false;
  uint32_t n4 = 0, n2 = 0, nh = 0;
  sigs_ = static_cast<Signature*>(alloc_.alloc(sizeof(Signature) * total));
  keys = static_cast<uint64_t*>(alloc_.alloc(sizeof(uint64_t) * total));
  tmp = static_cast<uint64_t*>(alloc_.alloc(sizeof(uint64_t) * total));
  cand_ = static_cast<uint32_t*>(alloc_.alloc(sizeof(uint32_t) * total));
  if (!sigs_ || !keys || !tmp || !cand_) goto out;

  for (uint32_t b = 0; b < count; ++b) {
    const PayloadView& v = bases[b];
    for (uint32_t r = 0; r < v.record_count; ++r) {
      const vdb::Record& rec = v.records[r];
      Signature& s = sigs_[sig_count_];
      s.record = &rec;
      s.code = v.code + rec.code_offset;
      s.name = v.strings + rec.name_offset;
      if (rec.kind != vdb::kPattern) {
        ++nh;
      } else {
        // Distances from the atom to the farthest byte a match may touch.
        uint32_t before = 0, after = 0, nseg = segment_count(s.code);
        const uint8_t* c = first_segment(s.code);
        for (uint32_t i = 0; i < nseg; ++i) {
          Segment seg;
          c = read_segment(c, &seg);
          if (i < rec.atom_segment) before += seg.gap_max + seg.length;
          if (i == rec.atom_segment) before += seg.gap_max * (i > 0) + rec.atom_offset,
                                     after += seg.length - rec.atom_offset;
          if (i > rec.atom_segment) after += seg.gap_max + seg.length;
          if (i == rec.atom_segment) {
            uint64_t key = rec.atom_length == 4 ? load32(seg.value + rec.atom_offset)
                                                : load16(seg.value + rec.atom_offset);
            if (rec.atom_length == 4) keys[n4++] = key << 32 | sig_count_;
            else tmp[n2++] = key << 32 | sig_count_;  // parked until the 4-byte sort
          }
        }
        max_before_ = max_of(max_before_, before);
        max_after_ = max_of(max_after_, after);
      }
      ++sig_count_;
    }
  }
  // keys: [four-byte atoms][two-byte atoms], each sorted by key.
  for (uint32_t i = 0; i < n2; ++i) keys[n4 + i] = tmp[i];
  radix_sort(keys, tmp, n4);
  radix_sort(keys + n4, tmp, n2);

  // Buckets for each group; the filter gets a bit per distinct key.
  for (int group = 0; group < 2; ++group) {
    uint64_t* k = group == 0 ? keys : keys + n4;
    uint32_t n = group == 0 ? n4 : n2;
    if (n == 0) continue;
    uint32_t distinct = 0;
    for (uint32_t i = 0; i < n; ++i)
      if (i == 0 || (k[i] >> 32) != (k[i - 1] >> 32)) ++distinct;
    uint32_t buckets = 1u << ceil_log2(uint64_t(distinct) * 2 + 1);
    auto* table = static_cast<Bucket*>(alloc_.alloc(sizeof(Bucket) * buckets));
    if (!table) goto out;
    memset(table, 0, sizeof(Bucket) * buckets);
    uint64_t* filter;
    uint32_t filter_bits;
    if (group == 0) {
      filter_bits = ceil_log2(uint64_t(distinct) * 32);
      filter_bits = filter_bits < 12 ? 12 : filter_bits > 26 ? 26 : filter_bits;
      filter4_shift_ = 32 - filter_bits;
      table4_ = table, table4_mask_ = buckets - 1;
    } else {
      filter_bits = 16;
      table2_ = table, table2_mask_ = buckets - 1;
    }
    filter = static_cast<uint64_t*>(alloc_.alloc((size_t(1) << filter_bits) / 8));
    if (!filter) goto out;
    memset(filter, 0, (size_t(1) << filter_bits) / 8);
    if (group == 0) filter4_ = filter;
    else filter2_ = filter;
    uint32_t cand_base = group == 0 ? 0 : n4;
    for (uint32_t i = 0; i < n;) {
      uint32_t key = uint32_t(k[i] >> 32), j = i;
      while (j < n && uint32_t(k[j] >> 32) == key) cand_[cand_base + j] = uint32_t(k[j]), ++j;
      uint32_t h = group == 0 ? (key * kHashMul) >> filter4_shift_ : key;
      filter[h >> 6] |= uint64_t(1) << (h & 63);
      uint32_t slot = (key * kHashMul) & (buckets - 1);
      while (table[slot].count) slot = (slot + 1) & (buckets - 1);
      table[slot] = Bucket{key, cand_base + i, j - i};
      i = j;
    }
  }

  if (nh) {
    hashes_ = static_cast<HashEntry*>(alloc_.alloc(sizeof(HashEntry) * nh));
    if (!hashes_) goto out;
    uint32_t m = 0;
    for (uint32_t i = 0; i < sig_count_; ++i)
      if (sigs_[i].record->kind != vdb::kPattern) keys[m++] = uint64_t(sigs_[i].record->object_size) << 32 | i;
    radix_sort(keys, tmp, m);
    for (uint32_t i = 0; i < m; ++i) hashes_[i] = HashEntry{uint32_t(keys[i] >> 32), uint32_t(keys[i])};
    hash_count_ = m;
  }
  ok = true;
out:
  alloc_.release(keys);
  alloc_.release(tmp);
  if (!ok) release();
  return ok;
}

void Matcher::release() {
  if (alloc_.release) {
    alloc_.release(sigs_);
    alloc_.release(cand_);
    alloc_.release(filter4_);
    alloc_.release(table4_);
    alloc_.release(filter2_);
    alloc_.release(table2_);
    alloc_.release(hashes_);
  }
  Allocator a = alloc_;
  *this = Matcher();
  alloc_ = a;
}

bool Matcher::active(const Signature& s, const ScanContext& ctx) const {
  const vdb::Record& r = *s.record;
  if ((r.flags & vdb::kFlagHeuristic) && !ctx.heuristic) return false;
  return (ctx.target_mask >> r.target) & 1;
}

const Matcher::Bucket* Matcher::find(const Bucket* table, uint32_t mask, uint32_t key) const {
  for (uint32_t slot = (key * kHashMul) & mask;; slot = (slot + 1) & mask) {
    const Bucket& b = table[slot];
    if (b.count == 0) return nullptr;
    if (b.key == key) return &b;
  }
}

bool Matcher::verify(uint32_t sig, const uint8_t* buf, uint32_t len, uint32_t p, uint64_t base,
                     const ScanContext& ctx, uint64_t* start, uint64_t* end) const {
  const Signature& s = sigs_[sig];
  const vdb::Record& r = *s.record;
  Segment seg[vdb::kMaxSegments];
  Walk w{buf, len, base, seg, segment_count(s.code), 0, 0, ~uint64_t(0)};
  const uint8_t* c = first_segment(s.code);
  for (uint32_t i = 0; i < w.nseg; ++i) c = read_segment(c, &seg[i]);
  if (r.anchor == vdb::kFromStart) {
    w.lo = r.anchor_offset;
    w.hi = w.lo + r.anchor_shift;
  } else if (r.anchor == vdb::kFromEnd) {
    if (ctx.object_size < r.anchor_offset) return false;
    w.lo = ctx.object_size - r.anchor_offset;
    w.hi = w.lo + r.anchor_shift;
  }
  int64_t at = int64_t(p) - r.atom_offset;
  const Segment& a = seg[r.atom_segment];
  if (!segment_at(w, a, at)) return false;
  int64_t first, last;
  if (!walk_back(w, r.atom_segment, at, &first)) return false;
  if (!walk_forward(w, r.atom_segment, at + a.length, &last)) return false;
  *start = base + uint64_t(first);
  *end = base + uint64_t(last);
  return true;
}

bool Matcher::check(const Bucket* b, const uint8_t* buf, uint32_t len, uint32_t p, uint64_t base,
                    const ScanContext& ctx, HitFn hit, void* user) const {
  for (uint32_t i = 0; i < b->count; ++i) {
    uint32_t sig = cand_[b->first + i];
    if (!active(sigs_[sig], ctx)) continue;
    uint64_t start, end;
    if (verify(sig, buf, len, p, base, ctx, &start, &end) && !hit(user, sig, start, end))
      return false;
  }
  return true;
}

bool Matcher::scan(const uint8_t* buf, uint32_t len, uint32_t from, uint32_t to, uint64_t base,
                   const ScanContext& ctx, HitFn hit, void* user) const {
  if (filter4_ && len >= 4) {
    uint32_t stop = min_of(to, len - 3);
    const uint64_t* filter = filter4_;
    uint32_t shift = filter4_shift_;
    uint32_t p = from;
    // Four positions per round from one 8-byte load: the loop is bound by the
    // filter's memory accesses, which the processor overlaps.
    for (; p + 8 <= len && p + 4 <= stop; p += 4) {
      uint64_t word;
      memcpy(&word, buf + p, 8);
      uint32_t h0 = (uint32_t(word) * kHashMul) >> shift;
      uint32_t h1 = (uint32_t(word >> 8) * kHashMul) >> shift;
      uint32_t h2 = (uint32_t(word >> 16) * kHashMul) >> shift;
      uint32_t h3 = (uint32_t(word >> 24) * kHashMul) >> shift;
      uint64_t m0 = filter[h0 >> 6] >> (h0 & 63), m1 = filter[h1 >> 6] >> (h1 & 63);
      uint64_t m2 = filter[h2 >> 6] >> (h2 & 63), m3 = filter[h3 >> 6] >> (h3 & 63);
      if (__builtin_expect((m0 | m1 | m2 | m3) & 1, 0)) {
        for (uint32_t k = 0; k < 4; ++k) {
          uint32_t key = uint32_t(word >> (8 * k));
          uint32_t h = (key * kHashMul) >> shift;
          if (!((filter[h >> 6] >> (h & 63)) & 1)) continue;
          const Bucket* b = find(table4_, table4_mask_, key);
          if (b && !check(b, buf, len, p + k, base, ctx, hit, user)) return false;
        }
      }
    }
    for (; p < stop; ++p) {
      uint32_t key = load32(buf + p);
      uint32_t h = (key * kHashMul) >> shift;
      if (!((filter[h >> 6] >> (h & 63)) & 1)) continue;
      const Bucket* b = find(table4_, table4_mask_, key);
      if (b && !check(b, buf, len, p, base, ctx, hit, user)) return false;
    }
  }
  if (filter2_ && len >= 2) {
    uint32_t stop = min_of(to, len - 1);
    for (uint32_t p = from; p < stop; ++p) {
      uint32_t key = load16(buf + p);
      if (!((filter2_[key >> 6] >> (key & 63)) & 1)) continue;
      const Bucket* b = find(table2_, table2_mask_, key);
      if (b && !check(b, buf, len, p, base, ctx, hit, user)) return false;
    }
  }
  return true;
}

bool Matcher::wants_hashes(uint64_t size, bool* md5, bool* sha256) const {
  *md5 = *sha256 = false;
  if (size > 0xFFFFFFFFu) return false;
  uint32_t lo = 0, hi = hash_count_;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (hashes_[mid].size < size) lo = mid + 1;
    else hi = mid;
  }
  for (uint32_t i = lo; i < hash_count_ && hashes_[i].size == size; ++i) {
    if (sigs_[hashes_[i].sig].record->kind == vdb::kMd5) *md5 = true;
    else *sha256 = true;
  }
  return *md5 || *sha256;
}

bool Matcher::match_hashes(uint64_t size, const uint8_t* md5, const uint8_t* sha256,
                           const ScanContext& ctx, HitFn hit, void* user) const {
  uint32_t lo = 0, hi = hash_count_;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (hashes_[mid].size < size) lo = mid + 1;
    else hi = mid;
  }
  for (uint32_t i = lo; i < hash_count_ && hashes_[i].size == size; ++i) {
    const Signature& s = sigs_[hashes_[i].sig];
    if (!active(s, ctx)) continue;
    const uint8_t* digest = s.record->kind == vdb::kMd5 ? md5 : sha256;
    if (digest && memcmp(digest, s.code, s.record->code_length) == 0 &&
        !hit(user, hashes_[i].sig, 0, size))
      return false;
  }
  return true;
}

}  // namespace nivex
