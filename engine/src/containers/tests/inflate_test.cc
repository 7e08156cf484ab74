/*
 * Checks the raw inflate decoder against streams made by zlib and against hand-made broken ones.
 * The valid streams and the broken ones go through run, which wires a string source, a string sink
 * and a counting allocator to one inflate call and gathers the outcome. Tests that need a failing
 * source, sink or allocator, or no sink, call inflate directly. Test data comes from fixed seeds,
 * so a failure can be repeated.
 */
#include "inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>

#include "fixtures.h"

namespace nvc::test {
namespace {

struct inflated {
  inflate_status_t status;
  inflate_result_t res;
  std::string out;
};

// off and len select the part of stream that inflate may read. Leaks are checked here, so each
// test using this helper also proves that its failure paths free what they allocated.
inflated run(const std::string& stream, uint64_t limit = UINT64_MAX, uint64_t off = 0,
             uint64_t len = UINT64_MAX) {
  counting_allocator a;
  mem_source src(stream);
  source_t s = src.get();
  mem_sink sink;
  sink_t k = sink.get();
  inflated r;
  r.status = inflate(a.get(), s, off, len, &k, limit, &r.res);
  EXPECT_EQ(a.live, 0u);
  r.out = sink.data;
  return r;
}

// A small alphabet makes the bytes compressible: with 3 only the values 0, 1 and 2 occur.
std::string random_bytes(size_t n, unsigned seed, int alphabet = 256) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g() % alphabet);
  return s;
}

// The generator restarts from the same seed on each call, so a shorter text is a prefix of a
// longer one.
std::string text(size_t n) {
  std::string s;
  std::mt19937 g(7);
  const char* words[] = {"scan ", "engine ", "archive ", "member ", "deflate ", "window ", "\n"};
  while (s.size() < n) s += words[g() % 7];
  s.resize(n);
  return s;
}

struct zlib_case {
  const char* name;
  std::string data;
  int level, strategy;
};

TEST(Inflate, MatchesZlibOutput) {
  // Level and strategy steer zlib to different block kinds: level 0 gives stored blocks, Z_FIXED
  // the fixed codes, Z_HUFFMAN_ONLY literals without matches, and Z_RLE matches of distance one.
  const zlib_case cases[] = {
      {"empty", "", 6, Z_DEFAULT_STRATEGY},
      {"one byte", "x", 6, Z_DEFAULT_STRATEGY},
      {"text", text(200000), 6, Z_DEFAULT_STRATEGY},
      {"text best", text(200000), 9, Z_DEFAULT_STRATEGY},
      {"text stored", text(100000), 0, Z_DEFAULT_STRATEGY},
      {"text fixed", text(100000), 6, Z_FIXED},
      {"text huffman only", text(100000), 6, Z_HUFFMAN_ONLY},
      {"text rle", text(100000), 6, Z_RLE},
      {"random", random_bytes(300000, 1), 6, Z_DEFAULT_STRATEGY},
      {"small alphabet", random_bytes(300000, 2, 3), 9, Z_DEFAULT_STRATEGY},
      {"zeros", std::string(3 << 20, '\0'), 9, Z_DEFAULT_STRATEGY},
      {"long distances", random_bytes(40000, 3) + text(1000) + random_bytes(40000, 3), 9,
       Z_DEFAULT_STRATEGY},
  };
  for (const auto& c : cases) {
    std::string stream = deflate_raw(c.data, c.level, c.strategy);
    inflated r = run(stream);
    EXPECT_EQ(r.status, INF_OK) << c.name;
    EXPECT_TRUE(r.out == c.data) << c.name;
    EXPECT_EQ(r.res.out_len, c.data.size()) << c.name;
    EXPECT_EQ(r.res.crc, crc(c.data)) << c.name;
    EXPECT_EQ(r.res.in_used, stream.size()) << c.name;
  }
}

TEST(Inflate, StopsAtTheLimitWithoutPassingIt) {
  std::string data = text(100000);
  std::string stream = deflate_raw(data);
  EXPECT_EQ(run(stream, data.size()).status, INF_OK);
  // A limit equal to the output size is still INF_OK; one byte less is INF_TOO_BIG. Up to the
  // limit the bytes must reach the sink, including none at all for limit 0 and 65536 for the limit
  // in the middle.
  for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{65536}, data.size() - 1}) {
    inflated r = run(stream, limit);
    EXPECT_EQ(r.status, INF_TOO_BIG) << limit;
    EXPECT_TRUE(r.out == data.substr(0, limit)) << limit;
  }
  // Stored blocks are copied rather than decoded, so the limit is tried on them separately.
  inflated stored = run(deflate_raw(data, 0), 1000);
  EXPECT_EQ(stored.status, INF_TOO_BIG);
  EXPECT_EQ(stored.out, data.substr(0, 1000));
}

TEST(Inflate, ReportsInputUsedWhenDataFollows) {
  std::string data = text(5000);
  std::string stream = deflate_raw(data);
  // Offset 4 skips JUNK. in_used counts from that offset and stops at the end of the deflate
  // stream, so neither the four bytes before it nor the trailer is included.
  inflated r = run("JUNK" + stream + "trailer bytes", UINT64_MAX, 4);
  EXPECT_EQ(r.status, INF_OK);
  EXPECT_EQ(r.out, data);
  EXPECT_EQ(r.res.in_used, stream.size());
}

TEST(Inflate, RejectsBrokenStreams) {
  std::string stream = deflate_raw(text(50000));
  // Deflate bits are read from the low end. 0x07 is a final block of type 3, which is reserved. In
  // the stored block the length 5 is followed by 0 where its complement 0xFFFA belongs. 0xf5 is a
  // final dynamic block whose five count bits hold 30, and 257 + 30 = 287 exceeds the 286 codes
  // allowed. The explicit string lengths keep embedded zero bytes.
  struct {
    const char* name;
    std::string input;
    uint64_t len;
    inflate_status_t expected;
  } cases[] = {
      {"empty input", "", UINT64_MAX, INF_TRUNCATED},
      {"cut in half", stream, stream.size() / 2, INF_TRUNCATED},
      {"last byte missing", stream, stream.size() - 1, INF_TRUNCATED},
      {"reserved block type", std::string("\x07", 1), UINT64_MAX, INF_BAD_DATA},
      {"stored length check", std::string("\x01\x05\x00\x00\x00", 5), UINT64_MAX, INF_BAD_DATA},
      // fixed block: literal 'a' then a match of distance 2 with only one byte behind it
      {"distance too far", std::string("\x4b\x04\x42\x00", 4), UINT64_MAX, INF_BAD_DATA},
      // dynamic block with 287 literal/length codes
      {"too many codes", std::string("\xf5\xff\xff", 3), UINT64_MAX, INF_BAD_DATA},
  };
  for (const auto& c : cases) {
    inflated r = run(c.input, UINT64_MAX, 0, c.len);
    EXPECT_EQ(r.status, c.expected) << c.name;
  }
}

TEST(Inflate, ReportsSinkAndAllocatorFailures) {
  std::string data = text(100000);
  std::string stream = deflate_raw(data);
  mem_source src(stream);
  source_t s = src.get();
  inflate_result_t res;

  counting_allocator a;
  mem_sink sink;
  sink.fail_after = 40000;
  sink_t k = sink.get();
  EXPECT_EQ(inflate(a.get(), s, 0, stream.size(), &k, UINT64_MAX, &res), INF_WRITE_ERROR);

  counting_allocator none;
  none.fail_at = 0;
  EXPECT_EQ(inflate(none.get(), s, 0, stream.size(), &k, UINT64_MAX, &res), INF_NO_MEMORY);

  source_t failing = s;
  // Only the copy gets the failing read, so s stays usable. The lambda captures nothing and
  // therefore converts to a plain function pointer.
  failing.read = [](void*, uint64_t, void*, size_t) { return -1; };
  EXPECT_EQ(inflate(a.get(), failing, 0, stream.size(), nullptr, UINT64_MAX, &res), INF_READ_ERROR);
  // This allocator served both the write failure and the read failure, so the check covers both
  // exits.
  EXPECT_EQ(a.live, 0u);
}

TEST(Inflate, CountsWithoutSink) {
  std::string data = text(70000);
  std::string stream = deflate_raw(data);
  counting_allocator a;
  mem_source src(stream);
  source_t s = src.get();
  inflate_result_t res;
  EXPECT_EQ(inflate(a.get(), s, 0, stream.size(), nullptr, UINT64_MAX, &res), INF_OK);
  EXPECT_EQ(res.out_len, data.size());
  EXPECT_EQ(res.crc, crc(data));
  // The output is 70000 bytes and the bound 65536, so a decoder that kept the whole member in
  // memory would fail here.
  EXPECT_LT(a.peak, 64u * 1024) << "memory does not grow with the member";
}

}  // namespace
}  // namespace nvc::test
