// The engine image as the daemon runs it: loaded by the daemon's own loader,
// driven through its engine API wrapper, reading whole files through the
// system callback table. Same signature sets and data as matcher_bench.
//
//   image_bench [MiB [runs [signatures [image]]]]
//
// Prints base load time and scan throughput (best of `runs`) on a random and a
// text file for 1 000, 10 000 and 100 000 synthetic signatures; `image` is a
// path (default: the ELF image of the build this benchmark belongs to). For instructions per byte run it
// under `valgrind --tool=callgrind --toggle-collect='*Matcher::scan*'`.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "compiler.h"
#include "engine/engine_memory.h"
#include "harness.h"
#include "synthetic.h"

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

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    nv::reserve_engine_address_space();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "no low reservation: %s\n", e.what());
    return 1;
  }
  nv::set_log_threshold(nv::log_level::warning);
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  size_t only = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;
  std::string build = std::filesystem::path(argv[0]).parent_path().parent_path().string();
  std::string image = argc > 4 ? argv[4] : build + "/engine/libnivexengine.so";

  std::mt19937_64 rng(42);
  char dir_pattern[] = "/tmp/nivex-image-bench-XXXXXX";
  if (!::mkdtemp(dir_pattern)) return 1;
  std::string dir = dir_pattern;
  std::string files[2] = {dir + "/random", dir + "/text"};
  write_bytes(files[0], nivex::bench::random_data(mib << 20, rng));
  write_bytes(files[1], nivex::bench::text_data(mib << 20, rng));
  std::printf("%-8s %8s %12s %10s %9s %9s\n", "sigs", "load ms", "random MB/s", "text MB/s",
              "st rnd", "st txt");
  int rc = 0;
  for (size_t n : {1000, 10000, 100000}) {
    auto sigs = nivex::bench::synthetic(n, rng);  // drawn even when skipped: the sets stay the same
    if (only && n != only) continue;
    std::vector<uint8_t> base;
    std::string error;
    if (!nivex::vdb::compile(sigs, {}, &base, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      rc = 1;
      break;
    }
    std::string base_path = dir + "/bench.vdb";
    write_bytes(base_path, base);
    nivex::test::TestHost host(image, nivex::test::Io::kSystem);
    if (!host.ok()) {
      std::fprintf(stderr, "%s\n", host.error().c_str());
      rc = 1;
      break;
    }
    host.api.set_trace(false);
    auto t = Clock::now();
    host.load_base(base_path);
    host.end_load_bases();
    double load_ms = seconds_since(t) * 1000;
    double rate[2];
    uint32_t status[2];
    for (int k = 0; k < 2; ++k) {
      double best = 1e99;
      for (int i = 0; i < runs; ++i) {
        auto s = Clock::now();
        status[k] = host.scan_file(files[k]);
        best = std::min(best, seconds_since(s));
      }
      rate[k] = double(mib << 20) / best / 1e6;
    }
    std::printf("%-8zu %8.1f %12.0f %10.0f %9x %9x\n", n, load_ms, rate[0], rate[1], status[0],
                status[1]);
  }
  for (const auto& f : files) ::unlink(f.c_str());
  ::unlink((dir + "/bench.vdb").c_str());
  ::rmdir(dir.c_str());
  return rc;
}
