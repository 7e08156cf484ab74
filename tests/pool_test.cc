// The engine pool seen from outside: a running daemon on the scripted
// engine, clients on its socket, its children found through /proc.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <boost/filesystem/fstream.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/daemon_fixture.h"

namespace nv::test {
namespace {

using std::chrono::seconds;

// Every test starts its own daemon with start_pool, queues jobs with scan and collects them with
// result, then checks the outcome against the log file and the process table.
class PoolTest : public DaemonTest {
 protected:
  // The clients go first because members are otherwise destroyed only after TearDown has returned,
  // which would keep them alive through the base fixture's teardown.
  void TearDown() override {
    clients_.clear();
    DaemonTest::TearDown();
  }

  // The scripted engine, the bundled bases, the log in a file (children log
  // a lot; a pipe nobody reads would stall them).
  void start_pool(const std::string& max_forks, std::vector<std::string> extra = {},
                  const std::string& engine = build_path("engine/libnivexscripted.so")) {
    // Crashing children are part of the tests: no core files for them.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    spawn_options o;
    o.args = {socket_path(),  "--TempDir", dir_.string(), "--LogLevel", "Debug",
              "--MaxForks",   max_forks,   "--Log",       log_path(),  "--CoreEnginePath",
              engine,         "--VirusBaseDir", build_path("bases")};
    // Extra arguments follow the fixed ones, for example "--WatchdogInterval", "0.2s".
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env["COM_NIVEX_MONITOR"] = std::nullopt;
    o.env["COM_NIVEX_ADD_LOG_PIPE"] = std::nullopt;
    o.env["NIVEX_SCRIPTED_INIT"] = std::nullopt;
    // The core limit set above is inherited through fork and exec, so it has to be in place before
    // the daemon is spawned.
    daemon_ = std::make_unique<process_t>(daemon_path(), o);
    ASSERT_TRUE(wait_for_log("Virus base load time: ")) << log_text();
  }
  std::string log_path() const { return (dir_ / "se.log").string(); }
  // Reads the whole file afresh on each call; a log that does not exist yet gives an empty string.
  std::string log_text() const {
    std::ifstream in(log_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Polls the log file until text appears; false after the deadline.
  bool wait_for_log(const std::string& text, seconds deadline = seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      // The search covers the log from its start, so a line written before the call matches at
      // once. To wait for a repeated line, search from a remembered offset instead, as
      // NewEngineRetiresOldChildren does.
      if (log_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The daemon's live children (zombies included until reaped).
  std::set<pid_t> children() const {
    const std::string pid = std::to_string(daemon_->pid());
    // The kernel keeps this list per thread; the main thread's id equals the process id. If the
    // daemon is gone the file cannot be opened and the set stays empty.
    std::ifstream in("/proc/" + pid + "/task/" + pid + "/children");
    std::set<pid_t> pids;
    for (pid_t child; in >> child;) pids.insert(child);
    return pids;
  }
  // A scripted object: the engine does what its lines say.
  std::string script(const std::string& name, const std::string& lines) {
    const std::string path = (dir_ / name).string();
    // The temporary stream is closed at the end of the statement, so the script is completely
    // written before its path is handed out. Reusing a name overwrites the earlier script.
    std::ofstream(path) << "NIVEX-SCRIPT\n" << lines;
    return path;
  }
  // Connects on first use, filling every index up to i. Returned references survive later growth
  // because the vector holds pointers.
  client_t& client(size_t i) {
    while (clients_.size() <= i) clients_.push_back(std::make_unique<client_t>(socket_path()));
    return *clients_[i];
  }
  // Only sends; the answer stays pending until result is called on the same client.
  void scan(client_t& c, const std::string& path, uint32_t serial = 1) {
    se::ClientMessage message;
    message.set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
    message.set_serial(serial);
    message.mutable_scan_file_request()->set_path(path);
    message.mutable_scan_file_request()->set_report_fork_pid(true);
    c.send(message);
  }
  // Skips other messages until a scan result arrives. The serial is not compared, so keep one job
  // outstanding per client. The deadline applies to each message, not to the whole wait; on
  // failure the report is empty, with fork_pid 0.
  nv::ScanReport result(client_t& c, seconds deadline = seconds(60)) {
    for (;;) {
      auto reply = c.receive(deadline);
      EXPECT_TRUE(reply) << log_text();
      if (!reply) return {};
      if (reply->tag() == se::ServerMessage::SCAN_FILE_RESULT) return reply->scan_report();
    }
  }

  std::vector<std::unique_ptr<client_t>> clients_;
};

TEST_F(PoolTest, AtMostMaxForksChildrenServeEveryJob) {
  start_pool("2");
  const std::string slow = script("slow", "sleep 700\n");
  for (size_t i = 0; i < 5; ++i) scan(client(i), slow);
  // Watch the children while the five jobs run.
  std::set<pid_t> seen;
  size_t most = 0;
  std::thread watcher([&] {
    const auto end = std::chrono::steady_clock::now() + seconds(60);
    // Stops sampling once two different pids have been seen; from then on the loop below takes a
    // sample after each result.
    while (std::chrono::steady_clock::now() < end && seen.size() < 2) {
      const std::set<pid_t> now = children();
      most = std::max(most, now.size());
      seen.insert(now.begin(), now.end());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::set<uint32_t> served_by;
  size_t most_here = 0;  // the watcher owns `most` until it is joined
  for (size_t i = 0; i < 5; ++i) {
    const nv::ScanReport report = result(client(i));
    EXPECT_FALSE(report.has_error()) << report.DebugString() << log_text();
    served_by.insert(report.fork_pid());
    most_here = std::max(most_here, children().size());
  }
  watcher.join();
  // The watcher's maximum may be read only after the join above.
  EXPECT_LE(std::max(most, most_here), 2u);
  EXPECT_EQ(served_by.size(), 2u);
}

TEST_F(PoolTest, IdleChildIsReused) {
  start_pool("3");
  const std::string quick = script("quick", "print hello\n");
  scan(client(0), quick);
  const uint32_t first = result(client(0)).fork_pid();
  scan(client(0), quick);
  const uint32_t second = result(client(0)).fork_pid();
  // Two empty reports would both carry 0 and pass the equality check below.
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, second);
  // Equality with a one-element set also shows that no second child was forked.
  EXPECT_EQ(children(), std::set<pid_t>{static_cast<pid_t>(first)});

  // SIGUSR1: the pool and, relayed from it, the child's own state.
  daemon_->kill(SIGUSR1);
  // At most 3 children, 1 existing, and that 1 idle.
  EXPECT_TRUE(wait_for_log("Notice: Forks (max total idle) 3 1 1")) << log_text();
  EXPECT_TRUE(wait_for_log("[F-" + std::to_string(first) + "] Notice: Fork state READY"))
      << log_text();
}

TEST_F(PoolTest, NewEngineRetiresOldChildren) {
  // The engine is replaced the way an update does it: a new file renamed
  // over the old one.
  const fs::path engine = dir_ / "engine.so";
  // A private copy, so that the replacement leaves the build's own library alone.
  fs::copy_file(build_path("engine/libnivexscripted.so"), engine);
  start_pool("3", {}, engine.string());
  const std::string plain = script("plain", "print hello\n");
  scan(client(0), plain);
  const uint32_t old_child = result(client(0)).fork_pid();
  ASSERT_NE(old_child, 0u);

  fs::copy_file(build_path("engine/libnivexengine.so"), dir_ / "engine.new");
  // The rename swaps the directory entry only; a process that has mapped the old file keeps its
  // contents.
  fs::rename(dir_ / "engine.new", engine);
  // The load at startup already logged the awaited line, so the search begins at the present end
  // of the log.
  const size_t loads = log_text().size();
  daemon_->kill(SIGHUP);
  const auto end = std::chrono::steady_clock::now() + seconds(30);
  while (log_text().find("Virus base load time: ", loads) == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  scan(client(0), plain);
  const nv::ScanReport report = result(client(0));
  EXPECT_NE(report.fork_pid(), old_child);
  EXPECT_TRUE(wait_for_log("Engine child with pid " + std::to_string(old_child) + " terminated"));
}

TEST_F(PoolTest, CrashCostsOneJobAndKeepsItsDump) {
  start_pool("2");
  scan(client(0), script("crash", "crash\n"));
  const nv::ScanReport crashed = result(client(0));
  EXPECT_EQ(crashed.error(), nv::SE_ENGINE_CRASH);
  EXPECT_EQ(crashed.object(), (dir_ / "crash").string());
  ASSERT_GT(crashed.log_size(), 0) << log_text();
  for (const std::string& line : crashed.log()) {
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(line.rfind("Dump: ", 0), 0u) << line;
    EXPECT_NE(line, "Dump: BEGIN");
  }
  // The master relayed the child's lines and goes on serving.
  EXPECT_TRUE(wait_for_log("[F-" + std::to_string(crashed.fork_pid()) + "] Dump: "));
  scan(client(0), script("after", "print fine\n"));
  const nv::ScanReport next = result(client(0));
  EXPECT_FALSE(next.has_error());
  EXPECT_NE(next.fork_pid(), crashed.fork_pid());
}

TEST_F(PoolTest, StoppedChildTripsTheWatchdogAndIsKilled) {
  start_pool("1", {"--WatchdogInterval", "0.2s"});
  scan(client(0), script("slow", "sleep 20000\n"));
  std::set<pid_t> busy;
  // Up to 3000 polls of 10 ms, about 30 seconds, for the child to appear.
  for (int i = 0; i < 3000 && busy.empty(); ++i) {
    busy = children();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(busy.size(), 1u);
  const pid_t pid = *busy.begin();
  // Stopped inside its scan.
  ASSERT_TRUE(wait_for_log("[F-" + std::to_string(pid) + "] Info: Scan ")) << log_text();
  ::kill(pid, SIGSTOP);
  // A stopped child cannot answer, so this report has to come from the daemon.
  const nv::ScanReport report = result(client(0));
  EXPECT_EQ(report.error(), nv::SE_ENGINE_HANGUP) << log_text();
  const std::string text = log_text();
  EXPECT_NE(text.find("Fork " + std::to_string(pid) + ": watchdog alarm"), std::string::npos);
  EXPECT_NE(text.find("SIGKILL was sent to engine child with pid " + std::to_string(pid)),
            std::string::npos);
}

TEST_F(PoolTest, TerminationWaitsForBusyChildren) {
  start_pool("2");
  const std::string slow = script("slow", "sleep 1500\n");
  // Two clients with one slow job each occupy both children.
  scan(client(0), slow);
  scan(client(1), slow);
  std::set<pid_t> busy;
  for (int i = 0; i < 3000 && busy.size() < 2; ++i) {
    busy = children();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(busy.size(), 2u);
  daemon_->kill(SIGTERM);
  EXPECT_EQ(WEXITSTATUS(daemon_->wait()), 107);
  const std::string text = log_text();
  const size_t exit_line = text.find("Exit with status 107");
  ASSERT_NE(exit_line, std::string::npos) << text;
  for (const pid_t pid : busy) {
    const size_t reaped = text.find("Engine child with pid " + std::to_string(pid) + " terminated");
    // A missing line gives npos, the largest size_t, so it fails this check as well.
    EXPECT_LT(reaped, exit_line) << pid;
    // Signal 0 only probes for existence. A zombie would still be found, so failure means that the
    // child was reaped.
    EXPECT_NE(::kill(pid, 0), 0);
  }
  daemon_.reset();
}

}  // namespace
}  // namespace nv::test
