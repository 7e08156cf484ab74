/*
 * Runs one sparse scan, from arming its timer to sending its single result message. create builds
 * the digest and starts the time-out, run fills the digest through the engine on the scanner
 * thread and posts reporting to the event loop. reporting and on_timeout compete to end the job:
 * each returns if the builder is already finished, and otherwise finishes or aborts it before
 * calling send_result. The state they leave in the builder decides whether the message carries
 * final or goodbye.
 */
#include "child/sparse_scan.h"

#include <boost/asio/post.hpp>
#include <chrono>

#include "common/error.h"
#include "common/log.h"
#include "engine/kernel.h"
#include "units/remote_file_unit.h"
#include "units/truncated_report.h"

namespace nv {

std::shared_ptr<nv_sparse_scan_t> nv_sparse_scan_t::create(
    nv_daemon_t& daemon, nv_fork_server_t& server, nv_remote_shell_t::delegate_t& delegate,
    const nv::ScanSparseFile& call, const nv::Environment& environment,
    const nv::SupportedCallbacks& supported) {
  const nv::ScanOptions& options = call.scan_options();
  auto builder = std::make_unique<nv_digest_t>(
      call.orig_path(), false, daemon.kernel().component_info(), options.list_clean_items(),
      options.shell_trace(), options.report_component_info());
  // Taken before the move below: builder_ owns the object from then on, and report_ is a second,
  // typed view of it with the same lifetime as the job.
  nv_digest_t* report = builder.get();
  std::shared_ptr<nv_sparse_scan_t> job(new nv_sparse_scan_t(
      daemon, server, delegate, call, environment, supported, "SparseScan", std::move(builder)));
  job->report_ = report;
  // Not possible in the constructor: arm_timeout calls shared_from_this, which needs the
  // shared_ptr made above.
  job->arm_timeout();
  return job;
}

nv_sparse_scan_t::nv_sparse_scan_t(nv_daemon_t& daemon, nv_fork_server_t& server,
                                   nv_remote_shell_t::delegate_t& delegate,
                                   const nv::ScanSparseFile& call,
                                   const nv::Environment& environment,
                                   const nv::SupportedCallbacks& supported, const char* name,
                                   std::unique_ptr<nv_basic_digest_t> builder)
    : daemon_(daemon),
      server_(server),
      name_(name),
      delegate_(delegate),
      call_(call),
      environment_(environment),
      supported_(supported),
      timeout_timer_(daemon.io()),
      builder_(std::move(builder)) {
  builder_->remember_scan_timeout(call_.scan_options().scan_timeout_ms());
}

void nv_sparse_scan_t::arm_timeout() {
  const uint32_t ms = call_.scan_options().scan_timeout_ms();
  if (ms == 0) return;
  timeout_timer_.expires_after(std::chrono::milliseconds(ms));
  timeout_timer_.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->on_timeout(ec); });
}

void nv_sparse_scan_t::run() {
  NV_LOG(debug, std::string(name_) + ": run");
  nv_kernel_t& kernel = daemon_.kernel();
  {
    // The unit is the engine's callback handler for as long as it lives,
    // which is this scan on this thread.
    nv_remote_file_unit_t unit(delegate_, kernel.engine(), *builder_, call_, environment_,
                               supported_);
    unit.set_client(client_);
    unit.run();
  }
  // Runs after the closing brace has destroyed the unit, so the scan no longer has its callback
  // handler when the directory is emptied.
  kernel.clean_temp_dir();
  boost::asio::post(daemon_.io(), [self = shared_from_this()] { self->reporting(); });
}

void nv_sparse_scan_t::reporting() {
  if (builder_->finished()) return;
  NV_LOG(debug, std::string(name_) + ": reporting");
  // Cancelling does not recall a handler that is already queued with a success code; for that case
  // on_timeout also tests finished.
  timeout_timer_.cancel();
  builder_->finish();
  send_result([self = shared_from_this()] {
    // Asked when the sending has ended, which an override may reach in a later turn of the loop.
    if (self->builder_->aborted()) {
      self->server_.job_dying();
    } else {
      self->server_.job_finished();
    }
  });
}

void nv_sparse_scan_t::on_timeout(const boost::system::error_code& ec) {
  // ec is set when reporting cancelled the timer.
  if (ec || builder_->finished()) return;
  NV_LOG(debug, std::string(name_) + ": timeout alarm");
  // The scanner thread stays in the engine; its next report call blocks on
  // the aborted builder until the child ends.
  builder_->abort(SE_SCAN_TIMEOUT);
  send_result([self = shared_from_this()] { self->server_.job_timed_out(); });
}

void nv_sparse_scan_t::send_result(std::function<void()> ended) {
  se::ForkMessage message;
  message.set_tag(se::ForkMessage::CALL_RESULT);
  nv::CallResult* result = message.mutable_call_result();
  result->set_return_value(0);
  nv::ScanSparseFileResult* sparse = result->mutable_scan_sparse_file();
  *sparse->mutable_scan_report() = report_->take_report();
  if (builder_->has_inode_info()) *sparse->mutable_inode_info() = builder_->take_inode_info();
  if (builder_->aborted()) {
    message.set_goodbye(true);
  } else {
    message.set_final(true);
  }
  try {
    server_.send_to_master(message);
  } catch (const boost::system::system_error& e) {
    if (e.code() != make_error_code(EC_BAD_MESSAGE_SIZE)) throw;
    // Only the report is replaced. The inode and the final or goodbye flag set above stay in the
    // message, and a second failure leaves to the caller without ended being called.
    NV_LOG(debug, "SparseScan: ScanReport oversize detected, will truncate");
    *sparse->mutable_scan_report() = truncated_report(sparse->scan_report());
    server_.send_to_master(message);
  }
  ended();
}

}  // namespace nv
