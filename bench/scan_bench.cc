// Whole-daemon scan benchmark: the real binary, the real socket, forked engine
// children, the reference engine and the bundled bases.
//
//   scan_bench [files [big-MiB [clients [pe]]]]
//
// Prints: the warm round trip of a 4 KiB clean file; small-file scans per
// second (files of 1 to 16 KiB, 1000 by default) with one client and with
// `clients` clients in flight (MaxForks, twice the CPUs by default), with
// latency p50 and p99; MB/s on one big file (256 MiB by default). Each client
// keeps one request in flight on its own connection and thread. Figures on a
// shared machine are noisy: run it on a quiet one, more than once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/log_file.h"
#include "support/process.h"
#include "support/scan_client.h"

namespace fs = boost::filesystem;
using namespace nv::test;
using std::chrono::duration;

namespace {

struct figures {
  double seconds = 0;
  std::vector<double> latencies_ms;
  int failures = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100 * static_cast<double>(v.size())))];
}

// Scans every path once with `clients` connections, each on its own thread
// with one request in flight.
figures scan_all(const std::string& socket, const std::vector<std::string>& paths, int clients) {
  figures out;
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  const auto start = clock_type::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      scan_client_t client(socket);
      for (size_t i = next++; i < paths.size(); i = next++) {
        const scan_outcome o = client.scan(file_request(paths[i]), std::chrono::seconds(600));
        if (!o.complete || o.report.has_error() || o.report.virus_size() > 0) ++failures;
        latencies[static_cast<size_t>(c)].push_back(
            duration<double, std::milli>(o.done - o.sent).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  out.seconds = duration<double>(clock_type::now() - start).count();
  for (auto& l : latencies) out.latencies_ms.insert(out.latencies_ms.end(), l.begin(), l.end());
  out.failures = failures;
  return out;
}

void print(const char* what, const figures& f) {
  std::printf("%-34s %8.1f scans/s   p50 %7.3f ms   p99 %7.3f ms%s\n", what,
              static_cast<double>(f.latencies_ms.size()) / f.seconds, percentile(f.latencies_ms, 50),
              percentile(f.latencies_ms, 99), f.failures ? "   (FAILURES)" : "");
}

std::string random_bytes(std::mt19937_64& random, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int big_mib = argc > 2 ? std::atoi(argv[2]) : 256;
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  const int clients = argc > 3 ? std::atoi(argv[3]) : std::max(4, 2 * cpus);
  const bool pe = argc > 4 && std::string(argv[4]) == "pe";
  if (!std::getenv("NIVEX_BUILD_DIR")) {
    // build-dir/bench/scan_bench
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    ::setenv("NIVEX_BUILD_DIR", exe.parent_path().parent_path().c_str(), 1);
  }

  const fs::path dir = fs::temp_directory_path() / fs::unique_path("nv-bench-%%%%-%%%%");
  fs::create_directories(dir);
  std::mt19937_64 random(12);
  std::vector<std::string> small;
  for (int i = 0; i < files; ++i) {
    const std::string path = (dir / ("small" + std::to_string(i))).string();
    std::ofstream(path, std::ios::binary) << random_bytes(random, 1024 + random() % (15 * 1024 + 1));
    small.push_back(path);
  }
  const std::string four_k = (dir / "four-k").string();
  std::ofstream(four_k, std::ios::binary) << random_bytes(random, 4096);
  const std::string big = (dir / "big").string();
  {
    std::ofstream out(big, std::ios::binary);
    const std::string chunk = random_bytes(random, 1 << 20);
    for (int i = 0; i < big_mib; ++i) out << chunk;
  }

  const std::string socket = (dir / "se.sock").string();
  log_file_t log((dir / "se.log").string());
  spawn_options o;
  o.args = {socket, "--TempDir", dir.string(), "--LogLevel", "Notice", "--Log", log.path(),
            "--MaxForks", std::to_string(clients), "--CoreEnginePath",
            build_path(pe ? "engine/nivex64.dll" : "engine/libnivexengine.so"),
            "--VirusBaseDir", build_path("bases")};
  o.env["COM_NIVEX_MONITOR"] = std::nullopt;
  int status = 1;
  {
    process_t daemon(daemon_path(), o);
    // Notice shows no start-up line: the socket answering is the sign.
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      try {
        scan_client_t probe(socket);
        up = probe.scan(file_request(four_k), std::chrono::seconds(60)).complete;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (!up) {
      std::fprintf(stderr, "daemon did not answer:\n%s\n", log.text().c_str());
      return 1;
    }
    std::printf("engine %s, %d small files, %d MiB, %d clients = MaxForks, %d CPUs\n",
                pe ? "PE" : "ELF", files, big_mib, clients, cpus);

    // Warm every child, then the round trip of one warm child.
    scan_all(socket, std::vector<std::string>(static_cast<size_t>(clients) * 4, four_k), clients);
    print("4 KiB clean file, warm, 1 client", scan_all(socket, std::vector<std::string>(500, four_k), 1));
    print("1-16 KiB files, 1 client", scan_all(socket, small, 1));
    const std::string many = "1-16 KiB files, " + std::to_string(clients) + " clients";
    print(many.c_str(), scan_all(socket, small, clients));

    double best = 0;
    for (int run = 0; run < 3; ++run) {
      const figures f = scan_all(socket, {big}, 1);
      if (!f.failures) best = std::max(best, big_mib * 1.048576 / f.seconds);
    }
    std::printf("%-34s %8.1f MB/s (best of 3)\n", (std::to_string(big_mib) + " MiB file").c_str(), best);

    daemon.kill(SIGTERM);
    const auto end = daemon.wait_for(std::chrono::seconds(60));
    status = end && WIFEXITED(*end) ? WEXITSTATUS(*end) : -1;
  }
  fs::remove_all(dir);
  return status == 107 ? 0 : 1;
}
