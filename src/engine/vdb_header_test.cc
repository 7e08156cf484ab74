#include "engine/vdb_header.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.h"

namespace nv {
namespace {

std::vector<unsigned char> base_bytes(size_t prefix, size_t header_size) {
  std::vector<unsigned char> bytes(prefix + header_size, 0);
  unsigned char* h = bytes.data() + prefix;
  std::memcpy(h, "QVBX", 4);
  if (header_size >= 48) std::memcpy(h + 44, "nayk", 4);
  if (header_size >= 97) {
    h[60] = 1;
    h[68] = 0xBD, h[69] = 0x02;  // 701
    h[88] = 3;
    h[90] = 4;
    h[92] = 0x00, h[93] = 0xF1, h[94] = 0x53, h[95] = 0x65;  // 1700000000
  }
  return bytes;
}

TEST(VdbHeader, FieldsAreReadFromTheFirstMark) {
  const nv_vdb_header_t h = parse_vdb_header(base_bytes(5, 128));
  EXPECT_TRUE(h.full_reload);
  EXPECT_EQ(h.version, 701);
  EXPECT_EQ(h.order, 3);
  EXPECT_EQ(h.type, 4);
  EXPECT_EQ(h.timestamp, 1700000000u);
}

TEST(VdbHeader, ForeignFilesAreRefused) {
  std::vector<unsigned char> no_second_mark = base_bytes(0, 128);
  no_second_mark[44] = 'N';
  // Only the first mark counts, even when a good header follows it.
  std::vector<unsigned char> early_mark = base_bytes(0, 20);
  const std::vector<unsigned char> good = base_bytes(0, 128);
  early_mark.insert(early_mark.end(), good.begin(), good.end());
  const std::vector<std::vector<unsigned char>> cases = {
      {}, base_bytes(0, 96), no_second_mark, early_mark, std::vector<unsigned char>(200, 'Q')};
  for (const auto& bytes : cases) {
    EXPECT_THROW(
        {
          try {
            parse_vdb_header(bytes);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "not a virus database");
            throw;
          }
        },
        std::runtime_error)
        << bytes.size();
  }
  EXPECT_NO_THROW(parse_vdb_header(base_bytes(0, 97)));
}

// Files are read a MiB at a time: the header and the digests come out the
// same wherever the header lies against those pieces.
TEST(VdbHeader, FileReadInPiecesGivesHeaderAndDigests) {
  constexpr size_t kMiB = 1 << 20;
  char dir_template[] = "/tmp/nv-vdb-header-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/base.vdb";
  // Mark split across pieces; header split after its mark; second piece on.
  for (size_t prefix : {size_t(0), kMiB - 2, kMiB - 50, kMiB, 2 * kMiB + 7}) {
    std::vector<unsigned char> bytes = base_bytes(prefix, 300);
    for (size_t i = 0; i < prefix; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    test::write_file(path, std::string(bytes.begin(), bytes.end()));
    const nv_base_record_t r = read_base_file(path);
    EXPECT_EQ(r.version, 701) << prefix;
    EXPECT_EQ(r.timestamp, 1700000000u) << prefix;
    std::array<unsigned char, 16> md5{};
    std::array<unsigned char, 20> sha1{};
    EVP_Digest(bytes.data(), bytes.size(), md5.data(), nullptr, EVP_md5(), nullptr);
    EVP_Digest(bytes.data(), bytes.size(), sha1.data(), nullptr, EVP_sha1(), nullptr);
    EXPECT_EQ(r.md5, md5) << prefix;
    EXPECT_EQ(r.sha1, sha1) << prefix;
  }
  // A mark too close to the end is no header, also across pieces.
  test::write_file(path, std::string(kMiB - 10, 'x') + "QVBX" + std::string(50, '\0'));
  EXPECT_THROW(read_base_file(path), std::runtime_error);
  ::unlink(path.c_str());
  ::rmdir(dir_template);
}

}  // namespace
}  // namespace nv
