// The combined matcher over every loaded base. Built once by end_load_bases,
// then read-only: forked children share it with the master.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cpu.h"
#include "payload.h"

namespace nivex {

struct Allocator {
  void* (*alloc)(size_t size);  // null on failure
  void (*release)(void* p);
};

struct Signature {
  const vdb::Record* record;
  const uint8_t* code;  // the record's code bytes
  const char* name;     // record->name_length bytes, not terminated
  const uint8_t* atom;  // the atom's record->atom_length bytes inside the code
};

// What the object being scanned is, for targeted and anchored records.
struct ScanContext {
  uint64_t object_size;  // for end anchors; 0 when unknown (end anchors never match)
  uint32_t target_mask;  // bit per vdb::Target the object counts as (kAny always set)
  bool heuristic;        // heuristic records are active
};

// Called per verified match; absolute offsets of the matched bytes [start, end).
// Return false to stop the scan.
using HitFn = bool (*)(void* user, uint32_t signature, uint64_t start, uint64_t end);

// What the matcher is built for: the processor it runs on (see cpu.h).
struct Tuning {
  uint32_t cache_bytes = 0;  // caps the four-byte filter at half this; 0: no cap (up to 8 MiB)
  // The second-level cache (0: unknown). A four-byte filter within a quarter of
  // it takes more bits per window; one that would outgrow it keeps to two
  // windows per atom.
  uint32_t l2_bytes = 0;
  bool vector = false;       // test the filters with AVX2; only where the processor has it
  // With the vector path: AVX-512 where it pays (see Matcher::staged); only
  // where the processor has it.
  bool avx512 = false;
  // Where there is no vector path: hash the four-byte windows with AVX2 and
  // test them one by one (no narrow tests); only where the processor has it.
  bool hashed = false;
  uint32_t wide_stride = 0;  // 1, 2 or 4 overrides the matcher's own choice, for tests
  uint32_t narrow_width = 0;  // 3: three-byte narrow windows where the atoms allow (else 2)
  int narrow_third = -1;      // 0 or 1 overrides whether the map tests the third byte
  int narrow_early = -1;      // 0 or 1 overrides whether short atoms may take early windows
  // 0: atoms too short for the four-byte stride always keep the narrow group;
  // 1: those that can join the four-byte group do, wherever some can.
  int short_wide = -1;
  // 0 or 1 overrides whether the four-byte filter is halved behind a second
  // filter of its full size (the matcher's choice: at the 8 MiB limit).
  int confirm = -1;
};

// As the engine builds the matcher for the processor it found.
inline Tuning tuning_for(const CpuFacts& cpu) {
  Tuning t;
  t.vector = cpu.avx2 && cpu.fast_gather;
  t.hashed = cpu.avx2 && !cpu.fast_gather;
  t.avx512 = t.vector && cpu.avx512;
  t.l2_bytes = cpu.l2_bytes;
  return t;
}

class Matcher {
 public:
  // Adds every record of the validated bases. False on allocation failure, in
  // which case the matcher is left empty.
  bool build(const PayloadView* bases, uint32_t count, const Allocator& allocator,
             const Tuning& tuning = Tuning());
  void release();

  uint32_t signature_count() const { return sig_count_; }
  const Signature& signature(uint32_t i) const { return sigs_[i]; }
  // Largest distance a match may reach behind / ahead of its atom.
  uint32_t max_before() const { return max_before_; }
  uint32_t max_after() const { return max_after_; }
  // Positions apart that the scan tests four- and two-byte windows (0: unused).
  uint32_t wide_stride() const { return wide_.stride; }
  uint32_t narrow_stride() const { return narrow_.stride; }
  // Bytes of the narrow group's windows: 2 (direct map) or 3 (hashed filter).
  uint32_t narrow_width() const { return narrow_.width; }
  // Whether the direct map also tests the byte after the two-byte key.
  bool narrow_third() const { return narrow_test_ == kPairsThird; }
  bool narrow_early() const { return narrow_early_; }
  // Whether atoms too short for the four-byte stride are in that group where
  // they can be, by windows reaching into the bytes around them.
  bool short_wide() const { return short_wide_; }
  // Bytes of the four-byte window filter; whether scans use the vector path.
  uint32_t wide_filter_bytes() const { return wide_.stride ? uint32_t(wide_.word_mask + 1) * 8 : 0; }
  bool vector() const { return vector_; }
  // Bytes of the filter that confirms the four-byte filter's passes (0: none).
  uint32_t confirm_filter_bytes() const {
    return wide_.confirm ? uint32_t(wide_.confirm_mask + 1) * 8 : 0;
  }
  // Whether scans with four-byte windows alone hash them with AVX2.
  bool hashed() const { return hashed_; }
  // Whether the vector path tests the four-byte windows against a halved
  // filter held to half the second-level cache, and queues its passes for
  // the full one, with AVX-512 (see scan_staged).
  bool staged() const { return staged_; }

  // Looks for atoms starting at buffer positions [from, to) of buf[0, len), which
  // holds the object bytes from absolute offset `base`. Every byte a match could
  // need must be in the buffer unless it lies outside the object.
  // Returns false when a callback asked to stop.
  bool scan(const uint8_t* buf, uint32_t len, uint32_t from, uint32_t to, uint64_t base,
            const ScanContext& ctx, HitFn hit, void* user) const;

  // Whole-object hashes: do any records want an object of this size?
  bool wants_hashes(uint64_t size, bool* md5, bool* sha256) const;
  // Reports records whose digest equals the object's. Returns false when stopped.
  bool match_hashes(uint64_t size, const uint8_t* md5, const uint8_t* sha256,
                    const ScanContext& ctx, HitFn hit, void* user) const;

  // Verifies one signature with its atom at buffer position p (for tests).
  bool verify(uint32_t sig, const uint8_t* buf, uint32_t len, uint32_t p, uint64_t base,
              const ScanContext& ctx, uint64_t* start, uint64_t* end) const;

 private:
  struct Bucket {
    uint32_t key;
    uint32_t first;  // into cand_
    uint32_t count;  // 0: empty bucket
  };
  struct HashEntry {
    uint32_t size;
    uint32_t sig;
  };
  // Atoms are looked up through windows of `width` (4, 3 or 2) bytes, tested only
  // at every `stride`-th position: each atom contributes `stride` consecutive
  // windows, so exactly one of them lies on a tested position.
  struct Group {
    uint32_t width = 0;
    uint32_t stride = 0;               // 0: no atoms in this group
    const uint64_t* filter = nullptr;  // hashed bits; two-byte keys: a word per key
    uint64_t word_mask = 0;            // hashed filter: its words - 1
    const Bucket* table = nullptr;
    uint32_t table_mask = 0;
    uint32_t key_bits = 1;  // bits a key sets in a hashed filter: 2 at its size limit
    // Four-byte windows: a second filter, of other bits, that a pass must also
    // find its key in before the table is looked at (null: none).
    const uint64_t* confirm = nullptr;
    uint64_t confirm_mask = 0;  // its words - 1
  };
  // Blocks from position p (a multiple of four) on, scalar; the vector path
  // takes 32 positions per round and leaves the rest to scan_blocks.
  // How the scan loops test the narrow windows: the map's word of the two-byte
  // key for any bit, or for the bit of the byte after it; or the hashed filter
  // of three-byte keys.
  enum NarrowTest : uint32_t { kPairs, kPairsThird, kHashedTriples };
  // K: bits per key in the four-byte filter.
  template <uint32_t S4, uint32_t S2, uint32_t N, uint32_t K>
  bool scan_blocks(const uint8_t* buf, uint32_t len, uint32_t p, uint32_t from, uint32_t to,
                   uint64_t base, const ScanContext& ctx, HitFn hit, void* user) const;
  template <uint32_t S4, uint32_t S2, uint32_t N, uint32_t K>
  bool scan_vector(const uint8_t* buf, uint32_t len, uint32_t from, uint32_t to, uint64_t base,
                   const ScanContext& ctx, HitFn hit, void* user) const;
  template <uint32_t S4, uint32_t K>
  bool scan_staged(const uint8_t* buf, uint32_t len, uint32_t from, uint32_t to, uint64_t base,
                   const ScanContext& ctx, HitFn hit, void* user) const;
  template <uint32_t S4, uint32_t K>
  bool scan_hashed(const uint8_t* buf, uint32_t len, uint32_t from, uint32_t to, uint64_t base,
                   const ScanContext& ctx, HitFn hit, void* user) const;
  template <uint32_t W>
  bool probe(const Group& g, const uint8_t* buf, uint32_t len, uint32_t p, uint32_t from,
             uint32_t to, uint64_t base, const ScanContext& ctx, HitFn hit, void* user) const;
  bool block(const uint8_t* buf, uint32_t len, uint32_t p, uint32_t from, uint32_t to,
             uint64_t base, const ScanContext& ctx, HitFn hit, void* user) const;
  // Blocks the scan loops found passing, looked at kHeld passes later, in
  // their order (see hold): a ring from block[first % kHeld]. A loop that
  // tests four-byte windows alone holds the windows that passed instead (see
  // hold_window), with their keys.
  static constexpr uint32_t kHeld = 8;
  struct Held {
    uint32_t block[kHeld], key[kHeld];
    uint32_t first = 0, count = 0;
  };
  bool hold(Held& h, const uint8_t* buf, uint32_t len, uint32_t q, uint32_t from, uint32_t to,
            uint64_t base, const ScanContext& ctx, HitFn hit, void* user) const;
  bool hold_window(Held& h, const uint8_t* buf, uint32_t len, uint32_t q, uint32_t from,
                   uint32_t to, uint64_t base, const ScanContext& ctx, HitFn hit,
                   void* user) const;
  // The four-byte window at q, of the given key, past its first filter.
  bool window(const uint8_t* buf, uint32_t len, uint32_t q, uint32_t key, uint32_t from,
              uint32_t to, uint64_t base, const ScanContext& ctx, HitFn hit, void* user) const;
  // Looks at every block, or window, still held.
  bool release(Held& h, const uint8_t* buf, uint32_t len, uint32_t from, uint32_t to,
               uint64_t base, const ScanContext& ctx, HitFn hit, void* user) const;
  bool release_windows(Held& h, const uint8_t* buf, uint32_t len, uint32_t from, uint32_t to,
                       uint64_t base, const ScanContext& ctx, HitFn hit, void* user) const;
  // atom_words: each signature's atom_word, by signature.
  bool build_group(Group* g, uint64_t* keys, uint32_t n, uint32_t base_index,
                   const uint64_t* atom_words, uint32_t max_filter_bits, uint32_t unsized);

  bool active(const Signature& s, const ScanContext& ctx) const;
  // The first hash entry of an object size not below `size`.
  uint32_t first_hash(uint64_t size) const;
  const Bucket* find(const Bucket* table, uint32_t mask, uint32_t key) const;
  // The candidates of bucket b for the window at q.
  bool check(const Bucket* b, const uint8_t* buf, uint32_t len, uint32_t q, uint32_t from,
             uint32_t to, uint64_t base, const ScanContext& ctx, HitFn hit, void* user) const;

  Allocator alloc_{};
  Signature* sigs_ = nullptr;
  uint32_t sig_count_ = 0;
  uint32_t* cand_ = nullptr;     // signature << 4 | window offset in the atom + 3, grouped by key
  // Per candidate, beside cand_: the first bytes of its atom (see atom_word).
  uint64_t* atoms_ = nullptr;
  Group wide_;                   // four-byte windows, hashed bit filter
  Group narrow_;                 // two-byte keys in a direct map, or three-byte keys hashed
  uint32_t narrow_test_ = kPairs;
  // Atoms too short for the narrow stride take a window a byte before them.
  bool narrow_early_ = false;
  bool short_wide_ = false;
  int confirm_ = -1;  // Tuning::confirm
  uint32_t roomy_bits_ = 0;  // log2 of a quarter of Tuning::l2_bytes in bits
  // The farthest any atom's last window lies from the atom's start (at least
  // three): how far past its range a scan still tests.
  uint32_t reach_ = 3;
  HashEntry* hashes_ = nullptr;  // sorted by size
  uint32_t hash_count_ = 0;
  uint32_t max_before_ = 0;
  uint32_t max_after_ = 0;
  bool vector_ = false;
  bool avx512_ = false;  // Tuning::avx512, on the vector path
  bool hashed_ = false;
  bool staged_ = false;
};

}  // namespace nivex
