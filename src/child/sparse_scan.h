#pragma once
// nv_sparse_scan_t: the sub-job of a remote-engine session that runs a
// scan_sparse_file call. It builds the report builder, runs a remote file
// unit on the client's placeholder (the unit asks the client for the data
// through the session job), and sends one CALL_RESULT with the report and,
// when curing changed the object, its new inode. A time-out sends what was
// built so far with goodbye while the engine may still run; the child then
// ends. nv_sparse_scan_parted_t (sparse_scan_parted.h) sends flat records in
// batches instead.
//
// Created on the main thread by the session job, which owns it and lends it
// its link to the client (delegate, which must outlive the job); run is
// called once on the scanner thread. The time-out timer, the reporting and
// every send run on the main thread; the builder's finished flag lets only
// the first of reporting and time-out act. Pending operations hold the job.

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "child/fork_server.h"
#include "remote_engine.pb.h"
#include "units/basic_digest.h"
#include "units/digest.h"
#include "units/remote_shell.h"

namespace nv {

class nv_sparse_scan_t : public std::enable_shared_from_this<nv_sparse_scan_t> {
 public:
  // Arms the time-out timer when the options ask for one.
  static std::shared_ptr<nv_sparse_scan_t> create(nv_daemon_t& daemon, nv_fork_server_t& server,
                                                  nv_remote_shell_t::delegate_t& delegate,
                                                  const nv::ScanSparseFile& call,
                                                  const nv::Environment& environment,
                                                  const nv::SupportedCallbacks& supported);
  // The client whose rights open the placeholder.
  void set_client(std::optional<nv_client_identity_t> client) { client_ = std::move(client); }
  virtual ~nv_sparse_scan_t() = default;

  // Scanner thread: scans, empties the temporary directory, posts reporting.
  void run();
  // For the session job's progress messages, on the main thread.
  nv_basic_digest_t& builder() { return *builder_; }

 protected:
  // name: "SparseScan" or "SparseScanParted", the head of the log lines.
  nv_sparse_scan_t(nv_daemon_t& daemon, nv_fork_server_t& server,
                   nv_remote_shell_t::delegate_t& delegate, const nv::ScanSparseFile& call,
                   const nv::Environment& environment, const nv::SupportedCallbacks& supported,
                   const char* name, std::unique_ptr<nv_basic_digest_t> builder);
  void arm_timeout();
  // Main thread: sends the result, then calls ended (possibly later, from a
  // posted continuation).
  virtual void send_result(std::function<void()> ended);

  nv_daemon_t& daemon_;
  nv_fork_server_t& server_;
  const char* const name_;

 private:
  void reporting();
  void on_timeout(const boost::system::error_code& ec);

  nv_remote_shell_t::delegate_t& delegate_;
  // The call as the unit reads it (the parted call has the same fields).
  const nv::ScanSparseFile call_;
  const nv::Environment environment_;
  const nv::SupportedCallbacks supported_;
  std::optional<nv_client_identity_t> client_;
  boost::asio::steady_timer timeout_timer_;
  std::unique_ptr<nv_basic_digest_t> builder_;
  // The builder as a nested report: set for scan_sparse_file only.
  nv_digest_t* report_ = nullptr;
};

}  // namespace nv
