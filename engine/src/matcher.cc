// Multi-pattern matching in one pass.
//
// Every byte pattern is compiled (by nivex-vdb) into segments of fully or
// partly specified bytes separated by bounded gaps, and carries an "atom": a run
// of two to sixteen fully specified bytes of one segment, chosen to be rare. The
// scan never walks patterns byte by byte and does not even look at every
// position. An atom of L bytes holds L - 3 overlapping four-byte windows; when
// every atom has at least seven bytes, each contributes four consecutive
// windows and the scan tests only positions that are multiples of four: an
// occurrence of the atom always puts exactly one of its four windows on such a
// position. A tested position costs a load of its window, a multiply, a
// filter word and a bit test (1 in 64 random positions passes).
// Atoms too short for that go to a second group of windows keyed by two bytes
// behind a direct 64 Ki-entry map. Where such atoms are many, its entries are
// 32-bit words, and a word's bit for the third byte's low five bits is set
// where the atom has that byte (every bit where it has none): one load and a
// bit test per test, and 1 in 2 097 152 random positions passes per atom, not
// 1 in 65 536 as with two bytes alone; where they are few, the two bytes alone
// decide, by a byte per key in a map a quarter the size, and the test is a
// load and an or. An atom one window short of the stride may start its run
// with the window a byte before it, entered for all 256 values of that byte.
// Or short atoms join the four-byte group: their windows reach into the bytes
// around them, entered for every value those may take (see short_run), the
// last of a run perhaps a two-byte window of the atom in the second group
// (see join_runs). Or, where
// the tuning asks and none is shorter than three bytes, three-byte windows
// behind a hashed filter like the first. Each group is tested at every fourth,
// second or single position as its atoms allow; strides and tests are chosen
// when the matcher is built, by an estimate of the work per byte. The tests of
// four blocks are summed without branching; only when a sum is not zero does
// the scan look closer. Positions that pass look up their bucket of candidate
// (signature, window offset) pairs; a candidate's whole atom is compared
// before it is verified: the atom's segment in place, then the segments
// before it walking backwards over their gaps, then those after it walking
// forwards. Ranged gaps backtrack, bounded by a step budget so that no
// pattern can make a scan slow.
//
// Where the processor has AVX2 and gathers that pay (cpuid, at NIVEX_InitDll;
// see cpu.h) the same filters are tested 32 positions per round: the tested
// windows of a round are the 32-bit lanes of a few unaligned loads, their
// filter words are gathered, and the lanes that pass name the blocks the
// scalar slow path then looks at. Where gathers are slow, AVX2 only hashes the
// windows and scalar code tests them (see scan_hashed).
//
// This is the prefilter-plus-verification shape of yara's atoms rather than a
// full Aho-Corasick automaton: the filters stay small (64 bits per four-byte
// window, 2 MiB at 100 000 patterns), the inner loop is branch-free between rare candidates,
// and every structure is built from the loaded bases in linear passes with no
// pointers into the bases that need fixing.
#include "matcher.h"

#include "util.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define NV_VECTOR 1
#endif

namespace nivex {
namespace {

constexpr uint64_t kMix = 0x9E3779B97F4A7C15u;  // 2^64 / golden ratio
constexpr uint32_t kStepBudget = 4096;
// Filter bits per four-byte window: 1 in 64 tests passes by chance. Measured:
// 32 and 128 cost 5% more and 3% less instructions on random data, and 128
// doubles the filter to 1 MiB at 10 000 patterns. A cap (Tuning::cache_bytes)
// trades cache misses for passes; on this AMD EPYC (1 MiB L2) capping the
// 100 000-pattern filter at 512 KiB made text scans 2.5 times slower and random
// data no faster, so the engine sets none.
constexpr uint32_t kWideBitsPerKey = 64;
constexpr uint32_t kMaxFilterBits = 26;
// Instructions per filter test (scalar) and per pass of the slow path, counted
// with callgrind on the benchmark's 100 000 patterns: block() and what it calls
// ran 232 instructions per call on random data. A test of the whole map word
// is two instructions fewer than one of its third-byte bit, but it took nearly
// as long (bench/compare's 1 000 patterns on random data: 0.75 against 0.82 ns
// a test, against 1.3 for a four-byte test), so it counts 4, not 3.
constexpr uint64_t kWideTestCost = 8;
constexpr uint64_t kPairTestCost = 4;
constexpr uint64_t kThirdTestCost = 5;
constexpr uint64_t kPassCost = 232;
// A pass of the half filter in front of one at the 8 MiB limit (see
// build_group) waits on a look-up in the full filter, which no cache holds;
// counted as a pass of the slow path. Without it a million patterns took a
// stride of two, whose two million keys let twice as many windows per byte
// through the half filter as a stride of one: scale_bench's million through
// the image, at a stride of one, loaded in 330 ms instead of 430 to 450, grew
// 196 MiB instead of 241 and scanned random data 10 to 20 % faster, text as
// fast. The model keeps the stride of two up to 800 000 patterns at least:
// at 300 000 it scanned random data 10 % faster than a stride of one, at
// 600 000 as fast (binaries too), text 15 % slower.
constexpr uint64_t kConfirmCost = 232;
// An early window's pass (see build) mostly fails on the atom's first bytes, but
// only after the candidate's signature and atom were fetched from memory: at
// 10 000 synthetic patterns (75 early atoms, matcher_bench) they cost four
// times kPassCost each, as the scan rate fell by more than the instructions.
constexpr uint64_t kEarlyPassCost = 4 * kPassCost;
// The narrow filter: a word per two-byte key, a bit per third byte's low five;
// where the third byte is not tested, a byte per key. Random data finds the
// 64 KiB of bytes in a cache more often than it found the 256 KiB of words:
// bench/compare's 1 000 patterns, whose three short atoms keep the map,
// scanned random data 13 % faster and real binaries 6 %, text as fast.
constexpr size_t kThirdMapBytes = 65536 * 4;
constexpr size_t kPairMapBytes = 65536;
// Keys that short atoms may add to the four-byte group beyond half of what the
// long ones have there (64 Ki keys take about 1.5 MiB of tables). A million
// patterns would need more, and keep their map.
constexpr uint64_t kShortWideKeys = 65536;
// Candidates keep up to this many of their atom's first bytes beside them
// (see atom_word).
constexpr uint32_t kKeptAtom = 7;

// A candidate's atom as check compares it: its first bytes, up to kKeptAtom,
// and their count in the top byte.
uint64_t atom_word(const uint8_t* atom, uint32_t length) {
  const uint32_t kept = min_of(length, kKeptAtom);
  uint64_t a = uint64_t(kept) << 56;
  for (uint32_t b = 0; b < kept; ++b) a |= uint64_t(atom[b]) << (8 * b);
  return a;
}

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

inline uint64_t mix(uint32_t key) { return uint64_t(key) * kMix; }
// Where a key's look-up in a table of mask + 1 buckets starts.
inline uint32_t first_slot(uint32_t key, uint32_t mask) { return uint32_t(mix(key) >> 32) & mask; }

// Adds bit n % 64 of word to acc, or with kShift shifts it in: a round of
// the scan then keeps one register whose bits still tell which blocks passed.
// On x86 a bt and an adc: a shift would need its count in cl, which every
// filter test would then queue for. (Adding where one register per block
// does: with adc r, r a million patterns scanned text 2.5 % slower.)
template <bool kShift = false>
inline void add_bit(uint64_t& acc, uint64_t word, uint64_t n) {
#if defined(__x86_64__)
  if constexpr (kShift)
    asm("btq %2, %1\n\tadcq %0, %0" : "+r"(acc) : "r"(word), "r"(n) : "cc");
  else
    asm("btq %2, %1\n\tadcq $0, %0" : "+r"(acc) : "r"(word), "r"(n) : "cc");
#else
  acc = (kShift ? acc * 2 : acc) + ((word >> (n & 63)) & 1);
#endif
}

// The four-byte filter: the word is picked by bits 40 and up of the mixed key,
// the bit in it by the key's low six bits.
// The multiplier fits an instruction's 32-bit immediate; bits 40 and up of the
// product depend on every bit of the key.
// A filter held below 64 bits per key by its size limit, or larger than the
// second-level cache, sets a second bit per key in the one word, numbered by
// bits 34 to 39 of the product, and passes only where both are set. At a
// million patterns, 32 bits per key, 1 in 256 tested windows passes where one
// bit lets 1 in 32 through, and every pass looks up tables far larger than the
// caches. Where the filter outgrows the cache its misses hide the second
// test, and passes, each a miss in the tables, become rarer: bench/compare's
// 100 000 patterns (a 2 MiB filter) scanned random data 28 % faster, real
// binaries 17 %, text 4 %; matcher_bench's synthetic text, which stays in the
// caches, 8 % slower. Within the cache one bit is cheaper: at 1 000 patterns
// two bits were 10 to 20 % slower.
inline uint64_t wide_mix(uint32_t key) { return uint64_t(key) * 0x5BD1E995u; }
inline uint64_t wide_word(uint32_t key, uint64_t mask) { return (wide_mix(key) >> 40) & mask; }
inline uint64_t wide_bits(uint32_t key, uint32_t key_bits) {
  uint64_t bits = uint64_t(1) << (key & 63);
  return key_bits == 1 ? bits : bits | uint64_t(1) << ((wide_mix(key) >> 34) & 63);
}
// The filter that confirms the four-byte filter's passes (see build_group):
// three bits in a word, all from another multiplier's product, so that keys
// passing the one by chance pass the other no more often than any. Three, not
// two, for a filter held below its full size (see build_group): at 32 bits a
// key, 1 in 580 passes where two let 1 in 190 through, each a look-up in
// tables far larger than the caches.
inline uint64_t confirm_mix(uint32_t key) { return uint64_t(key) * 0x9E3779B1u; }
inline uint64_t confirm_word(uint64_t m, uint64_t mask) { return (m >> 40) & mask; }
inline uint64_t confirm_bits(uint64_t m) {
  return uint64_t(1) << ((m >> 34) & 63) | uint64_t(1) << ((m >> 28) & 63) |
         uint64_t(1) << ((m >> 22) & 63);
}
// Adds (or shifts in) whether the filter word w has the key's bit(s); the
// second bit's number is in the low six bits of `second` (the product >> 34).
template <uint32_t K, bool kShift>
inline void word_test(uint64_t& acc, uint64_t w, uint32_t key, uint64_t second) {
  if constexpr (K == 1) {
    (void)second;
    add_bit<kShift>(acc, w, key);
  } else {
#if defined(__x86_64__)
    // The word if its first bit is set, else 0; then its second bit. Shifting
    // the word by each bit's number took four instructions more: x86 shifts
    // take their count in cl.
    if constexpr (kShift)
      asm("btq %3, %1\n\tcmovaeq %2, %1\n\tbtq %4, %1\n\tadcq %0, %0"
          : "+r"(acc), "+&r"(w)
          : "r"(uint64_t(0)), "r"(uint64_t(key)), "r"(second)
          : "cc");
    else
      asm("btq %3, %1\n\tcmovaeq %2, %1\n\tbtq %4, %1\n\tadcq $0, %0"
          : "+r"(acc), "+&r"(w)
          : "r"(uint64_t(0)), "r"(uint64_t(key)), "r"(second)
          : "cc");
#else
    acc = (kShift ? acc * 2 : acc) + ((w >> (key & 63)) & (w >> (second & 63)) & 1);
#endif
  }
}
template <uint32_t K = 1, bool kShift = false>
inline void wide_test(uint64_t& acc, const uint64_t* filter, uint64_t mask, uint32_t key) {
  if constexpr (K == 1) {
    word_test<1, kShift>(acc, filter[wide_word(key, mask)], key, 0);
  } else {
    uint64_t m = wide_mix(key);
    word_test<2, kShift>(acc, filter[(m >> 40) & mask], key, m >> 34);
  }
}
// The narrow filter is direct: v holds the window's first two bytes in its low
// 16 bits and its third in bits 16 to 23.
inline uint32_t narrow_bits(uint32_t third, bool known) {
  return known ? uint32_t(1) << (third & 31) : ~uint32_t(0);
}
// Without the third byte the key's byte decides: one load and an or, where the
// bit test costs three instructions more. A 32-bit bt takes its bit number
// modulo 32, so the third byte needs no mask.
template <bool kThird>
inline void narrow_test(uint64_t& acc, const uint64_t* filter, uint64_t v) {
  if constexpr (!kThird) {
    acc |= reinterpret_cast<const uint8_t*>(filter)[uint16_t(v)];
  } else {
    uint32_t word = reinterpret_cast<const uint32_t*>(filter)[uint16_t(v)];
    uint32_t n = uint32_t(v >> 16);
#if defined(__x86_64__)
    asm("btl %2, %1\n\tadcq $0, %0" : "+r"(acc) : "r"(word), "r"(n) : "cc");
#else
    acc += (word >> (n & 31)) & 1;
#endif
  }
}

// Largest stride a group of `width`-byte windows allows an atom of `length`.
uint32_t stride_for(uint32_t length, uint32_t width) {
  uint32_t room = length - width + 1;  // windows in the atom
  return room >= 4 ? 4 : room >= 2 ? 2 : 1;
}

// Bits of the four-byte filter for `keys` windows: 64 per key, a power of two
// of at least 4 Kib, at most `max_bits`. A filter that stays within
// 2^`roomy_bits` bits takes up to four times that: fewer passes for a few
// cache misses (1 000 patterns, 128 KiB: 8 to 10 % faster on this EPYC).
// One that would fill the whole second-level cache (four times 2^`roomy_bits`)
// takes half of it, below 64 bits per key and so with two bits each: the
// cache then keeps the narrow map and the data too. bench/compare's 10 000
// patterns (256 KiB in place of 512) scanned random data 10 % faster,
// binaries 4 %, text 2 %; halving the 2 MiB of 100 000 lost 7 to 12 %.
// A filter `alone`, with no narrow map beside it, may grow to twice
// 2^`roomy_bits`: bench/compare's 1 000 patterns (256 KiB in place of 128)
// scanned random data and text 6 % faster, binaries 3 %; beside their map,
// when they had one, that was 6 % slower.
// Beside a map, one that would take twice 2^`roomy_bits` is held to that, with
// two bits a key (and so a confirming filter behind it, see build_group): on
// an Intel Xeon with 2 MiB of L2, bench/compare's 10 000 patterns (256 KiB
// before 512 in place of 1 MiB) scanned random data 11 to 15 % faster through
// the image, binaries 5 to 9 %, text as fast.
uint32_t wide_filter_bits(uint64_t keys, uint32_t max_bits, uint32_t roomy_bits, bool alone) {
  uint32_t bits = ceil_log2(keys * kWideBitsPerKey);
  bits = bits < 12 ? 12 : bits;
  const uint32_t room = roomy_bits && alone ? roomy_bits + 1 : roomy_bits;
  for (uint32_t more = 0; more < 2 && bits < room; ++more) ++bits;
  if (roomy_bits && !alone && bits == roomy_bits + 1 && bits > 12) --bits;
  if (roomy_bits && bits == roomy_bits + 2) --bits;
  return bits > max_bits ? max_bits : bits;
}

// Whether a four-byte filter of 2^`bits` bits for `keys` windows sets two bits
// per key: held below 64 bits per key, or larger than the second-level cache
// (four times 2^`roomy_bits`).
bool two_bits(uint64_t keys, uint32_t bits, uint32_t roomy_bits) {
  return ceil_log2(keys * kWideBitsPerKey) > bits || (roomy_bits && bits > roomy_bits + 2);
}

bool sound_pattern(const vdb::Record& r, uint32_t nseg) {
  return nseg >= 1 && nseg <= vdb::kMaxSegments && r.atom_segment < nseg && r.atom_length >= 2 &&
         r.atom_length <= vdb::kMaxAtomLength;
}

uint32_t window_key(const uint8_t* p, uint32_t width) {
  return width == 4 ? load32(p) : width == 3 ? load16(p) | uint32_t(p[2]) << 16 : load16(p);
}

// Approximate popularity of a window key, to steer atoms with a choice of
// windows away from keys many other atoms use.
uint32_t popularity_slot(uint32_t key, uint32_t width) {
  return width == 2 ? key : uint32_t(mix(key) >> 48);
}

// An atom too short for the four-byte group's stride may still join it: its run
// of windows then reaches into the bytes around it, and a window enters the
// filter once for every value those bytes may take. Bytes of its segment
// allow what their masks allow; bytes before or after its segment, any value,
// even past the end of every match: a window that then runs off the end of
// the buffer is tested with zeros for its missing bytes (see probe). A window
// of more than kMaxWindowKeys values is not taken. A run starts at most
// stride - 1 bytes before its atom:
// the window of it that lies on a tested position is then never before the
// first position a scan tests (see scan), so bytes before the atom are always
// in the buffer. Candidates keep the offset + 3 in four bits.
constexpr uint32_t kMaxWindowKeys = 256;

struct Surroundings {
  Segment seg;      // the atom's segment
  uint32_t offset;  // the atom's offset in it
  uint32_t length;  // the atom's
};

bool surroundings(const Signature& s, Surroundings* out) {
  const vdb::Record& r = *s.record;
  const uint8_t* c = first_segment(s.code);
  *out = Surroundings{{}, r.atom_offset, r.atom_length};
  for (uint32_t i = 0; i <= r.atom_segment; ++i) c = read_segment(c, &out->seg);
  return out->offset + out->length <= out->seg.length;
}

// The window at offset o from the atom's start as a key with the bits the
// pattern fixes (`base`) and those it leaves open (`free`).
void window_spec(const Surroundings& a, int32_t o, uint32_t* base, uint32_t* free) {
  *base = 0, *free = 0;
  for (int32_t k = 0; k < 4; ++k) {
    int64_t at = int64_t(a.offset) + o + k;
    bool in = at >= 0 && at < a.seg.length;
    uint8_t mask = in ? a.seg.mask[at] : 0, value = in ? a.seg.value[at] : 0;
    *base |= uint32_t(value & mask) << (8 * k);
    *free |= uint32_t(uint8_t(~mask)) << (8 * k);
  }
}

// Keys of the window at offset o; 0 where it is not taken.
uint32_t window_keys(const Surroundings& a, int32_t o) {
  uint32_t base, free, n = 1;
  window_spec(a, o, &base, &free);
  for (; free && n <= kMaxWindowKeys; free &= free - 1) n <<= 1;  // no libgcc popcount here
  return n <= kMaxWindowKeys ? n : 0;
}

// The run of `count` windows with the fewest keys; its keys (0: there is
// none) and its first window's offset. A run one window short of the stride
// leaves the position after it to a two-byte window of the atom, at offset
// first + count in the narrow group, which must then lie within the atom.
uint32_t short_run(const Surroundings& a, uint32_t stride, uint32_t count, int32_t* first) {
  uint32_t best = 0;
  for (int32_t f = 1 - int32_t(stride); f < int32_t(a.length); ++f) {
    int32_t pair = f + int32_t(count);
    if (count < stride && (pair < 0 || pair + 2 > int32_t(a.length))) continue;
    uint32_t sum = 0, j = 0;
    for (; j < count; ++j) {
      uint32_t n = window_keys(a, f + int32_t(j));
      if (!n) break;
      sum += n;
    }
    if (j == count && (best == 0 || sum < best)) best = sum, *first = f;
  }
  return best;
}

// How a short atom joins the four-byte group at a stride: the keys it adds
// there (0: it cannot join), the first window of its run and how many windows
// the run has, one short where the atom's last position goes to a two-byte
// window.
struct Join {
  uint32_t keys = 0;
  int32_t first = 0;
  uint32_t count = 0;
};

// The ways in with full runs preferred ([0]) and with runs one short preferred
// ([1]). A run one short is taken where a full one cannot be had, and in [1]
// also where it enters fewer keys: a narrow test is then made anyway, and each
// two-byte window costs it 1 pass in 65 536 tests.
void join_runs(const Surroundings& a, uint32_t stride, Join out[2]) {
  Join full, part;
  full.keys = short_run(a, stride, stride, &full.first), full.count = stride;
  if (stride >= 2) part.keys = short_run(a, stride, stride - 1, &part.first), part.count = stride - 1;
  out[0] = full.keys || !part.keys ? full : part;
  out[1] = part.keys && (!full.keys || part.keys < full.keys) ? part : full;
}

// Calls emit with every key of a window that window_keys took: the values of
// its open bits counted through in place.
template <typename Emit>
void window_each_key(const Surroundings& a, int32_t o, Emit emit) {
  uint32_t base, free;
  window_spec(a, o, &base, &free);
  // Subsets of `free`, from none to all.
  uint32_t sub = 0;
  do {
    emit(base | sub);
    sub = (sub - free) & free;
  } while (sub);
}

// `unsized` of the keys (those of short atoms in the four-byte group) fill the
// filter and table sized for the others, up to half as many again, rather than
// grow them: at 100 000 patterns (bench/compare) they would have doubled both,
// 26 MiB to 36.
uint64_t sized_keys(uint64_t keys, uint64_t unsized) { return max_of(keys - unsized, keys * 2 / 3); }

}  // namespace

bool Matcher::build_group(Group* g, uint64_t* k, uint32_t n, uint32_t base_index,
                          const uint64_t* atom_words, uint32_t max_filter_bits,
                          uint32_t unsized) {
  uint32_t distinct = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (i == 0 || (k[i] >> 32) != (k[i - 1] >> 32)) ++distinct;
  const uint32_t sized = uint32_t(sized_keys(distinct, min_of(unsized, distinct)));
  // At most three quarters full, for the probes of keys that are not there.
  uint32_t table_bits = max_of(ceil_log2(uint64_t(sized) * 2 + 1), ceil_log2(uint64_t(distinct) * 4 / 3 + 1));
  uint32_t buckets = 1u << table_bits;
  auto* table = static_cast<Bucket*>(alloc_.alloc(sizeof(Bucket) * buckets));
  if (!table) return false;
  memset(table, 0, sizeof(Bucket) * buckets);
  g->table = table;
  g->table_mask = buckets - 1;
  size_t filter_bytes = narrow_test_ == kPairsThird ? kThirdMapBytes : kPairMapBytes;
  uint64_t* confirm = nullptr;
  if (g->width != 2) {
    const bool alone = g->width == 4 && !narrow_.stride;
    uint32_t filter_bits = wide_filter_bits(sized, max_filter_bits, roomy_bits_, alone);
    if (g->width == 4 && two_bits(sized, filter_bits, roomy_bits_)) g->key_bits = 2;
    // A filter at its 8 MiB limit (a million patterns) is missed in every
    // cache on random data: each test waits on memory. Half of it fits a
    // third-level cache, but lets four times as many windows through, each a
    // look-up in tables far larger still; so the full-size filter stays, with
    // other bits, behind it, and a pass looks there first. At a million
    // patterns (scale_bench's set, through the image) random data scanned
    // 59 % faster and real binaries 45 %; text as fast to 18 % slower, for
    // the chance passes of the half filter. The strides are chosen with those
    // passes counted (kConfirmCost).
    // The same pays where the filter was held below 64 bits a key to leave
    // room in the second-level cache: its passes, one tested window in 200 of
    // random data, looked up tables in memory. bench/compare's 10 000
    // patterns on an AMD EPYC of family 1Ah (1 MiB L2; a 256 KiB filter
    // before one of 512 KiB), through the image: random data 23 % faster,
    // real binaries 7 %, text as fast. Beyond the cache (100 000) text lost
    // 16 %, and beside a filter of 64 bits a key (1 000) 9 %.
    const bool held = g->key_bits == 2 && roomy_bits_ && filter_bits <= roomy_bits_ + 2;
    if (g->width == 4 &&
        (confirm_ == 1 || (confirm_ < 0 && (filter_bits == kMaxFilterBits || held)))) {
      uint32_t full_bits = filter_bits;
      filter_bits = filter_bits > 12 ? filter_bits - 1 : filter_bits;
      // Tested at every position or every second with AVX-512, the first
      // filter is held to half the second-level cache, and its passes, one
      // tested window of random data in 20 at a million patterns, are queued
      // for the full filter (see scan_staged). On an Intel Xeon with 2 MiB
      // of L2 (the first filter 1 MiB in place of 4), a million patterns
      // through the image scanned random data 20 % faster, text and binaries
      // as fast; bench/compare's 100 000 (every second position, the filters
      // 512 KiB and 1 MiB as before) text 31 % faster, random data 28 %,
      // binaries 23 %.
      // Without AVX-512 the queue cost more than it saved: text 45 % slower.
      // A first filter of 512 KiB scanned both slower; one of 2 MiB, text
      // 10 % faster but random data 15 to 30 % slower.
      staged_ = avx512_ && g->stride <= 2 && alone;
      if (staged_ && roomy_bits_) filter_bits = min_of(filter_bits, roomy_bits_ + 1);
      // The queue's passes wait on the full filter's words, which a filter of
      // 8 MiB (a million patterns) keeps beyond the second-level cache: held
      // to twice that cache (4 MiB on this Xeon), three bits a key, random
      // data scanned 5 to 7 % faster through the image, text 2 to 8 %;
      // bench/compare's 100 000 (a 1 MiB filter, three bits) as fast.
      if (staged_ && roomy_bits_) full_bits = min_of(full_bits, roomy_bits_ + 3);
      const size_t bytes = (size_t(1) << full_bits) / 8;
      confirm = static_cast<uint64_t*>(alloc_.alloc(bytes));
      if (!confirm) return false;
      memset(confirm, 0, bytes);
      g->confirm = confirm;
      g->confirm_mask = (uint64_t(1) << (full_bits - 6)) - 1;
    }
    g->word_mask = (uint64_t(1) << (filter_bits - 6)) - 1;
    filter_bytes = (size_t(1) << filter_bits) / 8;
  }
  auto* filter = static_cast<uint64_t*>(alloc_.alloc(filter_bytes));
  if (!filter) return false;
  memset(filter, 0, filter_bytes);
  g->filter = filter;
  for (uint32_t i = 0; i < n;) {
    uint32_t key = uint32_t(k[i] >> 32), j = i;
    // The low nibble was stored reversed so that, for one key and signature,
    // later windows (earlier atom starts) come first.
    for (; j < n && uint32_t(k[j] >> 32) == key; ++j) {
      uint32_t sig = uint32_t(k[j]) >> 4, shifted = 15 - (uint32_t(k[j]) & 15);  // offset + 3
      cand_[base_index + j] = sig << 4 | shifted;
      atoms_[base_index + j] = atom_words[sig];
      if (g != &narrow_) continue;
      const Signature& s = sigs_[sig];
      const uint32_t l = s.record->atom_length;
      if (g->width == 2 && narrow_test_ == kPairsThird) {
        // The byte after the two-byte window, at offset + 2 in the atom.
        bool known = shifted - 1 < l;
        reinterpret_cast<uint32_t*>(filter)[key] |= narrow_bits(known ? s.atom[shifted - 1] : 0, known);
      }
    }
    if (confirm) {
      const uint64_t m = confirm_mix(key);
      confirm[confirm_word(m, g->confirm_mask)] |= confirm_bits(m);
    }
    if (g->width != 2)
      filter[wide_word(key, g->word_mask)] |= wide_bits(key, g->key_bits);
    else if (narrow_test_ != kPairsThird)
      reinterpret_cast<uint8_t*>(filter)[key] = 1;
    uint32_t slot = first_slot(key, g->table_mask);
    while (table[slot].count) slot = (slot + 1) & g->table_mask;
    table[slot] = Bucket{key, base_index + i, j - i};
    i = j;
  }
  return true;
}

bool Matcher::build(const PayloadView* bases, uint32_t count, const Allocator& allocator,
                    const Tuning& tuning) {
  release();
  alloc_ = allocator;
  vector_ = tuning.vector;
  hashed_ = tuning.hashed && !vector_;
  avx512_ = vector_ && tuning.avx512;
  staged_ = false;
  confirm_ = tuning.confirm;
  // A second-level cache below 1 KiB is a hypervisor's zeros in cpuid's cache
  // leaf, not a cache: unknown. From 1 KiB on every filter held to it keeps
  // its 4 Kib.
  roomy_bits_ = tuning.l2_bytes >= 1024 ? ceil_log2(uint64_t(tuning.l2_bytes) * 2 + 1) - 1 : 0;
  // At most half the given cache for the four-byte filter.
  uint32_t max_filter_bits = kMaxFilterBits;
  if (tuning.cache_bytes) {
    max_filter_bits = ceil_log2(uint64_t(tuning.cache_bytes) * 4 + 1) - 1;  // floor(log2(bits / 2))
    max_filter_bits = max_filter_bits < 12 ? 12 : min_of(max_filter_bits, kMaxFilterBits);
  }
  const uint32_t wide_stride = tuning.wide_stride;
  uint32_t total = 0;
  for (uint32_t b = 0; b < count; ++b) total += bases[b].record_count;
  if (total == 0) return true;
  if (total >= (1u << 28)) return false;  // candidates keep the index in 28 bits

  uint64_t* keys = nullptr;
  uint64_t* tmp = nullptr;
  uint32_t* popular = nullptr;
  bool ok = false;
  uint32_t by_length[vdb::kMaxAtomLength + 1] = {};
  // Per four-byte stride of 4, 2 and 1, and with full runs or those one short
  // preferred (see join_runs): keys of the short atoms' windows where they can
  // join that group, and how many of them join one window short; by length
  // the atoms that cannot.
  uint64_t short_keys[2][3] = {};
  uint32_t short_paired[2][3] = {};
  uint32_t short_left[3][vdb::kMaxAtomLength + 1] = {};
  uint32_t nh = 0;
  sigs_ = static_cast<Signature*>(alloc_.alloc(sizeof(Signature) * total));
  if (!sigs_) goto out;

  for (uint32_t b = 0; b < count; ++b) {
    const PayloadView& v = bases[b];
    for (uint32_t r = 0; r < v.record_count; ++r) {
      const vdb::Record& rec = v.records[r];
      Signature& s = sigs_[sig_count_];
      s.record = &rec;
      s.code = v.code + rec.code_offset;
      s.name = v.strings + rec.name_offset;
      s.atom = nullptr;
      if (rec.kind != vdb::kPattern) {
        ++nh;
      } else {
        // Distances from the atom to the farthest byte a match may touch.
        uint32_t before = 0, after = 0, nseg = segment_count(s.code);
        // Validation saw to these; they index fixed arrays here and in verify,
        // so a record that breaks them is never matched rather than trusted.
        if (!sound_pattern(rec, nseg)) {
          ++sig_count_;
          continue;
        }
        const uint8_t* c = first_segment(s.code);
        for (uint32_t i = 0; i < nseg; ++i) {
          Segment seg;
          c = read_segment(c, &seg);
          if (i < rec.atom_segment) before += seg.gap_max + seg.length;
          if (i == rec.atom_segment)
            before += seg.gap_max * (i > 0) + rec.atom_offset,
                after += seg.length - rec.atom_offset;
          if (i > rec.atom_segment) after += seg.gap_max + seg.length;
          if (i == rec.atom_segment) s.atom = seg.value + rec.atom_offset;
        }
        max_before_ = max_of(max_before_, before);
        max_after_ = max_of(max_after_, after);
        ++by_length[rec.atom_length];
        Surroundings around;
        bool known = rec.atom_length < 7 && surroundings(s, &around);
        for (uint32_t k = 0; k < 3; ++k) {
          const uint32_t stride = 4u >> k;
          if (rec.atom_length >= stride + 3) continue;
          Join join[2];
          if (known) join_runs(around, stride, join);
          for (uint32_t pref = 0; pref < 2; ++pref) {
            short_keys[pref][k] += join[pref].keys;
            short_paired[pref][k] += join[pref].keys && join[pref].count < stride;
          }
          if (!join[0].keys) ++short_left[k][rec.atom_length];
        }
      }
      ++sig_count_;
    }
  }

  {
    // Choose the wide group's stride: atoms too short for it go narrow, whose
    // stride the shortest of them sets. Cost per byte in instructions: a test
    // of each filter and a pass of the slow path (the constants above), whether
    // the pass comes from a hashed filter (its keys over its bits, the filter
    // capped by the cache) or from a narrow window turning up (1 in 65 536
    // positions per atom, 32 times fewer where every atom has a third byte
    // for its windows). Narrow windows are keyed by two bytes behind the
    // direct map; by three behind a hashed filter like the wide one only when
    // the tuning asks. Three-byte keys keep passes at 1 in 64 where thousands of short
    // atoms fill the map, and let the wide group keep its stride of four: at
    // 100 000 synthetic patterns random data scanned 40 % faster. But text
    // repeats a few trigrams, and one of them passing by chance passes all
    // the time: with another set of the same size text scanned at half the
    // speed (image_bench 64 MiB), and at a million patterns the stride of four
    // with its filter capped lost to a stride of one. Until the model can see
    // that, it keeps to the map.
    uint64_t best_cost = ~uint64_t(0);
    uint32_t n4 = 0, n2 = 0, n_early = 0, n_paired = 0;
    bool paired_first = false;
    uint64_t n4_short = 0;  // keys of short atoms in the four-byte group
    // Keys over the filter's bits, the filter sized for the first `sized` of them.
    auto hashed_cost = [&](uint64_t keys, uint64_t sized, uint32_t stride, bool wide, bool alone) {
      // In 1/65 536 of an instruction per byte.
      const uint32_t log_bits = wide_filter_bits(sized, max_filter_bits, roomy_bits_, alone);
      // Per test, of a filter of `bits` with one or two bits a key.
      auto chance = [&](uint64_t bits, bool two) {
        uint64_t p = min_of<uint64_t>((keys << 16) / bits, 1 << 16);
        return two ? min_of<uint64_t>(4 * p * p >> 16, 1 << 16) : p;
      };
      const uint64_t bits = uint64_t(1) << log_bits;
      const uint64_t passes = chance(bits, wide && two_bits(sized, log_bits, roomy_bits_));
      // Passes of the half filter in front of a full one (see build_group).
      const uint64_t confirms =
          wide && log_bits == kMaxFilterBits && confirm_ != 0 ? chance(bits / 2, true) : 0;
      return (kWideTestCost << 16) / stride + (kPassCost * passes + kConfirmCost * confirms) / stride;
    };
    for (uint32_t s4 = 4; s4 >= 1; s4 /= 2) {
      if (wide_stride && s4 != wide_stride) continue;
      // Four windows per atom where the filter would outgrow the cache lost to
      // two: at 100 000 patterns (bench/compare) 28 % slower on random data,
      // for 38 MiB in place of 26.
      auto outgrows = [&](uint64_t keys) {
        uint64_t bytes = (uint64_t(1) << wide_filter_bits(keys, max_filter_bits, roomy_bits_, false)) / 8;
        return s4 == 4 && !wide_stride && tuning.l2_bytes && bytes > tuning.l2_bytes;
      };
      const uint32_t k = s4 == 4 ? 0 : s4 == 2 ? 1 : 2;
      uint32_t a4 = 0;
      for (uint32_t l = s4 + 3; l <= vdb::kMaxAtomLength; ++l) a4 += by_length[l];
      const uint64_t long_keys = uint64_t(a4) * s4;
      // Modes 1 and 2: the short atoms that have a run of windows around them
      // join the four-byte group, full runs or those one short preferred, as
      // long as their keys stay within half of the long atoms' own plus
      // kShortWideKeys; the rest keep the map (none: no narrow test at all).
      // Mode 0: every short atom keeps the map.
      for (uint32_t mode = 0; mode < 3; ++mode) {
        const uint32_t pref = mode == 2;
        if (mode && (!short_keys[pref][k] || tuning.short_wide == 0 ||
                     short_keys[pref][k] > long_keys / 2 + kShortWideKeys))
          continue;
        if (mode == 2 && short_paired[1][k] == short_paired[0][k]) continue;  // as mode 1
        const uint32_t* lengths = mode ? short_left[k] : by_length;
        const uint32_t paired = mode ? short_paired[pref][k] : 0;
        // Their windows have two bytes and no early one: not where the tuning
        // asks for those.
        if (paired && (tuning.narrow_width == 3 || tuning.narrow_early == 1)) continue;
        const uint64_t extra = mode ? short_keys[pref][k] : 0, keys4 = long_keys + extra;
        const uint64_t sized4 = sized_keys(keys4, extra);
        if (outgrows(sized4)) continue;
        uint32_t a2 = 0, s2 = 0, s3 = 0, sx = 0, shortest = 0;
        for (uint32_t l = 2; l < s4 + 3 && l <= vdb::kMaxAtomLength; ++l) {
          if (!lengths[l]) continue;
          a2 += lengths[l];
          shortest = shortest ? shortest : l;
          uint32_t s = stride_for(l, 2);
          s2 = s2 == 0 || s < s2 ? s : s2;
          s = stride_for(l + 1, 2);  // with the window that starts a byte early
          sx = sx == 0 || s < sx ? s : sx;
          if (l >= 3) s = stride_for(l, 3), s3 = s3 == 0 || s < s3 ? s : s3;
        }
        // An atom's two-byte window that ends a run one short must be tested
        // on the four-byte group's positions and there only, or its atom would
        // be found twice: the narrow stride must be the same.
        if (paired) {
          s2 = s2 ? s2 : s4;
          sx = sx ? sx : s4;
        }
        uint32_t early = 0;  // atoms that need the early window for the stride sx
        for (uint32_t l = 2; l < s4 + 3 && l <= vdb::kMaxAtomLength; ++l)
          if (stride_for(l, 2) < sx) early += lengths[l];
        uint64_t cost4 = keys4 ? hashed_cost(keys4, sized4, s4, true, !a2 && !paired) : 0;
        for (uint32_t option = 0; option < 4; ++option) {
          const uint32_t test = option < 3 ? option : kPairsThird;
          const bool expand = option == 3;
          if (expand && (!early || (tuning.narrow_early >= 0 && tuning.narrow_early != 1))) continue;
          if (!expand && early && tuning.narrow_early == 1 && test == kPairsThird) continue;
          const bool three = a2 && shortest >= 3 && !paired;
          if (paired && (expand ? sx : s2) != s4) continue;
          if (test != kHashedTriples && three && tuning.narrow_width == 3) continue;
          if (test == kHashedTriples && (!three || tuning.narrow_width != 3)) continue;
          if (tuning.narrow_third >= 0 && test != kHashedTriples &&
              (test == kPairsThird) != (tuning.narrow_third == 1))
            continue;
          // The third byte's bit lets 1 in 32 of a key's turning up through,
          // where every atom's windows can have one. An early window passes
          // where the atom's first byte and five bits of its second turn up (1
          // in 8 192 tested positions), and the window at the atom's end, with
          // no third byte, 1 in 65 536. Without narrow atoms the strides are 0.
          // A paired atom's window is counted as having no third byte.
          uint64_t narrow_cost = 0;
          if (a2 && test == kHashedTriples)
            narrow_cost = hashed_cost(uint64_t(a2) * s3, uint64_t(a2) * s3, s3, false, false);
          else if ((a2 || paired) && test == kPairs)
            narrow_cost = (kPairTestCost << 16) / s2 + uint64_t(a2 + paired) * kPassCost;
          else if (a2 && expand)
            narrow_cost = (kThirdTestCost << 16) / sx + uint64_t(a2 - early) * kPassCost / 32 +
                          uint64_t(early) * kEarlyPassCost * 9 / sx + uint64_t(paired) * kPassCost;
          else if (a2 || paired)
            narrow_cost = (kThirdTestCost << 16) / s2 + uint64_t(paired) * kPassCost +
                          uint64_t(a2) * kPassCost / (shortest >= s2 + 2 ? 32 : 1);
          uint64_t cost = cost4 + narrow_cost;
          // A tuning that asks for short atoms in the four-byte group gets them
          // wherever some can be.
          bool better = tuning.short_wide == 1 && short_wide_ != bool(mode) ? bool(mode) : cost < best_cost;
          if (better) {
            best_cost = cost;
            wide_.stride = keys4 ? s4 : 0;
            narrow_.stride = test == kHashedTriples ? s3 : expand ? sx : s2;
            narrow_.width = test == kHashedTriples ? 3 : 2;
            narrow_test_ = test;
            narrow_early_ = expand;
            short_wide_ = mode != 0;
            paired_first = mode == 2;
            n4 = a4, n2 = a2, n_early = expand ? early : 0, n_paired = paired;
            n4_short = extra;
          }
        }
      }
    }
    wide_.width = 4;
    // An early window is entered once for every byte that may precede the atom.
    uint32_t w4 = n4 * wide_.stride + uint32_t(n4_short),
             w2 = n2 * narrow_.stride + n_early * 255 + n_paired;
    keys = static_cast<uint64_t*>(alloc_.alloc(sizeof(uint64_t) * (uint64_t(w4) + w2 + 1)));
    tmp = static_cast<uint64_t*>(alloc_.alloc(sizeof(uint64_t) * (uint64_t(w4) + w2 + 1)));
    cand_ = static_cast<uint32_t*>(alloc_.alloc(sizeof(uint32_t) * (uint64_t(w4) + w2 + 1)));
    atoms_ = static_cast<uint64_t*>(alloc_.alloc(sizeof(uint64_t) * (uint64_t(w4) + w2 + 1)));
    popular = static_cast<uint32_t*>(alloc_.alloc(sizeof(uint32_t) * 65536));
    if (!keys || !tmp || !cand_ || !atoms_ || !popular) goto out;

    // keys: [wide windows][narrow windows], each sorted by key; the low word is
    // signature << 4 | (15 - (window offset + 3)): a window that starts before
    // its atom has an offset down to -3.
    // Pass 0 counts how many atoms use each window key, pass 1 picks each
    // atom's run of windows by those counts.
    uint32_t at[2] = {0, w4};
    memset(popular, 0, sizeof(uint32_t) * 65536);
    for (int pass = 0; pass < 2; ++pass) {
      for (uint32_t i = 0; i < sig_count_; ++i) {
        const Signature& s = sigs_[i];
        if (!s.atom) continue;
        uint32_t l = s.record->atom_length;
        const bool fits = wide_.stride && l >= wide_.stride + 3;
        Surroundings around;
        Join join[2];
        if (!fits && short_wide_ && surroundings(s, &around)) join_runs(around, wide_.stride, join);
        if (const Join& r = join[paired_first]; r.keys) {
          // Its windows reach past it: entered for every value of the bytes
          // they cover there. A run one short ends with a two-byte window.
          if (pass == 0) continue;
          reach_ = max_of(reach_, uint32_t(r.first + int32_t(wide_.stride) - 1));
          for (uint32_t j = 0; j < wide_.stride; ++j) {
            int32_t o = r.first + int32_t(j);
            uint64_t low = i << 4 | (15 - uint32_t(o + 3));
            if (j < r.count)
              window_each_key(around, o, [&](uint32_t key) { keys[at[0]++] = uint64_t(key) << 32 | low; });
            else
              keys[at[1]++] = uint64_t(window_key(s.atom + o, 2)) << 32 | low;
          }
          continue;
        }
        Group& g = fits ? wide_ : narrow_;
        uint32_t windows = l - g.width + 1;
        if (pass == 0) {
          if (windows > g.stride)
            for (uint32_t o = 0; o < windows; ++o)
              ++popular[popularity_slot(window_key(s.atom + o, g.width), g.width)];
          continue;
        }
        // The run of `stride` windows whose keys are least used elsewhere;
        // two-byte windows whose third byte is in the atom where the atom is
        // long enough for that.
        uint32_t usable = &g == &narrow_ && narrow_test_ == kPairsThird && l - 2 >= g.stride ? l - 2 : windows;
        int32_t first = 0;
        uint64_t best = ~uint64_t(0);
        for (uint32_t o = 0; o + g.stride <= usable; ++o) {
          uint64_t sum = 0;
          for (uint32_t j = 0; j < g.stride; ++j)
            sum += popular[popularity_slot(window_key(s.atom + o + j, g.width), g.width)];
          if (sum < best) best = sum, first = int32_t(o);
        }
        // Too short for the stride: the run starts with the window whose first
        // byte precedes the atom, entered for each value that byte may have.
        if (&g == &narrow_ && narrow_early_ && windows < g.stride) first = -1;
        reach_ = max_of(reach_, uint32_t(first + int32_t(g.stride) - 1));
        uint32_t& n = at[&g == &wide_ ? 0 : 1];
        for (uint32_t j = 0; j < g.stride; ++j) {
          int32_t o = first + int32_t(j);
          uint64_t low = i << 4 | (15 - uint32_t(o + 3));
          if (o >= 0) {
            keys[n++] = uint64_t(window_key(s.atom + o, g.width)) << 32 | low;
          } else {
            for (uint32_t x = 0; x < 256; ++x) keys[n++] = uint64_t(x | uint32_t(s.atom[0]) << 8) << 32 | low;
          }
        }
      }
    }
    radix_sort(keys, tmp, w4);
    radix_sort(keys + w4, tmp, w2);
    // Every signature's atom word (see check), read in signature order: the
    // groups take them in key order, where each record and atom read there
    // would be a miss in every cache: a million patterns loaded through the
    // image in 465 to 660 ms that way, 370 to 440 this way.
    alloc_.release(tmp);
    tmp = static_cast<uint64_t*>(alloc_.alloc(sizeof(uint64_t) * (uint64_t(sig_count_) + 1)));
    if (!tmp) goto out;
    for (uint32_t i = 0; i < sig_count_; ++i)
      if (sigs_[i].atom) tmp[i] = atom_word(sigs_[i].atom, sigs_[i].record->atom_length);
    if (w4 && !build_group(&wide_, keys, w4, 0, tmp, max_filter_bits, uint32_t(n4_short))) goto out;
    if (w2 && !build_group(&narrow_, keys + w4, w2, w4, tmp, max_filter_bits, 0)) goto out;
  }

  if (nh) {
    hashes_ = static_cast<HashEntry*>(alloc_.alloc(sizeof(HashEntry) * nh));
    alloc_.release(keys);
    alloc_.release(tmp);
    keys = static_cast<uint64_t*>(alloc_.alloc(sizeof(uint64_t) * nh));
    tmp = static_cast<uint64_t*>(alloc_.alloc(sizeof(uint64_t) * nh));
    if (!hashes_ || !keys || !tmp) goto out;
    uint32_t m = 0;
    for (uint32_t i = 0; i < sig_count_; ++i)
      if (sigs_[i].record->kind != vdb::kPattern)
        keys[m++] = uint64_t(sigs_[i].record->object_size) << 32 | i;
    radix_sort(keys, tmp, m);
    for (uint32_t i = 0; i < m; ++i)
      hashes_[i] = HashEntry{uint32_t(keys[i] >> 32), uint32_t(keys[i])};
    hash_count_ = m;
  }
  ok = true;
out:
  alloc_.release(keys);
  alloc_.release(tmp);
  alloc_.release(popular);
  if (!ok) release();
  return ok;
}

void Matcher::release() {
  if (alloc_.release) {
    alloc_.release(sigs_);
    alloc_.release(cand_);
    alloc_.release(atoms_);
    alloc_.release(const_cast<uint64_t*>(wide_.filter));
    alloc_.release(const_cast<uint64_t*>(wide_.confirm));
    alloc_.release(const_cast<Bucket*>(wide_.table));
    alloc_.release(const_cast<uint64_t*>(narrow_.filter));
    alloc_.release(const_cast<Bucket*>(narrow_.table));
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
  for (uint32_t slot = first_slot(key, mask);; slot = (slot + 1) & mask) {
    const Bucket& b = table[slot];
    if (b.count == 0) return nullptr;
    if (b.key == key) return &b;
  }
}

bool Matcher::verify(uint32_t sig, const uint8_t* buf, uint32_t len, uint32_t p, uint64_t base,
                     const ScanContext& ctx, uint64_t* start, uint64_t* end) const {
  const Signature& s = sigs_[sig];
  const vdb::Record& r = *s.record;
  if (!s.atom) return false;  // not entered in the filters: never matched
  Segment seg[vdb::kMaxSegments];
  Walk w{buf, len, base, seg, segment_count(s.code), 0, 0, ~uint64_t(0)};
  if (!sound_pattern(r, w.nseg)) return false;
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

// Candidates of a window found at q: their atoms start at q minus the window's
// offset (negative for a window that starts before it), and count only when
// that start lies in [from, to).
bool Matcher::check(const Bucket* b, const uint8_t* buf, uint32_t len, uint32_t q, uint32_t from,
                    uint32_t to, uint64_t base, const ScanContext& ctx, HitFn hit,
                    void* user) const {
  for (uint32_t i = 0; i < b->count; ++i) {
    uint32_t c = cand_[b->first + i], sig = c >> 4, shifted = c & 15;  // offset + 3
    if (q + 3 < shifted || q + 3 - shifted < from || q + 3 - shifted >= to) continue;
    uint32_t p = q + 3 - shifted;
    // The atom's first bytes, kept beside its candidate, are compared there
    // (verify compares the rest): most candidates fail on them, and each would
    // otherwise cost its signature's entry, record and atom from memory, one
    // after another.
    const uint64_t a = atoms_[b->first + i];
    const uint32_t kept = uint32_t(a >> 56);
    if (p + kept > len) continue;
    uint64_t got = 0;
    if (p + 8 <= len)
      got = load64(buf + p);
    else
      for (uint32_t j = 0; j < kept; ++j) got |= uint64_t(buf[p + j]) << (8 * j);
    if ((got ^ a) & ((uint64_t(1) << (8 * kept)) - 1)) continue;
    if (!active(sigs_[sig], ctx)) continue;
    uint64_t start, end;
    if (verify(sig, buf, len, p, base, ctx, &start, &end) && !hit(user, sig, start, end))
      return false;
  }
  return true;
}

// The windows of group g at the block's positions from p on, W bytes wide.
template <uint32_t W>
bool Matcher::probe(const Group& g, const uint8_t* buf, uint32_t len, uint32_t p, uint32_t from,
                    uint32_t to, uint64_t base, const ScanContext& ctx, HitFn hit,
                    void* user) const {
  for (uint32_t q = p; q < p + 4; q += g.stride) {
    uint32_t key;
    if (q + W <= len) {
      key = window_key(buf + q, W);
    } else {
      // Only a short atom's run in the four-byte group has windows that may
      // reach past the end of a match, and their bytes there take every value:
      // zeros stand in for the ones past the buffer's end.
      if (W != 4 || q >= len) break;
      key = 0;
      for (uint32_t j = 0; q + j < len; ++j) key |= uint32_t(buf[q + j]) << (8 * j);
    }
    uint64_t pass = 0;
    if constexpr (W == 2) {
      if (narrow_test_ != kPairsThird) {
        pass = reinterpret_cast<const uint8_t*>(g.filter)[key];
      } else {
        // Past the buffer's end only windows without a third byte can match,
        // and those set every bit of their word.
        uint32_t word = reinterpret_cast<const uint32_t*>(g.filter)[key];
        pass = q + 2 < len ? (word >> (buf[q + 2] & 31)) & 1 : word == ~uint32_t(0);
      }
    } else if (g.key_bits == 2) {
      wide_test<2>(pass, g.filter, g.word_mask, key);
    } else {
      wide_test(pass, g.filter, g.word_mask, key);
    }
    if (!pass) continue;
    if (W == 4 && g.confirm) {
      const uint64_t m = confirm_mix(key), bits = confirm_bits(m);
      if ((g.confirm[confirm_word(m, g.confirm_mask)] & bits) != bits) continue;
    }
    const Bucket* b = find(g.table, g.table_mask, key);
    if (b && !check(b, buf, len, q, from, to, base, ctx, hit, user))
      return false;
  }
  return true;
}

// One block of four positions at p, exactly: the slow path behind the filters'
// rare passes, and for the last blocks of a buffer.
bool Matcher::block(const uint8_t* buf, uint32_t len, uint32_t p, uint32_t from, uint32_t to,
                    uint64_t base, const ScanContext& ctx, HitFn hit, void* user) const {
  if (wide_.stride && !probe<4>(wide_, buf, len, p, from, to, base, ctx, hit, user)) return false;
  if (!narrow_.stride) return true;
  return narrow_.width == 3 ? probe<3>(narrow_, buf, len, p, from, to, base, ctx, hit, user)
                            : probe<2>(narrow_, buf, len, p, from, to, base, ctx, hit, user);
}

// A block that passes waits until kHeld more have: what its four-byte windows
// look up first, the second filter's words or else the table's buckets, is
// fetched ahead and comes from memory while the scan goes on, where looking at
// once stalled it on each. Blocks are still looked at in their order, and a
// hit that stops the scan stops it there. Vector path: at a million patterns
// (1 in 180 windows of random data passes the half filter) random data
// scanned 25 % faster, binaries 10 %, text as fast; at 100 000 (a 2 MiB
// filter, 1 in 350 windows, buckets in 12 MiB) random data 9 to 16 % faster,
// binaries 3 to 5 %, text as fast; 1 000 and 10 000, whose tables and second
// filter are in the cache, as fast. The scalar and hashed paths, at a million:
// random data 20 to 23 % faster, binaries 2 to 3 %.
bool Matcher::hold(Held& h, const uint8_t* buf, uint32_t len, uint32_t q, uint32_t from,
                   uint32_t to, uint64_t base, const ScanContext& ctx, HitFn hit,
                   void* user) const {
  for (uint32_t j = 0; wide_.stride && j < 4 && q + j + 4 <= len; j += wide_.stride) {
    const uint32_t key = load32(buf + q + j);
    if (wide_.confirm)
      __builtin_prefetch(&wide_.confirm[confirm_word(confirm_mix(key), wide_.confirm_mask)]);
    else
      __builtin_prefetch(&wide_.table[first_slot(key, wide_.table_mask)]);
  }
  if (h.count == kHeld) {
    --h.count;
    if (!block(buf, len, h.block[h.first++ % kHeld], from, to, base, ctx, hit, user)) return false;
  }
  h.block[(h.first + h.count++) % kHeld] = q;
  return true;
}

bool Matcher::release(Held& h, const uint8_t* buf, uint32_t len, uint32_t from, uint32_t to,
                      uint64_t base, const ScanContext& ctx, HitFn hit, void* user) const {
  for (; h.count; --h.count)
    if (!block(buf, len, h.block[h.first++ % kHeld], from, to, base, ctx, hit, user)) return false;
  return true;
}

bool Matcher::window(const uint8_t* buf, uint32_t len, uint32_t q, uint32_t key, uint32_t from,
                     uint32_t to, uint64_t base, const ScanContext& ctx, HitFn hit,
                     void* user) const {
  if (wide_.confirm) {
    const uint64_t m = confirm_mix(key), bits = confirm_bits(m);
    if ((wide_.confirm[confirm_word(m, wide_.confirm_mask)] & bits) != bits) return true;
  }
  const Bucket* b = find(wide_.table, wide_.table_mask, key);
  return !b || check(b, buf, len, q, from, to, base, ctx, hit, user);
}

// Where the scan loop knows which of a block's windows passed, as the vector
// loop does with four-byte windows alone, those wait instead of the block:
// block() would test each of its windows again, and its branches on them
// are as good as random. A million patterns, through the image: random data
// 8 to 11 % faster (matcher alone 9 %), text as fast; 1 000 and 100 000
// patterns as fast, within this machine's noise.
bool Matcher::hold_window(Held& h, const uint8_t* buf, uint32_t len, uint32_t q, uint32_t from,
                          uint32_t to, uint64_t base, const ScanContext& ctx, HitFn hit,
                          void* user) const {
  const uint32_t key = load32(buf + q);
  if (wide_.confirm)
    __builtin_prefetch(&wide_.confirm[confirm_word(confirm_mix(key), wide_.confirm_mask)]);
  else
    __builtin_prefetch(&wide_.table[first_slot(key, wide_.table_mask)]);
  if (h.count == kHeld) {
    --h.count;
    const uint32_t i = h.first++ % kHeld;
    if (!window(buf, len, h.block[i], h.key[i], from, to, base, ctx, hit, user)) return false;
  }
  const uint32_t i = (h.first + h.count++) % kHeld;
  h.block[i] = q;
  h.key[i] = key;
  return true;
}

bool Matcher::release_windows(Held& h, const uint8_t* buf, uint32_t len, uint32_t from,
                              uint32_t to, uint64_t base, const ScanContext& ctx, HitFn hit,
                              void* user) const {
  for (; h.count; --h.count) {
    const uint32_t i = h.first++ % kHeld;
    if (!window(buf, len, h.block[i], h.key[i], from, to, base, ctx, hit, user)) return false;
  }
  return true;
}

template <uint32_t S4, uint32_t S2, uint32_t N, uint32_t K>
bool Matcher::scan_blocks(const uint8_t* buf, uint32_t len, uint32_t p, uint32_t from,
                          uint32_t to, uint64_t base, const ScanContext& ctx, HitFn hit,
                          void* user) const {
  const uint64_t* f4 = wide_.filter;
  const uint64_t* f2 = narrow_.filter;
  const uint64_t mask = wide_.word_mask, mask2 = narrow_.word_mask;
  // Counts into r the windows of the block at `at` that pass, or with no narrow
  // tests shifts their results in. Each window is loaded apart: a load costs
  // less than the moves and masks that would cut it out of one wide load, and
  // the narrow test's result starts the count the wide tests add to.
  auto test = [&](uint64_t& r, const uint8_t* at) {
    if constexpr (S2 != 0) {
      for (uint32_t j = 0; j < 4; j += S2) {
        if constexpr (N == kHashedTriples)
          wide_test(r, f2, mask2, load32(at + j) & 0xFFFFFF);
        else if constexpr (N == kPairsThird)
          narrow_test<true>(r, f2, load16(at + j) | uint64_t(at[j + 2]) << 16);
        else
          narrow_test<false>(r, f2, load16(at + j));
      }
    }
    if constexpr (S4 != 0) {
      for (uint32_t j = 0; j < 4; j += S4) wide_test<K, S2 == 0>(r, f4, mask, load32(at + j));
    }
  };
  // Blocks start at multiples of four from the buffer's start; an atom starting
  // at `to` - 1 may have its tested window as far as the last of its run. The
  // fast loop takes four blocks per round and needs four bytes beyond them.
  uint32_t end = to + reach_;
  uint32_t fast_end = min_of(end, len >= 4 ? len - 4 : 0);  // blocks below it can load 8 bytes
  uint32_t rounds = fast_end > p ? (fast_end - p) / 16 : 0;
  // With four-byte windows alone a round's tests leave their bits in one
  // register, the first block's highest: a register per block took four more
  // to zero and three ors (bench/compare's 1 000 patterns: 38 instructions a
  // round for 33, 8 % faster). Beside narrow tests it lost (matcher_bench's
  // 1 000 patterns, text 5 % slower, a register per group as well), and each
  // block keeps its own.
  constexpr uint32_t kTests = S4 ? 4 / S4 : 0, kBlockBits = (1u << kTests) - 1;
  Held held;
  for (const uint8_t* at = buf + p; rounds; --rounds, at += 16) {
    uint32_t q = uint32_t(at - buf);
    if constexpr (S2 == 0) {
      uint64_t r = 0;
      test(r, at);
      test(r, at + 4);
      test(r, at + 8);
      test(r, at + 12);
      if (__builtin_expect(r != 0, 0)) {
        for (uint32_t k = 0; k < 4; ++k)
          if (((r >> ((3 - k) * kTests)) & kBlockBits) &&
              !hold(held, buf, len, q + 4 * k, from, to, base, ctx, hit, user))
            return false;
      }
    } else {
      uint64_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
      test(r0, at);
      test(r1, at + 4);
      test(r2, at + 8);
      test(r3, at + 12);
      if (__builtin_expect((r0 | r1 | r2 | r3) != 0, 0)) {
        if ((r0 && !hold(held, buf, len, q, from, to, base, ctx, hit, user)) ||
            (r1 && !hold(held, buf, len, q + 4, from, to, base, ctx, hit, user)) ||
            (r2 && !hold(held, buf, len, q + 8, from, to, base, ctx, hit, user)) ||
            (r3 && !hold(held, buf, len, q + 12, from, to, base, ctx, hit, user)))
          return false;
      }
    }
  }
  if (!release(held, buf, len, from, to, base, ctx, hit, user)) return false;
  p += (fast_end > p ? (fast_end - p) / 16 : 0) * 16;
  for (; p < end && p < len; p += 4)
    if (!block(buf, len, p, from, to, base, ctx, hit, user)) return false;
  return true;
}

#if defined(NV_VECTOR)
namespace {

#define NV_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Dword lane i of the result is 1 when the four-byte window in lane i of k
// passes the wide filter: the filter words of the even and odd lanes are
// gathered apart, as the word index needs the 64-bit product.
// Bit 0 of each 64-bit lane: both bits of a two-bit key k, the second
// numbered by its product m, are set in its word w.
NV_AVX2 __m256i both_bits(__m256i w, __m256i k, __m256i m) {
  const __m256i bit = _mm256_set1_epi64x(63);
  return _mm256_and_si256(_mm256_srlv_epi64(w, _mm256_and_si256(k, bit)),
                          _mm256_srlv_epi64(w, _mm256_and_si256(_mm256_srli_epi64(m, 34), bit)));
}

template <uint32_t K>
NV_AVX2 __m256i wide_lanes(__m256i k, const long long* filter, __m256i word_mask) {
  const __m256i mul = _mm256_set1_epi64x(0x5BD1E995);
  const __m256i bit = _mm256_set1_epi64x(63);
  const __m256i one = _mm256_set1_epi64x(1);
  __m256i odd = _mm256_srli_epi64(k, 32);
  __m256i me = _mm256_mul_epu32(k, mul), mo = _mm256_mul_epu32(odd, mul);
  __m256i we = _mm256_i64gather_epi64(filter, _mm256_and_si256(_mm256_srli_epi64(me, 40), word_mask), 8);
  __m256i wo = _mm256_i64gather_epi64(filter, _mm256_and_si256(_mm256_srli_epi64(mo, 40), word_mask), 8);
  __m256i be, bo;
  if constexpr (K == 1) {
    be = _mm256_srlv_epi64(we, _mm256_and_si256(k, bit));
    bo = _mm256_srlv_epi64(wo, _mm256_and_si256(odd, bit));
  } else {
    be = both_bits(we, k, me);
    bo = both_bits(wo, odd, mo);
  }
  return _mm256_or_si256(_mm256_and_si256(be, one), _mm256_slli_epi64(_mm256_and_si256(bo, one), 32));
}

// The same for the narrow window in the low bytes of each lane: the map's byte
// of its first two, or its word's bit of the third's low five.
template <bool kThird>
NV_AVX2 __m256i narrow_lanes(__m256i k, const int* filter) {
  __m256i key = _mm256_and_si256(k, _mm256_set1_epi32(0xFFFF));
  if constexpr (!kThird) {
    // The dword that holds the key's byte, shifted down by the byte's place.
    __m256i v = _mm256_i32gather_epi32(filter, _mm256_srli_epi32(key, 2), 4);
    __m256i at = _mm256_slli_epi32(_mm256_and_si256(key, _mm256_set1_epi32(3)), 3);
    return _mm256_and_si256(_mm256_srlv_epi32(v, at), _mm256_set1_epi32(0xFF));
  } else {
    __m256i v = _mm256_i32gather_epi32(filter, key, 4);
    __m256i n = _mm256_and_si256(_mm256_srli_epi32(k, 16), _mm256_set1_epi32(31));
    return _mm256_and_si256(_mm256_srlv_epi32(v, n), _mm256_set1_epi32(1));
  }
}

// Bit 0 of each 64-bit lane: every bit that the product m numbers is set in
// the confirming filter's word w (see confirm_bits).
NV_AVX2 __m256i confirm_all(__m256i w, __m256i m) {
  const __m256i bit = _mm256_set1_epi64x(63);
  const __m256i b0 = _mm256_srlv_epi64(w, _mm256_and_si256(_mm256_srli_epi64(m, 34), bit));
  const __m256i b1 = _mm256_srlv_epi64(w, _mm256_and_si256(_mm256_srli_epi64(m, 28), bit));
  const __m256i b2 = _mm256_srlv_epi64(w, _mm256_and_si256(_mm256_srli_epi64(m, 22), bit));
  return _mm256_and_si256(_mm256_and_si256(_mm256_and_si256(b0, b1), b2), _mm256_set1_epi64x(1));
}

// The confirming filter's words of the keys in k's lanes, even lanes in
// out[0..3] and odd ones in out[4..7].
NV_AVX2 void confirm_words(__m256i k, __m256i word_mask, uint64_t* out) {
  const __m256i mul = _mm256_set1_epi64x(0x9E3779B1);
  __m256i me = _mm256_mul_epu32(k, mul), mo = _mm256_mul_epu32(_mm256_srli_epi64(k, 32), mul);
  _mm256_store_si256(reinterpret_cast<__m256i*>(out),
                     _mm256_and_si256(_mm256_srli_epi64(me, 40), word_mask));
  _mm256_store_si256(reinterpret_cast<__m256i*>(out + 4),
                     _mm256_and_si256(_mm256_srli_epi64(mo, 40), word_mask));
}

// Dword lane i of the result is 1 when the key in lane i of k passes the
// confirming filter.
NV_AVX2 __m256i confirm_lanes(__m256i k, const long long* filter, __m256i word_mask) {
  const __m256i mul = _mm256_set1_epi64x(0x9E3779B1);
  __m256i me = _mm256_mul_epu32(k, mul), mo = _mm256_mul_epu32(_mm256_srli_epi64(k, 32), mul);
  __m256i we =
      _mm256_i64gather_epi64(filter, _mm256_and_si256(_mm256_srli_epi64(me, 40), word_mask), 8);
  __m256i wo =
      _mm256_i64gather_epi64(filter, _mm256_and_si256(_mm256_srli_epi64(mo, 40), word_mask), 8);
  return _mm256_or_si256(confirm_all(we, me), _mm256_slli_epi64(confirm_all(wo, mo), 32));
}

// The same sixteen lanes at a time, with AVX-512: bit i of the result is
// set when the four-byte window in dword lane i of k passes the wide filter.
// GCC 12's AVX-512 headers leave registers "undefined" on purpose, which
// -Wmaybe-uninitialized takes for a fault.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define NV_AVX512 \
  __attribute__((target("avx2,avx512f,avx512bw,avx512vbmi,bmi2"), always_inline)) inline
template <uint32_t K>
NV_AVX512 __mmask16 wide_mask16(__m512i k, const long long* filter, __m512i word_mask) {
  const __m512i mul = _mm512_set1_epi64(0x5BD1E995);
  const __m512i bit = _mm512_set1_epi64(63);
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i odd = _mm512_srli_epi64(k, 32);
  const __m512i me = _mm512_mul_epu32(k, mul), mo = _mm512_mul_epu32(odd, mul);
  const __m512i we =
      _mm512_i64gather_epi64(_mm512_and_si512(_mm512_srli_epi64(me, 40), word_mask), filter, 8);
  const __m512i wo =
      _mm512_i64gather_epi64(_mm512_and_si512(_mm512_srli_epi64(mo, 40), word_mask), filter, 8);
  // The key's bits, then those the word lacks.
  __m512i be = _mm512_sllv_epi64(one, _mm512_and_si512(k, bit));
  __m512i bo = _mm512_sllv_epi64(one, _mm512_and_si512(odd, bit));
  if constexpr (K == 2) {
    be = _mm512_or_si512(be,
                         _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(me, 34), bit)));
    bo = _mm512_or_si512(bo,
                         _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(mo, 34), bit)));
  }
  be = _mm512_andnot_si512(we, be);
  bo = _mm512_andnot_si512(wo, bo);
  return __mmask16(_pdep_u32(_mm512_testn_epi64_mask(be, be), 0x5555) |
                   _pdep_u32(_mm512_testn_epi64_mask(bo, bo), 0xAAAA));
}
// Queues the windows of k that pass the wide filter, with their positions q.
template <uint32_t K>
NV_AVX512 void queue_passes(__m512i k, __m512i q, const long long* filter, __m512i word_mask,
                            uint32_t* keys, uint32_t* at, uint32_t& tail) {
  const __mmask16 m = wide_mask16<K>(k, filter, word_mask);
  _mm512_storeu_si512(keys + tail, _mm512_maskz_compress_epi32(m, k));
  _mm512_storeu_si512(at + tail, _mm512_maskz_compress_epi32(m, q));
  tail += uint32_t(__builtin_popcount(m));
}
#undef NV_AVX512
#pragma GCC diagnostic pop

#undef NV_AVX2

}  // namespace

template <uint32_t S4, uint32_t S2, uint32_t N, uint32_t K>
__attribute__((target("avx2"))) bool Matcher::scan_vector(const uint8_t* buf, uint32_t len,
                                                          uint32_t from, uint32_t to,
                                                          uint64_t base, const ScanContext& ctx,
                                                          HitFn hit, void* user) const {
  const auto* f4 = reinterpret_cast<const long long*>(wide_.filter);
  const auto* f2 = reinterpret_cast<const int*>(narrow_.filter);
  const auto* f3 = reinterpret_cast<const long long*>(narrow_.filter);
  const __m256i word_mask = _mm256_set1_epi64x(int64_t(wide_.word_mask));
  const __m256i word_mask2 = _mm256_set1_epi64x(int64_t(narrow_.word_mask));
  const __m256i low3 = _mm256_set1_epi32(0xFFFFFF);
  Held held;
  // Positions p .. p + 31 per round: lane i of the load at p + j holds the
  // window at p + 4i + j, so blocks and lanes coincide. The loads reach 35
  // bytes past p; the scalar loop's own limit keeps them in the buffer.
  uint32_t p = from & ~3u, end = to + reach_;
  uint32_t fast_end = min_of(end, len >= 4 ? len - 4 : 0);
  for (; fast_end >= 32 && p <= fast_end - 32; p += 32) {
    __m256i lanes = _mm256_setzero_si256();
    __m256i wide_at[4];  // four-byte windows alone: the lanes of each offset
    for (uint32_t j = 0; j < 4; ++j) {
      bool wide = S4 != 0 && j % (S4 ? S4 : 1) == 0, narrow = S2 != 0 && j % (S2 ? S2 : 1) == 0;
      if (!wide && !narrow) continue;
      __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + p + j));
      if (wide) {
        const __m256i w = wide_lanes<K>(k, f4, word_mask);
        if constexpr (S2 == 0) wide_at[j] = w;
        lanes = _mm256_or_si256(lanes, w);
      }
      if (narrow && N == kHashedTriples)
        lanes = _mm256_or_si256(lanes, wide_lanes<1>(_mm256_and_si256(k, low3), f3, word_mask2));
      else if (narrow)
        lanes = _mm256_or_si256(lanes, narrow_lanes<N == kPairsThird>(k, f2));
    }
    if (__builtin_expect(!_mm256_testz_si256(lanes, lanes), 0)) {
      if constexpr (S2 == 0) {
        // Bit 4i + j: the window at p + 4i + j passed.
        uint32_t windows = 0;
        for (uint32_t j = 0; j < 4; j += S4) {
          __m256i none = _mm256_cmpeq_epi32(wide_at[j], _mm256_setzero_si256());
          uint32_t m = ~uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(none))) & 0xFF;
          for (; m; m &= m - 1) windows |= 1u << (4 * __builtin_ctz(m) + j);
        }
        for (; windows; windows &= windows - 1)
          if (!hold_window(held, buf, len, p + __builtin_ctz(windows), from, to, base, ctx, hit,
                           user))
            return false;
        continue;
      }
      __m256i zero = _mm256_cmpeq_epi32(lanes, _mm256_setzero_si256());
      uint32_t blocks = ~uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(zero))) & 0xFF;
      for (; blocks; blocks &= blocks - 1)
        if (!hold(held, buf, len, p + 4 * __builtin_ctz(blocks), from, to, base, ctx, hit, user))
          return false;
    }
  }
  if (!(S2 == 0 ? release_windows(held, buf, len, from, to, base, ctx, hit, user)
                : release(held, buf, len, from, to, base, ctx, hit, user)))
    return false;
  return scan_blocks<S4, S2, N, K>(buf, len, p, from, to, base, ctx, hit, user);
}

// Four-byte windows at every position, or every second, behind a halved
// filter, with AVX-512. At a million patterns the full filter (8 MiB) lies
// beyond the second-level cache, and testing every window there took most
// of the scan. The halved filter is held to half that cache instead (see
// build_group) and lets about one window of random data in 20 through.
// Those are packed, in position order, into a queue of keys and positions;
// the full filter's words of eight queued windows are fetched ahead, and
// tested a round later, by then in the cache: a gather that misses holds up
// everything behind it until it retires. The few that pass look up their
// bucket there and then. Where both filters fit the cache (100 000
// patterns), the queue still saves the branches on every pass.
// Lane i of a round's key vector is the window at p + S4 * i, spread from
// the bytes at p by a byte permutation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <uint32_t S4, uint32_t K>
__attribute__((target("avx2,avx512f,avx512bw,avx512vbmi,bmi2"))) bool Matcher::scan_staged(
    const uint8_t* buf, uint32_t len, uint32_t from, uint32_t to, uint64_t base,
    const ScanContext& ctx, HitFn hit, void* user) const {
  // Byte 4i + b of the key vector: byte S4 * i + b of the loaded bytes.
  alignas(64) static constexpr struct Spread {
    uint8_t index[64];
    constexpr Spread() : index() {
      for (uint32_t i = 0; i < 64; ++i) index[i] = uint8_t(S4 * (i / 4) + i % 4);
    }
  } kSpread;
  const __m512i spread = _mm512_load_si512(kSpread.index);
  const __m512i lane =
      _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                         _mm512_set1_epi32(S4));
  const auto* f4 = reinterpret_cast<const long long*>(wide_.filter);
  const auto* fc = reinterpret_cast<const long long*>(wide_.confirm);
  const __m512i word_mask = _mm512_set1_epi64(int64_t(wide_.word_mask));
  const __m256i confirm_mask = _mm256_set1_epi64x(int64_t(wide_.confirm_mask));
  // The queue runs from `head` to `tail`; a round adds up to 32. Windows
  // queued before it (up to `ready`) have their words fetched, eight at a
  // time (up to `fetched`), and are tested a round after that. Nor is a batch
  // loaded right after its entries were stored in pieces, which would wait
  // for every piece to reach the cache.
  constexpr uint32_t kQueue = 256;
  uint32_t keys[kQueue + 16], at[kQueue + 16], head = 0, fetched = 0, ready = 0, tail = 0;
  alignas(32) uint64_t words[8];
  // The loads reach 47 (S4 = 1) or 63 bytes past p; the scalar loop's own
  // limit keeps them in the buffer.
  constexpr uint32_t kSlack = S4 == 1 ? 16 : 32;
  uint32_t p = from & ~3u, end = to + reach_;
  uint32_t fast_end = min_of(end, len >= kSlack ? len - kSlack : 0);
  for (; fast_end >= 32 && p <= fast_end - 32; p += 32) {
    for (; head + 8 <= fetched; head += 8) {
      const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + head));
      const __m256i c = confirm_lanes(k, fc, confirm_mask);
      uint32_t m = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(c, 31))));
      for (; m; m &= m - 1) {
        const uint32_t j = head + __builtin_ctz(m);
        const Bucket* b = find(wide_.table, wide_.table_mask, keys[j]);
        if (b && !check(b, buf, len, at[j], from, to, base, ctx, hit, user)) return false;
      }
    }
    for (; fetched + 8 <= ready; fetched += 8) {
      confirm_words(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + fetched)),
                    confirm_mask, words);
      for (uint32_t i = 0; i < 8; ++i) __builtin_prefetch(fc + words[i]);
    }
    if (tail > kQueue - 32) {
      for (uint32_t j = head; j < tail; ++j) keys[j - head] = keys[j], at[j - head] = at[j];
      fetched -= head, ready -= head, tail -= head;
      head = 0;
    }
    ready = tail;
    if constexpr (S4 == 1) {
      for (uint32_t g = 0; g < 32; g += 16) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + p + g));
        const __m512i k = _mm512_permutexvar_epi8(spread, _mm512_zextsi256_si512(bytes));
        const __m512i q = _mm512_add_epi32(_mm512_set1_epi32(int32_t(p + g)), lane);
        queue_passes<K>(k, q, f4, word_mask, keys, at, tail);
      }
    } else {
      const __m512i k = _mm512_permutexvar_epi8(spread, _mm512_loadu_si512(buf + p));
      const __m512i q = _mm512_add_epi32(_mm512_set1_epi32(int32_t(p)), lane);
      queue_passes<K>(k, q, f4, word_mask, keys, at, tail);
    }
  }
  // The last few one by one, as the scalar loop would.
  for (uint32_t j = head; j < tail; ++j)
    if (!window(buf, len, at[j], keys[j], from, to, base, ctx, hit, user)) return false;
  return scan_blocks<S4, 0, kPairs, K>(buf, len, p, from, to, base, ctx, hit, user);
}
#pragma GCC diagnostic pop

// Four-byte windows alone, where gathers are slow: a round's 32 positions are
// hashed eight at a time in vector lanes, and each window's filter word is
// loaded and tested as the scalar loop does, its result shifted into one
// register. A test is then an extract, two loads and the bit test, where the
// scalar loop also loads, multiplies, shifts and masks: bench/compare's 1 000
// patterns (this EPYC, family 17h) scanned text 8 % faster and binaries 5 %,
// random data 2 to 4 % slower; 100 000: random data and binaries 4 to 5 % faster.
// Beside narrow tests it was 3 % slower (10 000), and those keep the scalar loop.
template <uint32_t S4, uint32_t K>
__attribute__((target("avx2"))) bool Matcher::scan_hashed(const uint8_t* buf, uint32_t len,
                                                          uint32_t from, uint32_t to,
                                                          uint64_t base, const ScanContext& ctx,
                                                          HitFn hit, void* user) const {
  const uint64_t* f4 = wide_.filter;
  const __m256i mul = _mm256_set1_epi64x(0x5BD1E995);
  const __m256i word_mask = _mm256_set1_epi64x(int64_t(wide_.word_mask));
  constexpr uint32_t kTests = 4 / S4, kBlockBits = (1u << kTests) - 1;
  // Per window offset t in a block: the word numbers of blocks 0, 2, 4, 6 and
  // then 1, 3, 5, 7 (the even and odd lanes' products), and the products >> 34.
  alignas(32) uint64_t word[kTests][8], second[kTests][8];
  Held held;
  // As in scan_vector: the loads reach 35 bytes past p, within the scalar
  // loop's limit.
  uint32_t p = from & ~3u, end = to + reach_;
  uint32_t fast_end = min_of(end, len >= 4 ? len - 4 : 0);
  for (; fast_end >= 32 && p <= fast_end - 32; p += 32) {
    const uint8_t* at = buf + p;
#pragma GCC unroll 4
    for (uint32_t t = 0; t < kTests; ++t) {
      __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + t * S4));
      __m256i even = _mm256_mul_epu32(k, mul), odd = _mm256_mul_epu32(_mm256_srli_epi64(k, 32), mul);
      _mm256_store_si256(reinterpret_cast<__m256i*>(&word[t][0]),
                         _mm256_and_si256(_mm256_srli_epi64(even, 40), word_mask));
      _mm256_store_si256(reinterpret_cast<__m256i*>(&word[t][4]),
                         _mm256_and_si256(_mm256_srli_epi64(odd, 40), word_mask));
      if constexpr (K == 2) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(&second[t][0]), _mm256_srli_epi64(even, 34));
        _mm256_store_si256(reinterpret_cast<__m256i*>(&second[t][4]), _mm256_srli_epi64(odd, 34));
      }
    }
    // Unrolled, the stores become register extracts.
    uint64_t r = 0;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < 8; ++i) {
      const uint32_t lane = (i & 1) * 4 + i / 2;
#pragma GCC unroll 4
      for (uint32_t t = 0; t < kTests; ++t)
        word_test<K, true>(r, f4[word[t][lane]], load32(at + 4 * i + t * S4),
                           K == 2 ? second[t][lane] : 0);  // one bit a key: `second` is unset
    }
    if (__builtin_expect(r != 0, 0)) {
      for (uint32_t i = 0; i < 8; ++i)
        if (((r >> ((7 - i) * kTests)) & kBlockBits) &&
            !hold(held, buf, len, p + 4 * i, from, to, base, ctx, hit, user))
          return false;
    }
  }
  if (!release(held, buf, len, from, to, base, ctx, hit, user)) return false;
  return scan_blocks<S4, 0, kPairs, K>(buf, len, p, from, to, base, ctx, hit, user);
}
#endif

bool Matcher::scan(const uint8_t* buf, uint32_t len, uint32_t from, uint32_t to, uint64_t base,
                   const ScanContext& ctx, HitFn hit, void* user) const {
  to = min_of(to, len);
  if (from >= to || (!wide_.stride && !narrow_.stride)) return true;
#if defined(NV_VECTOR)
#define NV_VECTOR_SCAN(a, b, n, k)                                                       \
  if constexpr ((a == 1 || a == 2) && b == 0)                                            \
    if (staged_) return scan_staged<a, k>(buf, len, from, to, base, ctx, hit, user);     \
  if (vector_) return scan_vector<a, b, n, k>(buf, len, from, to, base, ctx, hit, user); \
  if constexpr (b == 0 && a != 0)                                                        \
    if (hashed_) return scan_hashed<a, k>(buf, len, from, to, base, ctx, hit, user);
#else
#define NV_VECTOR_SCAN(a, b, n, k)
#endif
  // A window that starts before its atom does so by less than its stride, so
  // it never lies before the first tested position (see short_run).
  const uint32_t first = from & ~3u;
  // The narrow test matters only where there are narrow windows.
  const uint32_t test = narrow_.stride ? narrow_test_ : uint32_t(kPairs);
  // Two bits per key only in a four-byte filter (see two_bits).
  const uint32_t key_bits = wide_.stride ? wide_.key_bits : 1;
#define NV_SCAN(a, b, n, k)                                                                       \
  if (wide_.stride == a && narrow_.stride == b && test == n && key_bits == k) {                    \
    NV_VECTOR_SCAN(a, b, n, k)                                                                    \
    return scan_blocks<a, b, n, k>(buf, len, first, from, to, base, ctx, hit, user);              \
  }
#define NV_NARROW(a, b)                                                               \
  NV_SCAN(a, b, kPairs, 1) NV_SCAN(a, b, kPairsThird, 1) NV_SCAN(a, b, kHashedTriples, 1) \
  if constexpr (a != 0) {                                                             \
    NV_SCAN(a, b, kPairs, 2) NV_SCAN(a, b, kPairsThird, 2) NV_SCAN(a, b, kHashedTriples, 2) \
  }
  NV_SCAN(4, 0, kPairs, 1)
  NV_SCAN(2, 0, kPairs, 1)
  NV_SCAN(1, 0, kPairs, 1)
  NV_SCAN(4, 0, kPairs, 2)
  NV_SCAN(2, 0, kPairs, 2)
  NV_SCAN(1, 0, kPairs, 2)
  NV_NARROW(4, 4)
  NV_NARROW(4, 2)
  NV_NARROW(4, 1)
  NV_NARROW(2, 4)
  NV_NARROW(2, 2)
  NV_NARROW(2, 1)
  NV_NARROW(1, 4)
  NV_NARROW(1, 2)
  NV_NARROW(1, 1)
  NV_NARROW(0, 4)
  NV_NARROW(0, 2)
  NV_NARROW(0, 1)
#undef NV_NARROW
#undef NV_SCAN
#undef NV_VECTOR_SCAN
  // Every choice the build makes has its loop above; were one missed, block by
  // block still finds all there is, only slower.
  for (uint32_t p = first; p < to + reach_ && p < len; p += 4)
    if (!block(buf, len, p, from, to, base, ctx, hit, user)) return false;
  return true;
}

uint32_t Matcher::first_hash(uint64_t size) const {
  uint32_t lo = 0, hi = hash_count_;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (hashes_[mid].size < size)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

bool Matcher::wants_hashes(uint64_t size, bool* md5, bool* sha256) const {
  *md5 = *sha256 = false;
  if (size > 0xFFFFFFFFu) return false;
  for (uint32_t i = first_hash(size); i < hash_count_ && hashes_[i].size == size; ++i) {
    if (sigs_[hashes_[i].sig].record->kind == vdb::kMd5)
      *md5 = true;
    else
      *sha256 = true;
  }
  return *md5 || *sha256;
}

bool Matcher::match_hashes(uint64_t size, const uint8_t* md5, const uint8_t* sha256,
                           const ScanContext& ctx, HitFn hit, void* user) const {
  for (uint32_t i = first_hash(size); i < hash_count_ && hashes_[i].size == size; ++i) {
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
