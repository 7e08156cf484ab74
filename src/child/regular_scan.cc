/*
 * Runs one scan by path across two threads: create builds the report builder and the unit and arms
 * the timers on the main thread, run does the blocking engine work on the scanner thread and posts
 * reporting back. Either reporting or the time-out sends the report; both test the builder's
 * finished flag on the io context, so the later one returns without sending. The builder's aborted
 * state then decides whether the report says goodbye.
 */
#include "child/regular_scan.h"

#include <boost/asio/post.hpp>
#include <chrono>

#include "common/error.h"
#include "common/log.h"
#include "engine/kernel.h"
#include "units/boot_unit.h"
#include "units/file_unit.h"
#include "units/truncated_report.h"

namespace nv {
std::shared_ptr<nv_regular_scan_t> nv_regular_scan_t::create(nv_daemon_t& daemon,
                                                             nv_fork_server_t& server,
                                                             const se::MasterMessage& message) {
  // The job must be owned by a shared_ptr before arm_info runs, since that calls shared_from_this.
  // Plain new is used because the constructor is private and make_shared could not reach it.
  std::shared_ptr<nv_regular_scan_t> job(new nv_regular_scan_t(daemon, server));
  uint32_t timeout_ms = 0;
  if (message.tag() == se::MasterMessage::SCAN_FILE_REQUEST) {
    job->init_file_scan(message);
    timeout_ms = message.scan_file_request().scan_timeout_ms();
  } else {
    job->init_boot_scan(message);
    timeout_ms = message.scan_boot_request().scan_timeout_ms();
  }
  // A boot scan leaves info_interval_ at 0, so this timer stays unarmed for it.
  if (job->info_interval_ > 0) job->arm_info();
  // The time-out counts from here, not from run: with 500 ms, engine initialisation on the scanner
  // thread uses up part of the 500.
  if (timeout_ms > 0) {
    job->timeout_timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    job->timeout_timer_.async_wait(
        [job](const boost::system::error_code& ec) { job->on_scan_timeout(ec); });
  }
  return job;
}

nv_regular_scan_t::nv_regular_scan_t(nv_daemon_t& daemon, nv_fork_server_t& server)
    : daemon_(daemon),
      server_(server),
      info_timer_(daemon.io()),
      timeout_timer_(daemon.io()),
      shell_trace_(daemon.shell_trace()) {}

void nv_regular_scan_t::init_file_scan(const se::MasterMessage& message) {
  const se::ScanFileRequest& request = message.scan_file_request();
  path_ = request.path();
  info_interval_ = request.info_interval_ms();
  nv_kernel_t& kernel = daemon_.kernel();
  builder_ = std::make_shared<nv_digest_t>(path_, false, kernel.component_info(),
                                           request.list_clean_items(), request.shell_trace(),
                                           request.report_component_info());
  builder_->remember_scan_timeout(request.scan_timeout_ms());
  // The unit is where the scanned object is opened, and the only place.
  auto unit = std::make_shared<nv_file_unit_t>(kernel.engine(), path_, *builder_);
  unit->configure(request);
  unit->set_client(client_of(message));
  // The unit was given the builder by reference, so the closure captures the shared_ptr too and
  // keeps the builder alive as long as the unit can run.
  scan_ = [unit, builder = builder_] { unit->run(); };
}

void nv_regular_scan_t::init_boot_scan(const se::MasterMessage& message) {
  const se::ScanBootRequest& request = message.scan_boot_request();
  path_ = request.path();
  builder_ = std::make_shared<nv_digest_t>(path_, true, daemon_.kernel().component_info(), false,
                                           request.shell_trace(), false);
  builder_->remember_scan_timeout(request.scan_timeout_ms());
  auto unit = std::make_shared<nv_boot_unit_t>(daemon_.kernel().engine(), request, *builder_);
  unit->set_client(client_of(message));
  scan_ = [unit, builder = builder_] { unit->run(); };
}

void nv_regular_scan_t::run() {
  NV_LOG(debug, "Regular scan: run");
  nv_kernel_t& kernel = daemon_.kernel();
  kernel.engine().set_trace(shell_trace_);
  kernel.engine().init_engine(kernel.io_mode());
  scan_();
  // Emptying the directory before posting means the leftovers are gone by the time the master sees
  // the result.
  kernel.clean_temp_dir();
  boost::asio::post(daemon_.io(), [self = shared_from_this()] { self->reporting(); });
}

void nv_regular_scan_t::on_master_message(const se::MasterMessage&) {
  throw boost::system::system_error(make_error_code(EC_UNEXPECTED_MESSAGE));
}

void nv_regular_scan_t::arm_info() {
  info_timer_.expires_after(std::chrono::milliseconds(info_interval_));
  info_timer_.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->send_info(ec); });
}

// A cancelled wait arrives with ec set and ends the chain. A wait that had already expired when
// cancel was called still arrives without an error, which is why finished is tested as well. The
// next interval starts after the send, so messages are never closer than the interval.
void nv_regular_scan_t::send_info(const boost::system::error_code& ec) {
  if (ec || builder_->finished()) return;
  NV_LOG(debug, "Regular scan: send info");
  se::ForkMessage message;
  message.set_tag(se::ForkMessage::SCAN_FILE_INFO);
  *message.mutable_scan_info() = builder_->progress_info();
  server_.send_to_master(message);
  arm_info();
}

void nv_regular_scan_t::on_scan_timeout(const boost::system::error_code& ec) {
  if (ec || builder_->finished()) return;
  NV_LOG(debug, "Regular scan: timeout alarm");
  info_timer_.cancel();
  // The scanner thread is left where it is; its next report call blocks on
  // the aborted builder, and the child ends without waiting for it.
  builder_->abort(SE_SCAN_TIMEOUT);
  send_report();
  server_.job_timed_out();
}

void nv_regular_scan_t::reporting() {
  if (builder_->finished()) return;
  NV_LOG(debug, "Regular scan: reporting");
  timeout_timer_.cancel();
  info_timer_.cancel();
  builder_->finish();
  send_report();
  if (builder_->aborted()) {
    server_.job_dying();
  } else {
    server_.job_finished();
  }
}

// Expects a builder that is finished or aborted. The tag is read from the report's own boot flag,
// so the report has to be moved in first.
void nv_regular_scan_t::send_report() {
  se::ForkMessage message;
  *message.mutable_scan_report() = builder_->take_report();
  message.set_tag(message.scan_report().boot() ? se::ForkMessage::SCAN_BOOT_RESULT
                                               : se::ForkMessage::SCAN_FILE_RESULT);
  if (builder_->aborted()) message.set_goodbye(true);
  try {
    server_.send_to_master(message);
  } catch (const boost::system::system_error& e) {
    // Only an oversized message is retried, once, with a shortened report; tag and goodbye stay as
    // set. Any other error, or a failure of the second send, goes to the caller.
    if (e.code() != make_error_code(EC_BAD_MESSAGE_SIZE)) throw;
    NV_LOG(debug, "Regular scan: ScanReport oversize detected, will truncate");
    *message.mutable_scan_report() = truncated_report(message.scan_report());
    server_.send_to_master(message);
  }
}

}  // namespace nv
