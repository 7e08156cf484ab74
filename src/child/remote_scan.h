#pragma once
// nv_remote_scan_t: the child's job for one remote-engine call. The client
// drives the engine itself: the job executes its top-level call with the
// forwarding callbacks, and every engine callback goes to the client as a
// Callback message whose CallbackResult the job waits for. While it waits,
// and between the results of an archive walk, it executes the client's
// nested calls on the same engine state. A sparse scan call is run by a
// sparse scan sub-job that this job owns and lends its link to the client;
// the job then also sends the sub-job's progress every info interval.
//
// Two threads. The scanner thread runs run, the engine, every callback and
// the nested calls; the main thread receives master messages
// (on_master_message) and does every send. They share only the two slots
// below, under the mutex. The job holds itself (shared_from_this) in every
// posted send; the fork server outlives it.

#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "child/fork_server.h"
#include "child/sparse_scan.h"
#include "remote_engine.pb.h"
#include "units/remote_shell.h"

namespace nv {

class nv_remote_scan_t : public nv_fork_server_t::scan_job_t,
                         public nv_remote_shell_t::delegate_t,
                         public std::enable_shared_from_this<nv_remote_scan_t> {
 public:
  // message is a CALL_REQUEST with the session's environment and callbacks.
  nv_remote_scan_t(nv_daemon_t& daemon, nv_fork_server_t& server,
                   const se::MasterMessage& message);

  void run() override;
  // CALLBACK_RESULT fills the callback result slot, CALL_REQUEST the pending
  // call slot; either one arriving while its slot is full throws
  // EC_UNEXPECTED_MESSAGE, which ends the child.
  void on_master_message(const se::MasterMessage& message) override;
  std::string describe() const override { return object_name_; }

  // Scanner thread: sends the callback and waits for the client's answer,
  // executing nested calls meanwhile.
  nv::CallbackResult send_callback(const nv::Callback& callback) override;

  // The object for logs and statistics, e.g. "/x (remote)" or
  // "boot 128 0 0 1 -1 (remote)"; empty for calls without an object.
  static std::string object_name(const nv::Call& call);

 private:
  nv::CallResult execute_top_level();
  // Waits for the next nested call and executes it.
  nv::CallResult execute_nested();
  nv::CallResult execute(const nv::Call& call);
  // Posts the result to the main thread; a final one ends the job.
  void send_result(const nv::CallResult& result, bool final);
  // Main thread: the sparse scan's progress every info interval.
  void arm_info();
  void send_info(const boost::system::error_code& ec);

  nv_daemon_t& daemon_;
  nv_fork_server_t& server_;
  const nv::Call call_;
  const nv::Environment environment_;
  const nv::SupportedCallbacks supported_;
  const std::string object_name_;
  // Sparse scans only: the sub-job that runs the call, and its progress period.
  std::shared_ptr<nv_sparse_scan_t> sparse_;
  uint32_t info_interval_ = 0;  // milliseconds, 0: no progress messages
  boost::asio::steady_timer info_timer_;
  int32_t open_archives_ = 0;  // scanner thread only
  bool walk_over_ = false;     // scanner thread only: the last level closed

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<nv::CallbackResult> callback_result_;  // guarded by mutex_
  std::optional<nv::Call> pending_call_;               // guarded by mutex_
};

}  // namespace nv
