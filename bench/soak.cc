// Soak run: the real daemon on the scripted engine under steady load, client
// churn and SIGHUPs; checks that it keeps serving and loses nothing.
//
//   soak [--scans N] [--clients C] [--in-flight K] [--hup-every SECONDS]
//        [--churn-every SCANS] [--max-forks M] [--stall-every SECONDS]
//        [--watchdog INTERVAL] [--daemon-option OPTION]...
//        [--socket PATH [--log PATH]]
//
// Without --socket it starts build-dir/src/nivex-se on the scripted engine
// (NIVEX_BUILD_DIR, or found from this program's path). With --socket it
// drives a daemon that is already running that engine, found through the
// socket's peer credentials; children forked are then counted only when its
// --log file (at Info or below) is named.
//
// Objects are written into a temporary directory from a fixed seed: the
// engine crashes (SIGSEGV or SIGABRT) on 10 %, spins for good on 5 % (the
// request's scan time-out ends those), and sleeps 1 to 5 ms on the rest, a
// few of which report a finding. C clients keep K requests in flight each
// until N of theirs are answered; two more clients connect, send, and hang up
// in the middle of their scans every --churn-every answers of the others.
// With the daemon's log at hand, one more client's scan runs in a child that
// the driver stops (SIGSTOP) every --stall-every seconds, for the watchdog
// (0: never).
//
// Every request of the steady clients must be answered exactly once, by
// serial, with the answer its object calls for; the master must end with no
// child beyond the pool, no descriptor more than its children's links need,
// and (runs of 4000 scans or more) a resident size within 5 % of the one after
// the first 1000 scans. Exit status 0 when every check holds, 1 otherwise.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
#include "support/log_file.h"
#include "support/process.h"

namespace fs = boost::filesystem;
using namespace nv::test;
using std::chrono::milliseconds;
using std::chrono::seconds;
using clock_type = std::chrono::steady_clock;

namespace {

// How long a connection may go without any answer while it waits for one: a
// daemon that loses a request fails here instead of hanging the run.
constexpr seconds kSilence(120);
// A spinning engine is cut off after this; everything else gets kSlowLimit.
constexpr uint32_t kHangLimitMs = 300;
constexpr uint32_t kSlowLimitMs = 60000;
// The descriptors a child's link holds in the master: message, heartbeat, log.
constexpr long kFdsPerChild = 3;

struct options_t {
  int scans = 5000;
  int clients = 4;
  int in_flight = 4;
  int hup_every = 10;
  int churn_every = 40;
  int max_forks = 4;
  int stall_every = 30;
  std::string watchdog = "1s";
  std::vector<std::string> daemon_options;
  std::string socket;
  std::string log;
};

// What the scripted engine is told to do with one object.
enum class kind_t {
  sleep,    // sleeps 1 to 5 ms, clean
  finding,  // sleeps, then prints a virus
  crash,    // SIGSEGV
  abort,    // SIGABRT
  hang,     // spins until the child is ended
  stall,    // sleeps a minute in a child that the driver stops (SIGSTOP)
};

struct object_t {
  std::string path;
  kind_t kind = kind_t::sleep;
  std::string virus;
};

// 200 objects; object i is a crash when i % 20 is 0, an abort at 10, a hang at
// 5, a finding at 3 and 13: over any 200 requests that visit each object once
// that is 10 % crashes, 5 % hangs.
std::vector<object_t> write_objects(const fs::path& dir) {
  std::mt19937_64 random(20261213);
  std::vector<object_t> objects;
  for (int i = 0; i < 200; ++i) {
    object_t o;
    o.path = (dir / ("object-" + std::to_string(i))).string();
    std::string script = "NIVEX-SCRIPT\n";
    switch (i % 20) {
      case 0:
        o.kind = kind_t::crash;
        script += "sleep 1\ncrash\n";
        break;
      case 10:
        o.kind = kind_t::abort;
        script += "sleep 1\nabort\n";
        break;
      case 5:
        o.kind = kind_t::hang;
        script += "hang\n";
        break;
      case 3:
      case 13:
        o.kind = kind_t::finding;
        o.virus = "Soak.Finding." + std::to_string(i);
        script += "sleep " + std::to_string(1 + random() % 5) + "\nvirus " + o.virus + " 1\n";
        break;
      default:
        script += "sleep " + std::to_string(1 + random() % 5) + "\n";
        break;
    }
    // The script ends at the NUL; the bytes after it only vary the sizes.
    std::string body = script + std::string(1, '\0');
    const size_t pad = random() % 4096;
    for (size_t b = 0; b < pad; ++b) body.push_back(static_cast<char>(random()));
    std::ofstream(o.path, std::ios::binary) << body;
    objects.push_back(o);
  }
  return objects;
}

// The object of request j of client c: a permutation of the 200 per cycle.
const object_t& object_for(const std::vector<object_t>& objects, int c, int j) {
  return objects[static_cast<size_t>((j * 7 + c * 13) % 200)];
}

// Every fifth request HIGH and every fifth LOW (whose queue runs at most
// MaxForks jobs at once), by serial; the rest MEDIUM.
se::ClientMessage scan_message(const object_t& o, uint32_t serial, uint32_t info_ms = 0) {
  se::ClientMessage m;
  m.set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
  m.set_serial(serial);
  if (serial % 5 == 0) m.set_priority(se::HIGH);
  if (serial % 5 == 1) m.set_priority(se::LOW);
  se::ScanFileRequest& r = *m.mutable_scan_file_request();
  r.set_path(o.path);
  r.set_scan_timeout_ms(o.kind == kind_t::hang ? kHangLimitMs : kSlowLimitMs);
  r.set_report_fork_pid(true);
  if (info_ms) r.set_info_interval_ms(info_ms);
  return m;
}

// Empty when the report is what the object calls for, else why not.
std::string judge(const object_t& o, const nv::ScanReport& r) {
  if (r.object() != o.path) return "object " + r.object();
  if (r.fork_pid() == 0) return "no fork_pid";
  auto error = [&](nv::ScanError want) -> std::string {
    if (r.error() == want) return {};
    return "error " + (r.has_error() ? nv::ScanError_Name(r.error()) : std::string("none")) +
           ", want " + nv::ScanError_Name(want);
  };
  switch (o.kind) {
    case kind_t::crash:
    case kind_t::abort: {
      const std::string e = error(nv::SE_ENGINE_CRASH);
      if (!e.empty()) return e;
      return r.log_size() > 0 ? std::string() : "crash without dump lines";
    }
    case kind_t::hang: {
      const std::string e = error(nv::SE_SCAN_TIMEOUT);
      if (!e.empty()) return e;
      return r.scan_timeout_ms() == kHangLimitMs ? std::string() : "wrong scan_timeout_ms";
    }
    case kind_t::stall:
      return error(nv::SE_ENGINE_HANGUP);
    case kind_t::finding:
      if (r.has_error()) return "error " + nv::ScanError_Name(r.error());
      if (r.virus_size() != 1 || r.virus(0).name() != o.virus) return "finding missing";
      return {};
    case kind_t::sleep:
      if (r.has_error()) return "error " + nv::ScanError_Name(r.error());
      if (r.virus_size() != 0) return "unexpected finding " + r.virus(0).name();
      return {};
  }
  return "unknown kind";
}

// The figures everything reports into, under one mutex.
struct tally_t {
  std::mutex mutex;
  std::condition_variable changed;
  long answered = 0;  // steady clients' final answers
  long requests = 0;  // steady clients' requests sent
  long churn_requests = 0, churn_answered = 0, churn_cycles = 0;
  long stalls = 0, stalls_answered = 0;
  std::map<std::string, long> by_kind;  // answers by error name ("none" when clean)
  long findings = 0;
  std::map<uint32_t, long> fork_pids;
  std::vector<std::string> failures;  // each a failed check, first 20 kept
  long failure_count = 0;
  bool done = false;

  void fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    std::fprintf(stderr, "soak: FAIL %s\n", what.c_str());
    if (++failure_count <= 20) failures.push_back(what);
    changed.notify_all();
  }
};

// Whose answer it is: only the steady clients' answers are the figures.
enum class side_t {
  steady,  // one of the clients that keep requests in flight
  churn,   // a client that hangs up on its scans
  stall,   // a scan whose child the driver stopped
  check,   // the first and the last scan of the run
};

void count_answer(tally_t& t, const nv::ScanReport& r, side_t side) {
  std::lock_guard<std::mutex> lock(t.mutex);
  if (side == side_t::steady) {
    ++t.answered;
    ++t.by_kind[r.has_error() ? nv::ScanError_Name(r.error()) : std::string("none")];
    if (r.virus_size() > 0) ++t.findings;
    ++t.fork_pids[r.fork_pid()];
  } else if (side == side_t::churn) {
    ++t.churn_answered;
  } else if (side == side_t::stall) {
    ++t.stalls_answered;
  }
  t.changed.notify_all();
}

// One client connection and the requests open on it, by serial.
struct connection_t {
  explicit connection_t(const std::string& socket) : link(socket) {}
  client_t link;
  std::map<uint32_t, const object_t*> open;
  uint32_t next_serial = 1;
};

// Reads one message; its serial must be open, and an answer closes it. Returns
// the serial of an answer, 0 for anything else (progress), nullopt when the
// connection fell silent or closed.
std::optional<uint32_t> read_answer(connection_t& c, tally_t& t, const std::string& who,
                                    side_t side) {
  auto m = c.link.receive(kSilence);
  if (!m) return std::nullopt;
  const bool final = m->tag() == se::ServerMessage::SCAN_FILE_RESULT;
  if (!final && m->tag() != se::ServerMessage::SCAN_FILE_INFO) {
    t.fail(who + ": unexpected message tag " + std::to_string(m->tag()));
    return 0u;
  }
  const auto at = c.open.find(m->serial());
  if (at == c.open.end()) {
    t.fail(who + ": " + (final ? "answer" : "progress") + " for serial " +
           std::to_string(m->serial()) + " that is not open (duplicate or unknown)");
    return 0u;
  }
  if (!final) return 0u;
  const std::string wrong = judge(*at->second, m->scan_report());
  if (!wrong.empty()) t.fail(who + ": serial " + std::to_string(at->first) + " " + wrong);
  count_answer(t, m->scan_report(), side);
  c.open.erase(at);
  return m->serial();
}

// A steady client: keeps `in_flight` requests open until `scans` are answered,
// then proves with an information request that nothing else follows.
void steady_client(const options_t& opt, const std::vector<object_t>& objects, int index,
                   tally_t& t) {
  const std::string who = "client " + std::to_string(index);
  try {
    connection_t c(opt.socket);
    int sent = 0, answered = 0;
    while (answered < opt.scans) {
      while (sent < opt.scans && static_cast<int>(c.open.size()) < opt.in_flight) {
        const object_t& o = object_for(objects, index, sent++);
        const uint32_t serial = c.next_serial++;
        c.open[serial] = &o;
        c.link.send(scan_message(o, serial));
        std::lock_guard<std::mutex> lock(t.mutex);
        ++t.requests;
      }
      const auto got = read_answer(c, t, who, side_t::steady);
      if (!got) {
        t.fail(who + ": " + std::to_string(c.open.size()) + " requests open, no answer for " +
               std::to_string(kSilence.count()) + " s (lost, or the daemon is gone)");
        return;
      }
      if (*got) ++answered;
    }
    // Answers are sent in order on the connection: a duplicate sent before
    // the information arrives ahead of it.
    c.link.send(subscribe_info());
    for (;;) {
      auto m = c.link.receive(kSilence);
      if (!m) {
        t.fail(who + ": no information after the last answer");
        return;
      }
      if (m->tag() == se::ServerMessage::INFO_NOTIFICATION) break;
      t.fail(who + ": message tag " + std::to_string(m->tag()) + " serial " +
             std::to_string(m->serial()) + " after every request was answered");
    }
  } catch (const std::exception& e) {
    t.fail(who + ": " + e.what());
  }
}

// A client that hangs up on its own scans, one of three ways per cycle: while
// a slow scan runs in a child (its first progress message is the sign), at
// once after sending, or after one answer, with a slow scan running.
void churn_client(const options_t& opt, const std::vector<object_t>& objects, const object_t& slow,
                  int index, tally_t& t) {
  const std::string who = "churn client " + std::to_string(index);
  long mark = 0;
  for (int cycle = 0;; ++cycle) {
    {
      std::unique_lock<std::mutex> lock(t.mutex);
      t.changed.wait(lock, [&] { return t.done || t.answered >= mark; });
      if (t.done) return;
      mark = t.answered + opt.churn_every;
      ++t.churn_cycles;
    }
    try {
      connection_t c(opt.socket);
      // Each cycle starts at another serial, so that all three priorities come up.
      c.next_serial = static_cast<uint32_t>(1 + cycle % 5);
      auto send = [&](const object_t& o, uint32_t info_ms = 0) {
        const uint32_t serial = c.next_serial++;
        c.open[serial] = &o;
        c.link.send(scan_message(o, serial, info_ms));
        std::lock_guard<std::mutex> lock(t.mutex);
        ++t.churn_requests;
        return serial;
      };
      auto wait_for = [&](uint32_t serial, bool progress) {
        // Until the serial is answered (or, with progress, shows progress).
        while (c.open.count(serial)) {
          auto m = c.link.receive(kSilence);
          if (!m) return false;
          if (progress && m->tag() == se::ServerMessage::SCAN_FILE_INFO && m->serial() == serial)
            return true;
          if (m->tag() == se::ServerMessage::SCAN_FILE_RESULT && c.open.count(m->serial())) {
            const auto at = c.open.find(m->serial());
            const std::string wrong = judge(*at->second, m->scan_report());
            if (!wrong.empty()) t.fail(who + ": serial " + std::to_string(at->first) + " " + wrong);
            count_answer(t, m->scan_report(), side_t::churn);
            c.open.erase(at);
          } else if (!c.open.count(m->serial())) {
            t.fail(who + ": message for serial " + std::to_string(m->serial()) + " not open");
          }
        }
        return !progress;
      };
      const object_t& other = object_for(objects, 10 + index, cycle);
      bool ok = true;
      switch (cycle % 3) {
        case 0: {
          const uint32_t s = send(slow, 10);
          send(other);
          send(object_for(objects, 20 + index, cycle));
          ok = wait_for(s, true);
          break;
        }
        case 1:
          send(other);
          send(slow, 10);
          send(object_for(objects, 20 + index, cycle));
          break;
        case 2:
          // The slow scan only once the other is answered: a churn client
          // holds at most one child with a slow scan at a time.
          ok = wait_for(send(other), false) && wait_for(send(slow, 10), true);
          break;
      }
      if (!ok)
        t.fail(who + ": cycle " + std::to_string(cycle) +
               ": the connection fell silent, or a slow scan ended without progress");
    } catch (const std::exception& e) {
      t.fail(who + ": " + e.what());
      return;
    }
  }
}

// A client whose scan runs in a child that stops dead (SIGSTOP) until the
// master's watchdog gives up on it; the child is let go on again (SIGCONT)
// once the alarm is logged, so that the master's SIGABRT ends it. The answer
// must be SE_ENGINE_HANGUP from that child. The first stall comes at once,
// the next ones every `every` seconds while the run lasts.
void stall_client(const options_t& opt, const fs::path& dir, log_file_t& log, pid_t master,
                  int every, tally_t& t) {
  for (int n = 0;; ++n) {
    {
      std::unique_lock<std::mutex> lock(t.mutex);
      if (n > 0) t.changed.wait_for(lock, seconds(every), [&] { return t.done; });
      if (t.done) return;
      ++t.stalls;
    }
    const std::string who = "stall " + std::to_string(n);
    try {
      object_t o{(dir / ("stall-" + std::to_string(n))).string(), kind_t::stall, {}};
      std::ofstream(o.path) << "NIVEX-SCRIPT\nsleep 60000\n";
      connection_t c(opt.socket);
      c.open[1] = &o;
      c.link.send(scan_message(o, 1));
      // The child names the object when its scan starts: "[F-<pid>] Info: Scan "path"".
      const std::string started = "Info: Scan \"" + o.path + "\"";
      if (!log.wait_for(started, kSilence)) {
        t.fail(who + ": the scan did not start");
        return;
      }
      const std::string& text = log.text();
      const size_t at = text.rfind(started);
      const size_t tag = text.rfind("[F-", at);
      const pid_t child =
          tag == std::string::npos ? -1 : static_cast<pid_t>(std::atol(text.c_str() + tag + 3));
      if (children_of(master).count(child) == 0) {
        t.fail(who + ": no child of the master to stop");
        return;
      }
      ::kill(child, SIGSTOP);
      {
        // Stopped for good: the state letter in /proc turns to T.
        const auto deadline = clock_type::now() + seconds(10);
        char state = 0;
        while ((state = children_of(master)[child]) != 'T' && clock_type::now() < deadline)
          std::this_thread::sleep_for(milliseconds(5));
        if (state != 'T')
          t.fail(who + ": child " + std::to_string(child) + " in state " + std::string(1, state) +
                 " after SIGSTOP");
      }
      const bool alarmed =
          log.wait_for("Fork " + std::to_string(child) + ": watchdog alarm", kSilence);
      ::kill(child, SIGCONT);
      if (!alarmed)
        t.fail(who + ": no watchdog alarm for the stopped child " + std::to_string(child));
      auto m = c.link.receive(kSilence);
      if (!m || m->tag() != se::ServerMessage::SCAN_FILE_RESULT || m->serial() != 1) {
        t.fail(who + ": no answer after the child was stopped");
        return;
      }
      const std::string wrong = judge(o, m->scan_report());
      if (!wrong.empty()) t.fail(who + ": " + wrong);
      if (m->scan_report().fork_pid() != static_cast<uint32_t>(child))
        t.fail(who + ": answered by " + std::to_string(m->scan_report().fork_pid()) +
               ", not by the stopped child " + std::to_string(child));
      count_answer(t, m->scan_report(), side_t::stall);
    } catch (const std::exception& e) {
      t.fail(who + ": " + e.what());
      return;
    }
  }
}

long fd_count(pid_t pid) {
  long n = 0;
  boost::system::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

long rss_kib(pid_t pid) {
  std::istringstream in(read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct snapshot_t {
  long fds = 0, rss = 0, children = 0, zombies = 0;
};

snapshot_t snapshot(pid_t pid) {
  snapshot_t s;
  s.fds = fd_count(pid);
  s.rss = rss_kib(pid);
  for (const auto& [child, state] : children_of(pid)) {
    ++s.children;
    if (state == 'Z') ++s.zombies;
  }
  return s;
}

// Processes whose command line names the socket: the daemon and every child
// it forked (children keep the master's command line), wherever they were
// reparented.
long processes_of(const std::string& socket) {
  long n = 0;
  boost::system::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string line = read_proc_file((it->path() / "cmdline").string());
    std::replace(line.begin(), line.end(), '\0', ' ');
    if ((" " + line).find(" " + socket + " ") != std::string::npos) ++n;
  }
  return n;
}

pid_t peer_pid(const std::string& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket.copy(address.sun_path, sizeof address.sun_path - 1);
  ucred cred{};
  socklen_t size = sizeof cred;
  pid_t pid = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0)
    pid = cred.pid;
  ::close(fd);
  return pid;
}

// The daemon started here; an interrupted run takes it along.
volatile sig_atomic_t started_daemon = 0;

void stop_started_daemon(int) {
  if (started_daemon > 0) ::kill(started_daemon, SIGTERM);
  _exit(1);
}

std::optional<options_t> parse(int argc, char** argv) {
  options_t o;
  auto number = [](int& field) { return [&field](const std::string& v) { field = std::stoi(v); }; };
  auto text = [](std::string& field) { return [&field](const std::string& v) { field = v; }; };
  const std::map<std::string, std::function<void(const std::string&)>> table = {
      {"--scans", number(o.scans)},
      {"--clients", number(o.clients)},
      {"--in-flight", number(o.in_flight)},
      {"--hup-every", number(o.hup_every)},
      {"--churn-every", number(o.churn_every)},
      {"--max-forks", number(o.max_forks)},
      {"--stall-every", number(o.stall_every)},
      {"--watchdog", text(o.watchdog)},
      {"--daemon-option", [&o](const std::string& v) { o.daemon_options.push_back(v); }},
      {"--socket", text(o.socket)},
      {"--log", text(o.log)},
  };
  for (int i = 1; i < argc; i += 2) {
    const auto option = table.find(argv[i]);
    if (option == table.end() || i + 1 >= argc) return std::nullopt;
    try {
      option->second(argv[i + 1]);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (o.scans < 1 || o.clients < 1 || o.in_flight < 1 || o.hup_every < 1 || o.churn_every < 1 ||
      o.max_forks < 1 || o.stall_every < 0)
    return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<options_t> parsed = parse(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: soak [--scans N] [--clients C] [--in-flight K] [--hup-every SECONDS]\n"
                 "            [--churn-every SCANS] [--max-forks M] [--stall-every SECONDS]\n"
                 "            [--watchdog INTERVAL] [--daemon-option OPTION]...\n"
                 "            [--socket PATH [--log PATH]]\n");
    return 2;
  }
  options_t opt = *parsed;
  if (!std::getenv("NIVEX_BUILD_DIR")) {
    // build-dir/bench/soak
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    ::setenv("NIVEX_BUILD_DIR", exe.parent_path().parent_path().c_str(), 1);
  }
  // Crashing children are the point: no core files for them.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  const fs::path dir = fs::temp_directory_path() / fs::unique_path("nv-soak-%%%%-%%%%");
  fs::create_directories(dir);
  // The daemon may run as another user: it must read the objects.
  fs::permissions(
      dir, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
  const std::vector<object_t> objects = write_objects(dir);
  object_t slow{(dir / "slow").string(), kind_t::sleep, {}};
  std::ofstream(slow.path) << "NIVEX-SCRIPT\nsleep 5000\n";
  const object_t& clean = objects[1];

  std::unique_ptr<process_t> daemon;
  std::unique_ptr<log_file_t> log;
  pid_t pid = -1;
  if (opt.socket.empty()) {
    opt.socket = (dir / "se.sock").string();
    log = std::make_unique<log_file_t>((dir / "se.log").string());
    spawn_options o;
    o.args = {opt.socket,
              "--TempDir",
              dir.string(),
              "--LogLevel",
              "Info",
              "--Log",
              log->path(),
              "--MaxForks",
              std::to_string(opt.max_forks),
              "--WatchdogInterval",
              opt.watchdog,
              "--CoreEnginePath",
              build_path("engine/libnivexscripted.so"),
              "--VirusBaseDir",
              build_path("bases")};
    o.args.insert(o.args.end(), opt.daemon_options.begin(), opt.daemon_options.end());
    o.env["COM_NIVEX_MONITOR"] = std::nullopt;
    o.env["COM_NIVEX_ADD_LOG_PIPE"] = std::nullopt;
    o.env["NIVEX_SCRIPTED_INIT"] = std::nullopt;
    daemon = std::make_unique<process_t>(daemon_path(), o);
    started_daemon = daemon->pid();
    ::signal(SIGINT, stop_started_daemon);
    ::signal(SIGTERM, stop_started_daemon);
    if (!log->wait_for("Server on " + opt.socket + " started", seconds(60))) {
      std::fprintf(stderr, "daemon did not start:\n%s\n%s\n", log->text().c_str(),
                   daemon->err().c_str());
      return 1;
    }
    pid = daemon->pid();
  } else {
    if (!opt.log.empty()) log = std::make_unique<log_file_t>(opt.log);
    pid = peer_pid(opt.socket);
    if (pid <= 0) {
      std::fprintf(stderr, "no daemon answers on %s\n", opt.socket.c_str());
      return 1;
    }
  }

  tally_t t;
  // The first scan waits for the bases; its answer, and the information after
  // it, leave one idle child and this one connection.
  snapshot_t start;
  long baseline = 0;
  {
    connection_t probe(opt.socket);
    probe.open[1] = &clean;
    probe.link.send(scan_message(clean, 1));
    std::optional<uint32_t> got;
    while ((got = read_answer(probe, t, "first scan", side_t::check)) && *got == 0) {
    }
    probe.link.send(subscribe_info());
    auto info = probe.link.receive(kSilence);
    if (!got || !info || info->tag() != se::ServerMessage::INFO_NOTIFICATION) {
      std::fprintf(stderr, "the daemon did not answer its first scan\n");
      return 1;
    }
    opt.max_forks = static_cast<int>(info->info().max_forks());
    start = snapshot(pid);
    baseline = start.fds - kFdsPerChild * start.children - 1;
  }
  std::printf(
      "soak: daemon %d, MaxForks %d, %d clients x %d scans, %d in flight each, "
      "2 churn clients every %d answers, SIGHUP every %d s\n",
      pid, opt.max_forks, opt.clients, opt.scans, opt.in_flight, opt.churn_every, opt.hup_every);
  std::fflush(stdout);

  const auto began = clock_type::now();
  int steady_done = 0;
  long hups = 0;
  std::vector<std::thread> threads;
  for (int c = 0; c < opt.clients; ++c) {
    threads.emplace_back([&, c] {
      steady_client(opt, objects, c, t);
      std::lock_guard<std::mutex> lock(t.mutex);
      ++steady_done;
      t.changed.notify_all();
    });
  }
  for (int c = 0; c < 2; ++c)
    threads.emplace_back([&, c] { churn_client(opt, objects, slow, c, t); });
  if (log && opt.stall_every > 0) {
    threads.emplace_back([&] { stall_client(opt, dir, *log, pid, opt.stall_every, t); });
  }
  threads.emplace_back([&] {
    std::unique_lock<std::mutex> lock(t.mutex);
    while (!t.changed.wait_for(lock, seconds(opt.hup_every), [&] { return t.done; })) {
      ::kill(pid, SIGHUP);
      ++hups;
    }
  });

  std::optional<snapshot_t> after_1000;
  {
    std::unique_lock<std::mutex> lock(t.mutex);
    auto last = clock_type::now();
    while (steady_done < opt.clients) {
      t.changed.wait_for(lock, seconds(5));
      if (!after_1000 && t.answered >= 1000) after_1000 = snapshot(pid);
      if (clock_type::now() - last >= seconds(30)) {
        last = clock_type::now();
        std::fprintf(stderr, "soak: %ld of %ld answered, %ld churn cycles, %ld failures\n",
                     t.answered, static_cast<long>(opt.clients) * opt.scans, t.churn_cycles,
                     t.failure_count);
      }
    }
    t.done = true;
    t.changed.notify_all();
  }
  for (auto& th : threads) th.join();
  const double run_seconds = std::chrono::duration<double>(clock_type::now() - began).count();

  // Still serving after it all; then the pool settles with this connection
  // open: every churned child reaped, descriptors back to the baseline.
  snapshot_t end;
  bool settled = false;
  try {
    connection_t last(opt.socket);
    last.open[1] = &clean;
    last.link.send(scan_message(clean, 1));
    std::optional<uint32_t> got;
    while ((got = read_answer(last, t, "final client", side_t::check)) && *got == 0) {
    }
    if (!got) t.fail("final client: the daemon no longer answers");
    const auto deadline = clock_type::now() + seconds(30);
    for (;;) {
      end = snapshot(pid);
      settled = end.children <= opt.max_forks && end.zombies == 0 &&
                end.fds - kFdsPerChild * end.children - 1 == baseline;
      if (settled || clock_type::now() > deadline) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
  } catch (const std::exception& e) {
    t.fail(std::string("final client: ") + e.what());
  }

  long forked = -1;
  bool hups_logged = true;
  std::string pool_line;
  if (log) {
    // The pool's own view: its limit, its children, the idle ones.
    ::kill(pid, SIGUSR1);
    if (log->wait_for("Forks (max total idle)", seconds(30))) {
      const std::string& text = log->text();
      const size_t at = text.rfind("Forks (max total idle)");
      pool_line = text.substr(at, text.find('\n', at) - at);
    }
    // Every child the master reaped was logged at Info; the rest still run.
    forked = static_cast<long>(log->count("Engine child with pid ")) + end.children;
    hups_logged = static_cast<long>(log->count("SIGHUP received")) == hups;
  }
  // Only a daemon started here is sure to name the socket as given.
  const long strays = daemon ? processes_of(opt.socket) - 1 - end.children : 0;
  int status = -1;
  long left_over = 0;
  if (daemon) {
    daemon->kill(SIGTERM);
    const auto s = daemon->wait_for(seconds(60));
    status = s && WIFEXITED(*s) ? WEXITSTATUS(*s) : -1;
    left_over = processes_of(opt.socket);
  }

  const long total = static_cast<long>(opt.clients) * opt.scans;
  std::printf("run time            %.1f s\n", run_seconds);
  std::printf("requests            %ld (steady clients), answered %ld\n", t.requests, t.answered);
  for (const auto& [kind, n] : t.by_kind) std::printf("  error %-28s %ld\n", kind.c_str(), n);
  std::printf("  findings                             %ld\n", t.findings);
  std::printf("churn               %ld cycles, %ld requests, %ld answered before hanging up\n",
              t.churn_cycles, t.churn_requests, t.churn_answered);
  std::printf("stalled children    %ld, answered %ld\n", t.stalls, t.stalls_answered);
  std::printf("SIGHUPs sent        %ld%s\n", hups, hups_logged ? "" : " (log disagrees)");
  std::printf("children forked     %s (%zu answered steady scans)\n",
              forked < 0 ? "unknown (no log)" : std::to_string(forked).c_str(), t.fork_pids.size());
  auto line = [&](const char* when, const snapshot_t& s) {
    std::printf("%-20s fds %4ld  rss %7ld KiB  children %ld\n", when, s.fds, s.rss, s.children);
  };
  line("master at start", start);
  if (after_1000) line("after 1000 scans", *after_1000);
  line("at the end", end);
  if (!pool_line.empty()) std::printf("SIGUSR1 at the end  %s\n", pool_line.c_str());
  if (daemon) {
    std::printf("processes of it     %ld at the end (master and children), %ld after SIGTERM\n",
                1 + end.children + strays, left_over);
  }

  std::vector<std::pair<std::string, bool>> checks;
  checks.emplace_back("every request answered",
                      t.answered == total && t.requests == total && t.stalls_answered == t.stalls);
  checks.emplace_back("answers as expected, once each", t.failure_count == 0);
  checks.emplace_back("no child beyond the pool, none left a zombie, none astray",
                      end.children <= opt.max_forks && end.zombies == 0 && strays == 0);
  checks.emplace_back("no descriptor leak (" + std::to_string(baseline) + " besides children)",
                      settled);
  checks.emplace_back("every SIGHUP handled", hups_logged);
  if (daemon) {
    checks.emplace_back("stopped by SIGTERM with 107, no process of it left",
                        status == 107 && left_over == 0);
  }
  if (total >= 4000 && after_1000) {
    const double growth = 100.0 * static_cast<double>(end.rss - after_1000->rss) /
                          static_cast<double>(after_1000->rss);
    char text[96];
    std::snprintf(text, sizeof text, "resident memory %+.1f %% since 1000 scans (at most 5)",
                  growth);
    checks.emplace_back(text, growth <= 5.0);
  } else {
    std::printf("resident memory check skipped: %ld scans is too short a run\n", total);
  }
  bool ok = true;
  for (const auto& [what, held] : checks) {
    std::printf("%s  %s\n", held ? "PASS" : "FAIL", what.c_str());
    ok = ok && held;
  }
  for (const std::string& f : t.failures) std::printf("  %s\n", f.c_str());
  if (t.failure_count > static_cast<long>(t.failures.size()))
    std::printf("  ... %ld more\n", t.failure_count - static_cast<long>(t.failures.size()));
  if (!ok && daemon && !daemon->err().empty()) {
    // Sanitizer reports and anything else the daemon said outside its log.
    const std::string& err = daemon->err();
    std::printf("daemon's standard error (last 8 KiB):\n%s\n",
                err.substr(err.size() > 8192 ? err.size() - 8192 : 0).c_str());
  }
  if (ok) {
    fs::remove_all(dir);
  } else {
    std::printf("kept for a look: %s\n", dir.c_str());
  }
  return ok ? 0 : 1;
}
