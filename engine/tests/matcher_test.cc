// The matcher on its own, built from compiled signatures with the C heap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "compiler.h"
#include "nivex/engine_abi.h"
#include "matcher.h"
#include "payload.h"
#include "signature.h"

namespace nivex {
namespace {

constexpr Allocator kHeap{[](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); }};

struct Hit {
  std::string name;
  uint64_t start, end;
  bool operator==(const Hit&) const = default;
};

// Signatures S0 .. S{n-1}: the hex prefix, then the number as two bytes.
std::string numbered_patterns(int n, const char* prefix) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "S%d pattern=%s%04x\n", i, prefix, i);
    text += line;
  }
  return text;
}

class MatcherTest : public ::testing::Test {
 protected:
  void build(const std::string& text, const Tuning& tuning = Tuning()) {
    vdb::ParseResult parsed;
    vdb::parse(vdb::Format::kText, "test", text, 1, &parsed);
    ASSERT_TRUE(parsed.errors.empty()) << parsed.errors[0].text;
    std::string error;
    ASSERT_TRUE(vdb::compile(parsed.signatures, {}, &image_, &error)) << error;
    ASSERT_EQ(validate_base(image_.data(), image_.size(), &view_), 0u);
    ASSERT_TRUE(matcher_.build(&view_, 1, kHeap, tuning));
  }
  void TearDown() override { matcher_.release(); }

  // Atoms are looked for at [from, to) of the data; 0 for `to` means its end.
  std::vector<Hit> scan(const std::string& data, uint32_t from = 0, uint32_t to = 0) {
    hits_.clear();
    ScanContext ctx{data.size(), 1, true};
    auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    matcher_.scan(bytes, uint32_t(data.size()), from, to ? to : uint32_t(data.size()), 0, ctx,
                  [](void* user, uint32_t sig, uint64_t start, uint64_t end) {
                    auto* self = static_cast<MatcherTest*>(user);
                    const Signature& s = self->matcher_.signature(sig);
                    self->hits_.push_back(Hit{std::string(s.name, s.record->name_length), start, end});
                    return true;
                  },
                  this);
    return hits_;
  }

  std::vector<uint8_t> image_;
  PayloadView view_;
  Matcher matcher_;
  std::vector<Hit> hits_;
};

TEST_F(MatcherTest, ReportsEachOccurrenceWithItsExtent) {
  // The two-byte map tested whole and at the byte after the key: "zz" ends the
  // data, so there is no byte after it.
  for (int third : {0, 1}) {
    Tuning tuning;
    tuning.narrow_third = third;
    build("Abc pattern=61626364\nShort pattern=7a7a\nWild pattern=78??7a7a\n", tuning);
    EXPECT_EQ(scan("..abcd..abcd"), (std::vector<Hit>{{"Abc", 2, 6}, {"Abc", 8, 12}}));
    // Two-byte atoms go through their own filter; both signatures share "zz".
    EXPECT_EQ(scan("xyzz"), (std::vector<Hit>{{"Short", 2, 4}, {"Wild", 0, 4}}));
    EXPECT_EQ(scan("zzz"), (std::vector<Hit>{{"Short", 0, 2}, {"Short", 1, 3}}));
    matcher_.release();
  }
}

// Candidates are first compared on their atom's first seven bytes, kept at
// hand; a longer atom must still match to its last byte, and the bytes of one
// that ends the data, too few for a word, are compared one by one.
TEST_F(MatcherTest, ComparesEveryByteOfTheAtom) {
  build("Long pattern=4142434445464748494a\nShort pattern=78797a\n");
  EXPECT_EQ(scan("..ABCDEFGHIJ..ABCDEFGHIZ..ABCDEFGZIJ"), (std::vector<Hit>{{"Long", 2, 12}}));
  EXPECT_EQ(scan("ABCDEFGHI"), std::vector<Hit>{});
  EXPECT_EQ(scan("..xyz"), (std::vector<Hit>{{"Short", 2, 5}}));
  EXPECT_EQ(scan("..xyQ"), std::vector<Hit>{});
}

TEST_F(MatcherTest, FindsAnAtomOnTheLastPositionOfTheRange) {
  // "AB" is the popular pair, so Six's run of windows starts at "BC" and its
  // last window, "EF", lies four bytes into the atom. An atom on the range's
  // last position is still the caller's to find there: the next range starts
  // after it.
  Tuning tuning;
  tuning.narrow_third = 0;
  tuning.short_wide = 0;
  build("Six pattern=414243444546\nOther pattern=41425758595a\n", tuning);
  ASSERT_EQ(matcher_.narrow_stride(), 4u);
  for (uint32_t at = 4; at < 8; ++at) {
    std::string data = std::string(at, '.') + "ABCDEF....";
    EXPECT_EQ(scan(data, 0, at + 1), (std::vector<Hit>{{"Six", at, at + 6}})) << at;
    EXPECT_EQ(scan(data, at + 1), std::vector<Hit>{}) << at;
  }
}

// Short atoms join the four-byte group by runs of windows around them. Nothing
// is known before "abcde" (a gap) and nothing follows it, so its run takes the
// byte after the pattern, of any value, which is missing where the match ends
// the object. No four windows around "abcd", between gaps, have few keys (those
// two bytes away are open in two bytes); three do, and "cd", tested where the
// fourth would be, takes the last of the four positions an occurrence may have.
TEST_F(MatcherTest, ShortAtomsJoinTheFourByteGroupBetweenGaps) {
  struct Case {
    const char* pattern;
    std::string match;
    uint32_t narrow_stride;
  };
  for (const Case& c : {Case{"4142{0-4}6162636465", "ABxxabcde", 0},
                        Case{"41{0-2}61626364{0-2}42", "A.abcd.B", 4}}) {
    Tuning tuning;
    tuning.short_wide = 1;
    tuning.wide_stride = 4;
    build(std::string("Short pattern=") + c.pattern + "\nLong pattern=3031323334353637\n", tuning);
    ASSERT_TRUE(matcher_.short_wide());
    ASSERT_EQ(matcher_.narrow_stride(), c.narrow_stride) << c.pattern;
    for (uint32_t at = 0; at < 4; ++at) {
      std::string data = std::string(at, '.') + c.match;
      std::vector<Hit> hit{{"Short", at, at + uint32_t(c.match.size())}};
      EXPECT_EQ(scan(data), hit) << c.pattern << " at " << at;
      EXPECT_EQ(scan(data + "...."), hit) << c.pattern << " at " << at;
    }
    matcher_.release();
  }
}

TEST_F(MatcherTest, GapsBacktrackToAPlacementThatFits) {
  // "AB", 0-3 anything, "CDEF": the first "CDEF" after "AB" is too far, a later
  // "AB" still pairs with it.
  build("Gap pattern=4142{0-3}43444546\n");
  EXPECT_EQ(scan("AB....CDEF"), std::vector<Hit>{});
  EXPECT_EQ(scan("AB..AB.CDEF"), (std::vector<Hit>{{"Gap", 4, 11}}));
  EXPECT_EQ(scan("ABCDEF"), (std::vector<Hit>{{"Gap", 0, 6}}));
}

TEST_F(MatcherTest, ManySignaturesShareBuckets) {
  build(numbered_patterns(2000, "51525354"));
  std::string data = "QRST";
  data += char(0x07), data += char(0xCF);  // 0x07cf = 1999
  EXPECT_EQ(scan("xx" + data), (std::vector<Hit>{{"S1999", 2, 8}}));
  EXPECT_EQ(matcher_.signature_count(), 2000u);
}

// A filter kept to half the second-level cache, below 64 bits a window, lets
// enough windows through to want a second filter behind it; one with its full
// bits, or one the cache cannot hold anyway, does not.
TEST_F(MatcherTest, ConfirmsTheFilterHeldSmallForTheCache) {
  std::string text;
  std::string last;
  uint64_t x = 88172645463325252u;
  for (int i = 0; i < 2000; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    char line[64];
    std::snprintf(line, sizeof line, "S%d pattern=%016llx\n", i, (unsigned long long)x);
    text += line;
    if (i == 1999)
      for (int b = 7; b >= 0; --b) last += char(x >> (8 * b));
  }
  struct Case {
    uint32_t l2_bytes;
    bool confirmed;
  };
  for (const Case& c : {Case{64 << 10, true}, Case{4 << 20, false}, Case{16 << 10, false}}) {
    Tuning tuning;
    tuning.l2_bytes = c.l2_bytes;
    tuning.wide_stride = 4;
    build(text, tuning);
    EXPECT_EQ(matcher_.confirm_filter_bytes() != 0, c.confirmed) << c.l2_bytes;
    EXPECT_EQ(scan("xx" + last + "yy"), (std::vector<Hit>{{"S1999", 2, 10}})) << c.l2_bytes;
    matcher_.release();
  }
  // The 8 000 windows want 64 KiB, twice a quarter of a 128 KiB cache: alone
  // they take it, beside a map (a two-byte atom) they are held to that
  // quarter, two bits each, and confirmed.
  for (bool map : {false, true}) {
    Tuning tuning;
    tuning.l2_bytes = 128 << 10;
    tuning.wide_stride = 4;
    tuning.short_wide = 0;
    build(text + (map ? "N pattern=7a7b\n" : ""), tuning);
    ASSERT_EQ(matcher_.narrow_stride() != 0, map);
    EXPECT_EQ(matcher_.wide_filter_bytes(), map ? 16u << 10 : 64u << 10);
    EXPECT_EQ(matcher_.confirm_filter_bytes(), map ? 32u << 10 : 0u);
    EXPECT_EQ(scan("xx" + last + "yy"), (std::vector<Hit>{{"S1999", 2, 10}}));
    matcher_.release();
  }
}

// A hypervisor may answer cpuid's cache leaf with zeros, which read as a
// second-level cache of a few bytes: no filter may be sized from that.
TEST_F(MatcherTest, TakesACacheOfAFewBytesForUnknown) {
  const std::string text = numbered_patterns(300, "5152535455");
  const CpuFacts cpu = probe_cpu();
  for (uint32_t l2 : {1u, 8u, 100u}) {
    Tuning tuning = tuning_for(cpu);
    tuning.l2_bytes = l2;
    tuning.wide_stride = 1;
    tuning.confirm = 1;
    build(text, tuning);
    EXPECT_GE(matcher_.wide_filter_bytes(), 512u) << l2;
    EXPECT_GE(matcher_.confirm_filter_bytes(), 512u) << l2;
    EXPECT_EQ(scan(std::string("xxQRSTU") + char(0x01) + char(0x2B) + "yy"),
              (std::vector<Hit>{{"S299", 2, 9}}))
        << l2;
    matcher_.release();
  }
}

TEST_F(MatcherTest, RefusesDamagedPayloads) {
  build("A pattern=41424344\n");
  // Every single-byte change in the payload is caught by validation.
  for (size_t i = vdb::kHeaderSize; i < image_.size(); ++i) {
    auto copy = image_;
    copy[i] ^= 0x40;
    PayloadView v;
    EXPECT_NE(validate_base(copy.data(), copy.size(), &v), 0u) << "byte " << i;
  }
}

// Validation refuses such records, but the counts that index the matcher's
// fixed arrays (atom lengths, segments) are checked where they are used too:
// a record that breaks them is never matched.
TEST_F(MatcherTest, RecordsBeyondTheFixedArraysAreNeverMatched) {
  build("A pattern=4142434445464748\nB pattern=61626364\nC pattern=7a7a7a7a\n");
  matcher_.release();
  auto* records = const_cast<vdb::Record*>(view_.records);
  records[0].atom_length = 200;
  uint16_t segments = 1000;
  std::memcpy(const_cast<uint8_t*>(view_.code) + records[1].code_offset, &segments, 2);
  ASSERT_TRUE(matcher_.build(&view_, 1, kHeap));
  EXPECT_EQ(scan("ABCDEFGH abcd zzzz"), (std::vector<Hit>{{"C", 14, 18}}));
}

TEST_F(MatcherTest, RefusesBasesOfTheFirstPayloadVersion) {
  // Version 1 allowed atoms of at most four bytes and is not read any more.
  build("A pattern=41424344454647\n");
  EXPECT_EQ(matcher_.signature(0).record->atom_length, 7);
  auto old = image_;
  uint32_t version = 1;
  std::memcpy(old.data() + vdb::kHeaderSize + 4, &version, 4);
  PayloadView v;
  EXPECT_EQ(validate_base(old.data(), old.size(), &v), uint32_t(kLoadOldVersion));
}

}  // namespace
}  // namespace nivex
