#pragma once
// A stand-in for the daemon object in unit tests of the components below it:
// a real event loop, a real (empty) kernel, a configuration the test sets,
// and the four notifications, which the test may emit. Forking hooks do
// nothing.

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <string>

#include "common/daemon.h"
#include "engine/kernel.h"

namespace nv::test {

class fake_daemon_t : public nv_daemon_t {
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

}  // namespace nv::test
