/*
 * Carries one client request to an engine child and the child's answers back. A plain file or boot
 * scan answers through the client, a session's call through the session; whether session_ is set
 * decides the route. The constructors prepare the request and the reply envelopes, then enqueue
 * and dispatch, so a job may already be bound to a child when its constructor returns. The final
 * answers release the child before they are handed over, because the receiver may destroy the job
 * in that very call.
 */
#include "pool/job.h"

#include "common/error.h"
#include "common/ipc_link.h"
#include "pool/dispatcher.h"

namespace nv {
namespace {

int client_queue(se::Priority priority) {
  switch (priority) {
    case se::HIGH: return 0;
    case se::LOW: return 7;
    case se::MEDIUM: break;
  }
  // Covers MEDIUM and any value the switch does not name.
  return 4;
}

}  // namespace

nv_job_t::nv_job_t(nv_job_client_t* client, nv_dispatcher_t* dispatcher,
                   const se::ClientMessage& message)
    : client_(client),
      dispatcher_(dispatcher),
      peer_(client->peer()),
      queue_(client_queue(message.priority())) {
  // Any tag other than SCAN_BOOT_REQUEST is treated as a file scan, so the caller must pass only
  // those two kinds.
  if (message.tag() == se::ClientMessage::SCAN_BOOT_REQUEST) {
    request_.set_tag(se::MasterMessage::SCAN_BOOT_REQUEST);
    *request_.mutable_scan_boot_request() = message.scan_boot_request();
    response_.set_tag(se::ServerMessage::SCAN_BOOT_RESULT);
  } else {
    request_.set_tag(se::MasterMessage::SCAN_FILE_REQUEST);
    *request_.mutable_scan_file_request() = message.scan_file_request();
    response_.set_tag(se::ServerMessage::SCAN_FILE_RESULT);
    info_message_.set_tag(se::ServerMessage::SCAN_FILE_INFO);
    info_message_.set_serial(message.serial());
  }
  response_.set_serial(message.serial());
  // Comes last, since dispatching can send request_ at once.
  start();
}

nv_job_t::nv_job_t(nv_job_client_t* client, nv_dispatcher_t* dispatcher, nv_job_session_t* session,
                   const nv::Call& call)
    : client_(client),
      dispatcher_(dispatcher),
      session_(session),
      peer_(client->peer()),
      queue_(session->priority()) {
  request_.set_tag(se::MasterMessage::CALL_REQUEST);
  *request_.mutable_call() = call;
  *request_.mutable_environment() = session->environment();
  *request_.mutable_callbacks() = session->supported_callbacks();
  response_.set_tag(se::ServerMessage::REMOTE_ENGINE_MESSAGE);
  // Session replies are marked with the session id, where plain scans carry the client's serial.
  response_.mutable_engine_message()->set_session_id(session->session_id());
  callback_message_.set_tag(se::ServerMessage::REMOTE_ENGINE_MESSAGE);
  callback_message_.mutable_engine_message()->set_session_id(session->session_id());
  callback_result_carrier_.set_tag(se::MasterMessage::CALLBACK_RESULT);
  start();
}

// Adds the client's identity before measuring the request, so that the size check covers what is
// really sent.
void nv_job_t::start() {
  // What the client names (a path, a sparse scan's placeholder) is reached
  // with its rights.
  se::ClientIdentity* identity = request_.mutable_client();
  identity->set_uid(peer_.uid);
  identity->set_gid(peer_.gid);
  for (gid_t group : peer_.groups) identity->add_groups(group);
  // A request too large for the child link could never be sent; refusing it
  // here keeps it out of the queues.
  if (request_.ByteSizeLong() > kIpcMessageLimit) {
    // Thrown before enqueue, so there is nothing to withdraw.
    throw make_system_error(EC_BAD_MESSAGE_SIZE, "async_send_message");
  }
  dispatcher_->enqueue(this);
  try {
    dispatcher_->dispatch();
  } catch (const std::exception&) {
    // The constructor fails, so nothing may keep pointing at this job.
    withdraw();
    throw;
  }
}

// Takes the job out of the dispatcher whether it is queued or bound. The child is released before
// it is closed, and the local copy is needed because release_child clears child_.
void nv_job_t::withdraw() {
  dispatcher_->remove_job(this);
  if (nv_child_link_t* child = child_) {
    release_child();
    child->close();
  }
}

// Sends a further call to the child already bound, without the environment and callbacks that went
// with the first request. request_ stays as it was, so object_path and report_failure still go by
// the first call. With no child bound, nothing is sent.
void nv_job_t::forward_call(const nv::Call& call) {
  se::MasterMessage message;
  message.set_tag(se::MasterMessage::CALL_REQUEST);
  *message.mutable_call() = call;
  if (child_) child_->send(message);
}

// Reuses one carrier whose tag is already set; each result overwrites the one before.
void nv_job_t::forward_callback_result(const nv::CallbackResult& result) {
  *callback_result_carrier_.mutable_callback_result() = result;
  if (child_) child_->send(callback_result_carrier_);
}

// Moves a waiting session job to the session's current priority. A bound job has left the waiting
// stage, and a plain scan keeps the queue it was built with. queue_ has changed by the time
// requeue runs, so the old index is passed along.
void nv_job_t::reprioritize() {
  if (child_ || !session_) return;
  const int old_queue = queue_;
  queue_ = session_->priority();
  dispatcher_->requeue(this, old_queue);
  dispatcher_->dispatch();
}

// Unlike withdraw, this leaves a queued job alone. Closing the child does not fail the job, so no
// report results from it.
void nv_job_t::cancel() {
  if (!child_) return;
  nv_child_link_t* child = child_;
  release_child();
  child->close();
}

// May be called repeatedly: the second call finds no child. The pid must be read before the
// pointer is cleared. The link's own pointer to the job is not touched here, so the caller has to
// see to that side.
void nv_job_t::release_child() {
  if (!child_) return;
  dispatcher_->release_child(child_->pid());
  child_ = nullptr;
}

void nv_job_t::assign_child(nv_child_link_t* child) {
  child_ = child;
  // Bound on both sides before the send, so the failure path has one known state to undo.
  child->bind_job(this);
  try {
    child->send(request_);
  } catch (const std::exception&) {
    // Unbound again on both sides; the child got nothing it could act on
    // but goes anyway, as after any failure on its link.
    release_child();
    child->bind_job(nullptr);
    child->close();
    // Passed on to whoever dispatched. If that was start, withdraw finds child_ already null and
    // does not close the child twice.
    throw;
  }
}

// Progress only: the child stays bound and the job goes on. Both kinds of job can receive it.
void nv_job_t::on_scan_info(const se::ScanFileInfo& info) {
  if (session_) {
    se::ServerMessage message;
    message.set_tag(se::ServerMessage::REMOTE_ENGINE_MESSAGE);
    message.mutable_engine_message()->set_session_id(session_->session_id());
    // The two progress records have the same shape on the wire.
    message.mutable_engine_message()->mutable_info()->mutable_object()->CopyFrom(info.object());
    session_->send_info(message);
    return;
  }
  *info_message_.mutable_scan_info() = info;
  client_->send_message(info_message_);
}

void nv_job_t::on_scan_report(const nv::ScanReport& report) {
  // Read now, because release_child clears the pointer. Zero stands for no child and keeps the pid
  // out of the report.
  const pid_t pid = child_ ? child_->pid() : 0;
  release_child();
  *response_.mutable_scan_report() = report;
  if (request_.has_scan_file_request() && request_.scan_file_request().report_fork_pid() && pid) {
    response_.mutable_scan_report()->set_fork_pid(static_cast<uint32_t>(pid));
  }
  // The client may destroy this job here, so nothing may follow.
  client_->send_result_and_finish(this, response_);
}

// Needs a session, which the tie checks before relaying. A result that is not final leaves the
// child bound, and the next one overwrites it in response_.
void nv_job_t::on_call_result(const nv::CallResult& result, bool finished) {
  *response_.mutable_engine_message()->mutable_call_result() = result;
  session_->send_call_result(response_);
  if (!finished) return;
  release_child();
  session_->job_done();  // destroys this job
}

void nv_job_t::on_call_result_part(const nv::PartedScanReport& report) {
  // Built anew for each part: in a reused message the added reports would pile up, and earlier
  // parts would be sent again.
  se::ServerMessage message;
  message.set_tag(se::ServerMessage::REMOTE_ENGINE_MESSAGE);
  message.mutable_engine_message()->set_session_id(session_->session_id());
  *message.mutable_engine_message()->mutable_call_result_part()->add_parted_scan_report() = report;
  session_->send_part(message);
}

void nv_job_t::on_callback(const nv::Callback& callback) {
  *callback_message_.mutable_engine_message()->mutable_callback() = callback;
  session_->send_callback(callback_message_);
}

// Ends a session's call early. Unlike a final call result there is no job_done here; send_alarm is
// the last use of the job.
void nv_job_t::on_alarm(const nv::Alarm& alarm) {
  release_child();
  *response_.mutable_engine_message()->mutable_alarm() = alarm;
  session_->send_alarm(response_);
}

// Turns a failure into the answer the requester expects: a scan report for a plain scan, an alarm
// for a session. The alarm carries the code and lines only for the two sparse-file calls; for
// other calls it goes out without a report.
void nv_job_t::report_failure(nv::ScanError code, const std::vector<std::string>& lines) {
  nv::ScanReport report;
  report.set_object(object_path());
  report.set_error(code);
  for (const auto& line : lines) report.add_log(line);
  if (!session_) {
    // child_ is still set at this point, so a failed file scan can report its child's pid as well.
    on_scan_report(report);
    return;
  }
  nv::Alarm alarm;
  if (request_.call().has_scan_sparse_file()) {
    *alarm.mutable_scan_report() = report;
  } else if (request_.call().has_scan_sparse_file_parted()) {
    nv::PartedScanReport* parted = alarm.add_parted_scan_report();
    parted->set_object(object_path());
    parted->set_error(code);
    for (const auto& line : lines) parted->add_log(line);
  }
  on_alarm(alarm);
}

// Names the scanned object for reports and statistics. Sparse scans give their original path, and
// a call that names no file yields an empty string.
std::string nv_job_t::object_path() const {
  if (request_.has_scan_boot_request()) return request_.scan_boot_request().path();
  if (request_.has_scan_file_request()) return request_.scan_file_request().path();
  if (request_.has_call()) {
    const nv::Call& call = request_.call();
    if (call.has_scan_file()) return call.scan_file().path();
    if (call.has_scan_sparse_file()) return call.scan_sparse_file().orig_path();
    if (call.has_scan_sparse_file_parted()) return call.scan_sparse_file_parted().orig_path();
  }
  return {};
}

}  // namespace nv
