#pragma once
// A stand-in for the daemon object in unit tests of the components below it:
// an event loop, a configuration the test sets, and the four notifications,
// which the test may emit.

#include "common/daemon.h"

namespace nv::test {

class fake_daemon_t : public nv_daemon_t {
 public:
  boost::asio::io_context& io() override { return io_; }
  const SEConfig& config() const override { return config_; }
  notification_t& reconfigured() override { return reconfigured_; }
  notification_t& print_info() override { return print_info_; }
  notification_t& forked() override { return forked_; }
  notification_t& stopping() override { return stopping_; }
  SEConfig config_;

 private:
  boost::asio::io_context io_;
  notification_t reconfigured_, print_info_, forked_, stopping_;
};

}  // namespace nv::test
