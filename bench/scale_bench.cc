// Large bases: how load time, memory and scan speed grow from 10 000 to a
// million signatures, and what each engine child of the daemon costs.
//
//   scale_bench [--sizes N,N,...] [--mib MiB] [--runs R] [--files F] [--no-daemon]
//               [--keep DIR]
//
// Defaults: --sizes 10000,1000000 --mib 64 --runs 3 --files 6. A quick run:
// --sizes 10000,100000 --mib 16 --runs 2.
//
// For each size the synthetic signatures (synthetic.h, seed 42: every set
// starts with the smaller ones) are compiled to a .vdb (compile time shown,
// no goal). Then, in a fresh process per size so that one size's heap does
// not hide the next one's growth, the engine image is loaded under the
// daemon's own host and the base loaded through it: load time (load_base and
// end_load_bases; wall clock and this process's CPU time), the growth of the process's peak and resident memory over
// the load (VmHWM and VmRSS deltas from /proc/self/status: the engine heap is
// a jemalloc arena, which mallinfo does not see), and scan MB/s of a random
// and a text file of MiB (best of R runs; the median is shown too).
//
// Then the real daemon (build-dir/src/nivex-se, MaxForks 4) runs on a private
// directory holding only that base: the master's RSS and PSS once the bases
// are loaded, then four clients scan F files of 1 MiB each, two requests in
// flight, so that four children fork and scan; every process's Rss, Pss and
// private pages are then read from /proc/PID/smaps_rollup. A child's own PSS
// includes its share of the bases it inherited, which only moves cost from
// the master; what an extra child costs is the growth of the whole daemon's
// PSS (master and children) over the master alone, divided by the children.
//
// Goals, checked for the largest size against the first: load <= 1 s, peak
// growth <= 256 MiB, scan rate >= 0.5 x the first size's on both files, and
// each extra child <= 5 MiB of PSS. Figures on a shared machine are noisy:
// note the load average printed at the start; callgrind instruction counts
// compare matchers better than MB/s: --keep DIR leaves the bases and data
// files there, and
//   valgrind --tool=callgrind --toggle-collect='*TestHost::scan_file*'
//     build-dir/bench/scale_bench --measure build-dir/engine/libnivexengine.so
//     DIR/bases-N/bench.vdb DIR/random DIR/text MiB 1
// counts one size's scan instructions (both files, MiB each).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "compiler.h"
#include "engine/engine_memory.h"
#include "harness.h"
#include "support/log_file.h"
#include "support/process.h"
#include "support/scan_client.h"
#include "synthetic.h"

namespace nivex::test {
namespace {
std::string g_failure;
}
const std::string& reservation_failure() { return g_failure; }
}  // namespace nivex::test

namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// This process's CPU time: on a shared machine it tells the load's own cost
// apart from the time it waited for a core.
double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Fields of a /proc file of "Name:  value kB" lines, in KiB.
std::map<std::string, long> proc_fields(const std::string& path) {
  std::map<std::string, long> out;
  std::istringstream in(nv::test::read_proc_file(path));
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.find(" kB") == std::string::npos) continue;
    out[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
  }
  return out;
}

std::string first_line(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    if (std::fgets(buf, sizeof buf, p)) out = buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct measured {
  bool ok = false;
  double load_ms = 0, load_cpu_ms = 0;
  long records = 0, hwm_kib = 0, rss_kib = 0;
  double best[2] = {0, 0}, median[2] = {0, 0};
};

// --measure IMAGE BASE RANDOM TEXT MIB RUNS: one size in this fresh process;
// prints the figures on one line.
int measure(char** argv) {
  try {
    nv::reserve_engine_address_space();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "no low reservation: %s\n", e.what());
    return 1;
  }
  nv::set_log_threshold(nv::log_level::warning);
  const std::string image = argv[0], base = argv[1], files[2] = {argv[2], argv[3]};
  const size_t mib = std::strtoul(argv[4], nullptr, 10);
  const int runs = std::max(1, std::atoi(argv[5]));
  nivex::test::TestHost host(image, nivex::test::Io::kSystem);
  if (!host.ok()) {
    std::fprintf(stderr, "%s\n", host.error().c_str());
    return 1;
  }
  host.api.set_trace(false);
  auto before = proc_fields("/proc/self/status");
  auto t = Clock::now();
  const double cpu = cpu_seconds();
  const uint32_t records = host.load_base(base);
  host.end_load_bases();
  const double load_ms = seconds_since(t) * 1000, load_cpu_ms = (cpu_seconds() - cpu) * 1000;
  auto after = proc_fields("/proc/self/status");
  double best[2], median[2];
  for (int k = 0; k < 2; ++k) {
    std::vector<double> rates;
    for (int i = 0; i < runs; ++i) {
      auto s = Clock::now();
      host.scan_file(files[k]);
      rates.push_back(double(mib << 20) / seconds_since(s) / 1e6);
    }
    std::sort(rates.begin(), rates.end());
    best[k] = rates.back();
    median[k] = rates[rates.size() / 2];
  }
  std::printf("%.1f %.1f %u %ld %ld %.1f %.1f %.1f %.1f\n", load_ms, load_cpu_ms, records,
              after["VmHWM"] - before["VmHWM"], after["VmRSS"] - before["VmRSS"], best[0],
              best[1], median[0], median[1]);
  return 0;
}

measured run_measure(const std::string& self, const std::string& image, const std::string& base,
                     const std::string& random, const std::string& text, size_t mib, int runs) {
  const std::string line = first_line("'" + self + "' --measure '" + image + "' '" + base +
                                      "' '" + random + "' '" + text + "' " +
                                      std::to_string(mib) + " " + std::to_string(runs));
  measured m;
  m.ok = std::sscanf(line.c_str(), "%lf %lf %ld %ld %ld %lf %lf %lf %lf", &m.load_ms,
                     &m.load_cpu_ms, &m.records, &m.hwm_kib, &m.rss_kib, &m.best[0], &m.best[1],
                     &m.median[0], &m.median[1]) == 9;
  return m;
}

struct daemon_figures {
  bool ok = false;
  long master_alone_rss = 0, master_alone_pss = 0;
  long master_rss = 0, master_pss = 0;
  std::vector<std::map<std::string, long>> children;
  long total_pss = 0;
  double load_s = 0;
};

// The daemon on base_dir: the master alone, then with MaxForks children that
// have each scanned files.
daemon_figures run_daemon(const fs::path& dir, const fs::path& base_dir,
                          const std::vector<std::string>& files) {
  using nv::test::spawn_options;
  daemon_figures out;
  const std::string socket = (dir / "se.sock").string();
  fs::remove(dir / "se.log");
  nv::test::log_file_t log((dir / "se.log").string());
  spawn_options o;
  o.args = {socket, "--TempDir", (dir / "tmp").string(), "--LogLevel", "Info", "--Log",
            log.path(), "--MaxForks", "4", "--CoreEnginePath",
            nv::test::build_path("engine/libnivexengine.so"), "--VirusBaseDir", base_dir.string()};
  o.env["COM_NIVEX_MONITOR"] = std::nullopt;
  o.env["COM_NIVEX_ADD_LOG_PIPE"] = std::nullopt;
  nv::test::process_t daemon(nv::test::daemon_path(), o);
  const auto started = Clock::now();
  if (!log.wait_for("Server on " + socket + " started", std::chrono::seconds(60)) ||
      !log.wait_for_anywhere("virus records in", std::chrono::seconds(120))) {
    std::fprintf(stderr, "daemon did not start or load:\n%s\n%s\n", log.text().c_str(),
                 daemon.err().c_str());
    return out;
  }
  out.load_s = seconds_since(started);
  const std::string master = "/proc/" + std::to_string(daemon.pid());
  // The load thread posts its end to the loop: give it a moment to free what
  // the load used and settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto alone = proc_fields(master + "/smaps_rollup");
  out.master_alone_rss = alone["Rss"];
  out.master_alone_pss = alone["Pss"];

  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      try {
        nv::test::scan_client_t client(socket);
        std::vector<uint32_t> open;
        for (size_t i = 0; i < files.size() || !open.empty();) {
          while (i < files.size() && open.size() < 2)
            open.push_back(client.send(nv::test::file_request(files[(i++ + size_t(c)) % files.size()])));
          const auto r = client.wait(open.front(), std::chrono::seconds(300));
          open.erase(open.begin());
          if (!r.complete || r.report.has_error()) ++failures;
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "client: %s\n", e.what());
        ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  if (failures) std::fprintf(stderr, "%d scans failed\n", failures.load());

  auto m = proc_fields(master + "/smaps_rollup");
  out.master_rss = m["Rss"];
  out.master_pss = m["Pss"];
  out.total_pss = out.master_pss;
  for (const auto& [pid, state] : nv::test::children_of(daemon.pid())) {
    auto c = proc_fields("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (c.empty() || state == 'Z') continue;
    c["pid"] = pid;
    out.total_pss += c["Pss"];
    out.children.push_back(c);
  }
  daemon.kill(SIGTERM);
  daemon.wait_for(std::chrono::seconds(60));
  out.ok = failures == 0 && !out.children.empty();
  return out;
}

const char* verdict(bool met) { return met ? "MET    " : "NOT MET"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--measure") return measure(argv + 2);
  std::vector<size_t> sizes = {10000, 1000000};
  size_t mib = 64;
  int runs = 3, nfiles = 6;
  bool daemon = true;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--sizes" && v) {
      sizes.clear();
      std::istringstream in(v);
      for (std::string n; std::getline(in, n, ',');) sizes.push_back(std::strtoul(n.c_str(), nullptr, 10));
      ++i;
    } else if (a == "--mib" && v) {
      mib = std::strtoul(v, nullptr, 10), ++i;
    } else if (a == "--runs" && v) {
      runs = std::atoi(v), ++i;
    } else if (a == "--files" && v) {
      nfiles = std::atoi(v), ++i;
    } else if (a == "--keep" && v) {
      keep = v, ++i;
    } else if (a == "--no-daemon") {
      daemon = false;
    } else {
      std::fprintf(stderr,
                   "usage: scale_bench [--sizes N,N,...] [--mib MiB] [--runs R] [--files F] "
                   "[--no-daemon] [--keep DIR]\n");
      return 2;
    }
  }
  if (sizes.empty() || mib == 0 || runs < 1 || nfiles < 1) return 2;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path build = self.parent_path().parent_path();
  if (!std::getenv("NIVEX_BUILD_DIR")) ::setenv("NIVEX_BUILD_DIR", build.c_str(), 1);
  const std::string image = (build / "engine/libnivexengine.so").string();

  const fs::path dir =
      keep.empty() ? fs::temp_directory_path() / fs::unique_path("nv-scale-%%%%-%%%%") : fs::path(keep);
  fs::create_directories(dir / "tmp");
  fs::permissions(dir, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read |
                           fs::others_exe);
  std::printf("%s\n", first_line("uptime").c_str());
  std::fflush(stdout);  // forked children must not inherit unwritten output
  std::mt19937_64 data_rng(7);
  const std::string random = (dir / "random").string(), text = (dir / "text").string();
  write_bytes(random, nivex::bench::random_data(mib << 20, data_rng));
  write_bytes(text, nivex::bench::text_data(mib << 20, data_rng));
  std::vector<std::string> daemon_files;
  for (int i = 0; i < nfiles; ++i) {
    daemon_files.push_back((dir / ("file" + std::to_string(i))).string());
    write_bytes(daemon_files.back(), i % 2 ? nivex::bench::text_data(1 << 20, data_rng)
                                           : nivex::bench::random_data(1 << 20, data_rng));
  }

  std::printf("%-8s %10s %9s %8s %8s %9s %9s %12s %10s %12s %10s\n", "sigs", "compile s",
              "vdb MiB", "load ms", "(cpu ms)", "HWM +MiB", "RSS +MiB", "random MB/s", "text MB/s", "(median rnd", "txt)");
  std::vector<measured> results;
  std::vector<fs::path> base_dirs;
  int rc = 0;
  for (size_t n : sizes) {
    fs::path base_dir = dir / ("bases-" + std::to_string(n));
    fs::create_directories(base_dir);
    const std::string base = (base_dir / "bench.vdb").string();
    double compile_s;
    size_t vdb_bytes;
    {
      std::mt19937_64 rng(42);
      auto t = Clock::now();
      auto sigs = nivex::bench::synthetic(n, rng);
      std::vector<uint8_t> bytes;
      std::string error;
      if (!nivex::vdb::compile(sigs, {}, &bytes, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      compile_s = seconds_since(t);
      vdb_bytes = bytes.size();
      write_bytes(base, bytes);
    }
    measured m = run_measure(self.string(), image, base, random, text, mib, runs);
    if (!m.ok || m.records != long(n)) {
      std::fprintf(stderr, "measuring %zu signatures failed (%ld records)\n", n, m.records);
      rc = 1;
      break;
    }
    std::printf("%-8zu %10.2f %9.1f %8.1f %8.1f %9.1f %9.1f %12.0f %10.0f %12.0f %10.0f\n", n,
                compile_s, double(vdb_bytes) / 1048576, m.load_ms, m.load_cpu_ms,
                double(m.hwm_kib) / 1024,
                double(m.rss_kib) / 1024, m.best[0], m.best[1], m.median[0], m.median[1]);
    std::fflush(stdout);
    results.push_back(m);
    base_dirs.push_back(base_dir);
  }

  std::vector<daemon_figures> daemons;
  if (rc == 0 && daemon) {
    std::printf("\nthe daemon, MaxForks 4, 4 clients x %d files of 1 MiB, 2 in flight each "
                "(KiB from smaps_rollup)\n",
                nfiles);
    for (size_t i = 0; i < base_dirs.size(); ++i) {
      std::fflush(stdout);
      daemon_figures d = run_daemon(dir, base_dirs[i], daemon_files);
      daemons.push_back(d);
      if (!d.ok) {
        std::printf("%zu signatures: the daemon run failed\n", sizes[i]);
        rc = 1;
        continue;
      }
      std::printf("%zu signatures: started and loaded in %.2f s; master alone: Rss %ld Pss %ld\n",
                  sizes[i], d.load_s, d.master_alone_rss, d.master_alone_pss);
      std::printf("  %-8s %8s %8s %8s %10s %10s\n", "process", "pid", "Rss", "Pss",
                  "Priv clean", "Priv dirty");
      std::printf("  %-8s %8s %8ld %8ld\n", "master", "", d.master_rss, d.master_pss);
      for (auto& c : d.children)
        std::printf("  %-8s %8ld %8ld %8ld %10ld %10ld\n", "child", c["pid"], c["Rss"], c["Pss"],
                    c["Private_Clean"], c["Private_Dirty"]);
      const double per_child =
          double(d.total_pss - d.master_alone_pss) / double(d.children.size()) / 1024;
      std::printf("  all PSS %ld KiB; per extra child (all - master alone) / %zu = %.2f MiB\n",
                  d.total_pss, d.children.size(), per_child);
    }
  }

  if (results.size() == sizes.size() && results.size() >= 2) {
    const measured &small = results.front(), &large = results.back();
    const double r_rnd = large.best[0] / small.best[0], r_txt = large.best[1] / small.best[1];
    std::printf("\n%zu / %zu scan rate: random %.2f, text %.2f (best); median random %.2f, text %.2f\n",
                sizes.back(), sizes.front(), r_rnd, r_txt, large.median[0] / small.median[0],
                large.median[1] / small.median[1]);
    std::printf("goals for %zu signatures:\n", sizes.back());
    std::printf("  %s load %.0f ms, %.0f ms of CPU (at most 1000)\n", verdict(large.load_ms <= 1000),
                large.load_ms, large.load_cpu_ms);
    std::printf("  %s peak growth %.1f MiB (at most 256)\n", verdict(large.hwm_kib <= 256 * 1024),
                double(large.hwm_kib) / 1024);
    std::printf("  %s scan rate %.2f / %.2f x the %zu-signature rate (at least 0.5)\n",
                verdict(r_rnd >= 0.5 && r_txt >= 0.5), r_rnd, r_txt, sizes.front());
    if (daemons.size() == sizes.size() && daemons.back().ok) {
      const daemon_figures& d = daemons.back();
      const double per_child =
          double(d.total_pss - d.master_alone_pss) / double(d.children.size()) / 1024;
      std::printf("  %s PSS per extra child %.2f MiB (at most 5)\n", verdict(per_child <= 5),
                  per_child);
    }
  }
  if (keep.empty()) fs::remove_all(dir);
  return rc;
}
