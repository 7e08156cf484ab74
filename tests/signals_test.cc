// The running daemon's signals and log sinks, seen from outside.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/files.h"
#include "support/process.h"

namespace nv::test {
namespace {

namespace fs = boost::filesystem;

class RunningDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("nv-sig-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  spawn_options options(std::vector<std::string> extra = {}) const {
    spawn_options o;
    o.args = {(dir_ / "se.sock").string(), "--TempDir", dir_.string(), "--CoreEnginePath",
              build_path("engine/libnivexengine.so"), "--VirusBaseDir", build_path("bases")};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env["COM_NIVEX_MONITOR"] = std::nullopt;
    o.env["COM_NIVEX_ADD_LOG_PIPE"] = std::nullopt;
    return o;
  }
  fs::path dir_;
};

TEST_F(RunningDaemonTest, TerminationSignalsExitWith107) {
  for (int sig : {SIGTERM, SIGINT}) {
    process_t daemon(daemon_path(), options());
    ASSERT_TRUE(daemon.wait_for_stderr("Notice: ScanEngine 11.1.12.2210241838")) << daemon.err();
    // A base load in progress would still log while the daemon stops.
    ASSERT_TRUE(daemon.wait_for_stderr("Notice: Using ")) << daemon.err();
    daemon.kill(sig);
    int status = daemon.wait();
    ASSERT_TRUE(WIFEXITED(status)) << daemon.err();
    EXPECT_EQ(WEXITSTATUS(status), 107);
    EXPECT_NE(daemon.err().find("Notice: Termination signal received, exiting...\n"
                                "Notice: Exit with status 107 (Process terminated by signal)\n"),
              std::string::npos)
        << daemon.err();
  }
}

TEST_F(RunningDaemonTest, Usr1LogsItsLine) {
  process_t daemon(daemon_path(), options({"--LogLevel", "debug"}));
  ASSERT_TRUE(daemon.wait_for_stderr("Debug: Inventory: switched to standalone mode"));
  daemon.kill(SIGUSR1);
  EXPECT_TRUE(daemon.wait_for_stderr("Notice: SIGUSR1 received, info will be printed"));
  daemon.kill(SIGTERM);
  EXPECT_EQ(WEXITSTATUS(daemon.wait()), 107);
}

// Status and reload requests that keep coming while the daemon stops (a
// monitoring tool that asks for the pool's state every moment) must neither
// keep it from stopping nor end it by the signal: a handler that ran during
// the final run used to wait for the next signal again, and the final run
// with it; and a reload started just before the stop began its base-load
// thread with the signals open, after their handlers were gone.
TEST_F(RunningDaemonTest, SignalsDuringTheStopDoNotHoldIt) {
  for (int round = 0; round < 5; ++round) {
    process_t daemon(daemon_path(), options());
    ASSERT_TRUE(daemon.wait_for_stderr("Notice: Using ")) << daemon.err();
    daemon.kill(SIGTERM);
    // Through the whole stop: the pid stays this daemon's (a zombie at
    // worst) until the test reaps it.
    for (int i = 0; i < 2000; ++i) {
      daemon.kill(i % 2 ? SIGHUP : SIGUSR1);
      ::usleep(100);
    }
    const auto status = daemon.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "round " << round << ": still running\n" << daemon.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 107)
        << "status " << *status << "\n" << daemon.err();
  }
}

// A FILE log with the additional pipe: every line reaches the file with a
// time stamp and the pid, and the pipe as "Level: text"; the pipe is how the
// test sees each step happen. SIGHUP re-creates the log, so a log file moved
// away (as a rotation does) is replaced by a new one.
TEST_F(RunningDaemonTest, HupRecreatesFileLog) {
  const fs::path log_file = dir_ / "se.log";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  spawn_options o = options({"--Log", log_file.string(), "--loglevel", "INFO"});
  o.env["COM_NIVEX_ADD_LOG_PIPE"] = std::to_string(pipe_fds[1]);
  o.inherit_fds = {pipe_fds[1]};
  process_t daemon(daemon_path(), o);
  ::close(pipe_fds[1]);
  std::string lines;
  ASSERT_TRUE(wait_for_line(pipe_fds[0], lines, "Notice: ScanEngine 11.1.12.2210241838"));

  const fs::path rotated = dir_ / "se.log.1";
  fs::rename(log_file, rotated);
  daemon.kill(SIGHUP);
  ASSERT_TRUE(wait_for_line(pipe_fds[0], lines, "Notice: SIGHUP received, config will be reloaded"));
  daemon.kill(SIGUSR1);
  ASSERT_TRUE(wait_for_line(pipe_fds[0], lines, "Notice: SIGUSR1 received, info will be printed"));
  daemon.kill(SIGTERM);
  EXPECT_EQ(WEXITSTATUS(daemon.wait()), 107);
  ::close(pipe_fds[0]);

  const std::string stamp = "[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9:]{8} \\[" +
                            std::to_string(daemon.pid()) + "\\] ";
  const std::string old_log = read_file(rotated);
  EXPECT_TRUE(std::regex_search(old_log, std::regex("^" + stamp + "Notice: ScanEngine")))
      << old_log;
  EXPECT_NE(old_log.find("Notice: SIGHUP received, config will be reloaded"), std::string::npos);
  EXPECT_EQ(old_log.find("SIGUSR1"), std::string::npos);
  const std::string new_log = read_file(log_file);
  EXPECT_TRUE(std::regex_search(new_log, std::regex(stamp + "Notice: SIGUSR1 received")))
      << new_log;
  EXPECT_TRUE(std::regex_search(new_log, std::regex(stamp + "Notice: Exit with status 107")))
      << new_log;
  // Nothing went to standard error: the file is the log.
  EXPECT_EQ(daemon.err(), "");
}

TEST_F(RunningDaemonTest, LogInMissingDirectoryIsBadConfig) {
  process_t daemon(daemon_path(), options({"--Log", (dir_ / "no" / "se.log").string()}));
  EXPECT_EQ(WEXITSTATUS(daemon.wait()), 102);
  // The factory's own text already starts with "Cannot create log".
  EXPECT_NE(daemon.err().find("Error: Cannot create log: Cannot create log: No such file or directory"),
            std::string::npos)
      << daemon.err();
  EXPECT_NE(daemon.err().find("Notice: Exit with status 102 (Invalid configuration)"),
            std::string::npos)
      << daemon.err();
}

}  // namespace
}  // namespace nv::test
