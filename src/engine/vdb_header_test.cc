#include "engine/vdb_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace nv
