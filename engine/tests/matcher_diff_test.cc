// The matcher against a plain one: random patterns of every shape (atoms of
// every length, wildcards, nibbles, ranged gaps, anchors, targets, heuristic
// records), random data with planted matches, scanned in small chunks through
// the same sliding window the scan driver uses. The plain matcher tries every
// position of the whole object, so anything the prefilter or the chunking loses
// or duplicates shows up as a difference. Every case runs the scalar filter
// path and, where the processor has AVX2, the vector one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "compiler.h"
#include "cpu.h"
#include "matcher.h"
#include "payload.h"
#include "signature.h"

namespace nivex {
namespace {

constexpr Allocator kHeap{[](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); }};

using Hit = std::tuple<uint32_t, uint64_t, uint64_t>;  // signature, start, end

// Bytes drawn from a small alphabet so that partial matches and atom windows
// turn up often.
struct Alphabet {
  std::vector<uint8_t> bytes;
  uint8_t pick(std::mt19937_64& rng) const { return bytes[rng() % bytes.size()]; }
};

vdb::Signature random_signature(size_t i, uint32_t min_run, uint32_t max_run, const Alphabet& abc,
                                std::mt19937_64& rng) {
  vdb::Signature s;
  s.name = "R." + std::to_string(i);
  uint32_t nseg = 1 + rng() % 4;
  uint32_t atom_seg = rng() % nseg;
  for (uint32_t k = 0; k < nseg; ++k) {
    vdb::PatternSegment seg;
    if (k > 0) {
      seg.gap_min = uint16_t(rng() % 4);
      seg.gap_max = uint16_t(seg.gap_min + rng() % 6);
    }
    auto add = [&](uint8_t value, uint8_t mask) {
      seg.value.push_back(value & mask);
      seg.mask.push_back(mask);
    };
    auto add_loose = [&]() {
      switch (rng() % 4) {
        case 0:
          add(0, 0);
          break;  // ??
        case 1:
          add(abc.pick(rng), 0xF0);
          break;  // a?
        case 2:
          add(abc.pick(rng), 0x0F);
          break;  // ?a
        default:
          add(abc.pick(rng), 0xF0);
          break;
      }
    };
    // Loose bytes only around the atom's run, so that the run decides the atom
    // length.
    uint32_t lead = rng() % 3, tail = rng() % 3;
    for (uint32_t j = 0; j < lead; ++j) add_loose();
    if (k == atom_seg) {
      uint32_t run = min_run + rng() % (max_run - min_run + 1);
      for (uint32_t j = 0; j < run; ++j) add(abc.pick(rng), 0xFF);
      if (lead == 0 && tail == 0) add_loose();
    } else if (seg.value.empty()) {
      add_loose();
    }
    for (uint32_t j = 0; j < tail; ++j) add_loose();
    s.segments.push_back(std::move(seg));
  }
  switch (rng() % 8) {
    case 0:
      s.anchor = vdb::kFromStart, s.anchor_offset = uint32_t(rng() % 64),
      s.anchor_shift = uint32_t(rng() % 300);
      break;
    case 1:
      s.anchor = vdb::kFromEnd, s.anchor_offset = uint32_t(rng() % 400),
      s.anchor_shift = uint32_t(rng() % 40);
      break;
    default:
      break;
  }
  if (rng() % 6 == 0) s.target = vdb::kPe;
  if (rng() % 7 == 0) s.flags = vdb::kFlagHeuristic;
  return s;
}

// Two fixed runs around a `??` or a short ranged gap, as short patterns often
// are, and now and then a short segment after a gap: the atom is the longer
// run, and the bytes around it decide which windows around it it can take.
vdb::Signature split_signature(size_t i, uint32_t min_run, uint32_t max_run, const Alphabet& abc,
                               std::mt19937_64& rng) {
  vdb::Signature s;
  s.name = "S." + std::to_string(i);
  vdb::PatternSegment seg;
  auto run = [&](vdb::PatternSegment& into, uint32_t n) {
    for (uint32_t j = 0; j < n; ++j) into.value.push_back(abc.pick(rng)), into.mask.push_back(0xFF);
  };
  run(seg, min_run + rng() % (max_run - min_run + 1));
  if (rng() % 3 == 0) {
    s.segments.push_back(std::move(seg));
    seg = vdb::PatternSegment{};
    seg.gap_min = uint16_t(rng() % 2);
    seg.gap_max = uint16_t(seg.gap_min + 1 + rng() % 4);
  } else {
    seg.value.push_back(0), seg.mask.push_back(0);
  }
  run(seg, min_run + rng() % (max_run - min_run + 1));
  s.segments.push_back(std::move(seg));
  if (rng() % 2) {
    vdb::PatternSegment tail;
    tail.gap_min = uint16_t(rng() % 3);
    tail.gap_max = uint16_t(tail.gap_min + rng() % 4);
    run(tail, 1 + rng() % 2);
    s.segments.push_back(std::move(tail));
  }
  return s;
}

// An instance of the pattern: wildcards filled, gaps picked within range.
std::vector<uint8_t> instance(const vdb::Signature& s, const Alphabet& abc, std::mt19937_64& rng) {
  std::vector<uint8_t> out;
  for (const auto& seg : s.segments) {
    uint32_t gap = seg.gap_min + rng() % (seg.gap_max - seg.gap_min + 1u);
    for (uint32_t j = 0; j < gap; ++j) out.push_back(abc.pick(rng));
    for (size_t j = 0; j < seg.value.size(); ++j)
      out.push_back(uint8_t((abc.pick(rng) & ~seg.mask[j]) | seg.value[j]));
  }
  return out;
}

// The plain matcher: every position of the object where the atom's segment
// fits, then the same placement rule as the engine (nearest gaps first,
// backwards, then forwards).
class Plain {
 public:
  Plain(const Matcher& m, const std::vector<uint8_t>& data, const ScanContext& ctx)
      : m_(m), d_(data), ctx_(ctx) {}

  std::vector<Hit> run() {
    std::vector<Hit> hits;
    for (uint32_t sig = 0; sig < m_.signature_count(); ++sig) {
      const Signature& s = m_.signature(sig);
      const vdb::Record& r = *s.record;
      if (r.kind != vdb::kPattern) continue;
      if ((r.flags & vdb::kFlagHeuristic) && !ctx_.heuristic) continue;
      if (!((ctx_.target_mask >> r.target) & 1)) continue;
      seg_.clear();
      const uint8_t* c = first_segment(s.code);
      for (uint32_t i = 0; i < segment_count(s.code); ++i) {
        Segment g;
        c = read_segment(c, &g);
        seg_.push_back(g);
      }
      lo_ = 0, hi_ = ~uint64_t(0);
      if (r.anchor == vdb::kFromStart) lo_ = r.anchor_offset, hi_ = lo_ + r.anchor_shift;
      if (r.anchor == vdb::kFromEnd) {
        if (d_.size() < r.anchor_offset) continue;
        lo_ = d_.size() - r.anchor_offset, hi_ = lo_ + r.anchor_shift;
      }
      for (int64_t x = 0; x < int64_t(d_.size()); ++x) {
        if (!fits(r.atom_segment, x)) continue;
        int64_t first, last;
        if (back(r.atom_segment, x, &first) &&
            forward(r.atom_segment, x + seg_[r.atom_segment].length, &last))
          hits.emplace_back(sig, uint64_t(first), uint64_t(last));
      }
    }
    return hits;
  }

 private:
  bool fits(uint32_t i, int64_t at) const {
    const Segment& g = seg_[i];
    if (at < 0 || uint64_t(at) + g.length > d_.size()) return false;
    for (uint32_t j = 0; j < g.length; ++j)
      if ((d_[at + j] & g.mask[j]) != g.value[j]) return false;
    return true;
  }
  bool back(uint32_t i, int64_t at, int64_t* start) const {
    if (i == 0) {
      if (uint64_t(at) < lo_ || uint64_t(at) > hi_) return false;
      *start = at;
      return true;
    }
    for (uint32_t g = seg_[i].gap_min; g <= seg_[i].gap_max; ++g) {
      int64_t p = at - g - seg_[i - 1].length;
      if (fits(i - 1, p) && back(i - 1, p, start)) return true;
    }
    return false;
  }
  bool forward(uint32_t i, int64_t end, int64_t* out) const {
    if (i + 1 == seg_.size()) {
      *out = end;
      return true;
    }
    for (uint32_t g = seg_[i + 1].gap_min; g <= seg_[i + 1].gap_max; ++g)
      if (fits(i + 1, end + g) && forward(i + 1, end + g + seg_[i + 1].length, out)) return true;
    return false;
  }

  const Matcher& m_;
  const std::vector<uint8_t>& d_;
  ScanContext ctx_;
  std::vector<Segment> seg_;
  uint64_t lo_ = 0, hi_ = 0;
};

// The scan driver's window, with a small chunk so that many matches straddle
// chunk boundaries, in a buffer starting `skew` bytes past an aligned address.
std::vector<Hit> chunked_scan(const Matcher& m, const std::vector<uint8_t>& data, uint32_t chunk,
                              uint32_t skew, const ScanContext& ctx) {
  std::vector<Hit> hits;
  uint32_t before = m.max_before(), after = m.max_after(), cap = before + chunk + after;
  std::vector<uint8_t> storage(cap + 16);
  uint8_t* buf = storage.data() + skew;
  uint32_t len = 0, from = 0;
  uint64_t base = 0, read = 0;
  for (;;) {
    uint32_t n = uint32_t(std::min<uint64_t>(cap - len, data.size() - read));
    std::memcpy(buf + len, data.data() + read, n);
    len += n, read += n;
    bool eof = read == data.size();
    uint32_t limit = eof ? len : len - after;
    m.scan(
        buf, len, from, limit, base, ctx,
        [](void* user, uint32_t sig, uint64_t start, uint64_t end) {
          static_cast<std::vector<Hit>*>(user)->emplace_back(sig, start, end);
          return true;
        },
        &hits);
    if (eof) break;
    uint32_t keep = limit - before;
    std::memmove(buf, buf + keep, len - keep);
    base += keep, len -= keep, from = limit - keep;
  }
  return hits;
}

struct Case {
  const char* name;
  uint32_t signatures;
  uint32_t min_run, max_run;      // fully specified bytes around the atom
  uint32_t wide_stride;           // 0: the matcher's choice
  std::vector<uint8_t> alphabet;  // empty: all 256 values
  uint32_t cache_bytes = 0;       // 0: the matcher's default
  uint32_t narrow_width = 0;      // 0: the matcher's choice
  int narrow_third = -1;          // -1: the matcher's choice
  uint32_t l2_bytes = 0;          // 0: 64 bits per window, stride by cost alone
  int narrow_early = -1;          // -1: the matcher's choice
  int short_wide = -1;            // -1: the matcher's choice
  bool split = false;             // split_signature's shape, not random_signature's
  int confirm = -1;               // -1: the matcher's choice
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

enum class Path {
  kScalar,  // one filter test per tested position
  kVector,  // AVX2, 32 positions per round
  kHashed,  // AVX2 hashes 32 positions a round, scalar tests (four-byte windows alone)
  kStaged,  // AVX-512: every position's or second position's passes queued
};

const char* path_name(Path p) {
  return p == Path::kVector   ? "vector"
         : p == Path::kHashed ? "hashed"
         : p == Path::kStaged ? "staged"
                              : "scalar";
}
void PrintTo(Path p, std::ostream* os) { *os << path_name(p); }

class MatcherDiffTest : public ::testing::TestWithParam<std::tuple<Case, Path>> {};

TEST_P(MatcherDiffTest, FindsWhatThePlainMatcherFinds) {
  const Case& c = std::get<0>(GetParam());
  Tuning tuning;
  tuning.cache_bytes = c.cache_bytes;
  tuning.wide_stride = c.wide_stride;
  tuning.narrow_width = c.narrow_width;
  tuning.narrow_third = c.narrow_third;
  tuning.l2_bytes = c.l2_bytes;
  tuning.narrow_early = c.narrow_early;
  tuning.short_wide = c.short_wide;
  tuning.confirm = c.confirm;
  const Path path = std::get<1>(GetParam());
  tuning.vector = path == Path::kVector || path == Path::kStaged;
  tuning.hashed = path == Path::kHashed;
  tuning.avx512 = path == Path::kStaged;
  if ((tuning.vector || tuning.hashed) && !probe_cpu().avx2) GTEST_SKIP() << "no AVX2 here";
  if (tuning.avx512 && !probe_cpu().avx512) GTEST_SKIP() << "no AVX-512 here";
  Alphabet abc{c.alphabet};
  if (abc.bytes.empty())
    for (int b = 0; b < 256; ++b) abc.bytes.push_back(uint8_t(b));
  uint32_t short_wide_seeds = 0;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed * 7919 + c.signatures);
    std::vector<vdb::Signature> sigs;
    for (uint32_t i = 0; i < c.signatures; ++i)
      sigs.push_back(c.split ? split_signature(i, c.min_run, c.max_run, abc, rng)
                             : random_signature(i, c.min_run, c.max_run, abc, rng));
    // Two bases, so that signature numbers run on across bases.
    size_t half = sigs.size() / 2;
    std::vector<uint8_t> images[2];
    PayloadView views[2];
    for (int b = 0; b < 2; ++b) {
      std::vector<vdb::Signature> part(sigs.begin() + (b ? half : 0),
                                       b ? sigs.end() : sigs.begin() + half);
      std::string error;
      ASSERT_TRUE(vdb::compile(part, {}, &images[b], &error)) << error;
      ASSERT_EQ(validate_base(images[b].data(), images[b].size(), &views[b]), 0u);
    }
    Matcher m;
    ASSERT_TRUE(m.build(views, 2, kHeap, tuning));
    ASSERT_EQ(m.vector(), tuning.vector);
    ASSERT_EQ(m.hashed(), tuning.hashed);
    ASSERT_EQ(m.staged(), path == Path::kStaged);
    if (c.narrow_width && m.narrow_stride()) {
      ASSERT_EQ(m.narrow_width(), c.narrow_width);
    }
    if (c.narrow_third >= 0 && m.narrow_stride()) {
      ASSERT_EQ(m.narrow_third(), c.narrow_third == 1);
    }
    if (c.narrow_early == 1) {
      ASSERT_TRUE(m.narrow_early());
    }
    if (c.confirm >= 0 && m.wide_stride()) {
      ASSERT_EQ(m.confirm_filter_bytes() != 0, c.confirm == 1);
    }
    // The queue's confirming filter is held to twice the second-level cache.
    if (m.staged() && c.l2_bytes) {
      ASSERT_LE(m.confirm_filter_bytes(), 2 * c.l2_bytes);
    }
    short_wide_seeds += m.short_wide();

    std::vector<uint8_t> data(3000 + rng() % 6000);
    for (auto& b : data) b = abc.pick(rng);
    for (int k = 0; k < 150; ++k) {
      auto bytes = instance(sigs[rng() % sigs.size()], abc, rng);
      size_t at = rng() % data.size();
      if (k % 5 == 0) at = rng() % 96;                 // near the start anchors
      if (k % 5 == 1) at = data.size() - rng() % 420;  // near the end anchors
      for (size_t j = 0; j < bytes.size() && at + j < data.size(); ++j) data[at + j] = bytes[j];
    }
    // And one that ends on the object's last byte.
    auto last = instance(sigs[rng() % sigs.size()], abc, rng);
    std::copy(last.begin(), last.end(), data.end() - last.size());

    {
      // A hit that answers false stops the scan there: what came before it is
      // all that is reported, in the order a full scan reports it.
      ScanContext ctx{data.size(), 1, false};
      auto full = chunked_scan(m, data, 1u << 20, 0, ctx);
      for (size_t n : {size_t(1), std::max<size_t>(1, full.size() / 2)}) {
        struct Stop {
          std::vector<Hit> hits;
          size_t after;
        } stop{{}, n};
        m.scan(
            data.data(), uint32_t(data.size()), 0, uint32_t(data.size()), 0, ctx,
            [](void* user, uint32_t sig, uint64_t start, uint64_t end) {
              auto* s = static_cast<Stop*>(user);
              s->hits.emplace_back(sig, start, end);
              return s->hits.size() < s->after;
            },
            &stop);
        ASSERT_EQ(stop.hits, std::vector<Hit>(full.begin(), full.begin() + std::min(n, full.size())))
            << "seed " << seed << " stopping after " << n;
      }
    }
    for (uint32_t targets : {1u, 1u | 1u << vdb::kPe}) {
      ScanContext ctx{data.size(), targets, targets != 1};
      auto expected = Plain(m, data, ctx).run();
      std::sort(expected.begin(), expected.end());
      EXPECT_FALSE(expected.empty());
      for (uint32_t chunk : {61u, 256u, 4093u, 1u << 20}) {
        for (uint32_t skew : {0u, 1u, 3u}) {
          auto got = chunked_scan(m, data, chunk, skew, ctx);
          std::sort(got.begin(), got.end());
          ASSERT_EQ(got, expected) << "seed " << seed << " chunk " << chunk << " skew " << skew
                                   << " strides " << m.wide_stride() << "/" << m.narrow_stride() << " narrow width "
                                   << m.narrow_width();
        }
      }
    }
    m.release();
  }
  // Cases that ask for short atoms in the four-byte group have sets where some
  // of them can be: at least one seed must put them there.
  if (c.short_wide == 1) {
    EXPECT_GT(short_wide_seeds, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MatcherDiffTest,
    // The run lengths steer which window groups and strides the matcher picks.
    ::testing::Combine(::testing::Values(Case{"mixed_binary", 400, 2, 10, 0, {}},
                      Case{"long_atoms", 300, 7, 12, 0, {}}, Case{"five_or_more", 300, 5, 9, 0, {}},
                      // Four-byte windows alone at each stride, one bit a window or two.
                      Case{"long_atoms_every_second", 300, 7, 12, 2, {}},
                      Case{"long_atoms_everywhere", 300, 7, 12, 1, {}},
                      Case{"long_atoms_capped", 1000, 7, 12, 0, {}, 1024},
                      Case{"long_atoms_every_second_capped", 1000, 7, 12, 2, {}, 1024},
                      Case{"long_atoms_everywhere_capped", 1000, 7, 12, 1, {}, 1024},
                      Case{"four_byte_atoms", 1000, 4, 4, 0, {}},
                      Case{"wide_every_second", 300, 4, 9, 2, {}, 0, 0, -1, 0, -1, 0},
                      Case{"wide_everywhere", 300, 2, 9, 1, {}},
                      Case{"short_atoms_few", 10, 2, 4, 0, {0x00, 0x41, 0x42, 0xFF, 0x5A}},
                      Case{"mixed_narrow_alphabet",
                           300,
                           2,
                           10,
                           0,
                           {0x00, 0x01, 0x41, 0x42, 0x43, 0x90, 0xE8, 0xFF}},
                      Case{"long_narrow_alphabet", 200, 6, 9, 4, {0x00, 0x41, 0x42, 0xFF}, 0, 0, -1, 0, -1, 0},
                      // A filter capped far below its 64 bits per window: two bits a
                      // window, and still many passes.
                      Case{"filter_capped_by_cache", 1000, 4, 12, 0, {}, 1024},
                      // Three-byte narrow windows, hashed: strides 1, 2 and 4 by atom length.
                      Case{"three_byte_windows", 400, 3, 10, 0, {}, 0, 3},
                      Case{"three_byte_every_second", 300, 4, 10, 0, {}, 0, 3, -1, 0, -1, 0},
                      Case{"three_byte_every_fourth", 300, 6, 9, 4, {}, 0, 3, -1, 0, -1, 0},
                      Case{"three_byte_narrow_alphabet", 300, 3, 9, 0, {0x00, 0x41, 0x42, 0xFF}, 0, 3},
                      Case{"three_byte_capped_by_cache", 1000, 4, 9, 0, {}, 1024, 3},
                      // Beside a four-byte filter at two bits a window.
                      Case{"three_byte_beside_capped_filter", 1000, 3, 12, 4, {}, 1024, 3},
                      // The map's words tested at the byte after the key, or whole:
                      // atoms of two bytes have no third, those of three only for
                      // some windows; a small alphabet fills the words.
                      Case{"third_byte_windows", 400, 2, 10, 0, {}, 0, 0, 1},
                      Case{"third_byte_every_fourth", 300, 5, 9, 4, {}, 0, 0, 1},
                      Case{"third_byte_narrow_alphabet", 300, 2, 9, 0, {0x00, 0x41, 0x42, 0xFF}, 0, 0, 1},
                      Case{"pairs_only", 400, 2, 10, 0, {}, 0, 0, 0},
                      // Four times the bits per window where the filter stays small.
                      Case{"roomy_filter", 300, 4, 12, 0, {}, 0, 0, -1, 4 << 20},
                      // Atoms too short for the narrow stride start a byte early:
                      // four-byte atoms every fourth position, two and three every
                      // second, down to the first byte of the buffer.
                      Case{"early_windows", 400, 2, 10, 0, {}, 0, 0, 1, 0, 1},
                      Case{"early_every_fourth", 300, 4, 9, 4, {}, 0, 0, 1, 0, 1},
                      Case{"early_narrow_alphabet", 300, 2, 6, 0, {0x00, 0x41, 0x42, 0xFF}, 0, 0, 1, 0, 1},
                      // Atoms too short for the four-byte stride in that group, by
                      // windows over the bytes around them, at each stride.
                      Case{"short_wide", 300, 4, 8, 0, {}, 0, 0, -1, 0, -1, 1, true},
                      Case{"short_wide_every_fourth", 30, 4, 8, 4, {}, 0, 0, -1, 0, -1, 1, true},
                      Case{"short_wide_every_second", 300, 4, 8, 2, {}, 0, 0, -1, 0, -1, 1, true},
                      Case{"short_wide_everywhere", 300, 3, 8, 1, {}, 0, 0, -1, 0, -1, 1, true},
                      Case{"short_wide_narrow_alphabet", 300, 4, 6, 0, {0x00, 0x41, 0x42, 0xFF}, 0, 0, -1, 0, -1, 1, true},
                      Case{"short_wide_random_shapes", 40, 3, 9, 2, {}, 0, 0, -1, 0, -1, 1},
                      // The four-byte filter halved, its passes confirmed by a
                      // second filter: alone, at two bits a window, beside the
                      // map, with short atoms' windows over open bytes, and at
                      // every position (a million patterns' shape).
                      Case{"confirmed", 300, 7, 12, 0, {}, 0, 0, -1, 0, -1, -1, false, 1},
                      Case{"confirmed_every_position", 300, 4, 12, 1, {}, 0, 0, -1, 0, -1, -1, false, 1},
                      Case{"confirmed_capped_every_position", 1000, 4, 12, 1, {}, 1024, 0, -1, 0, -1, -1, false, 1},
                      Case{"confirmed_capped", 1000, 7, 12, 2, {}, 1024, 0, -1, 0, -1, -1, false, 1},
                      Case{"confirmed_beside_map", 400, 2, 10, 2, {}, 0, 0, 1, 0, -1, -1, false, 1},
                      Case{"confirmed_short_wide", 300, 4, 8, 0, {}, 0, 0, -1, 0, -1, 1, true, 1}),
                       ::testing::Values(Path::kScalar, Path::kVector, Path::kHashed)),
    [](const ::testing::TestParamInfo<std::tuple<Case, Path>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + path_name(std::get<1>(info.param));
    });

// Four-byte windows at every position or every second behind a halved
// filter, with AVX-512: its passes few or many (a filter capped far below
// its size, or a small alphabet that fills it, and hits crowding the queue).
INSTANTIATE_TEST_SUITE_P(
    Staged, MatcherDiffTest,
    ::testing::Combine(
        ::testing::Values(
            Case{"confirmed_every_position", 300, 4, 12, 1, {}, 0, 0, -1, 0, -1, -1, false, 1},
            Case{"confirmed_capped_every_position", 1000, 4, 12, 1, {}, 1024, 0, -1, 0, -1, -1,
                 false, 1},
            // Both filters held by a small second-level cache.
            Case{"confirmed_in_a_small_cache", 1000, 4, 12, 1, {}, 0, 0, -1, 1024, -1, -1, false,
                 1},
            Case{"confirmed_narrow_alphabet", 300, 4, 9, 1, {0x00, 0x41, 0x42, 0xFF}, 0, 0, -1, 0,
                 -1, -1, false, 1},
            // The same at every second position.
            Case{"confirmed_every_second", 300, 5, 12, 2, {}, 0, 0, -1, 0, -1, -1, false, 1},
            Case{"confirmed_capped", 1000, 7, 12, 2, {}, 1024, 0, -1, 0, -1, -1, false, 1},
            Case{"confirmed_every_second_narrow_alphabet", 300, 5, 9, 2, {0x00, 0x41, 0x42, 0xFF},
                 0, 0, -1, 0, -1, -1, false, 1}),
        ::testing::Values(Path::kStaged)),
    [](const ::testing::TestParamInfo<std::tuple<Case, Path>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + path_name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace nivex
