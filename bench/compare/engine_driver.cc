// Our side of bench/compare/run: one measurement per process, so that the
// script can interleave engines run by run.
//
//   compare_engine host IMAGE BASE.vdb FILE|@LIST...
//       The engine image under the daemon's host (its loader, API wrapper and
//       system callback table), whole files read through the callbacks.
//       Prints "load_ms", then for the scan of every file "seconds", "bytes",
//       "files" and "found PATH NAME" per finding.
//   compare_engine matcher BASE.vdb FILE
//       The matcher alone on FILE read into memory first, fed in the engine's
//       256 KiB chunks with the overlap its signatures need. Prints
//       "load_ms", "rss_mib", "shape" (the matcher's choices), "seconds",
//       "bytes" and "found PATH NAME". For trying its choices by hand:
//       NIVEX_BENCH_REPS=N scans N times and prints the fastest, and the
//       matcher takes matcher_bench's NIVEX_BENCH_* overrides.
//   compare_engine sum FILE
//       The machine's ceiling: read() of FILE in 1 MiB blocks, summing bytes.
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
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "cpu.h"
#include "engine/engine_memory.h"
#include "harness.h"
#include "matcher.h"
#include "payload.h"
#include "../tuning_env.h"

namespace nivex::test {
namespace {
std::string g_failure;
}
const std::string& reservation_failure() { return g_failure; }
}  // namespace nivex::test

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

bool slurp(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  out->resize(size_t(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out->data()), std::streamsize(out->size()));
  return bool(in);
}

// Arguments as paths; "@LIST" stands for the lines of LIST.
std::vector<std::string> paths(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    if (argv[i][0] != '@') {
      out.emplace_back(argv[i]);
      continue;
    }
    std::ifstream in(argv[i] + 1);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
  }
  return out;
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

int host(const std::string& image, const std::string& base, const std::vector<std::string>& files) {
  try {
    nv::reserve_engine_address_space();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "compare_engine: no low reservation: %s\n", e.what());
    return 1;
  }
  nivex::test::TestHost h(image, nivex::test::Io::kSystem);
  if (!h.ok()) {
    std::fprintf(stderr, "compare_engine: %s\n", h.error().c_str());
    return 1;
  }
  h.api.set_trace(false);
  auto t = Clock::now();
  h.load_base(base);
  h.end_load_bases();
  std::printf("load_ms %.1f\n", seconds_since(t) * 1000);
  uint64_t bytes = 0;
  double seconds = 0;
  std::vector<std::string> found;
  int rc = 0;
  for (const auto& f : files) {
    h.unit.viruses.clear();
    auto s = Clock::now();
    try {
      h.scan_file(f);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "compare_engine: %s: %s\n", f.c_str(), e.what());
      rc = 1;
    }
    seconds += seconds_since(s);
    bytes += file_size(f);
    for (const auto& v : h.unit.viruses) found.push_back(f + " " + v.name);
  }
  std::printf("seconds %.6f\nbytes %llu\nfiles %zu\n", seconds, (unsigned long long)bytes,
              files.size());
  for (const auto& f : found) std::printf("found %s\n", f.c_str());
  return rc;
}

constexpr nivex::Allocator kHeap{[](size_t n) { return std::malloc(n); },
                                 [](void* p) { std::free(p); }};

struct Hits {
  std::set<uint32_t> signatures;  // each reported once, as the engine does
};

int matcher(const std::string& base, const std::string& file) {
  std::vector<uint8_t> data;
  if (!slurp(file, &data)) {
    std::fprintf(stderr, "compare_engine: cannot read %s\n", file.c_str());
    return 1;
  }
  long rss0 = resident_kib();
  auto t = Clock::now();
  int fd = ::open(base.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  size_t size = size_t(file_size(base));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return 1;
  nivex::PayloadView view;
  if (nivex::validate_base(static_cast<uint8_t*>(map), size, &view) != 0) {
    std::fprintf(stderr, "compare_engine: %s does not validate\n", base.c_str());
    return 1;
  }
  nivex::Matcher m;
  if (!m.build(&view, 1, kHeap, nivex::bench::tuning_from_env(nivex::probe_cpu()))) return 1;
  std::printf(
      "shape wide stride %u, filter %u KiB, confirm %u KiB; narrow stride %u, width %u, "
      "third %d, early %d; short wide %d; vector %d, hashed %d, staged %d\n",
      m.wide_stride(), m.wide_filter_bytes() / 1024, m.confirm_filter_bytes() / 1024,
      m.narrow_stride(), m.narrow_width(), m.narrow_third(), m.narrow_early(), m.short_wide(),
      m.vector(), m.hashed(), m.staged());
  std::printf("load_ms %.1f\nrss_mib %.1f\n", seconds_since(t) * 1000,
              double(resident_kib() - rss0) / 1024);

  Hits hits;
  nivex::ScanContext ctx{data.size(), 0x1F, true};
  constexpr uint64_t kChunk = 256 * 1024;
  const uint64_t before = m.max_before(), after = m.max_after(), n = data.size();
  double best = 1e9;
  const char* r = std::getenv("NIVEX_BENCH_REPS");
  const int reps = r && std::atoi(r) > 0 ? std::atoi(r) : 1;
  for (int rep = 0; rep < reps; ++rep) {
    auto s = Clock::now();
    for (uint64_t at = 0; at < n; at += kChunk) {
      // Atoms are looked for in [at, at + kChunk); the buffer reaches as far
      // behind and ahead as a match around them can.
      uint64_t lo = at >= before ? at - before : 0;
      uint64_t hi = std::min(n, at + kChunk + after);
      uint64_t to = std::min(n, at + kChunk);
      m.scan(
          data.data() + lo, uint32_t(hi - lo), uint32_t(at - lo), uint32_t(to - lo), lo, ctx,
          [](void* u, uint32_t sig, uint64_t, uint64_t) {
            static_cast<Hits*>(u)->signatures.insert(sig);
            return true;
          },
          &hits);
    }
    best = std::min(best, seconds_since(s));
  }
  double seconds = best;
  std::printf("seconds %.6f\nbytes %llu\nfiles 1\n", seconds, (unsigned long long)n);
  for (uint32_t sig : hits.signatures) {
    const nivex::Signature& g = m.signature(sig);
    std::printf("found %s %.*s\n", file.c_str(), int(g.record->name_length), g.name);
  }
  m.release();
  ::munmap(map, size);
  ::close(fd);
  return 0;
}

int sum(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  std::vector<uint8_t> block(1 << 20);
  uint64_t total = 0, bytes = 0;
  auto t = Clock::now();
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n <= 0) break;
    // Eight bytes a step into four 16-bit lanes, emptied before they can
    // overflow: a plain byte loop would measure the compiler, not the memory.
    constexpr uint64_t kLanes = 0x00FF00FF00FF00FFull;
    size_t words = size_t(n) / 8, i = 0;
    while (i < words) {
      uint64_t acc = 0;
      for (size_t end = std::min(words, i + 128); i < end; ++i) {
        uint64_t w;
        std::memcpy(&w, block.data() + i * 8, 8);
        acc += (w & kLanes) + ((w >> 8) & kLanes);
      }
      total += (acc & 0xFFFF) + (acc >> 16 & 0xFFFF) + (acc >> 32 & 0xFFFF) + (acc >> 48);
    }
    for (size_t j = words * 8; j < size_t(n); ++j) total += block[j];
    bytes += uint64_t(n);
  }
  double seconds = seconds_since(t);
  ::close(fd);
  std::printf("seconds %.6f\nbytes %llu\nsum %llu\n", seconds, (unsigned long long)bytes,
              (unsigned long long)total);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: compare_engine host IMAGE BASE.vdb FILE|@LIST...\n"
               "       compare_engine matcher BASE.vdb FILE\n"
               "       compare_engine sum FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  nv::set_log_threshold(nv::log_level::warning);
  if (argc < 3) return usage();
  std::string mode = argv[1];
  if (mode == "host" && argc >= 5) return host(argv[2], argv[3], paths(argc - 4, argv + 4));
  if (mode == "matcher" && argc == 4) return matcher(argv[2], argv[3]);
  if (mode == "sum" && argc == 3) return sum(argv[2]);
  return usage();
}
