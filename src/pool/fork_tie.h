#pragma once
// nv_fork_tie_t: the master's end of one engine child. It reads and checks
// the child's ForkMessages and relays them to the job bound to the child,
// sends the job's MasterMessages, watches the heartbeat (a child that stops
// beating gets SIGABRT), relays the child's standard error line by line into
// the master's log keeping the "Dump: " lines, and reports a bound job as
// failed when the child dies. Closing a child always goes through the
// registry's bury, which makes sure it exits.
//
// Created by the fork manager; lives as long as its pending reads or a user
// hold it (the idle set keeps only weak references). Everything runs on the
// master's event-loop thread.

#include <sys/types.h>

#include <array>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/daemon.h"
#include "common/file_util.h"
#include "common/ipc_link.h"
#include "pool/child_link.h"
#include "pool/watchdog_trigger.h"
#include "scan_report.pb.h"

namespace nv {

class nv_fork_tie_t;

// The fork manager as its child links see it.
class nv_fork_registry_t {
 public:
  // A job ended without goodbye: the child may serve again.
  virtual void return_child(const std::shared_ptr<nv_fork_tie_t>& child) = 0;
  // The child's link was closed or the child aborted: it must exit.
  virtual void bury(pid_t pid) = 0;

 protected:
  ~nv_fork_registry_t() = default;
};

class nv_fork_tie_t : public cf_ipc_link_t,
                      public nv_watchdog_trigger_t,
                      public nv_child_link_t,
                      public std::enable_shared_from_this<nv_fork_tie_t> {
 public:
  using socket_t = boost::asio::local::stream_protocol::socket;
  using scan_failed_t = boost::signals2::signal<void(nv::ScanError, const std::string&)>;

  // A standard-error line longer than this is relayed in pieces of this size.
  static constexpr size_t kLineLimit = 64 * 1024;
  // "Dump: " lines kept beyond this many bytes are dropped.
  static constexpr size_t kDumpLimit = 1024 * 1024;

  // Adopts the master ends of the three pairs and starts reading. The
  // settings are recorded for is_reusable. daemon and registry outlive it.
  static std::shared_ptr<nv_fork_tie_t> create(nv_daemon_t& daemon, nv_fork_registry_t& registry,
                                               socket_t message, socket_t heartbeat, socket_t log,
                                               pid_t pid, const md5_digest_t& core_fingerprint);
  ~nv_fork_tie_t() override;

  // Each failed job: its code and object (for the statistics).
  static scan_failed_t& scan_failed();

  pid_t pid() const override { return pid_; }
  void bind_job(nv_job_t* job) override { job_ = job; }
  void send(const se::MasterMessage& message) override { async_send_message(message); }
  // Forgets the job without failing it; closes the message link, stops the
  // heartbeat watch and buries the child. The log channel stays open for
  // the child's last lines.
  void close() override;

  bool all_open() const;
  bool message_link_open() const { return cf_ipc_link_t::is_open(); }
  uint32_t watchdog_interval() const { return interval_ms(); }
  bool buffered_io() const { return buffered_io_; }
  const md5_digest_t& core_fingerprint() const { return core_fingerprint_; }
  nv_job_t* job() const { return job_; }

 protected:
  void on_message(google::protobuf::io::ZeroCopyInputStream& body) override;
  void on_error(const boost::system::error_code& ec) override;
  std::shared_ptr<cf_ipc_link_t> shared_link() override { return shared_from_this(); }
  void alarm() override { on_watchdog_alarm(); }
  std::shared_ptr<nv_watchdog_trigger_t> shared_self() override { return shared_from_this(); }

 private:
  nv_fork_tie_t(nv_daemon_t& daemon, nv_fork_registry_t& registry, pid_t pid,
                const md5_digest_t& core_fingerprint);
  void relay(const se::ForkMessage& message);
  void bury();
  void on_watchdog_alarm();
  void read_log();
  void on_log(const boost::system::error_code& ec, size_t size);
  void take_line(const char* data, size_t size);
  void end_log(const boost::system::error_code& ec);
  void fail_job(nv::ScanError code, const std::vector<std::string>& lines);
  nv_job_t* take_job();
  void on_reconfigured();
  void on_forked();
  std::string name() const { return "Fork " + std::to_string(pid_); }

  nv_daemon_t& daemon_;
  nv_fork_registry_t& registry_;
  pid_t pid_;
  md5_digest_t core_fingerprint_;
  bool buffered_io_;
  std::shared_ptr<socket_t> log_socket_;
  std::array<char, 4096> log_chunk_{};
  std::string log_line_;
  std::vector<std::string> dump_lines_;
  size_t dump_bytes_ = 0;
  bool alarmed_ = false;
  bool buried_ = false;
  nv::ScanError hangup_code_ = nv::SE_ENGINE_HANGUP;
  nv_job_t* job_ = nullptr;
  boost::signals2::scoped_connection forked_;
  boost::signals2::scoped_connection stopping_;
  boost::signals2::scoped_connection reconfigured_;
};

}  // namespace nv
