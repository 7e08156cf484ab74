#include "pool/fork_tie.h"

#include <signal.h>

#include <cstring>

#include "common/log.h"
#include "pool/job.h"

namespace nv {
namespace {

[[noreturn]] void violation(ErrorCode code) {
  throw boost::system::system_error(make_error_code(code));
}

bool has_unknown_field(const google::protobuf::Message& message, int number) {
  const auto& unknown = message.GetReflection()->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (unknown.field(i).number() == number) return true;
  }
  return false;
}

// The field each tag needs, and a job of the kind that expects the tag.
void check(const se::ForkMessage& message, const nv_job_t* job) {
  bool present = true;
  bool session_tag = false;
  switch (message.tag()) {
    case se::ForkMessage::SCAN_FILE_INFO:
      present = message.has_scan_info();
      session_tag = job && job->session();
      break;
    case se::ForkMessage::SCAN_FILE_RESULT:
    case se::ForkMessage::SCAN_BOOT_RESULT:
      present = message.has_scan_report();
      break;
    case se::ForkMessage::CALL_RESULT:
      present = message.has_call_result();
      session_tag = true;
      break;
    case se::ForkMessage::CALLBACK_REQUEST:
      present = message.callback().callback_case() != nv::Callback::CALLBACK_NOT_SET;
      session_tag = true;
      break;
    case se::ForkMessage::CALL_RESULT_PART:
      session_tag = true;
      break;
  }
  if (!present) violation(EC_PROTOCOL_VIOLATION);
  // A child that speaks after its job ended, or of another kind of job,
  // must not reach a job that is gone or that cannot take the message.
  if (!job || session_tag != (job->session() != nullptr)) violation(EC_PROTOCOL_VIOLATION);
}

}  // namespace

std::shared_ptr<nv_fork_tie_t> nv_fork_tie_t::create(nv_daemon_t& daemon,
                                                     nv_fork_registry_t& registry, socket_t message,
                                                     socket_t heartbeat, socket_t log, pid_t pid,
                                                     const md5_digest_t& core_fingerprint) {
  std::shared_ptr<nv_fork_tie_t> tie(new nv_fork_tie_t(daemon, registry, pid, core_fingerprint));
  tie->attach(std::make_shared<socket_t>(std::move(message)));
  tie->start_read();
  tie->start(std::make_shared<socket_t>(std::move(heartbeat)));
  tie->log_socket_ = std::make_shared<socket_t>(std::move(log));
  tie->read_log();
  return tie;
}

nv_fork_tie_t::nv_fork_tie_t(nv_daemon_t& daemon, nv_fork_registry_t& registry, pid_t pid,
                             const md5_digest_t& core_fingerprint)
    : nv_watchdog_trigger_t(daemon.config().watchdog_interval()),
      daemon_(daemon),
      registry_(registry),
      pid_(pid),
      core_fingerprint_(core_fingerprint),
      buffered_io_(daemon.config().buffered_io()),
      forked_(daemon.forked().connect([this] { on_forked(); })),
      stopping_(daemon.stopping().connect([this] { close(); })),
      reconfigured_(daemon.reconfigured().connect([this] { on_reconfigured(); })) {
  log_line_.reserve(128);
}

nv_fork_tie_t::~nv_fork_tie_t() = default;

nv_fork_tie_t::scan_failed_t& nv_fork_tie_t::scan_failed() {
  static scan_failed_t signal;
  return signal;
}

bool nv_fork_tie_t::all_open() const {
  return message_link_open() && is_watching() && log_socket_ && log_socket_->is_open();
}

nv_job_t* nv_fork_tie_t::take_job() {
  nv_job_t* job = job_;
  job_ = nullptr;
  return job;
}

void nv_fork_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& body) {
  try {
    se::ForkMessage message;
    if (!message.ParsePartialFromZeroCopyStream(&body)) violation(EC_BAD_MESSAGE_FORMAT);
    if (!message.IsInitialized()) {
      // A tag this daemon does not know lands among the unknown fields.
      const bool unknown_tag = !message.has_tag() && has_unknown_field(message, 1);
      violation(unknown_tag ? EC_UNEXPECTED_MESSAGE : EC_BAD_MESSAGE_FORMAT);
    }
    check(message, job_);
    relay(message);
  } catch (const std::exception& e) {
    NV_LOG(error, name() + ": " + log_text(e));
    fail_job(nv::SE_ENGINE_ERROR, {});
    close();
  }
}

void nv_fork_tie_t::relay(const se::ForkMessage& message) {
  switch (message.tag()) {
    case se::ForkMessage::SCAN_FILE_INFO:
      job_->on_scan_info(message.scan_info());
      return;
    case se::ForkMessage::SCAN_FILE_RESULT:
    case se::ForkMessage::SCAN_BOOT_RESULT:
      // The job is gone once it has its report.
      take_job()->on_scan_report(message.scan_report());
      if (message.goodbye()) {
        close();
      } else {
        registry_.return_child(shared_from_this());
      }
      return;
    case se::ForkMessage::CALL_RESULT: {
      const nv::CallResult& result = message.call_result();
      if (message.goodbye()) {
        nv::Alarm alarm;
        if (result.has_scan_sparse_file()) {
          *alarm.mutable_scan_report() = result.scan_sparse_file().scan_report();
        } else if (result.has_scan_sparse_file_parted()) {
          *alarm.mutable_parted_scan_report() =
              result.scan_sparse_file_parted().parted_scan_report();
        }
        take_job()->on_alarm(alarm);
        close();
        return;
      }
      if (!message.final()) {
        job_->on_call_result(result, false);
        return;
      }
      take_job()->on_call_result(result, true);
      registry_.return_child(shared_from_this());
      return;
    }
    case se::ForkMessage::CALLBACK_REQUEST:
      job_->on_callback(message.callback());
      return;
    case se::ForkMessage::CALL_RESULT_PART:
      for (const nv::PartedScanReport& report : message.parted_scan_report()) {
        if (!job_) return;
        job_->on_call_result_part(report);
      }
      return;
  }
}

void nv_fork_tie_t::on_error(const boost::system::error_code& ec) {
  if (ec != boost::asio::error::eof) {
    NV_LOG(error, name() + ": " + ec.message());
  }
  // A bound job stays bound: the end of the log channel, the last thing a
  // dead child produces, reports it.
  cf_ipc_link_t::close();
  stop();
  bury();
}

void nv_fork_tie_t::on_watchdog_alarm() {
  NV_LOG(error, name() + ": watchdog alarm");
  if (!message_link_open()) return;
  hangup_code_ = nv::SE_ENGINE_HANGUP;
  alarmed_ = true;
  stop();
  // Whatever abort_fork_on_timeout says: the child's fatal-signal handler
  // writes its register dump, which ends up in the job's report.
  ::kill(pid_, SIGABRT);
  bury();
}

void nv_fork_tie_t::read_log() {
  log_socket_->async_read_some(
      boost::asio::buffer(log_chunk_),
      [self = shared_from_this()](const boost::system::error_code& ec, size_t size) {
        self->on_log(ec, size);
      });
}

void nv_fork_tie_t::on_log(const boost::system::error_code& ec, size_t size) {
  if (!log_socket_->is_open()) return;
  if (ec) {
    end_log(ec);
    return;
  }
  const char* data = log_chunk_.data();
  const char* const end = data + size;
  while (data < end) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', end - data));
    const char* stop = newline ? newline : end;
    // A child that writes without newlines must not grow the master: a
    // line is cut at the limit and each piece relayed as a line.
    while (data < stop) {
      const size_t room = kLineLimit - log_line_.size();
      const size_t take = std::min<size_t>(room, stop - data);
      log_line_.append(data, take);
      data += take;
      if (log_line_.size() == kLineLimit) {
        take_line(log_line_.data(), log_line_.size());
        log_line_.clear();
      }
    }
    if (newline) {
      take_line(log_line_.data(), log_line_.size());
      log_line_.clear();
      data = newline + 1;
    }
  }
  read_log();
}

void nv_fork_tie_t::take_line(const char* data, size_t size) {
  const std::string_view line(data, size);
  log_relayed("F", pid_, line);
  if (line.substr(0, 6) == "Dump: " && dump_bytes_ + size <= kDumpLimit) {
    dump_lines_.emplace_back(line);
    dump_bytes_ += size;
  }
}

void nv_fork_tie_t::end_log(const boost::system::error_code& ec) {
  if (!dump_lines_.empty() && dump_lines_.front() == "Dump: BEGIN") {
    dump_lines_.erase(dump_lines_.begin());
  }
  fail_job(alarmed_ ? hangup_code_ : nv::SE_ENGINE_CRASH, dump_lines_);
  if (ec != boost::asio::error::operation_aborted && ec != boost::asio::error::eof) {
    NV_LOG(error, name() + ": log: " + ec.message());
  }
  close();
  boost::system::error_code ignored;
  log_socket_->close(ignored);
}

void nv_fork_tie_t::fail_job(nv::ScanError code, const std::vector<std::string>& lines) {
  nv_job_t* job = take_job();
  if (!job) return;
  scan_failed()(code, job->object_path());
  job->report_failure(code, lines);
}

// Once per child: the cemetery takes a second grave for a pid it may have
// reaped in between as a child that never exits, and would wait for it at
// shutdown for ever.
void nv_fork_tie_t::bury() {
  if (buried_) return;
  buried_ = true;
  registry_.bury(pid_);
}

void nv_fork_tie_t::close() {
  // The job is not failed: whoever closes has answered or cancels it. It
  // forgets this child too, so that neither side points at the other.
  if (nv_job_t* job = take_job()) job->forget_child();
  if (!message_link_open()) return;
  cf_ipc_link_t::close();
  stop();
  bury();
}

void nv_fork_tie_t::on_reconfigured() {
  if (!message_link_open()) return;
  se::MasterMessage message;
  message.set_tag(se::MasterMessage::CONFIG_NOTIFICATION);
  *message.mutable_config() = daemon_.config();
  async_send_message(message);
}

void nv_fork_tie_t::on_forked() {
  // In another child: this link is that child's business, not ours.
  job_ = nullptr;
  boost::system::error_code ignored;
  if (log_socket_) log_socket_->close(ignored);
  cf_ipc_link_t::close();
  stop();
}

}  // namespace nv
