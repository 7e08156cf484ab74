// EICAR inside containers, walked as the daemon's scan unit walks them: scan,
// then open / next header / extract / close, recursing on members that are
// containers themselves; under every callback table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <vector>
#include <filesystem>
#include <tuple>

#include "harness.h"

namespace nivex::test {
namespace {

// Builds archives and mails in memory, partly with zlib and partly field by field, and writes each
// into the host's temporary directory. The engine then scans and walks it, and the tests compare
// what came out. The walk gathers member paths, findings and error statuses in the fixture's
// vectors. After each test the fixture checks for handles and temporary files left behind, so a
// test must declare in kept_ the file it leaves there. Each test runs once per engine image and
// callback table.
const char kEicar[] = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";


// Appends the low byte first and drops bits above 16, so put32 of 0x04034b50 yields the bytes 50
// 4b 03 04, the "PK" mark of a ZIP local header.
void put16(std::string& s, uint32_t v) { s += char(v), s += char(v >> 8); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

// window_bits picks the wrapping as zlib defines it: negative for a bare deflate stream, 16 added
// to the window size for a gzip header and trailer.
std::string deflate_raw(const std::string& data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case plus a wrapper, so that the single Z_FINISH call below can end the
  // stream.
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

// 31 is a 15-bit window plus 16 for gzip. No file name is stored, so the member's name has to come
// from the archive's own: a.tar.gz is expected to yield a.tar.
std::string gzip(const std::string& data) { return deflate_raw(data, 31); }

// One deflated member, with local header, central directory and end record.
std::string zip(const std::string& name, const std::string& data) {
  std::string packed = deflate_raw(data, -15);
  // The checksum covers the unpacked bytes, not the deflated ones.
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  std::string z;
  // Method 8 is deflate. The unpacked size ends up at offset 22 of this header, where the
  // lying-size test overwrites it.
  put32(z, 0x04034b50), put16(z, 20), put16(z, 0), put16(z, 8), put32(z, 0), put32(z, crc);
  put32(z, uint32_t(packed.size())), put32(z, uint32_t(data.size()));
  put16(z, uint16_t(name.size())), put16(z, 0);
  z += name + packed;
  uint32_t cd = uint32_t(z.size());
  // The central record repeats the local fields after one more version field, which moves the
  // unpacked size to offset 24. Its last field, the local header's offset, is 0 because the only
  // member starts the file.
  put32(z, 0x02014b50), put16(z, 20), put16(z, 20), put16(z, 0), put16(z, 8), put32(z, 0);
  put32(z, crc), put32(z, uint32_t(packed.size())), put32(z, uint32_t(data.size()));
  put16(z, uint16_t(name.size())), put16(z, 0), put16(z, 0), put16(z, 0), put16(z, 0);
  put32(z, 0), put32(z, 0);
  z += name;
  uint32_t cd_size = uint32_t(z.size()) - cd;
  // One entry on this disk and one in total, then the directory's size and offset, by which a
  // reader finds it from the end of the file.
  put32(z, 0x06054b50), put16(z, 0), put16(z, 0), put16(z, 1), put16(z, 1);
  put32(z, cd_size), put32(z, cd), put16(z, 0);
  return z;
}

// A raw deflate stream of mib MiB of zeros, made once per size.
const std::string& zeros_deflated(size_t mib) {
  // The returned reference stays valid when other sizes are added, since a std::map does not move
  // its elements.
  static std::map<size_t, std::string> made;
  std::string& out = made[mib];
  if (!out.empty()) return out;
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0');
  std::vector<char> buf(1 << 16);
  for (size_t i = 0; i < mib; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = uInt(zeros.size());
    // A full output buffer means deflate may hold more, so it is called again until it leaves
    // room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = uInt(buf.size());
      // Only the last MiB finishes the stream, so mib must be at least 1.
      deflate(&z, i + 1 == mib ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

uint32_t crc_of_zeros(size_t mib) {
  std::string zeros(1 << 20, '\0');
  // Only one MiB is really hashed; crc32_combine then appends that block's checksum mib - 1 times,
  // giving the same value as hashing all the zeros.
  uLong one = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), uInt(zeros.size())), crc = one;
  for (size_t i = 1; i < mib; ++i) crc = crc32_combine(crc, one, 1 << 20);
  return uint32_t(crc);
}

std::string gzip_of_zeros(size_t mib) {
  // The length is passed because the header holds zero bytes, at the first of which a plain C
  // string would end.
  std::string g("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  g += zeros_deflated(mib);
  // A gzip trailer is the checksum and then the unpacked size modulo 2^32, both little-endian.
  put32(g, crc_of_zeros(mib)), put32(g, uint32_t(mib << 20));
  return g;
}

// Deflated members of mib MiB of zeros whose sizes follow their data (data
// descriptors), with neither central directory nor end record.
std::string zip_of_zeros_without_end(size_t mib, int members) {
  std::string z;
  for (int i = 0; i < members; ++i) {
    const std::string name = "m" + std::to_string(i);
    // The first 8 is the flag bit for a data descriptor, the second the deflate method. Checksum
    // and sizes stay zero here, so a reader must decode the data to learn where the member ends.
    put32(z, 0x04034b50), put16(z, 20), put16(z, 8), put16(z, 8), put32(z, 0), put32(z, 0);
    put32(z, 0), put32(z, 0), put16(z, uint16_t(name.size())), put16(z, 0);
    z += name + zeros_deflated(mib);
    put32(z, 0x08074b50), put32(z, crc_of_zeros(mib)), put32(z, uint32_t(zeros_deflated(mib).size()));
    put32(z, uint32_t(mib << 20));
  }
  return z;
}

// The name must fit the 100-byte field at the start of the header, as it is copied unchecked.
std::string tar(const std::string& name, const std::string& data) {
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), name.size());
  std::snprintf(&h[100], 8, "%07o", 0644);
  std::snprintf(&h[108], 8, "%07o", 0);
  std::snprintf(&h[116], 8, "%07o", 0);
  std::snprintf(&h[124], 12, "%011o", unsigned(data.size()));
  std::snprintf(&h[136], 12, "%011o", 0u);
  h[156] = '0';
  // The literal is split so that the zero byte and the digits 00 are not read as one octal escape.
  std::memcpy(&h[257], "ustar\0" "00", 8);
  // The checksum is defined over the header with its own field filled with spaces, so this comes
  // before the sum and after every other field.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(&h[148], 8, "%06o", sum);
  h[155] = ' ';
  // The outer modulo keeps a full block from gaining another: 700 bytes get 324 of padding, 512
  // get none.
  std::string body = data + std::string((512 - data.size() % 512) % 512, '\0');
  // Two zero blocks mark the end of a tar.
  return h + body + std::string(1024, '\0');
}

std::string base64(const std::string& data) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    // The cast stops a byte of 0x80 or more from being sign-extended into the other bits.
    uint32_t v = uint8_t(data[i]) << 16;
    if (i + 1 < data.size()) v |= uint8_t(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= uint8_t(data[i + 2]);
    out += t[v >> 18 & 63], out += t[v >> 12 & 63];
    // A group short of three bytes is filled with '=': one byte left over gives two of them, two
    // bytes give one.
    out += i + 1 < data.size() ? t[v >> 6 & 63] : '=';
    out += i + 2 < data.size() ? t[v & 63] : '=';
  }
  return out;
}

// The data appears only in its base64 form, so a signature for the plain bytes can match only
// after the part is decoded.
std::string mail_with(const std::string& name, const std::string& data) {
  return "From: tester@example.org\r\nTo: user@example.org\r\nSubject: test\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
         "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee attachment\r\n"
         "--XYZ\r\nContent-Type: application/octet-stream; name=\"" + name + "\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n" +
         base64(data) + "\r\n--XYZ--\r\n";
}

using Param = std::tuple<const char*, Io>;

class ArchiveTest : public ::testing::TestWithParam<Param> {
 protected:
  // An image that was not built, or a missing low reservation, skips the test rather than failing
  // it. The bases are loaded and closed before any scan starts.
  void SetUp() override {
    if (!reservation_failure().empty()) GTEST_SKIP() << "no low reservation";
    std::string image = build_dir() + "/engine/" + std::get<0>(GetParam());
    struct stat st;
    if (::stat(image.c_str(), &st) != 0) GTEST_SKIP() << image << " not built";
    host_ = std::make_unique<TestHost>(image, std::get<1>(GetParam()));
    ASSERT_TRUE(host_->ok()) << host_->error();
    ASSERT_GT(host_->load_base(build_dir() + "/bases/nivex-test.vdb"), 0u);
    ASSERT_EQ(host_->end_load_bases(), 0u);
    item_ = host_->item();
  }

  // Every temporary file is gone and every handle closed, but for the bases.
  void TearDown() override {
    // TearDown runs after a skipped SetUp as well, and then there is no host.
    if (!host_) return;
    EXPECT_EQ(host_->forgotten_handles(), 0u);
    if (host_->io == Io::kSystem) {
      EXPECT_EQ(TestHost::system_descriptors(nv::nv_descriptor_state_t::scan), 0u);
    }
    if (host_->io == Io::kForwarding) {
      EXPECT_EQ(host_->client->open_files(), 0u);
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(host_->temp_dir))
      left.push_back(entry.path().filename().string());
    // Compared as ordered lists although directory order is unspecified, which works while kept_
    // holds at most one name.
    EXPECT_EQ(left, kept_) << "temporary member files left behind";
  }

  // Walks the open-able container as the scan unit does; records "KIND:member"
  // paths and which member each virus was printed for.
  void walk(const std::string& prefix) {
    uint32_t code;
    std::string kind = host_->last_archive_name(&code);
    nv::nv_engine_api_t& api = host_->api;
    // A container that does not open is not closed either; its error is noted and the level above
    // carries on with its next member.
    if (uint32_t st = api.open_archive(1); st != 0) {
      errors_.push_back(st);
      return;
    }
    for (;;) {
      uint32_t st = api.get_next_file_header(item_, 0);
      if (st == kFailure || (st & kStatusErrorMask)) {
        // The walk-end status carries an error bit too, but it is the normal end and is not
        // recorded.
        if (st != kStatusWalkEnd) errors_.push_back(st);
        break;
      }
      // Copied now, because item_ is shared by all levels and a nested walk overwrites its name.
      std::string path = prefix + kind + ":" + item_->name;
      members_.push_back(path);
      // Viruses printed from here on belong to this member. They are attributed before the status
      // is checked, so a finding counts even if extraction then fails.
      size_t before = host_->unit.viruses.size();
      st = api.extract_and_test_next_file(item_, 1);
      for (size_t i = before; i < host_->unit.viruses.size(); ++i)
        found_.push_back(path + "=" + host_->unit.viruses[i].name);
      if (st == kFailure || (st & kStatusErrorMask)) {
        errors_.push_back(st);
        break;
      }
      // The member's container is walked and closed before the next header of this one is asked
      // for.
      if (st & kStatusArchive) walk(path + "/");
    }
    EXPECT_EQ(api.close_archive(item_), 0u);
  }

  // Scans the object written under name, walks it, ends the scan.
  void scan(const std::string& name, const std::string& data) {
    // Tells TearDown that this file is meant to stay.
    kept_ = {name};
    uint32_t st = host_->start_scan(write_file(host_->temp_dir, name, data));
    EXPECT_EQ(st, uint32_t(kStatusArchive));
    if (st == kStatusArchive) walk("");
    host_->end_scan();
  }

  std::unique_ptr<TestHost> host_;
  nv::nv_archive_item_t* item_ = nullptr;
  // found_ holds only what extraction printed; a virus printed while the outer object was scanned
  // is not in it.
  std::vector<std::string> members_, found_, kept_;
  std::vector<uint32_t> errors_;  // statuses that ended a walk on an error bit
};

TEST_P(ArchiveTest, EicarInZip) {
  scan("a.zip", zip("eicar.com", kEicar));
  EXPECT_EQ(members_, std::vector<std::string>{"ZIP:eicar.com"});
  EXPECT_EQ(found_, std::vector<std::string>{"ZIP:eicar.com=EICAR-Test-File"});
  EXPECT_TRUE(errors_.empty());
}

TEST_P(ArchiveTest, EicarInZipInTarInGzip) {
  scan("a.tar.gz", gzip(tar("inner.zip", zip("eicar.com", kEicar))));
  EXPECT_EQ(members_, (std::vector<std::string>{"GZIP:a.tar", "GZIP:a.tar/TAR:inner.zip",
                                                 "GZIP:a.tar/TAR:inner.zip/ZIP:eicar.com"}));
  ASSERT_EQ(found_.size(), 1u);
  EXPECT_EQ(found_[0], members_[2] + "=EICAR-Test-File");
  EXPECT_TRUE(errors_.empty());
}

TEST_P(ArchiveTest, EicarInBase64MailAttachment) {
  scan("message.eml", mail_with("eicar.com", kEicar));
  // Only the last finding is checked, so earlier ones, such as on another part, would not fail the
  // test.
  ASSERT_FALSE(found_.empty());
  EXPECT_NE(found_.back().find("eicar.com=EICAR-Test-File"), std::string::npos) << found_.back();
  EXPECT_EQ(found_.back().substr(0, 5), "MIME:");
}

TEST_P(ArchiveTest, MailTargetsOnlyDecodedParts) {
  scan("message.eml", mail_with("note.txt", "NIVEX-MAIL-MARKER"));
  // Exactly one hit: the plain-text part must not match, and the attachment must be reported once.
  ASSERT_EQ(found_.size(), 1u);
  EXPECT_NE(found_[0].find("=Nivex-Test.Mail"), std::string::npos);
}

TEST_P(ArchiveTest, CureInsideAContainerIsRefused) {
  // Walked by hand because scan() starts without cure; kept_ is therefore set here too.
  kept_ = {"c.zip"};
  std::string path = write_file(host_->temp_dir, "c.zip", zip("eicar.com", kEicar));
  nv::nv_engine_api_t& api = host_->api;
  ASSERT_EQ(host_->start_scan(path, true), uint32_t(kStatusArchive));
  ASSERT_EQ(api.open_archive(1), 0u);
  ASSERT_EQ(api.get_next_file_header(item_, 0), 0u);
  // The whole status is compared, so a deleted or changed bit beside it would fail the test.
  EXPECT_EQ(api.extract_and_test_next_file(item_, 1), uint32_t(kStatusNotCured));
  EXPECT_EQ(api.close_archive(item_), 0u);
  host_->end_scan();
  EXPECT_EQ(host_->unit.cure_prompts, 0);
  // Only the temporary member file was deleted.
  ASSERT_LE(host_->unit.deleted.size(), 1u);
  for (const auto& gone : host_->unit.deleted) EXPECT_NE(gone, path);
}

// Bombs end on the engine's own walk bounds, whatever the host's limits.
TEST_P(ArchiveTest, NestedBombEndsAtTheOpenContainerBound) {
  // With the 40 wrappers below, 41 containers are nested, far beyond the bound.
  std::string nest = zip("eicar.com", kEicar);
  for (int level = 0; level < 40; ++level)
    nest = zip("level" + std::to_string(level) + ".zip", nest);
  scan("nest.zip", nest);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0] & kStatusArchiveNoMemory, uint32_t(kStatusArchiveNoMemory));
  // Each open container lists its one member before that member is opened: 16 open ones give 16
  // paths, and opening the 17th gives the single error. The EICAR text lies deeper and is never
  // reached.
  EXPECT_EQ(members_.size(), 16u) << "at most 16 containers open at once";
  EXPECT_TRUE(found_.empty());
}

TEST_P(ArchiveTest, LyingMemberSizeIsCutAtTheDeclaredSize) {
  // The EICAR text starts at byte 1000, well past the 100 bytes that will be declared.
  std::string data = std::string(1000, 'x') + kEicar;
  std::string archive = zip("liar.bin", data);
  // Declare 100 bytes in the local header and the central record: the
  // member never produces more, so the EICAR text behind them is not seen.
  auto declare = [&](size_t at) { archive[at] = 100, archive[at + 1] = 0, archive[at + 2] = 0; };
  // Three bytes are enough: the true size, 1068, already has a zero in the fourth.
  declare(22);
  declare(archive.find(std::string("PK\1\2", 4)) + 24);
  scan("liar.zip", archive);
  EXPECT_EQ(members_, std::vector<std::string>{"ZIP:liar.bin"});
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0] & kStatusUnpackFailure, uint32_t(kStatusUnpackFailure));
  EXPECT_TRUE(found_.empty());
}

// Sizes learned by decoding while the members are only listed: measuring
// stops where the host's ratio limit would refuse the member anyway, and is
// charged to the walk's budgets, which end the walk.
TEST_P(ArchiveTest, MeasuringStopsAtTheRatioAndTheWalkBudget) {
  nv::nv_engine_api_t& api = host_->api;
  struct header {
    std::string name;
    uint32_t len, compressed_len, status;
  };
  // Returns one row per header call, including the one that ended the listing, so the row count is
  // the members met plus one.
  auto list = [&](const std::string& name, const std::string& data) {
    std::vector<header> met;
    const std::string path = write_file(host_->temp_dir, name, data);
    EXPECT_EQ(host_->start_scan(path), uint32_t(kStatusArchive));
    EXPECT_EQ(api.open_archive(0), 0u);
    for (;;) {
      uint32_t st = api.get_next_file_header(item_, 0);
      met.push_back({item_->name, item_->len, item_->compressed_len, st});
      if (st != 0) break;
      EXPECT_EQ(api.extract_and_test_next_file(item_, 1), 0u);
    }
    EXPECT_EQ(api.close_archive(item_), 0u);
    host_->end_scan();
    // Removed here because kept_ stays empty in this test and TearDown would report the file.
    std::filesystem::remove(path);
    return met;
  };
  // 100 MiB of zeros in about 100 KiB: measured only up to where the ratio
  // passes 500, the host's default limit.
  std::vector<header> met = list("zeros.gz", gzip_of_zeros(100));
  ASSERT_EQ(met.size(), 2u);
  EXPECT_EQ(met[0].status, 0u);
  ASSERT_GT(met[0].compressed_len, 0u);
  // The division rounds down, so 501 means measuring stopped just after passing 500; the whole
  // member would give roughly 1000.
  EXPECT_EQ(met[0].len / met[0].compressed_len, 501u);
  EXPECT_EQ(met[1].status, uint32_t(kStatusWalkEnd));
  // Eight such members in a ZIP without end records: two are measured whole,
  // then the walk's measuring budget (256 MiB) is spent.
  met = list("zeros.zip", zip_of_zeros_without_end(100, 8));
  // Two members use 200 MiB of the 256; the third would need 300 in all, so its row carries the
  // error.
  ASSERT_EQ(met.size(), 3u);
  EXPECT_EQ(met[0].name + " " + std::to_string(met[0].len), "m0 104857600");
  EXPECT_EQ(met[1].name + " " + std::to_string(met[1].len), "m1 104857600");
  EXPECT_EQ(met[2].status, uint32_t(kStatusArchiveNoMemory));
}

// Test names may hold only letters, digits and underscores, so the image's file name, with its
// dot, is reduced to its format.
std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  std::string image = std::get<0>(info.param);
  return std::string(image.find(".so") != std::string::npos ? "elf" : "pe") + "_" +
         io_name(std::get<1>(info.param));
}

// Two images by three callback tables make six runs of each test.
INSTANTIATE_TEST_SUITE_P(Images, ArchiveTest,
                         ::testing::Combine(::testing::Values("libnivexengine.so", "nivex64.dll"),
                                            ::testing::Values(Io::kSystem, Io::kBuffered,
                                                              Io::kForwarding)),
                         param_name);

}  // namespace
}  // namespace nivex::test
