// Base reload under load: the real daemon keeps answering while SIGHUP makes
// it load a replaced base, and its master does not balloon meanwhile.
//
//   reload_bench [--signatures N] [--clients C] [--in-flight K] [--hups H]
//                [--hup-every SECONDS] [--warmup SECONDS] [--max-forks M]
//
// Defaults: 100 000 signatures, 4 clients with 4 requests in flight each, 3
// SIGHUPs 3 s apart after 3 s of warm-up, MaxForks 4; about half a minute.
//
// Two synthetic sets of N signatures (synthetic.h, seeds 1 and 2) are
// compiled; build-dir/src/nivex-se (reference engine, log at Debug) starts
// on a private base directory holding the first as bench.vdb. The clients
// scan small (1 to 16 KiB) and medium (256 KiB to 1 MiB) random files round
// and round. After the warm-up the master's steady resident size is taken
// over one second; then, H times, the other set is renamed over bench.vdb and
// the master gets SIGHUP; the clients stop a few seconds after the last
// reload has been logged. Meanwhile the master's VmRSS and VmHWM are read
// every 50 ms, and each answer is counted in its 100 ms bucket.
//
// Goals: no request fails (every one answered, no error, no finding: random
// data matches none of the signatures); the answer rate never stays at zero
// for longer than a base load takes (the daemon's "Virus base load time"
// lines); the master's peak VmRSS at most 1.3 x its steady state. Exit status
// 0 when all hold. Figures on a shared machine are noisy; the load average
// is printed first.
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
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compiler.h"
#include "support/log_file.h"
#include "support/process.h"
#include "support/scan_client.h"
#include "synthetic.h"

namespace {

namespace fs = boost::filesystem;
using namespace nv::test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct options_t {
  size_t signatures = 100000;
  int clients = 4, in_flight = 4, hups = 3, hup_every = 3, warmup = 3, max_forks = 4;
};

// VmRSS and VmHWM of pid in KiB, or {-1, -1} once it is gone.
std::pair<long, long> rss_hwm(pid_t pid) {
  std::istringstream in(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  long rss = -1, hwm = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
  }
  return {rss, hwm};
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

bool compile_to(size_t n, uint64_t seed, const std::string& path) {
  std::mt19937_64 rng(seed);
  auto sigs = nivex::bench::synthetic(n, rng);
  std::vector<uint8_t> bytes;
  std::string error;
  if (!nivex::vdb::compile(sigs, {}, &bytes, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return true;
}

struct sample_t {
  double at_ms;
  long rss, hwm;
};

// Numbers that follow `prefix` on the lines of text that hold it.
std::vector<long> numbers_after(const std::string& text, const std::string& prefix) {
  std::vector<long> out;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
    out.push_back(std::atol(text.c_str() + at + prefix.size()));
  return out;
}

const char* verdict(bool met) { return met ? "MET    " : "NOT MET"; }

}  // namespace

int main(int argc, char** argv) {
  options_t opt;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = i + 1 < argc ? argv[i] : "";
    const long v = i + 1 < argc ? std::atol(argv[i + 1]) : 0;
    if (a == "--signatures") opt.signatures = size_t(v);
    else if (a == "--clients") opt.clients = int(v);
    else if (a == "--in-flight") opt.in_flight = int(v);
    else if (a == "--hups") opt.hups = int(v);
    else if (a == "--hup-every") opt.hup_every = int(v);
    else if (a == "--warmup") opt.warmup = int(v);
    else if (a == "--max-forks") opt.max_forks = int(v);
    else {
      std::fprintf(stderr,
                   "usage: reload_bench [--signatures N] [--clients C] [--in-flight K] "
                   "[--hups H]\n                    [--hup-every SECONDS] [--warmup SECONDS] "
                   "[--max-forks M]\n");
      return 2;
    }
  }
  if (opt.signatures < 1 || opt.clients < 1 || opt.in_flight < 1 || opt.hups < 1 ||
      opt.hup_every < 1 || opt.warmup < 1 || opt.max_forks < 1)
    return 2;
  if (!std::getenv("NIVEX_BUILD_DIR")) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    ::setenv("NIVEX_BUILD_DIR", exe.parent_path().parent_path().c_str(), 1);
  }
  std::printf("%s\n", first_line("uptime").c_str());
  std::fflush(stdout);  // forked children must not inherit unwritten output

  const fs::path dir = fs::temp_directory_path() / fs::unique_path("nv-reload-%%%%-%%%%");
  fs::create_directories(dir / "bases");
  fs::create_directories(dir / "tmp");
  fs::permissions(dir, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read |
                           fs::others_exe);
  const std::string sets[2] = {(dir / "set-a.vdb").string(), (dir / "set-b.vdb").string()};
  {
    const auto t = Clock::now();
    if (!compile_to(opt.signatures, 1, sets[0]) || !compile_to(opt.signatures, 2, sets[1]))
      return 1;
    std::printf("compiled 2 x %zu signatures in %.1f s\n", opt.signatures,
                ms_between(t, Clock::now()) / 1000);
    std::fflush(stdout);
  }
  const fs::path live = dir / "bases" / "bench.vdb";
  fs::copy_file(sets[0], live);

  std::mt19937_64 random(5);
  std::vector<std::string> files;
  for (int i = 0; i < 72; ++i) {
    const bool medium = i % 9 == 8;  // 8 medium among 64 small
    const size_t size = medium ? (256u << 10) + random() % (768u << 10) : 1024 + random() % (15 << 10);
    files.push_back((dir / ("file" + std::to_string(i))).string());
    std::ofstream out(files.back(), std::ios::binary);
    for (size_t b = 0; b < size; ++b) out.put(static_cast<char>(random()));
  }

  const std::string socket = (dir / "se.sock").string();
  log_file_t log((dir / "se.log").string());
  spawn_options o;
  o.args = {socket, "--TempDir", (dir / "tmp").string(), "--LogLevel", "Debug", "--Log",
            log.path(), "--MaxForks", std::to_string(opt.max_forks), "--CoreEnginePath",
            build_path("engine/libnivexengine.so"), "--VirusBaseDir", (dir / "bases").string()};
  o.env["COM_NIVEX_MONITOR"] = std::nullopt;
  o.env["COM_NIVEX_ADD_LOG_PIPE"] = std::nullopt;
  process_t daemon(daemon_path(), o);
  const pid_t pid = daemon.pid();
  if (!log.wait_for("Server on " + socket + " started", std::chrono::seconds(60)) ||
      !log.wait_for_anywhere("virus records in", std::chrono::seconds(120))) {
    std::fprintf(stderr, "daemon did not start or load:\n%s\n%s\n", log.text().c_str(),
                 daemon.err().c_str());
    return 1;
  }

  const auto start = Clock::now();
  std::atomic<bool> stop_sending{false}, stop_sampling{false};
  std::mutex mutex;
  std::vector<double> answers_ms;  // when each answer arrived
  long sent = 0, failed = 0;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    ++failed;
    if (failures.size() < 10) failures.push_back(what);
  };

  std::vector<std::thread> threads;
  for (int c = 0; c < opt.clients; ++c) {
    threads.emplace_back([&, c] {
      try {
        scan_client_t client(socket);
        size_t next = size_t(c) * 17;
        for (;;) {
          while (!stop_sending && client.in_flight() < size_t(opt.in_flight)) {
            client.send(file_request(files[next++ % files.size()]));
            std::lock_guard lock(mutex);
            ++sent;
          }
          if (client.in_flight() == 0) break;
          const scan_outcome r = client.wait_any(std::chrono::seconds(120));
          const auto now = Clock::now();
          if (!r.complete) {
            fail("client " + std::to_string(c) + ": no answer within 120 s");
            break;
          }
          if (r.report.has_error())
            fail(r.report.object() + ": error " + nv::ScanError_Name(r.report.error()));
          else if (r.report.virus_size() > 0)
            fail(r.report.object() + ": finding " + r.report.virus(0).name());
          std::lock_guard lock(mutex);
          answers_ms.push_back(ms_between(start, now));
        }
        if (!client.strays().empty()) fail("client " + std::to_string(c) + ": stray messages");
      } catch (const std::exception& e) {
        fail("client " + std::to_string(c) + ": " + e.what());
      }
    });
  }
  std::vector<sample_t> samples;
  std::thread sampler([&] {
    for (auto next = Clock::now(); !stop_sampling; next += milliseconds(50)) {
      const auto [rss, hwm] = rss_hwm(pid);
      samples.push_back({ms_between(start, Clock::now()), rss, hwm});
      std::this_thread::sleep_until(next + milliseconds(50));
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(opt.warmup));
  const double steady_from = ms_between(start, Clock::now());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> hups_ms;
  bool reloads_logged = true;
  for (int h = 0; h < opt.hups; ++h) {
    if (h) std::this_thread::sleep_for(std::chrono::seconds(opt.hup_every));
    const fs::path next = dir / "bases" / "next.vdb.part";  // not a .vdb: never loaded
    fs::copy_file(sets[(h + 1) % 2], next, fs::copy_options::overwrite_existing);
    fs::rename(next, live);
    hups_ms.push_back(ms_between(start, Clock::now()));
    ::kill(pid, SIGHUP);
    reloads_logged = reloads_logged && log.wait_for("After reload", std::chrono::seconds(120));
  }
  std::this_thread::sleep_for(std::chrono::seconds(opt.hup_every));
  stop_sending = true;
  for (auto& t : threads) t.join();
  const double end_ms = ms_between(start, Clock::now());
  stop_sampling = true;
  sampler.join();

  const std::string text = log.text();
  daemon.kill(SIGTERM);
  const auto status = daemon.wait_for(std::chrono::seconds(60));
  const bool stopped = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 107;

  // Rates per 100 ms bucket from the end of the warm-up on.
  std::sort(answers_ms.begin(), answers_ms.end());
  const size_t first_bucket = size_t(steady_from / 100), last_bucket = size_t(end_ms / 100);
  std::vector<long> buckets(last_bucket + 1, 0);
  for (double a : answers_ms) buckets[std::min(last_bucket, size_t(a / 100))]++;
  // The last bucket holds the drain after sending stopped: left out.
  size_t run = 0, longest = 0, longest_end = 0;
  for (size_t b = first_bucket; b < last_bucket; ++b) {
    run = buckets[b] ? 0 : run + 1;
    if (run > longest) longest = run, longest_end = b;
  }
  long steady_answers = 0;
  for (size_t b = first_bucket; b < first_bucket + 10 && b < buckets.size(); ++b)
    steady_answers += buckets[b];

  long steady_rss = 0, steady_n = 0, steady_hwm = 0, peak_rss = 0, end_hwm = 0;
  double peak_at = 0;
  for (const sample_t& s : samples) {
    if (s.rss < 0) continue;
    if (s.at_ms >= steady_from && s.at_ms < hups_ms.front()) {
      steady_rss += s.rss, ++steady_n;
      steady_hwm = s.hwm;
    }
    if (s.at_ms >= hups_ms.front() && s.rss > peak_rss) peak_rss = s.rss, peak_at = s.at_ms;
    end_hwm = std::max(end_hwm, s.hwm);
  }
  steady_rss = steady_n ? steady_rss / steady_n : 0;
  const std::vector<long> load_ms = numbers_after(text, "Virus base load time: ");
  const long longest_load = load_ms.size() > 1 ? *std::max_element(load_ms.begin() + 1, load_ms.end()) : 0;

  std::printf("%zu signatures, %d clients x %d in flight, MaxForks %d, %zu files (1-16 KiB, "
              "8 of 256 KiB-1 MiB)\n",
              opt.signatures, opt.clients, opt.in_flight, opt.max_forks, files.size());
  std::printf("requests sent %ld, answered %zu, failed %ld\n", sent, answers_ms.size(), failed);
  for (const std::string& f : failures) std::printf("  %s\n", f.c_str());
  std::printf("base load times logged (ms): ");
  for (long l : load_ms) std::printf("%ld ", l);
  std::printf("(the first is the start-up load)\n");
  std::printf("steady rate (1 s before the first SIGHUP): %ld answers/s\n", steady_answers);
  for (size_t h = 0; h < hups_ms.size(); ++h) {
    // The slowest bucket of the two seconds after each SIGHUP (from the one
    // it fell in).
    const size_t from = size_t(hups_ms[h] / 100);
    long lowest = -1;
    size_t lowest_at = from;
    for (size_t b = from; b < from + 20 && b < last_bucket; ++b)
      if (lowest < 0 || buckets[b] < lowest) lowest = buckets[b], lowest_at = b;
    std::printf("SIGHUP %zu at %.1f s: lowest 100 ms bucket in the next 2 s: %ld answers at "
                "+%.1f s\n",
                h + 1, hups_ms[h] / 1000, lowest,
                std::max(0.0, double(lowest_at) / 10 - hups_ms[h] / 1000));
  }
  std::printf("rate per 100 ms from %.1f s to %.1f s:\n ", double(first_bucket) / 10,
              double(last_bucket) / 10);
  for (size_t b = first_bucket; b < last_bucket; ++b)
    std::printf(" %ld%s", buckets[b], (b - first_bucket) % 20 == 19 ? "\n " : "");
  std::printf("\nlongest run of zero-rate buckets: %zu (%zu ms)", longest, longest * 100);
  if (longest) std::printf(", ending at %.1f s", double(longest_end + 1) / 10);
  std::printf("\n");
  std::printf("master VmRSS: steady %ld KiB (mean of %ld samples), peak %ld KiB at %.1f s "
              "(%.2f x); VmHWM %ld KiB before the first SIGHUP, %ld KiB at the end\n",
              steady_rss, steady_n, peak_rss, peak_at / 1000,
              steady_rss ? double(peak_rss) / double(steady_rss) : 0.0, steady_hwm, end_hwm);
  std::printf("reloads logged: %s; SIGTERM: %s\n", reloads_logged ? "all" : "NOT ALL",
              stopped ? "exit 107" : "did not stop with 107");

  const bool no_fail = failed == 0 && long(answers_ms.size()) == sent && reloads_logged;
  const bool no_gap = longest * 100 <= size_t(std::max(longest_load, 0L)) || longest == 0;
  const double ratio = steady_rss ? double(peak_rss) / double(steady_rss) : 99;
  std::printf("goals:\n");
  std::printf("  %s no request fails (%ld sent, %zu answered, %ld failed)\n", verdict(no_fail),
              sent, answers_ms.size(), failed);
  std::printf("  %s zero rate for at most a base load: longest %zu ms, load %ld ms\n",
              verdict(no_gap), longest * 100, longest_load);
  std::printf("  %s master peak RSS %.2f x steady (at most 1.3)\n", verdict(ratio <= 1.3), ratio);
  const bool ok = no_fail && no_gap && ratio <= 1.3 && stopped;
  if (ok) {
    fs::remove_all(dir);
  } else {
    std::printf("kept for a look: %s\n", dir.c_str());
  }
  return ok ? 0 : 1;
}
