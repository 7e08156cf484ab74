// Matcher benchmark: synthetic signature sets of 1 000, 10 000 and 100 000
// patterns; base load time (map + validate + build) and resident memory; scan
// throughput on random bytes and on English-like text, one core.
//
//   matcher_bench [MiB [runs [signatures]]]
//
// Each scan is repeated `runs` times and the fastest counts: on a shared machine
// the slow runs measure the neighbours. For repeatable numbers run it under
// `valgrind --tool=callgrind --toggle-collect='*scan_once*'` (one run, small
// MiB): instructions per byte do not depend on the load. The matcher is built
// for this processor as the image builds it; NIVEX_BENCH_SCALAR=1 keeps it off
// the vector and hashed paths and NIVEX_BENCH_VECTOR=1 puts it on the vector
// one wherever AVX2 is, NIVEX_BENCH_HASHED=1 on the hashed one (slow gathers),
// NIVEX_BENCH_NO512=1 keeps the vector path off AVX-512,
// NIVEX_BENCH_CACHE=BYTES sizes the filter for another cache
// NIVEX_BENCH_STRIDE=1|2|4 forces the four-byte filter's stride and
// NIVEX_BENCH_NARROW=3 asks for three-byte narrow windows behind a hashed filter,
// NIVEX_BENCH_THIRD=0|1 whether the narrow map tests the byte after the key,
// NIVEX_BENCH_L2=BYTES builds for another second-level cache,
// NIVEX_BENCH_CONFIRM=0|1 whether the four-byte filter is halved behind its
// full size and NIVEX_BENCH_SHORTWIDE=0|1 whether short atoms join that group.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "compiler.h"
#include "cpu.h"
#include "matcher.h"
#include "payload.h"
#include "signature.h"
#include "synthetic.h"
#include "tuning_env.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

long resident_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

constexpr nivex::Allocator kHeap{[](size_t n) { return std::malloc(n); },
                                 [](void* p) { std::free(p); }};

// One instance per data kind, so that callgrind counts them apart.
template <int kKind>
__attribute__((noinline)) void scan_once(const nivex::Matcher& m, const std::vector<uint8_t>& data,
                                         size_t* hits) {
  nivex::ScanContext ctx{data.size(), 0x1F, true};
  *hits = 0;
  // Chunks as the engine feeds them.
  constexpr uint32_t kChunk = 256 * 1024;
  for (size_t at = 0; at < data.size(); at += kChunk) {
    uint32_t len = uint32_t(std::min<size_t>(kChunk + m.max_after(), data.size() - at));
    uint32_t to = uint32_t(std::min<size_t>(kChunk, data.size() - at));
    m.scan(data.data() + at, len, 0, to, at, ctx,
           [](void* u, uint32_t, uint64_t, uint64_t) {
             ++*static_cast<size_t*>(u);
             return true;
           },
           hits);
  }
}

// Best of `runs` scans, in MB/s.
template <int kKind>
double scan_rate(const nivex::Matcher& m, const std::vector<uint8_t>& data, int runs,
                 size_t* hits) {
  double best = 1e99;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    scan_once<kKind>(m, data, hits);
    best = std::min(best, seconds_since(t));
  }
  return double(data.size()) / best / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  size_t only = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
  std::mt19937_64 rng(42);
  std::vector<uint8_t> random = nivex::bench::random_data(mib << 20, rng);
  std::vector<uint8_t> text = nivex::bench::text_data(mib << 20, rng);
  nivex::CpuFacts probed = nivex::probe_cpu();
  std::printf("cpuid: L2 %u KiB, AVX2 %s, fast gathers %s, AVX-512 %s\n", probed.l2_bytes / 1024,
              probed.avx2 ? "yes" : "no", probed.fast_gather ? "yes" : "no",
              probed.avx512 ? "yes" : "no");
  std::printf("%-8s %8s %8s %12s %10s %9s %9s %8s %10s %6s\n", "sigs", "load ms", "rss MiB",
              "random MB/s", "text MB/s", "hits rnd", "hits txt", "strides", "filter KiB", "path");
  for (size_t n : {1000, 10000, 100000, 1000000}) {
    if (n == 1000000 && only != n) break;  // only when asked for
    auto sigs = nivex::bench::synthetic(n, rng);  // drawn even when skipped: the sets stay the same
    if (only && n != only) continue;
    std::vector<uint8_t> image;
    std::string error;
    if (!nivex::vdb::compile(sigs, {}, &image, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::string path = "/tmp/nivex-bench-" + std::to_string(getpid()) + ".vdb";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(image.data()), std::streamsize(image.size()));
    long rss0 = resident_kib();
    auto t = Clock::now();
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    fstat(fd, &st);
    void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    nivex::PayloadView view;
    if (nivex::validate_base(static_cast<uint8_t*>(map), size_t(st.st_size), &view) != 0) return 1;
    nivex::Matcher m;
    // Built as the image builds it on this processor.
    if (!m.build(&view, 1, kHeap, nivex::bench::tuning_from_env(probed))) return 1;
    double load_ms = seconds_since(t) * 1000;
    long rss = resident_kib() - rss0;
    size_t hits_r, hits_t;
    double r = scan_rate<0>(m, random, runs, &hits_r);
    double x = scan_rate<1>(m, text, runs, &hits_t);
    // The four-byte filter, and the one confirming its passes where there is one.
    std::string filter = std::to_string(m.wide_filter_bytes() / 1024);
    if (m.confirm_filter_bytes()) filter += "+" + std::to_string(m.confirm_filter_bytes() / 1024);
    std::printf("%-8zu %8.1f %8.1f %12.0f %10.0f %9zu %9zu %5u/%u %10s %6s\n", n, load_ms,
                rss / 1024.0, r, x, hits_r, hits_t, m.wide_stride(), m.narrow_stride(),
                filter.c_str(),
                m.staged()                         ? "avx512"
                : m.vector()                       ? "avx2"
                : !m.hashed() || m.narrow_stride() ? "scalar"
                                                   : "hashed");
    m.release();
    munmap(map, size_t(st.st_size));
    close(fd);
    unlink(path.c_str());
  }
  return 0;
}
