// EICAR inside containers, walked as the daemon's scan unit walks them: scan,
// then open / next header / extract / close, recursing on members that are
// containers themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "harness.h"

namespace nivex::test {
namespace {

const char kEicar[] = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";

std::string build_dir() {
  const char* d = std::getenv("NIVEX_BUILD_DIR");
  return d ? d : ".";
}

void put16(std::string& s, uint32_t v) { s += char(v), s += char(v >> 8); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

std::string deflate_raw(const std::string& data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(uLong(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string gzip(const std::string& data) { return deflate_raw(data, 31); }

// One deflated member, with local header, central directory and end record.
std::string zip(const std::string& name, const std::string& data) {
  std::string packed = deflate_raw(data, -15);
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  std::string z;
  put32(z, 0x04034b50), put16(z, 20), put16(z, 0), put16(z, 8), put32(z, 0), put32(z, crc);
  put32(z, uint32_t(packed.size())), put32(z, uint32_t(data.size()));
  put16(z, uint16_t(name.size())), put16(z, 0);
  z += name + packed;
  uint32_t cd = uint32_t(z.size());
  put32(z, 0x02014b50), put16(z, 20), put16(z, 20), put16(z, 0), put16(z, 8), put32(z, 0);
  put32(z, crc), put32(z, uint32_t(packed.size())), put32(z, uint32_t(data.size()));
  put16(z, uint16_t(name.size())), put16(z, 0), put16(z, 0), put16(z, 0), put16(z, 0);
  put32(z, 0), put32(z, 0);
  z += name;
  uint32_t cd_size = uint32_t(z.size()) - cd;
  put32(z, 0x06054b50), put16(z, 0), put16(z, 0), put16(z, 1), put16(z, 1);
  put32(z, cd_size), put32(z, cd), put16(z, 0);
  return z;
}

std::string tar(const std::string& name, const std::string& data) {
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), name.size());
  std::snprintf(&h[100], 8, "%07o", 0644);
  std::snprintf(&h[108], 8, "%07o", 0);
  std::snprintf(&h[116], 8, "%07o", 0);
  std::snprintf(&h[124], 12, "%011o", unsigned(data.size()));
  std::snprintf(&h[136], 12, "%011o", 0u);
  h[156] = '0';
  std::memcpy(&h[257], "ustar\0" "00", 8);
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(&h[148], 8, "%06o", sum);
  h[155] = ' ';
  std::string body = data + std::string((512 - data.size() % 512) % 512, '\0');
  return h + body + std::string(1024, '\0');
}

std::string base64(const std::string& data) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (i + 1 < data.size()) v |= uint8_t(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= uint8_t(data[i + 2]);
    out += t[v >> 18 & 63], out += t[v >> 12 & 63];
    out += i + 1 < data.size() ? t[v >> 6 & 63] : '=';
    out += i + 2 < data.size() ? t[v & 63] : '=';
  }
  return out;
}

std::string mail_with(const std::string& name, const std::string& data) {
  return "From: tester@example.org\r\nTo: user@example.org\r\nSubject: test\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
         "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee attachment\r\n"
         "--XYZ\r\nContent-Type: application/octet-stream; name=\"" + name + "\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n" +
         base64(data) + "\r\n--XYZ--\r\n";
}

class ArchiveTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string image = build_dir() + "/engine/" + GetParam();
    struct stat st;
    if (::stat(image.c_str(), &st) != 0) GTEST_SKIP() << image << " not built";
    host_ = std::make_unique<TestHost>(image);
    ASSERT_TRUE(host_->ok()) << host_->error();
    ASSERT_GT(host_->load_base(build_dir() + "/bases/nivex-test.vdb"), 0u);
    ASSERT_EQ(host_->call(kEndLoadBases), 0u);
    item_ = reinterpret_cast<ArchiveItem*>(host_->heap_string(std::string(sizeof(ArchiveItem), '\0')));
  }

  // Walks the open-able container as the scan unit does; records "KIND:member"
  // paths and which member each virus was printed for.
  void walk(const std::string& prefix) {
    uint32_t code;
    std::string kind = host_->last_archive_name(&code);
    if (host_->call(kOpenArchive, 1) != 0) return;
    for (;;) {
      uint32_t st = host_->call(kGetNextFileHeader, reinterpret_cast<uintptr_t>(item_), 0);
      if (st == kFailure || (st & kStatusErrorMask)) break;
      std::string path = prefix + kind + ":" + item_->name;
      members_.push_back(path);
      size_t before = host_->viruses.size();
      st = host_->call(kExtractAndTestNextFile, reinterpret_cast<uintptr_t>(item_), 1);
      for (size_t i = before; i < host_->viruses.size(); ++i)
        found_.push_back(path + "=" + host_->viruses[i].name);
      if (st == kFailure || (st & kStatusErrorMask)) break;
      if (st & kStatusArchive) walk(path + "/");
    }
    EXPECT_EQ(host_->call(kCloseArchive, reinterpret_cast<uintptr_t>(item_)), 0u);
  }

  void scan(const std::string& name, const std::string& data) {
    uint32_t st = host_->scan_file(write_file(host_->temp_dir, name, data));
    ASSERT_EQ(st, uint32_t(kStatusArchive));
    walk("");
  }

  std::unique_ptr<TestHost> host_;
  ArchiveItem* item_ = nullptr;
  std::vector<std::string> members_, found_;
};

TEST_P(ArchiveTest, EicarInZip) {
  scan("a.zip", zip("eicar.com", kEicar));
  EXPECT_EQ(members_, std::vector<std::string>{"ZIP:eicar.com"});
  EXPECT_EQ(found_, std::vector<std::string>{"ZIP:eicar.com=EICAR-Test-File"});
}

TEST_P(ArchiveTest, EicarInZipInTarInGzip) {
  scan("a.tar.gz", gzip(tar("inner.zip", zip("eicar.com", kEicar))));
  EXPECT_EQ(members_, (std::vector<std::string>{"GZIP:a.tar", "GZIP:a.tar/TAR:inner.zip",
                                                 "GZIP:a.tar/TAR:inner.zip/ZIP:eicar.com"}));
  ASSERT_EQ(found_.size(), 1u);
  EXPECT_EQ(found_[0], members_[2] + "=EICAR-Test-File");
  // Every temporary file is gone and every handle closed, but for the bases.
  EXPECT_EQ(host_->open_handles(), 1);
}

TEST_P(ArchiveTest, EicarInBase64MailAttachment) {
  scan("message.eml", mail_with("eicar.com", kEicar));
  ASSERT_FALSE(found_.empty());
  EXPECT_NE(found_.back().find("eicar.com=EICAR-Test-File"), std::string::npos) << found_.back();
  EXPECT_EQ(found_.back().substr(0, 5), "MIME:");
}

TEST_P(ArchiveTest, MailTargetsOnlyDecodedParts) {
  scan("message.eml", mail_with("note.txt", "NIVEX-MAIL-MARKER"));
  ASSERT_EQ(found_.size(), 1u);
  EXPECT_NE(found_[0].find("=Nivex-Test.Mail"), std::string::npos);
}

TEST_P(ArchiveTest, CureInsideAContainerIsRefused) {
  std::string path = write_file(host_->temp_dir, "c.zip", zip("eicar.com", kEicar));
  ASSERT_EQ(host_->scan_file(path, true), uint32_t(kStatusArchive));
  ASSERT_EQ(host_->call(kOpenArchive, 1), 0u);
  ASSERT_EQ(host_->call(kGetNextFileHeader, reinterpret_cast<uintptr_t>(item_), 0), 0u);
  EXPECT_EQ(host_->call(kExtractAndTestNextFile, reinterpret_cast<uintptr_t>(item_), 1),
            uint32_t(kStatusNotCured));
  EXPECT_EQ(host_->call(kCloseArchive, reinterpret_cast<uintptr_t>(item_)), 0u);
  EXPECT_TRUE(host_->deleted.size() <= 1u);  // only the temporary member file
}

INSTANTIATE_TEST_SUITE_P(Images, ArchiveTest, ::testing::Values("libnivexengine.so", "nivex64.dll"),
                         [](const auto& info) {
                           return std::string(info.param).find(".so") != std::string::npos ? "elf"
                                                                                            : "pe";
                         });

}  // namespace
}  // namespace nivex::test
