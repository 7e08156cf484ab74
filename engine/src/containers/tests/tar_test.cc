/*
 * Assembles tar archives block by block, or has Python's tarfile write them, and checks the names,
 * data and statuses the walk reports. Entries that only describe others, such as long names and
 * pax records, must change the next member without appearing themselves. Hand-made archives have
 * to keep the 512-byte block layout: each header and each padded data area fills whole blocks, or
 * the reader would look for the next header in the wrong place.
 */
#include "tar.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace nvc::test {
namespace {

TEST(Tar, UstarMembersAndPrefix) {
  // The directory (type 5) and the link (type 2) carry no data and are left out, so five entries
  // give three members. b.txt is built by hand because tar_member takes no prefix; its 4 bytes
  // plus 508 zeros fill one block.
  std::string tar = tar_member("dir/", "", '5') + tar_member("a.txt", "alpha") +
                    tar_header("b.txt", 4, '0', "some/long/prefix") + std::string("beta") +
                    std::string(508, '\0') + tar_member("link", "", '2') +
                    tar_member("eicar.com", eicar()) + tar_end();
  auto got = walk_all(tar);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "a.txt");
  EXPECT_EQ(got[0].data, "alpha");
  EXPECT_EQ(got[1].path, "some/long/prefix/b.txt");
  EXPECT_EQ(got[1].data, "beta");
  EXPECT_EQ(got[2].path, "eicar.com");
  EXPECT_EQ(got[2].data, eicar());
}

TEST(Tar, GnuAndPaxLongNames) {
  // At 275 characters, with 124 after the slash, the name cannot be split into ustar's 155-byte
  // prefix and 100-byte name, so both formats must store it in an extra entry.
  const std::string long_name = std::string(150, 'd') + "/" + std::string(120, 'f') + ".txt";
  for (const char* format : {"GNU_FORMAT", "PAX_FORMAT"}) {
    std::string tar = python_fixture(
        std::string(R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w', format=tarfile.)") +
        format + R"() as t:
    for name, data in ((')" +
        long_name + R"(', b'long name member'), ('short.txt', b'short'), ('naïve €.txt', b'utf8')):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
)");
    auto got = walk_all(tar);
    ASSERT_EQ(got.size(), 3u) << format;
    EXPECT_EQ(got[0].path, long_name) << format;
    EXPECT_EQ(got[0].data, "long name member");
    EXPECT_EQ(got[1].path, "short.txt");
    EXPECT_EQ(got[2].path, "naïve €.txt");
    EXPECT_EQ(got[2].data, "utf8");
  }
}

TEST(Tar, PaxSizeOverridesHeader) {
  // A pax record starts with its own total length, here 16 with the digits, the space and the
  // newline. The value is decimal, so 0000011 means 11 bytes and not 9 as it would in an octal
  // header field.
  std::string records = "16 size=0000011\n";
  std::string tar = tar_member("PaxHeaders/x", records, 'x') + tar_header("x.bin", 0) +
                    std::string("eleven byte") + std::string(501, '\0') + tar_end();
  auto got = walk_all(tar);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "eleven byte");
}

TEST(Tar, Base256Size) {
  std::string h = tar_header("b256.bin", 0);
  std::string field(12, '\0');
  // The high bit of the first byte marks the size as big-endian binary instead of octal digits;
  // the last byte then makes it 5.
  field[0] = static_cast<char>(0x80);
  field[11] = 5;
  h.replace(124, 12, field);
  unsigned sum = 0;
  // The checksum is taken with its own field, bytes 148 to 155, counted as spaces. It must be
  // computed after the size was replaced, or the header would be refused.
  for (int i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(h[i]);
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  h.replace(148, 7, chk, 7);
  auto got = walk_all(h + "hello" + std::string(507, '\0') + tar_end());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "hello");
}

TEST(Tar, BrokenArchives) {
  std::string first = tar_member("first.txt", "1");
  std::string second = tar_member("second.txt", std::string(3000, 's'));
  std::string bad_sum = second;
  // Changes the name but not the stored checksum.
  bad_sum[0] = 'S';
  struct {
    const char* name;
    std::string tar;
    std::vector<std::pair<std::string, uint32_t>> expected;
  } cases[] = {
      {"member cut",
       first + second.substr(0, 1000),
       {{"first.txt", ST_OK}, {"second.txt", ST_TRUNCATED}}},
      {"header cut",
       first + second.substr(0, 100),
       {{"first.txt", ST_OK}, {"<end>", ST_END | ST_TRUNCATED}}},
      {"bad checksum",
       first + bad_sum + tar_end(),
       {{"first.txt", ST_OK}, {"<end>", ST_BAD_HEADER}}},
      {"no end blocks", first + second, {{"first.txt", ST_OK}, {"second.txt", ST_OK}}},
      {"huge size",
       first + tar_header("huge", 077777777777ull) + tar_end(),
       {{"first.txt", ST_OK}, {"huge", ST_TRUNCATED}}},
  };
  for (const auto& c : cases) {
    auto got = walk_all(c.tar);
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, c.expected[i].first) << c.name;
      EXPECT_EQ(got[i].status, c.expected[i].second) << c.name;
    }
  }
}

TEST(Tar, DetectionNeedsMagicAndChecksum) {
  std::string h = tar_header("x", 0);
  EXPECT_TRUE(tar_detect({reinterpret_cast<const uint8_t*>(h.data()), h.size()}));
  std::string no_magic = h;
  no_magic[257] = 'X';
  EXPECT_FALSE(tar_detect({reinterpret_cast<const uint8_t*>(no_magic.data()), no_magic.size()}));
  std::string bad_sum = h;
  bad_sum[1] = 'y';
  EXPECT_FALSE(tar_detect({reinterpret_cast<const uint8_t*>(bad_sum.data()), bad_sum.size()}));
  // One byte short of a full header block.
  EXPECT_FALSE(tar_detect({reinterpret_cast<const uint8_t*>(h.data()), 511}));
}

}  // namespace
}  // namespace nvc::test
