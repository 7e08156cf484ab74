/*
 * Tracks whose turn it is in a remote-engine session and passes the client's messages to the one
 * job that does the work. The connection feeds in calls, callback results and updates; the job
 * answers through the send functions and job_done(), and both sides move state_. nested_ tells the
 * result of a call made during a callback from the result of the outer call. A message that does
 * not fit the state goes to reject(), which ends the session.
 */
#include "front/shell_session.h"

#include <algorithm>

#include "common/log.h"
#include "front/client_tie.h"
#include "pool/dispatcher.h"

namespace nv {
namespace {

// Calls that may begin a session's work, and calls that continue the work of
// the call before (the archive walk, questions about the last finding).
bool is_starting(nv::Call::CallCase kind) {
  switch (kind) {
    case nv::Call::kScanFile:
    case nv::Call::kScanBoot:
    case nv::Call::kGetEngineVersion:
    case nv::Call::kScanMemory:
    case nv::Call::kGetApiVersion:
    case nv::Call::kScanBootLba:
    case nv::Call::kScanSparseFile:
    case nv::Call::kScanSparseFileParted:
      return true;
    default:
      return false;
  }
}

// The two version queries are in both lists: they can open a session's work or be asked in the
// middle of it.
bool is_continuation(nv::Call::CallCase kind) {
  switch (kind) {
    case nv::Call::kUnknownVirusType:
    case nv::Call::kGetEngineVersion:
    case nv::Call::kLastArchiveName:
    case nv::Call::kOpenArchive:
    case nv::Call::kGetNextFileHeader:
    case nv::Call::kExtractAndTestNextFile:
    case nv::Call::kCloseArchive:
    case nv::Call::kGetApiVersion:
    case nv::Call::kGetVirusInfo:
      return true;
    default:
      return false;
  }
}

}  // namespace

int nv_shell_session_t::clamp_priority(bool given, int32_t priority) {
  // A given 0 becomes 1 and a given 20 becomes 8.
  return given ? std::clamp(priority, 1, 8) : 4;
}

nv_shell_session_t::nv_shell_session_t(nv_client_tie_t& client, uint32_t session_id,
                                       const nv::StartSession& start)
    : client_(client),
      session_id_(session_id),
      start_(start),
      priority_(clamp_priority(start.has_priority(), start.priority())) {}

nv_shell_session_t::~nv_shell_session_t() = default;

void nv_shell_session_t::start_job(const nv::Call& call) {
  nested_ = 0;
  job_ = std::make_unique<nv_job_t>(&client_, &client_.dispatcher(), this, call);
}

void nv_shell_session_t::on_call(const nv::Call& call) {
  const auto kind = call.call_case();
  switch (state_) {
    case state_t::idle:
      if (!is_starting(kind)) return reject("Invalid Call message");
      // Set before the job is created or called, here and below, so that a state the job sets
      // during that call is not overwritten.
      state_ = state_t::busy;
      start_job(call);
      return;
    case state_t::awaiting_callback_result:
      if (!is_continuation(kind)) return reject("Invalid Call message");
      state_ = state_t::busy;
      // Counted so that send_call_result() returns to waiting for the callback's answer: call,
      // callback, nested call (1), its result (0, waiting again), callback result, outer result,
      // call_done.
      ++nested_;
      job_->forward_call(call);
      return;
    case state_t::call_done:
      // Tested before is_starting(), so a version query goes to the finished call's job and does
      // not replace it. nested_ stays 0, so its result leads back to call_done.
      if (is_continuation(kind)) {
        state_ = state_t::busy;
        job_->forward_call(call);
        return;
      }
      if (!is_starting(kind)) return reject("Invalid Call message");
      state_ = state_t::busy;
      if (job_) job_->cancel();
      job_.reset();
      start_job(call);
      return;
    case state_t::busy:
    case state_t::closed:
      break;
  }
  reject("Unexpected Call message");
}

void nv_shell_session_t::on_callback_result(const nv::CallbackResult& result) {
  if (state_ != state_t::awaiting_callback_result) return reject("Unexpected CallbackResult message");
  state_ = state_t::busy;
  job_->forward_callback_result(result);
}

void nv_shell_session_t::on_update(const nv::UpdateSession& update) {
  if (!update.has_priority()) {
    NV_LOG(debug, client_.name() + ": session_id " + std::to_string(session_id_) +
                      ": UpdateSession without priority ignored");
    return;
  }
  // Stored first: reprioritize() is given no value, and priority() must already return the new
  // one.
  priority_ = clamp_priority(true, update.priority());
  if (job_) job_->reprioritize();
}

void nv_shell_session_t::abort() {
  state_ = state_t::closed;
  if (!job_) return;
  // Taken out of the queue while the job still exists, since the dispatcher is given its plain
  // pointer. A second abort() finds no job and returns.
  client_.dispatcher().remove_job(job_.get());
  job_->cancel();
  job_.reset();
}

void nv_shell_session_t::detach() {
  state_ = state_t::closed;
  if (!job_) return;
  job_->forget_child();
  job_.reset();
}

void nv_shell_session_t::reject(const char* what) {
  NV_LOG(warning, client_.name() + ": session_id " + std::to_string(session_id_) + ": " + what);
  abort();
  se::ServerMessage alarm;
  alarm.set_tag(se::ServerMessage::REMOTE_ENGINE_MESSAGE);
  alarm.mutable_engine_message()->set_session_id(session_id_);
  alarm.mutable_engine_message()->mutable_alarm();
  // Must stay the last step, and callers return straight after reject(), because no member may be
  // touched once the session is erased.
  client_.send_alarm_and_close(alarm);  // erases this session
}

void nv_shell_session_t::send_callback(const se::ServerMessage& message) {
  state_ = state_t::awaiting_callback_result;
  client_.send_message(message);
}

void nv_shell_session_t::send_part(const se::ServerMessage& message) { client_.send_message(message); }

void nv_shell_session_t::send_info(const se::ServerMessage& message) { client_.send_message(message); }

void nv_shell_session_t::send_call_result(const se::ServerMessage& message) {
  if (nested_ > 0) {
    --nested_;
    state_ = state_t::awaiting_callback_result;
  } else {
    state_ = state_t::call_done;
  }
  client_.send_message(message);
}

void nv_shell_session_t::send_alarm(const se::ServerMessage& message) {
  state_ = state_t::closed;
  // The session owns the job, so the job is destroyed here as well and must not use itself after
  // this call.
  client_.send_alarm_and_close(message);  // erases this session
}

void nv_shell_session_t::job_done() {
  state_ = state_t::idle;
  // A nested call may still be unanswered. A leftover 1 would make the next call's result look
  // nested and leave the session waiting for a callback result.
  nested_ = 0;
  job_.reset();
}

}  // namespace nv
