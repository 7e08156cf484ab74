#pragma once
// nv_regular_scan_t: the child's job for a scan a client asked for by path.
// It builds a report builder and a scan unit from the request, sends
// SCAN_FILE_INFO every info interval, runs the unit on the scanner thread,
// and sends exactly one report, with goodbye when the child must not be
// reused: the scan timed out (the time-out timer ends it while the engine
// may still run) or the unit gave up on the engine.
//
// Created by the fork server on the main thread (create); run is called once
// on the scanner thread and posts reporting back; the timers and every send
// run on the main thread. The builder's finished flag is the one guard that
// lets only the first of reporting and the time-out send. Every pending
// operation holds the job; the fork server and the daemon object outlive it
// (the process ends with the fork server).

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "child/fork_server.h"
#include "units/digest.h"

namespace nv {

class nv_regular_scan_t : public nv_fork_server_t::scan_job_t,
                          public std::enable_shared_from_this<nv_regular_scan_t> {
 public:
  // message is a SCAN_FILE_REQUEST or a SCAN_BOOT_REQUEST. Arms the info
  // timer (file scans with an interval) and the time-out timer (a time-out
  // above 0).
  static std::shared_ptr<nv_regular_scan_t> create(nv_daemon_t& daemon, nv_fork_server_t& server,
                                                   const se::MasterMessage& message);

  void run() override;
  // A regular scan takes no further messages: EC_UNEXPECTED_MESSAGE.
  void on_master_message(const se::MasterMessage& message) override;
  std::string describe() const override { return path_; }

 private:
  nv_regular_scan_t(nv_daemon_t& daemon, nv_fork_server_t& server);
  void init_file_scan(const se::MasterMessage& message);
  void init_boot_scan(const se::MasterMessage& message);
  void arm_info();
  void send_info(const boost::system::error_code& ec);
  void on_scan_timeout(const boost::system::error_code& ec);
  void reporting();
  void send_report();

  nv_daemon_t& daemon_;
  nv_fork_server_t& server_;
  boost::asio::steady_timer info_timer_;
  boost::asio::steady_timer timeout_timer_;
  std::string path_;
  uint32_t info_interval_ = 0;  // milliseconds, 0: no progress messages
  // Taken on the main thread at creation: the settings may be replaced
  // while the scanner thread runs.
  bool shell_trace_ = false;
  std::shared_ptr<nv_digest_t> builder_;
  // Holds the unit (and through it the builder) for the scanner thread.
  std::function<void()> scan_;
};

}  // namespace nv
