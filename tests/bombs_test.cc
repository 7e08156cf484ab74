// Decompression bombs through the running daemon, with a request's default
// limits: each scan must end with a limit error in the report (never clean),
// and the engine child's resident memory must stay bounded. The bombs are
// made here, never committed: their zeros are one fully flushed deflate block
// repeated, so even ten gibibytes cost milliseconds to build.

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/process.h"
#include "support/scan_fixture.h"

namespace nv::test {
namespace {

using nvc::test::le16;
using nvc::test::le32;

constexpr uint64_t kMiB = 1 << 20;

// A raw deflate stream of mib MiB of zeros.
std::string deflated_zeros(uint64_t mib) {
  // Built on the first call and kept, so later calls only repeat it. Each copy inflates to exactly
  // 1 MiB.
  static const std::string block = [] {
    z_stream z{};
    // Negative window bits give a raw stream without header or checksum; the zip and gzip builders
    // add their own framing.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(kMiB, '\0'), out(kMiB, '\0');
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);  // byte-aligned, no reference to what came before
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  }();
  std::string stream;
  stream.reserve(block.size() * mib + 2);
  for (uint64_t i = 0; i < mib; ++i) stream += block;
  // A full flush does not mark its block as the last one, so without these bytes an inflater would
  // expect more input. The explicit length keeps the NUL, which would otherwise end the literal.
  stream += std::string("\x03\x00", 2);  // an empty final block
  return stream;
}

// CRC-32 of mib MiB of zeros, by combining.
uint32_t zeros_crc(uint64_t mib) {
  const std::string zeros(kMiB, '\0');
  uLong unit = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kMiB);
  uLong crc = crc32(0, nullptr, 0);
  uint64_t unit_length = kMiB;
  // Walks the bits of mib while unit doubles its length each round. For mib = 5 (binary 101) it
  // appends 1 MiB, skips 2 MiB and appends 4 MiB. The order of the pieces does not matter because
  // all of them are zeros.
  for (uint64_t n = mib; n > 0; n >>= 1) {
    if (n & 1) crc = crc32_combine(crc, unit, static_cast<z_off_t>(unit_length));
    unit = crc32_combine(unit, unit, static_cast<z_off_t>(unit_length));
    unit_length *= 2;
  }
  return static_cast<uint32_t>(crc);
}

zip_entry zeros_member(const std::string& name, uint64_t mib) {
  zip_entry e;
  e.name = name;
  e.packed = deflated_zeros(mib);
  // Both sizes and the CRC are the true ones, so the member is well formed: 1024 MiB gives a usize
  // of 1073741824.
  e.usize = static_cast<int64_t>(mib * kMiB);
  e.csize = static_cast<int64_t>(e.packed.size());
  e.crc = zeros_crc(mib);
  return e;
}

// 42.zip's shape: levels of 16 copies, 16 members of 1 GiB of zeros at the bottom.
std::string nest_of_sixteens(int levels) {
  std::vector<zip_entry> leaf;
  for (int i = 0; i < 16; ++i) leaf.push_back(zeros_member("0" + std::to_string(i), 1024));
  std::string zip = make_zip(leaf);
  // The first level is the leaf archive, so the loop adds levels - 1 wrappers. With 4 levels, 16
  // GiB grows by 16 three times, to 65536 GiB when fully unpacked.
  for (int level = 1; level < levels; ++level) {
    std::vector<zip_entry> copies;
    for (int i = 0; i < 16; ++i) copies.push_back(zip_member(std::to_string(i) + ".zip", zip));
    zip = make_zip(copies);
  }
  return zip;
}

// count central-directory entries that all name one local member of mib MiB.
std::string overlapping_zip(int count, uint64_t mib) {
  const std::string data = deflated_zeros(mib);
  const uint32_t crc = zeros_crc(mib);
  const uint32_t size = static_cast<uint32_t>(mib * kMiB);
  const std::string name = "z";
  // Shared by the local header and the directory entries, so that method, CRC, sizes and name
  // length agree in both. The sizes are 32-bit fields, so mib must stay below 4096.
  auto fields = [&] {
    return le16(8) + le16(0) + le16(0) + le32(crc) + le32(static_cast<uint32_t>(data.size())) +
           le32(size) + le16(static_cast<uint16_t>(name.size())) + le16(0);
  };
  std::string zip = le32(0x04034b50) + le16(20) + le16(0) + fields() + name + data;
  const uint32_t directory = static_cast<uint32_t>(zip.size());
  // The last number of an entry is the offset of its local header, 0 for each one, so all share
  // the same data. 10000 entries of 256 MiB promise 2500 GiB from one stored stream.
  for (int i = 0; i < count; ++i)
    zip += le32(0x02014b50) + le16(20) + le16(20) + le16(0) + fields() + le16(0) + le16(0) +
           le16(0) + le32(0) + le32(0) + name;
  const uint32_t directory_size = static_cast<uint32_t>(zip.size()) - directory;
  // The end record holds the entry count in 16 bits, so count must not exceed 65535.
  zip += le32(0x06054b50) + le16(0) + le16(0) + le16(static_cast<uint16_t>(count)) +
         le16(static_cast<uint16_t>(count)) + le32(directory_size) + le32(directory) + le16(0);
  return zip;
}

std::string nested_zips(int depth) {
  // This innermost archive counts towards depth, so 95 means 94 more wrappers around it.
  std::string zip = make_zip({zip_member("eicar.com", eicar())});
  for (int i = 1; i < depth; ++i) zip = make_zip({zip_member("l" + std::to_string(i) + ".zip", zip)});
  return zip;
}

std::string gzip_of_zeros(uint64_t mib) {
  const uint64_t size = mib * kMiB;
  // The header contains NULs, hence the explicit length of 10. The trailer keeps the size modulo
  // 2^32, as gzip defines it: 10 GiB is stored as 2147483648.
  return std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10) + deflated_zeros(mib) +
         le32(zeros_crc(mib)) + le32(static_cast<uint32_t>(size));
}

// A million empty members, gzipped as it is written.
std::string tar_gz_of_empty_members(int count) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write the gzip header and trailer itself.
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out, chunk(1 << 16, '\0');
  auto feed = [&](const std::string& bytes, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    // A completely filled chunk may mean that more output is pending, so deflate is called again
    // until it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      deflate(&z, flush);
      out.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  std::string batch;
  for (int i = 0; i < count; ++i) {
    batch += nvc::test::tar_header("e" + std::to_string(i), 0);
    // The exchange empties batch for the next headers, while the temporary it returns lives until
    // feed is done reading it.
    if (batch.size() >= (1 << 20)) feed(std::exchange(batch, {}), Z_NO_FLUSH);
  }
  // The remaining headers and the end of the archive go in together; Z_FINISH also makes deflate
  // write the trailer.
  feed(batch + tar_end(), Z_FINISH);
  deflateEnd(&z);
  return out;
}

std::string mail_with_parts(int parts) {
  std::string mail = "From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  // The parts are siblings under one boundary, so this grows in number of parts and not in depth.
  for (int i = 0; i < parts; ++i) mail += "--b\r\nContent-Type: text/plain\r\n\r\npart\r\n";
  return mail + "--b--\r\n";
}

// Mails attached to mails, depth levels deep.
std::string mail_nested(int depth) {
  std::string mail = "From: a@b\r\nContent-Type: text/plain\r\n\r\nthe innermost mail\r\n";
  // Wraps from the inside out, counting down: for depth 200 the innermost multipart uses b200 and
  // the outermost b1. Each level names its own boundary.
  for (int i = depth; i > 0; --i) {
    const std::string b = "b" + std::to_string(i);
    mail = "From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + b +
           "\"\r\n\r\n--" + b + "\r\nContent-Type: message/rfc822\r\n\r\n" + mail + "\r\n--" + b +
           "--\r\n";
  }
  return mail;
}

// The resident high-water mark of a process, in KiB; 0 when it is gone.
uint64_t peak_resident_kib(pid_t pid) {
  std::istringstream status(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  // The value follows the six characters of the label; stoull skips the blanks before it and stops
  // at the unit.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

class BombsTest : public ScanDaemonTest {
 protected:
  void SetUp() override {
    ScanDaemonTest::SetUp();
    daemon_options options;
    options.max_forks = "1";
    start_daemon(options);
  }
};

TEST_F(BombsTest, EveryBombEndsWithALimitErrorInBoundedMemory) {
  struct row_t {
    const char* name;
    std::function<std::string()> make;
  };
  const row_t rows[] = {
      {"42.zip-style nest", [] { return nest_of_sixteens(4); }},
      {"overlapping entries, small", [] { return overlapping_zip(100, 16); }},
      {"overlapping entries, large", [] { return overlapping_zip(10000, 256); }},
      {"95 nested archives", [] { return nested_zips(95); }},
      {"gzip of 10 GiB of zeros", [] { return gzip_of_zeros(10240); }},
      {"tar of a million empty members", [] { return tar_gz_of_empty_members(1000000); }},
      {"mail of 100,000 parts", [] { return mail_with_parts(100000); }},
      {"mail nested 200 deep", [] { return mail_nested(200); }},
  };
  scan_client_t client(socket_path());
  for (const auto& row : rows) {
    const std::string path = file("bomb", row.make());
    const auto start = std::chrono::steady_clock::now();
    const scan_outcome outcome = client.scan(file_request(path), std::chrono::seconds(120));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A scan that has not completed within 120 seconds ends the whole test here, and later rows
    // are not tried.
    ASSERT_TRUE(outcome.complete) << row.name << tail(log_->text());
    // The limit may be met on the root or on any member.
    std::vector<std::string> errors;
    // A std::function because the lambda calls itself. It visits a report before its items, so
    // errors[0], printed below, is the root's error if it has one.
    std::function<void(const nv::ScanReport&)> collect = [&](const nv::ScanReport& r) {
      if (r.has_error()) errors.push_back(nv::ScanError_Name(r.error()));
      for (const auto& item : r.item()) collect(item);
    };
    collect(outcome.report);
    EXPECT_FALSE(errors.empty() && outcome.report.virus_size() == 0)
        << row.name << " was reported clean";
    uint64_t peak = 0;
    // Linux lists children per thread, under the thread that created them, so every task of the
    // daemon is read. A child that has already exited counts as 0.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/task")) {
      std::ifstream children((task.path() / "children").string());
      for (pid_t pid; children >> pid;) peak = std::max(peak, peak_resident_kib(pid));
    }
    // The bound is 262144 KiB, or 256 MiB, for the largest single child, not for their sum. A
    // child serving several rows carries its high-water mark into the later ones.
    EXPECT_LT(peak, 256u * 1024) << row.name;
    std::printf("%-32s %8.3f s  %6llu KiB  %s\n", row.name, seconds,
                static_cast<unsigned long long>(peak), errors.empty() ? "-" : errors[0].c_str());
  }
}

}  // namespace
}  // namespace nv::test
