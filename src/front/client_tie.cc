/*
 * Serves one connected client, turning its scan requests into jobs and its shell messages into
 * sessions, and sending their answers back. Input arrives in on_message and is checked by handle
 * and handle_shell; a breach of the protocol is thrown as a system_error that ends this connection
 * only. Answers that carry a report pass through send_or_truncate, which swaps an oversized one
 * for a shorter one. Jobs and sessions point back at the tie that owns them. terminate cancels
 * running work, while detach lets go of it when the process forks or the daemon stops.
 */
#include "front/client_tie.h"

#include <sys/socket.h>

#include <google/protobuf/unknown_field_set.h>

#include <climits>
#include <cstdio>

#include "common/error.h"
#include "common/log.h"
#include "engine/kernel.h"
#include "front/shell_session.h"
#include "pool/dispatcher.h"
#include "units/truncated_report.h"

namespace nv {
namespace {

[[noreturn]] void violation(ErrorCode code) { throw boost::system::system_error(make_error_code(code)); }

bool has_unknown_field(const google::protobuf::Message& message, int number) {
  const auto& unknown = message.GetReflection()->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (unknown.field(i).number() == number) return true;
  }
  return false;
}

bool is_size_error(const boost::system::system_error& e) {
  return e.code() == make_error_code(EC_BAD_MESSAGE_SIZE);
}

nv_peer_t peer_of(int fd) {
  nv_peer_t peer;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // These are the credentials recorded when the client connected; on failure the peer keeps its
  // initial values.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    peer.pid = credentials.pid;
  }
  // Asked with room for the most groups a process can have; a failure
  // leaves none, which only narrows what the client may have touched.
  std::vector<gid_t> groups(NGROUPS_MAX);
  socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
    // The kernel returns the length in bytes: 12 bytes with a 4-byte gid_t means 3 groups.
    groups.resize(length / sizeof(gid_t));
    peer.groups = std::move(groups);
  }
  return peer;
}

}  // namespace

boost::signals2::signal<void(int)>& nv_client_tie_t::clients_changed() {
  // One signal for all ties, built on first use. Listeners get +1 or -1 and must keep the count
  // themselves.
  static boost::signals2::signal<void(int)> signal;
  return signal;
}

std::shared_ptr<nv_client_tie_t> nv_client_tie_t::create(
    nv_front_context_t context, std::shared_ptr<boost::asio::local::stream_protocol::socket> socket) {
  std::shared_ptr<nv_client_tie_t> client(new nv_client_tie_t(context));
  // Read before attach, which is given the socket pointer by move.
  client->peer_ = peer_of(socket->native_handle());
  NV_LOG(debug, client->name_ + ": connected, uid=" + std::to_string(client->peer_.uid) +
                    " gid=" + std::to_string(client->peer_.gid) +
                    " pid=" + std::to_string(client->peer_.pid));
  client->attach(std::move(socket));
  client->start_read();
  return client;
}

nv_client_tie_t::nv_client_tie_t(nv_front_context_t context) : context_(context) {
  // Room enough: 7 characters of text, at most 18 for a 64-bit address written as 0x and 16
  // digits, and the terminator make 26.
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "Client %p", static_cast<const void*>(this));
  name_ = buffer;
  forked_ = context_.daemon.forked().connect([this] { detach(); });
  stopping_ = context_.daemon.stopping().connect([this] { detach(); });
  clients_changed()(+1);
}

nv_client_tie_t::~nv_client_tie_t() {
  // Jobs and sessions refer back to this tie, so they go while its other members are still alive.
  sessions_.clear();
  jobs_.clear();
  clients_changed()(-1);
}

void nv_client_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& body) {
  try {
    se::ClientMessage message;
    // The partial parse accepts missing required fields, so that IsInitialized can be checked
    // apart and an unknown tag reported differently from a malformed message.
    if (!message.ParsePartialFromZeroCopyStream(&body)) violation(EC_BAD_MESSAGE_FORMAT);
    if (!message.IsInitialized()) {
      // A tag this daemon does not know lands among the unknown fields.
      const bool unknown_tag = !message.has_tag() && has_unknown_field(message, 1);
      violation(unknown_tag ? EC_UNEXPECTED_MESSAGE : EC_BAD_MESSAGE_FORMAT);
    }
    handle(message);
  } catch (const std::exception& e) {
    NV_LOG(warning, name_ + ": " + log_text(e));
    terminate();
  }
}

void nv_client_tie_t::handle(const se::ClientMessage& message) {
  switch (message.tag()) {
    case se::ClientMessage::SCAN_FILE_REQUEST:
    case se::ClientMessage::SCAN_BOOT_REQUEST: {
      const bool boot = message.tag() == se::ClientMessage::SCAN_BOOT_REQUEST;
      // A scan needs a serial and the request body that fits its tag; a boot tag with only a file
      // request is refused.
      if (!message.has_serial() ||
          !(boot ? message.has_scan_boot_request() : message.has_scan_file_request())) {
        violation(EC_PROTOCOL_VIOLATION);
      }
      auto job = std::make_unique<nv_job_t>(this, &context_.dispatcher, message);
      // The job's own address is its key, taken before the pointer is moved;
      // send_result_and_finish erases by it.
      nv_job_t* key = job.get();
      jobs_.emplace(key, std::move(job));
      return;
    }
    case se::ClientMessage::SUBSCRIBE_INFO:
      send_info();
      info_ = context_.kernel.info_changed().connect([this] { send_info(); });
      return;
    case se::ClientMessage::UNSUBSCRIBE_INFO:
      info_.disconnect();
      return;
    case se::ClientMessage::REMOTE_SHELL_MESSAGE:
      if (!message.has_shell_message()) violation(EC_PROTOCOL_VIOLATION);
      handle_shell(message.shell_message());
      return;
  }
  violation(EC_UNEXPECTED_MESSAGE);
}

void nv_client_tie_t::handle_shell(const nv::ShellToEngine& message) {
  const uint32_t id = message.session_id();
  // An id can start only while it is not in use: a second start for an open session 7 is a
  // violation. Calls, results, updates and alarms for an unknown id are dropped, as
  // send_alarm_and_close may have removed the session while they were on their way.
  auto session = sessions_.find(id);
  switch (message.kind_case()) {
    case nv::ShellToEngine::kStartSession:
      if (session != sessions_.end()) violation(EC_PROTOCOL_VIOLATION);
      sessions_.emplace(id, std::make_unique<nv_shell_session_t>(*this, id, message.start_session()));
      return;
    case nv::ShellToEngine::kCall:
      if (session != sessions_.end()) session->second->on_call(message.call());
      return;
    case nv::ShellToEngine::kCallbackResult:
      if (session != sessions_.end()) session->second->on_callback_result(message.callback_result());
      return;
    case nv::ShellToEngine::kUpdateSession:
      if (session != sessions_.end()) session->second->on_update(message.update_session());
      return;
    case nv::ShellToEngine::kAlarm:
      if (session != sessions_.end()) {
        session->second->abort();
        sessions_.erase(session);
      }
      return;
    case nv::ShellToEngine::KIND_NOT_SET:
      break;
  }
  violation(EC_PROTOCOL_VIOLATION);
}

void nv_client_tie_t::send_info() {
  if (!is_open()) return;
  se::ServerMessage message;
  message.set_tag(se::ServerMessage::INFO_NOTIFICATION);
  context_.kernel.fill_app_info(*message.mutable_info());
  message.mutable_info()->set_max_forks(context_.daemon.config().max_forks());
  async_send_message(message);
}

// make_smaller runs only after a size error. An empty result rethrows that error to the caller,
// and the second send is not caught, so a reply that is still too large throws as well.
template <typename Shrink>
void nv_client_tie_t::send_or_truncate(const se::ServerMessage& message, Shrink make_smaller) {
  try {
    async_send_message(message);
  } catch (const boost::system::system_error& e) {
    if (!is_size_error(e)) throw;
    std::optional<se::ServerMessage> smaller = make_smaller();
    if (!smaller) throw;
    NV_LOG(debug, name_ + ": ScanReport oversize detected, will truncate");
    async_send_message(*smaller);
  }
}

void nv_client_tie_t::send_message(const se::ServerMessage& message) {
  send_or_truncate(message, [&message]() -> std::optional<se::ServerMessage> {
    const nv::EngineToShell& engine = message.engine_message();
    if (message.tag() != se::ServerMessage::REMOTE_ENGINE_MESSAGE ||
        !engine.call_result().has_scan_sparse_file()) {
      return std::nullopt;
    }
    const nv::ScanSparseFileResult& result = engine.call_result().scan_sparse_file();
    // Rebuilt field by field rather than copied, so a field added to this reply must be added here
    // too or it is lost on truncation.
    se::ServerMessage smaller;
    smaller.set_tag(message.tag());
    nv::EngineToShell* out = smaller.mutable_engine_message();
    out->set_session_id(engine.session_id());
    out->mutable_call_result()->set_return_value(engine.call_result().return_value());
    nv::ScanSparseFileResult* sparse = out->mutable_call_result()->mutable_scan_sparse_file();
    *sparse->mutable_scan_report() = truncated_report(result.scan_report());
    // Checked first, because mutable_inode_info() would mark the field as present.
    if (result.has_inode_info()) *sparse->mutable_inode_info() = result.inode_info();
    return smaller;
  });
}

void nv_client_tie_t::send_result_and_finish(nv_job_t* job, const se::ServerMessage& message) {
  send_or_truncate(message, [&message]() -> std::optional<se::ServerMessage> {
    se::ServerMessage smaller;
    smaller.set_tag(message.tag());
    if (message.has_serial()) smaller.set_serial(message.serial());
    *smaller.mutable_scan_report() = truncated_report(message.scan_report());
    return smaller;
  });
  // Destroys the job, so the caller must not use it afterwards. If the send throws, the job stays
  // listed.
  jobs_.erase(job);
}

void nv_client_tie_t::send_alarm_and_close(const se::ServerMessage& message) {
  const uint32_t id = message.engine_message().session_id();
  send_or_truncate(message, [&message, id]() -> std::optional<se::ServerMessage> {
    const nv::Alarm& alarm = message.engine_message().alarm();
    if (!alarm.has_scan_report()) return std::nullopt;
    se::ServerMessage smaller;
    smaller.set_tag(message.tag());
    smaller.mutable_engine_message()->set_session_id(id);
    *smaller.mutable_engine_message()->mutable_alarm()->mutable_scan_report() =
        truncated_report(alarm.scan_report());
    return smaller;
  });
  // Destroys the session, so a session that calls this must not touch its own members afterwards.
  sessions_.erase(id);
}

void nv_client_tie_t::on_error(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) {
    NV_LOG(debug, name_ + ": disconnected");
  } else {
    NV_LOG(warning, name_ + ": " + ec.message());
  }
  terminate();
}

void nv_client_tie_t::terminate() {
  // The client leaves the dispatcher before its jobs are cancelled. Neither cancel nor abort may
  // erase from the maps that these loops walk.
  context_.dispatcher.remove_client(this);
  for (auto& [key, job] : jobs_) job->cancel();
  for (auto& [id, session] : sessions_) session->abort();
  close();
}

void nv_client_tie_t::detach() {
  // Nothing is cancelled here: after a fork the engine children still belong to the master, whose
  // own copy of this tie goes on.
  for (auto& [key, job] : jobs_) job->forget_child();
  for (auto& [id, session] : sessions_) session->detach();
  close();
}

}  // namespace nv
