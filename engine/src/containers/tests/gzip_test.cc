/*
 * Builds gzip files in memory, reads them back and compares names, bytes and status codes with
 * what went in. Most cases go through walk_all. Two go lower: a header that must be refused is
 * handed straight to gzip_open, and the bomb test drives walker_t by hand (init, open, next,
 * extract, close) because it needs the size that next reports before extraction.
 */
#include "gzip.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace nvc::test {
namespace {

std::string text(size_t n, char seed = 'a') {
  std::string s;
  while (s.size() < n) s += std::string("one gzip file, several members ") + seed;
  s.resize(n);
  return s;
}

// A header name is cut to its last path component. Without one the hint's last component is used,
// minus .gz or with .TGZ turned into .tar; with neither, the name is "data".
TEST(Gzip, OneMemberNamedFromHeaderOrFileName) {
  struct {
    std::string fname, hint, expected;
  } cases[] = {
      {"orig.txt", "", "orig.txt"},
      {"../../etc/passwd", "", "passwd"},
      {"", "bundle.tar.gz", "bundle.tar"},
      {"", "dir/bundle.TGZ", "bundle.tar"},
      {"", "", "data"},
  };
  for (const auto& c : cases) {
    auto got = walk_all(gzip_member(eicar(), c.fname), {}, nullptr, c.hint);
    ASSERT_EQ(got.size(), 1u) << c.expected;
    EXPECT_EQ(got[0].path, c.expected);
    EXPECT_EQ(got[0].data, eicar());
    EXPECT_EQ(got[0].status, ST_OK);
  }
}

TEST(Gzip, ConcatenatedMembersAreOneStream) {
  // The second member has no name, the third is empty and zero padding follows the last trailer;
  // none of them may add a member or spoil the status.
  std::string gz = gzip_member(text(40000, 'a'), "x") + gzip_member(text(30000, 'b')) +
                   gzip_member("") + std::string(512, '\0');
  auto got = walk_all(gz);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, ST_OK);
  EXPECT_TRUE(got[0].data == text(40000, 'a') + text(30000, 'b'));
}

TEST(Gzip, OptionalHeaderFields) {
  std::string data = "payload";
  std::string gz = std::string("\x1f\x8b\x08\x1e", 4) + le32(0) + std::string("\0\3", 2) + le16(4) +
                   "XXXX" + "name.bin" + std::string(1, '\0') + "a comment" + std::string(1, '\0') +
                   le16(0xBEEF) + deflate_raw(data) + le32(crc(data)) + le32(7);
  auto got = walk_all(gz);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "name.bin");
  EXPECT_EQ(got[0].data, data);
}

TEST(Gzip, BrokenFiles) {
  std::string data = text(100000);
  std::string good = gzip_member(data, "f");
  std::string bad_crc = good;
  // The trailer is the CRC, then the length, four little-endian bytes each: size() - 8 is the low
  // CRC byte, size() - 1 the high length byte.
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_len = good;
  bad_len[bad_len.size() - 1] ^= 1;
  std::string reserved = good;
  reserved[3] |= 0x80;
  struct {
    const char* name;
    std::string file;
    uint32_t status;
  } cases[] = {
      {"crc", bad_crc, ST_CRC},
      {"length", bad_len, ST_CRC},
      {"cut in the data", good.substr(0, good.size() / 2), ST_TRUNCATED},
      {"cut in the trailer", good.substr(0, good.size() - 3), ST_TRUNCATED},
      {"second member cut", good + good.substr(0, 20), ST_TRUNCATED},
  };
  for (const auto& c : cases) {
    auto got = walk_all(c.file);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].status, c.status) << c.name;
    EXPECT_EQ(got[0].data, data.substr(0, got[0].data.size())) << "the decodable part is written";
  }
  counting_allocator a;
  mem_source s(reserved);
  source_t src = s.get();
  gzip_t* g;
  EXPECT_EQ(gzip_open(a.get(), src, nullptr, &g), ST_BAD_HEADER);
}

TEST(Gzip, BombIsMeasuredOnlyUpToTheMemberBound) {
  std::string gz = gzip_member(std::string(64 << 20, '\0'));
  limits_t limits;
  limits.max_member_bytes = 1 << 20;
  counting_allocator a;
  walker_t w;
  w.init(a.get(), limits);
  mem_source s(gz);
  source_t src = s.get();
  ASSERT_EQ(w.open(&src, ARC_GZIP, true, nullptr), ST_OK);
  member_t m;
  ASSERT_EQ(w.next(&m), ST_OK);
  // Measuring stops one byte past the bound, at 1048577 of 67108864, which is enough to tell that
  // the member is too large.
  EXPECT_EQ(m.size, (1u << 20) + 1) << "larger than the bound";
  mem_sink out;
  EXPECT_EQ(w.extract(out.get()), ST_NO_MEMORY);
  EXPECT_EQ(out.data.size(), 0u);
  w.close();
}

}  // namespace
}  // namespace nvc::test
