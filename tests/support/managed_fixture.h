#pragma once
// A managed daemon started for one test by the configuration daemon's side
// (configd_t) on the scripted engine, its log in a file of the test's
// directory, stopped with SIGTERM at the end.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/configd.h"
#include "support/files.h"
#include "support/log_file.h"

namespace nv::test {

class ManagedTest : public ::testing::Test {
 protected:
  using message_t = nv::SE2ConfigdMessage;

  void SetUp() override {
    dir_ = boost::filesystem::temp_directory_path() /
           boost::filesystem::unique_path("nv-m-%%%%-%%%%");
    boost::filesystem::create_directories(dir_);
    config_ = managed_config(dir_.string(), build_path("engine/libnivexscripted.so"));
  }
  void TearDown() override {
    if (configd_ && !stopped_) {
      configd_->daemon().kill(SIGTERM);
      EXPECT_EQ(exit_status(), 107) << log_tail();
    }
    configd_.reset();
    boost::filesystem::remove_all(dir_);
  }

  // Starts the daemon; nothing answers its request yet.
  void launch() {
    // Crashing children are part of the tests: no core files for them.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    spawn_options o;
    o.env["COM_NIVEX_ADD_LOG_PIPE"] = std::nullopt;
    o.env["NIVEX_SCRIPTED_INIT"] = std::nullopt;
    boost::filesystem::remove(config_.actual_log().path());
    log_ = std::make_unique<log_file_t>(config_.actual_log().path());
    stopped_ = false;
    configd_ = std::make_unique<configd_t>(o);
  }
  // Starts the daemon, answers its first request with config_ and waits
  // until it serves with its bases loaded.
  void start(uint32_t revision = 1) {
    launch();
    ASSERT_TRUE(configd_->serve(config_, revision)) << configd_->daemon().err();
    ASSERT_TRUE(log_->wait_for("Server on " + config_.actual_socket() + " started")) << log_tail();
    ASSERT_TRUE(loaded_info());
  }
  // The next MY_INFO_NOTIFICATION that lists bases: the end of a base load.
  std::optional<nv::SE2ConfigdMessage> loaded_info() {
    for (;;) {
      auto info = configd_->wait_for(message_t::MY_INFO_NOTIFICATION);
      if (!info) ADD_FAILURE() << "no information with bases\n" << log_tail();
      if (!info || info->info().virus_base_size() > 0) return info;
    }
  }
  // Statistics from now on until done says the last one completes the
  // picture; empty (and a failure) when that takes longer than the watchdog.
  std::vector<nv::SEAppStat> stats_until(const std::function<bool(const nv::SEAppStat&)>& done,
                                         std::chrono::seconds watchdog = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + watchdog;
    std::vector<nv::SEAppStat> stats;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(
          end - std::chrono::steady_clock::now());
      auto message = left.count() > 0
                         ? configd_->wait_for(message_t::MY_STAT_NOTIFICATION, left)
                         : std::nullopt;
      if (!message) {
        ADD_FAILURE() << "statistics stopped or never completed\n" << log_tail();
        return {};
      }
      stats.push_back(message->stat());
      if (done(stats.back())) return stats;
    }
  }
  int exit_status() {
    stopped_ = true;
    const auto status = configd_->daemon().wait_for(std::chrono::seconds(60));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  // A file for the scripted engine in the test's directory.
  std::string script(const std::string& name, const std::string& lines) {
    const std::string path = (dir_ / name).string();
    write_file(path, "NIVEX-SCRIPT\n" + lines);
    return path;
  }
  std::string socket_path() const { return config_.actual_socket(); }
  std::string log_tail() {
    const std::string& text = log_->text();
    return text.size() <= 6000 ? text : text.substr(text.size() - 6000);
  }

  boost::filesystem::path dir_;
  nv::SEConfig config_;
  std::unique_ptr<configd_t> configd_;
  std::unique_ptr<log_file_t> log_;
  bool stopped_ = false;
};

}  // namespace nv::test
