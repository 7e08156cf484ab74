#pragma once
// For the pool's unit tests: a daemon object with a real event loop, a real
// (empty) kernel and notifications the test emits itself.

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/daemon.h"
#include "common/log.h"
#include "engine/kernel.h"

namespace nv::test {

class test_daemon_t : public nv_daemon_t {
 public:
  boost::asio::io_context& io() override { return io_; }
  const SEConfig& config() const override { return config_; }
  notification_t& reconfigured() override { return reconfigured_; }
  notification_t& print_info() override { return print_info_; }
  notification_t& forked() override { return forked_; }
  notification_t& stopping() override { return stopping_; }
  nv_kernel_t& kernel() override { return kernel_; }
  void set_config(const SEConfig& config) override { config_ = config; }
  void create_log() override {}
  bool shell_trace() const override { return false; }
  boost::filesystem::path child_temp_dir(pid_t pid) const override {
    return temp_dir / std::to_string(pid);
  }
  void prepare_fork() override {}
  void parent_after_fork() override {}
  void child_after_fork() override {}

  SEConfig config_;
  boost::filesystem::path temp_dir;

 private:
  boost::asio::io_context io_;
  notification_t reconfigured_, print_info_, forked_, stopping_;
  nv_kernel_t kernel_{io_};
};

// Installs itself as the process log at Debug and keeps every line.
class captured_log_t : public cf_log_t {
 public:
  static std::shared_ptr<captured_log_t> install() {
    auto sink = std::make_shared<captured_log_t>();
    set_log_threshold(log_level::debug);
    install_log(sink);
    return sink;
  }
  captured_log_t() : cf_log_t({}, {}) {}
  void write(log_level, std::string_view text) override { lines.emplace_back(text); }
  void write_relayed(std::string_view, int, std::string_view text) override {
    relayed.emplace_back(text);
  }
  void write_out_of_memory() override {}
  bool has(const std::string& text) const {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
  std::vector<std::string> relayed;
};

}  // namespace nv::test
