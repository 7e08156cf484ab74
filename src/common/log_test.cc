/*
 * Checks the process log by its output: the bytes each kind of sink writes, the lines the
 * threshold drops, and what appears at process exit. A case that logs passes a body to run_child,
 * which forks, reads standard error and a second pipe to their ends, and returns both texts with
 * the wait status for comparison. Cases that only build a sink or map levels run in the test
 * process, since they install nothing. The syslog case needs to bind /dev/log itself and is
 * skipped where it cannot.
 */
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "support/files.h"

namespace nv {
namespace {

namespace fs = boost::filesystem;
using test::read_file;

// The log is process-wide state, so every case runs in a forked child whose
// standard error (and optional extra pipe) the parent reads.
struct child_result {
  // Raw value from waitpid; an exit code has to be taken out with WEXITSTATUS.
  int status = -1;
  std::string err;
  std::string pipe;
};

// Reads to end of file, which a pipe reports only when every copy of its write end is closed. That
// is why run_child closes the parent's write ends before it calls this.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// Thresholds, sinks and environment variables set by the body die with the child, so cases cannot
// affect each other. Standard error is read to its end before the extra pipe is touched, so a body
// must keep its extra output within what a pipe can buffer.
child_result run_child(const std::function<void(int pipe_fd)>& body) {
  int err[2], extra[2];
  EXPECT_EQ(::pipe(err), 0);
  EXPECT_EQ(::pipe(extra), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    ::close(extra[0]);
    body(extra[1]);
    // A normal exit rather than _exit, because the flush of pending messages happens during exit
    // processing. Returning instead would let the child carry on with the parent's test run.
    std::exit(0);
  }
  ::close(err[1]);
  ::close(extra[1]);
  child_result result;
  result.err = drain(err[0]);
  result.pipe = drain(extra[0]);
  ::close(err[0]);
  ::close(extra[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

Log log_of(Log::LogType type) {
  Log log;
  log.set_type(type);
  return log;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each % becomes a random hexadecimal digit, so test runs side by side get separate
    // directories.
    dir_ = fs::temp_directory_path() / fs::unique_path("nv-log-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Both early lines are held, then filtered at installation: with the threshold at notice (2),
// debug (0) is dropped and warning (3) is kept. The info line (1) is stopped by the macro, while a
// notice equals the threshold and passes.
TEST_F(LogTest, PendingMessagesReplayAboveThreshold) {
  auto result = run_child([](int) {
    log(log_level::debug, "early debug");
    log(log_level::warning, "early warning");
    set_log_threshold(log_level::notice);
    install_log(make_default_log());
    NV_LOG(info, "late info");
    log(log_level::notice, "late notice");
    log_relayed("F", 42, "child line");
  });
  EXPECT_EQ(result.err, "Warning: early warning\nNotice: late notice\nF-42: child line\n");
}

// A relayed line that was never installed comes out as an error, so it passes the info threshold
// that drops the debug line. The "Flushing log..." line is itself a debug message: it is absent in
// the first half and leads the output in the second, where the threshold was left alone.
TEST_F(LogTest, ExitFlushesWhatWasNeverInstalled) {
  auto result = run_child([](int) {
    log(log_level::debug, "kept");
    log_relayed("F", 7, "relayed early");
    set_log_threshold(log_level::info);
    // Exits inside the body, so run_child's own exit(0) is not reached and the status shows that
    // flushing keeps the code 3.
    std::exit(3);
  });
  EXPECT_EQ(WEXITSTATUS(result.status), 3);
  EXPECT_EQ(result.err, "Error: F-7: relayed early\n");

  result = run_child([](int) {
    log(log_level::notice, "kept");
    std::exit(0);
  });
  EXPECT_EQ(result.err, "Debug: Flushing log...\nNotice: kept\n");
}

// With a file sink the extra pipe receives messages as well as relayed lines, without the stamp
// and pid that the file adds. The line announcing the pipe comes first in both.
TEST_F(LogTest, FileSinkWithAdditionalPipe) {
  const fs::path file = dir_ / "daemon.log";
  auto result = run_child([&](int pipe_fd) {
    ::setenv("COM_NIVEX_ADD_LOG_PIPE", std::to_string(pipe_fd).c_str(), 1);
    Log settings = log_of(Log::FILE);
    settings.set_path(file.string());
    install_log(make_log(settings));
    log(log_level::notice, "to file");
    log_relayed("F", 1234, "from child");
  });
  EXPECT_EQ(result.err, "");
  const std::string pid = "\\[[0-9]+\\]";
  const std::string stamp = "[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
  EXPECT_TRUE(std::regex_search(
      read_file(file),
      std::regex(stamp + " " + pid + " Debug: Log Factory: Additional log - [0-9]+\n" + stamp +
                 " " + pid + " Notice: to file\n" + stamp + " \\[F-1234\\] from child\n")))
      << read_file(file);
  EXPECT_TRUE(std::regex_match(result.pipe,
                               std::regex("Debug: Log Factory: Additional log - [0-9]+\n"
                                          "Notice: to file\n\\[F-1234\\] from child\n")))
      << result.pipe;
  // The mask leaves the nine permission bits; the log must be readable and writable by its owner
  // alone.
  EXPECT_EQ(fs::status(file).permissions() & 0777, 0600);
}

// The two outputs differ in form: "F-9: relayed" on standard error, "[F-9] relayed" on the pipe.
// The info threshold keeps the debug line about the additional log out of the exact comparison.
TEST_F(LogTest, StderrSinkSendsOnlyRelayedLinesToPipe) {
  auto result = run_child([](int pipe_fd) {
    ::setenv("COM_NIVEX_ADD_LOG_PIPE", std::to_string(pipe_fd).c_str(), 1);
    set_log_threshold(log_level::info);
    install_log(make_log(log_of(Log::STDERR)));
    log(log_level::notice, "to stderr");
    log_relayed("F", 9, "relayed");
  });
  EXPECT_EQ(result.err, "Notice: to stderr\nF-9: relayed\n");
  EXPECT_EQ(result.pipe, "[F-9] relayed\n");
}

TEST_F(LogTest, StderrWithTimestamp) {
  auto result = run_child([](int) {
    Log settings = log_of(Log::STDERR);
    settings.set_show_timestamp(true);
    install_log(make_log(settings));
    log(log_level::error, "stamped");
  });
  // regex_match must cover the whole output, so one extra line would fail the case. The eight
  // characters of [0-9:] are the time, as in 12:34:56.
  EXPECT_TRUE(std::regex_match(result.err, std::regex("[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} "
                                                      "[0-9:]{8} \\[[0-9]+\\] Error: stamped\n")))
      << result.err;
}

// make_log finishes before install_log starts, so its error waits in memory and is replayed ahead
// of the notice.
TEST_F(LogTest, WrongPipeVariableIsLoggedAndIgnored) {
  auto result = run_child([](int) {
    ::setenv("COM_NIVEX_ADD_LOG_PIPE", "pipe", 1);
    install_log(make_log(log_of(Log::STDERR)));
    log(log_level::notice, "still here");
  });
  EXPECT_EQ(result.err,
            "Error: Log Factory: Wrong environment variable COM_NIVEX_ADD_LOG_PIPE\n"
            "Notice: still here\n");
}

TEST_F(LogTest, FileInMissingDirectoryFails) {
  Log settings = log_of(Log::FILE);
  settings.set_path((dir_ / "missing" / "x.log").string());
  try {
    make_log(settings);
    FAIL();
  } catch (const fs::filesystem_error& e) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the rest of the message may vary.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot create log: No such file or directory", 0), 0u)
        << e.what();
  }
}

TEST_F(LogTest, AutoYieldsNoSink) { EXPECT_EQ(make_log(log_of(Log::AUTO)), nullptr); }

// Names are case-sensitive: "Info" is found, while "info" falls to error. The values 0 and 6 lie
// just outside the valid range 1 to 5.
TEST(LogLevels, NamesAndMappings) {
  EXPECT_STREQ(log_level_name(3), "Warning");
  EXPECT_STREQ(log_level_name(7), "Unknown");
  EXPECT_EQ(parse_log_level("Info"), log_level::info);
  EXPECT_EQ(parse_log_level("info"), log_level::error);
  EXPECT_EQ(from_proto_level(LOG_LEVEL_DEBUG), log_level::debug);
  EXPECT_EQ(from_proto_level(0), log_level::error);
  EXPECT_EQ(from_proto_level(6), log_level::error);
}

// syslog(3) writes datagrams to /dev/log; where no syslog daemon owns it, the
// test plays that daemon.
TEST_F(LogTest, SyslogSinkReachesDevLog) {
  if (fs::exists("/dev/log")) GTEST_SKIP() << "a syslog daemon owns /dev/log";
  // Datagrams keep their boundaries, so each recv below returns exactly one syslog line.
  int server = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(server);
    GTEST_SKIP() << "cannot bind /dev/log";
  }
  // Runs on every way out, including the early return of a failed ASSERT. A socket node left
  // behind would make the next run skip at the exists check.
  struct cleanup {
    int fd;
    ~cleanup() {
      ::close(fd);
      ::unlink("/dev/log");
    }
  } guard{server};
  // The datagrams wait in the server socket's queue, so they can be read after the child has
  // ended.
  auto result = run_child([](int) {
    Log settings = log_of(Log::SYSLOG);
    settings.set_facility(Log::LOCAL3);
    settings.set_ident("nivex-test");
    install_log(make_log(settings));
    log(log_level::warning, "to syslog");
    log_relayed("F", 77, "relayed");
    // A new sink (as after SIGHUP) names the lines from then on, although the
    // old one closes after it opened.
    settings.set_ident("nivex-again");
    install_log(make_log(settings));
    log(log_level::warning, "after reinstall");
  });
  char buffer[512];
  ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  const std::string first(buffer, static_cast<size_t>(n));
  n = ::recv(server, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  const std::string second(buffer, static_cast<size_t>(n));
  n = ::recv(server, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  const std::string third(buffer, static_cast<size_t>(n));
  // <priority> = facility * 8 + severity: LOCAL3 (19) with WARNING (4) and ERR (3).
  EXPECT_EQ(first.rfind("<156>", 0), 0u) << first;
  EXPECT_NE(first.find("nivex-test["), std::string::npos) << first;
  EXPECT_NE(first.find("to syslog"), std::string::npos) << first;
  EXPECT_EQ(second.rfind("<155>", 0), 0u) << second;
  EXPECT_NE(second.find("F-77: relayed"), std::string::npos) << second;
  EXPECT_NE(third.find("nivex-again["), std::string::npos) << third;
  EXPECT_NE(third.find("after reinstall"), std::string::npos) << third;
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace nv
