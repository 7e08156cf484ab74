// Decompression bombs against the container walk: how long each takes to end,
// and how it ends. The inputs are those where sizes are learned by decoding
// while the members are only listed: a GZIP file (its size is measured), a ZIP
// without end records whose deflated members put their sizes after their data,
// and a TAR of GZIP files.
//
//   build-dir/bench/container_bomb_bench [MiB per member]
//
// Each member inflates to MiB of zeros (1000 by default, just below the walk's
// per-member bound). The walk lists members as a host does that only wants the
// list; TAR members are extracted to reach the GZIP files in them. CPU time is
// the figure to compare on a shared machine; wall-clock time follows the load.
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using nvc::test::le16;
using nvc::test::le32;

// A raw deflate stream of mib MiB of zeros, streamed through zlib.
std::string zeros_deflated(size_t mib, int window_bits) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out;
  std::vector<char> buf(1 << 16);
  for (size_t i = 0; i < mib; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = uInt(zeros.size());
    int flush = i + 1 == mib ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = uInt(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// Local headers with the descriptor flag, each followed by its data and a
// data descriptor; no central directory, no end record.
std::string zip_without_end(const std::string& packed, int members, uint32_t crc,
                            uint32_t size) {
  std::string z;
  for (int i = 0; i < members; ++i) {
    std::string name = "m" + std::to_string(i);
    z += le32(0x04034b50) + le16(20) + le16(8) + le16(8) + le32(0) + le32(0) + le32(0) + le32(0) +
         le16(uint16_t(name.size())) + le16(0) + name + packed;
    z += le32(0x08074b50) + le32(crc) + le32(uint32_t(packed.size())) + le32(size);
  }
  return z;
}

struct outcome {
  int members = 0;
  uint32_t last = 0;
};

// Lists the container's members; members of a TAR are extracted, and opened in
// turn when they are containers, to reach the GZIP files inside.
void list(nvc::walker_t& w, nvc::test::counting_allocator& a, const nvc::source_t& src,
          uint32_t code, outcome* o) {
  if (w.open(&src, code, code == nvc::ARC_TAR, "bomb") != nvc::ST_OK) return;
  nvc::member_t m;
  for (;;) {
    uint32_t st = w.next(&m);
    o->last = st;
    if (st != nvc::ST_OK) break;
    ++o->members;
    nvc::test::mem_sink out;
    st = w.extract(out.get());
    if (code != nvc::ARC_TAR) continue;
    nvc::test::mem_source inner(out.data);
    nvc::source_t is = inner.get();
    uint32_t inner_code = nvc::detect_container(a.get(), is);
    if (inner_code != nvc::ARC_NONE) list(w, a, is, inner_code, o);
  }
  w.close();
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void run(const char* what, const std::string& object) {
  auto start = std::chrono::steady_clock::now();
  double cpu = cpu_seconds();
  nvc::test::counting_allocator a;
  nvc::walker_t w;
  w.init(a.get(), nvc::limits_t{});
  nvc::test::mem_source s(object);
  nvc::source_t src = s.get();
  outcome o;
  list(w, a, src, nvc::detect_container(a.get(), src), &o);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-32s %9zu bytes  %7.3f s CPU %7.3f s wall  %d members listed, last status 0x%x\n",
              what, object.size(), cpu_seconds() - cpu, secs, o.members, o.last);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  std::string raw = zeros_deflated(mib, -15);
  std::string gz = zeros_deflated(mib, 31);
  std::string zeros(1 << 20, '\0');
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), uInt(zeros.size()));
  uLong one = crc;
  for (size_t i = 1; i < mib; ++i) crc = crc32_combine(crc, one, 1 << 20);
  uint32_t size = uint32_t(uint64_t(mib) << 20);

  run("GZIP", gz);
  run("ZIP, no end records, 8 members", zip_without_end(raw, 8, uint32_t(crc), size));
  std::string tar;
  for (int i = 0; i < 4; ++i) tar += nvc::test::tar_member("g" + std::to_string(i) + ".gz", gz);
  tar += nvc::test::tar_end();
  run("TAR of 4 GZIP", tar);
  return 0;
}
