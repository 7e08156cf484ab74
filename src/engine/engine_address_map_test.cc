/*
 * Checks the map that hands out address space in whole granules: free space is added, a fitting
 * address is looked up, taken, and later released by its start. The map keeps an ordered list of
 * ranges marked used or free, and most checks compare that list or its length after an operation,
 * so splits and merges are covered as well as return values. Looking up an address reserves
 * nothing; only take changes a range to used.
 */
#include "engine/engine_address_map.h"

#include <gtest/gtest.h>

#include <vector>

namespace nv {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in nv itself, outside the
// unnamed namespace, for failures to show ranges in hex.
void PrintTo(const engine_address_map::range& r, std::ostream* out) {
  *out << std::hex << "{0x" << r.start << ", 0x" << r.size << (r.used ? ", used}" : ", free}");
}

namespace {

using range = engine_address_map::range;

constexpr uint64_t kPage = 0x1000;

TEST(EngineAddressMap, AddFreeExtendsATouchingFreeTailElseAppends) {
  engine_address_map map(kPage);
  map.add_free(0x10000, 0);
  EXPECT_TRUE(map.ranges().empty());
  map.add_free(0x10000, 0x4000);
  map.add_free(0x14000, 0x2000);
  EXPECT_EQ(map.ranges(), (std::vector<range>{{0x10000, 0x6000, false}}));
  map.add_free(0x20000, 0x1000);
  EXPECT_EQ(map.ranges(), (std::vector<range>{{0x10000, 0x6000, false}, {0x20000, 0x1000, false}}));
  // One byte is rounded up to a full page, so the whole 0x1000 range turns used and leaves no free
  // remainder behind.
  map.take(0x20000, 1);
  map.add_free(0x21000, 0x1000);
  EXPECT_EQ(map.ranges().size(), 3u) << "a used tail is never extended";
}

TEST(EngineAddressMap, FirstFitHonoursAlignmentAndGranule) {
  engine_address_map map(kPage);
  map.add_free(0x11000, 0x3000);
  map.add_free(0x40000, 0x40000);
  // An expected 0 means that nothing fits. With alignment 0x80000 the second range, 0x40000 to
  // 0x80000, would have its aligned start exactly at its own end, leaving no room.
  struct {
    uint64_t size, alignment, expected;
  } cases[] = {
      {1, 0, 0x11000},             // rounded up to one page
      {0x3000, 0, 0x11000},        // exact fit
      {0x3001, 0, 0x40000},        // one byte more needs a fourth page
      {0x1000, 0x10000, 0x40000},  // alignment skips the unaligned range
      {0x1000, 0x20000, 0x40000},
      {0x30000, 0x80000, 0},  // aligned start leaves too little room
      {0x40000, 0, 0x40000},
      {0x40001, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(map.first_fit(c.size, c.alignment), c.expected)
        << std::hex << c.size << " / " << c.alignment;
}

TEST(EngineAddressMap, TakeSplitsHeadAndTail) {
  engine_address_map map(kPage);
  map.add_free(0x10000, 0x10000);
  // 0x1800 is rounded up to 0x2000, which is why the free tail begins at 0x12000.
  map.take(0x10000, 0x1800);  // at the start: the range shrinks, a tail follows
  map.take(0x14000, 0x1000);  // inside: head, used, tail
  EXPECT_EQ(map.ranges(), (std::vector<range>{{0x10000, 0x2000, true},
                                              {0x12000, 0x2000, false},
                                              {0x14000, 0x1000, true},
                                              {0x15000, 0xB000, false}}));
  map.take(0x15000, 0xB000);  // the whole tail: no new range
  EXPECT_EQ(map.ranges().size(), 4u);
  EXPECT_TRUE(map.ranges().back().used);
}

TEST(EngineAddressMap, TakeRefusesSpaceThatIsNotFree) {
  engine_address_map map(kPage);
  map.add_free(0x10000, 0x4000);
  map.take(0x11000, 0x1000);
  // The copy proves that a refused take leaves the list exactly as it was.
  const auto before = map.ranges();
  EXPECT_THROW(map.take(0x11000, 0x1000), std::invalid_argument);  // used
  EXPECT_THROW(map.take(0x10000, 0x2000), std::invalid_argument);  // runs into a used range
  EXPECT_THROW(map.take(0x8000, 0x1000), std::invalid_argument);   // below the map
  EXPECT_THROW(map.take(0x13000, 0x2000), std::invalid_argument);  // past its end
  EXPECT_THROW(map.take(0x12000, 0), std::invalid_argument);
  EXPECT_EQ(map.ranges(), before);
}

TEST(EngineAddressMap, ReleaseMergesWithFreeNeighboursOnly) {
  engine_address_map map(kPage);
  map.add_free(0x10000, 0x5000);
  // Adjacent used ranges are not merged, so each page keeps its own start and can be released
  // alone.
  for (uint64_t a = 0x10000; a < 0x15000; a += 0x1000) map.take(a, 0x1000);
  EXPECT_EQ(map.release(0x11000), 0x1000u);
  EXPECT_EQ(map.release(0x13000), 0x1000u);
  EXPECT_EQ(map.ranges().size(), 5u) << "no free neighbour touches yet";
  EXPECT_EQ(map.release(0x12000), 0x1000u);  // joins both sides
  EXPECT_EQ(map.ranges(),
            (std::vector<range>{
                {0x10000, 0x1000, true}, {0x11000, 0x3000, false}, {0x14000, 0x1000, true}}));
  EXPECT_EQ(map.release(0x11000), 0u) << "a free range is not released twice";
  EXPECT_EQ(map.release(0x10800), 0u) << "only the start of a range is known";
  EXPECT_EQ(map.release(0x99000), 0u);
  EXPECT_EQ(map.release(0x10000), 0x1000u);
  EXPECT_EQ(map.release(0x14000), 0x1000u);
  EXPECT_EQ(map.ranges(), (std::vector<range>{{0x10000, 0x5000, false}}));
}

TEST(EngineAddressMap, RoundUpHandlesAnyAlignmentAndOverflow) {
  EXPECT_EQ(round_up_to(0x1001, 0x1000), 0x2000u);
  EXPECT_EQ(round_up_to(0x2000, 0x1000), 0x2000u);
  // The alignment need not be a power of two, and 0 leaves the value unchanged.
  EXPECT_EQ(round_up_to(10, 3), 12u);
  EXPECT_EQ(round_up_to(5, 0), 5u);
  // The next multiple of 0x1000 would be 2^64, which 64 bits cannot hold; the result is then 0.
  EXPECT_EQ(round_up_to(UINT64_MAX - 5, 0x1000), 0u);
}

}  // namespace
}  // namespace nv
