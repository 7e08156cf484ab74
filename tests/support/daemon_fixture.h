#pragma once
// A daemon started for one test on a socket in its own directory, at Debug,
// stopped with SIGTERM at the end.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/process.h"

namespace nv::test {

namespace fs = boost::filesystem;

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("nv-d-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->kill(SIGTERM);
      // A daemon that does not stop is a failure with its log, not a hung suite.
      const auto status = daemon_->wait_for(std::chrono::seconds(60));
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 107)
          << "daemon did not stop with 107 after SIGTERM\n"
          << daemon_->err();
      // Stopping removes the socket file.
      EXPECT_FALSE(fs::exists(socket_path()));
    }
    fs::remove_all(dir_);
  }
  std::string socket_path() const { return (dir_ / "se.sock").string(); }

  // The daemon's arguments and environment: the test's socket, the engine
  // (the reference engine unless named) and bases, the test directory as
  // --TempDir, then extra.
  spawn_options options(std::vector<std::string> extra = {},
                        const std::string& engine = "engine/libnivexengine.so") const {
    spawn_options o;
    o.args = {socket_path(), "--TempDir", dir_.string(), "--LogLevel", "Debug", "--MaxForks", "3",
              "--CoreEnginePath", build_path(engine), "--VirusBaseDir", build_path("bases")};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env["COM_NIVEX_MONITOR"] = std::nullopt;
    o.env["COM_NIVEX_ADD_LOG_PIPE"] = std::nullopt;
    return o;
  }
  void start(std::vector<std::string> extra = {},
             const std::string& engine = "engine/libnivexengine.so") {
    start(options(std::move(extra), engine));
  }
  void start(const spawn_options& o) {
    daemon_ = std::make_unique<process_t>(daemon_path(), o);
    ASSERT_TRUE(daemon_->wait_for_stderr("Info: Server on " + socket_path() + " started"))
        << daemon_->err();
    // The end of the base load notifies subscribers; a test starts after it.
    ASSERT_TRUE(daemon_->wait_for_stderr("Debug: Virus base load time: ")) << daemon_->err();
  }
  // The queue lines of a SIGUSR1, as "size" of each of the nine queues.
  // Engine children answer a SIGUSR1 too, and their relayed lines
  // ("F-<pid>: Notice: ...") may arrive at any time: only lines that begin
  // with the level name, after the signal was sent, are the master's.
  std::vector<std::string> queue_sizes() {
    const size_t from = daemon_->err().size();
    daemon_->kill(SIGUSR1);
    auto master_size = [&](int queue) -> std::optional<std::string> {
      const std::string& err = daemon_->err();
      const std::string prefix = "\nNotice: Queue " + std::to_string(queue) + " active ";
      const size_t at = err.find(prefix, from == 0 ? 0 : from - 1);
      if (at == std::string::npos) return std::nullopt;
      const size_t eol = err.find('\n', at + 1);
      if (eol == std::string::npos) return std::nullopt;
      const size_t size = err.find(" size ", at) + 6;
      return err.substr(size, eol - size);
    };
    std::vector<std::string> sizes;
    for (int i = 0; i < 9; ++i) {
      std::optional<std::string> size;
      while (!(size = master_size(i))) {
        if (!daemon_->wait_for_stderr("Queue ")) {
          ADD_FAILURE() << "no queue line " << i << "\n" << daemon_->err();
          return sizes;
        }
      }
      sizes.push_back(*size);
    }
    return sizes;
  }
  // On the scripted engine (start with libnivexscripted.so): keeps the three
  // engine children busy with scans of queue 4 from a client of its own, so
  // that further jobs stay queued.
  void occupy_children() {
    const fs::path slow = dir_ / "slow";
    fs::ofstream(slow) << "NIVEX-SCRIPT\nsleep 60000\n";
    holder_ = std::make_unique<client_t>(socket_path());
    for (uint32_t serial : {1, 2, 3}) {
      se::ClientMessage scan;
      scan.set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
      scan.set_serial(serial);
      scan.mutable_scan_file_request()->set_path(slow.string());
      holder_->send(scan);
    }
    // Answered after the three scans were handed to their children.
    holder_->send(subscribe_info());
    expect_info(*holder_);
  }
  void expect_info(client_t& client) {
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->tag(), se::ServerMessage::INFO_NOTIFICATION);
    EXPECT_FALSE(reply->has_serial());
    EXPECT_EQ(reply->info().max_forks(), 3u);
  }

  fs::path dir_;
  std::unique_ptr<process_t> daemon_;
  std::unique_ptr<client_t> holder_;
};

}  // namespace nv::test
