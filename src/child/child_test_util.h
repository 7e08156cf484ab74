#pragma once
// The engine child under test: a real forked process running the fork server
// on a daemon object whose kernel loaded a real engine and bases before the
// fork, and the test as its master on the three real socket pairs, speaking
// framed MasterMessage / ForkMessage.
//
// Single-threaded, blocking with deadlines: every wait fails the test instead
// of hanging.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/kernel.h"
#include "se_fork_ipc.pb.h"
#include "support/fake_daemon.h"

namespace nv::test {

using namespace std::chrono_literals;
using steady_t = std::chrono::steady_clock;

// The daemon object as a child sees it: event loop, configuration, kernel,
// notifications; its log goes to standard error (the log pair in a child).
class test_daemon_t : public fake_daemon_t {
 public:
  test_daemon_t();
  ~test_daemon_t();

  void create_log() override;
  boost::filesystem::path child_temp_dir(pid_t pid) const override {
    return dir_ / std::to_string(pid);
  }

  // Loads engine (a path below the build directory) and the bundled bases,
  // running the loop until the bases are in.
  void load(const std::string& engine);
  const boost::filesystem::path& dir() const { return dir_; }

 private:
  boost::filesystem::path dir_;
};

// The process's daemon with engine loaded (kReferenceEngine,
// kScriptedEngine), replacing another engine loaded before. The first call
// also installs the fatal-signal dump, which the children inherit as the
// daemon's children do.
test_daemon_t& daemon_with(const std::string& engine);

// A config for children: Debug log to standard error, the given heartbeat.
SEConfig child_config(uint32_t watchdog_interval_ms = 100);

// One forked child running nv_fork_server_t, seen from the master's ends.
class child_t {
 public:
  // Forks; the child sets config, creates its log, points the kernel at
  // temp_dir (created when missing) and runs the fork server. With
  // print_info_on_usr1 the child emits print_info on its first SIGUSR1.
  child_t(test_daemon_t& daemon, const SEConfig& config, const boost::filesystem::path& temp_dir,
          bool print_info_on_usr1 = false);
  // Kills a child that is still there.
  ~child_t();

  pid_t pid() const { return pid_; }
  void send(const se::MasterMessage& message);
  // Raw bytes on the message link (a broken message).
  void send_raw(const std::string& bytes);
  // The next ForkMessage; nullopt on end of file. Fails the test at the
  // deadline.
  std::optional<se::ForkMessage> receive(steady_t::duration timeout = 20s);
  // Closes the master's end of the message link.
  void close_link();
  // Heartbeat bytes read until end or deadline, with their arrival times.
  std::vector<std::pair<char, steady_t::time_point>> heartbeats(steady_t::duration span);
  // Waits for the exit; the wait status. Fails the test (and kills) at the
  // deadline.
  int wait(steady_t::duration timeout = 20s);
  // Everything the child wrote on standard error until now (reads what is
  // available; after wait, until end of file).
  const std::string& err();

 private:
  bool read_exact(int fd, char* data, size_t size, steady_t::time_point deadline);
  void drain_err(int timeout_ms);

  pid_t pid_ = -1;
  int message_fd_ = -1;
  int heartbeat_fd_ = -1;
  int log_fd_ = -1;
  bool reaped_ = false;
  std::string err_;
};

se::MasterMessage file_request(const std::string& path, uint32_t info_interval_ms = 0,
                               uint32_t scan_timeout_ms = 0);

// A fresh directory under the system's temporary directory, removed by the
// destructor.
class sandbox_t {
 public:
  sandbox_t();
  ~sandbox_t();
  const boost::filesystem::path& path() const { return path_; }
  // Writes a file below the sandbox; returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  boost::filesystem::path path_;
};

std::string build_path(const std::string& relative);

inline constexpr const char* kReferenceEngine = "engine/libnivexengine.so";
inline constexpr const char* kScriptedEngine = "engine/libnivexscripted.so";

// A file the scripted engine scans by running commands ("sleep 500").
inline std::string script(const std::string& commands) {
  return "NIVEX-SCRIPT\n" + commands + "\n";
}

// Tests of one child each: a sandbox for the scanned files and the child's
// temporary directory; skipped where the engine cannot be loaded.
class child_test_t : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_RESERVATION(); }
  boost::filesystem::path temp_dir() const { return sandbox_.path() / "child-tmp"; }

  sandbox_t sandbox_;
};

}  // namespace nv::test
