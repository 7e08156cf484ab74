#include "child/fork_server.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <csignal>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "child/regular_scan.h"
#include "child/remote_scan.h"
#include "common/error.h"
#include "common/fatal_signal.h"
#include "common/log.h"

namespace nv {
namespace {

using se::MasterMessage;

// One per scanner thread, and a child has one: static, so that a stack
// overflow inside the engine still has somewhere to dump from.
char g_scanner_alt_stack[kAltStackSize];

// An error of the ErrorCode category whose text is the code's name alone.
boost::system::system_error ipc_error(ErrorCode code) {
  return boost::system::system_error(make_error_code(code));
}

// What a message does, by the state it meets.
enum class action_t {
  apply_config,        // take the master's configuration
  start_regular_scan,  // a file or boot-record scan job
  start_remote_call,   // a remote-engine call job
  to_job,              // the running job's on_master_message
  not_ready,           // "Scanner not ready": the child dies
  unexpected,          // EC_UNEXPECTED_MESSAGE: the child dies
  ignore,              // a dying child takes nothing more
};

struct route_t {
  MasterMessage::MasterMessageTag tag;
  action_t ready;
  action_t scanning;
  action_t dying;
};

// The message handling table: one row per tag.
constexpr std::array<route_t, 5> kRoutes = {{
    {MasterMessage::SCAN_FILE_REQUEST, action_t::start_regular_scan, action_t::not_ready,
     action_t::not_ready},
    {MasterMessage::SCAN_BOOT_REQUEST, action_t::start_regular_scan, action_t::not_ready,
     action_t::not_ready},
    {MasterMessage::CONFIG_NOTIFICATION, action_t::apply_config, action_t::apply_config,
     action_t::apply_config},
    {MasterMessage::CALL_REQUEST, action_t::start_remote_call, action_t::to_job, action_t::ignore},
    {MasterMessage::CALLBACK_RESULT, action_t::unexpected, action_t::to_job, action_t::ignore},
}};
static_assert(kRoutes.size() == MasterMessage::MasterMessageTag_MAX,
              "one route per MasterMessage tag");

const route_t* find_route(int tag) {
  for (const route_t& route : kRoutes)
    if (route.tag == tag) return &route;
  return nullptr;
}

const char* state_name(nv_fork_server_t::state_t state) {
  switch (state) {
    case nv_fork_server_t::state_t::ready:
      return "READY";
    case nv_fork_server_t::state_t::scanning:
      return "SCANNING";
    case nv_fork_server_t::state_t::dying:
    case nv_fork_server_t::state_t::dying_after_timeout:
      return "DYING";
  }
  return "DYING";
}

// The scanner thread: its own loop, where only the jobs' run handlers
// execute, with every engine call and callback. It runs until the process
// ends; an exception ends the child with its status.
void scanner_main(boost::asio::io_context& io) {
  install_alt_stack(g_scanner_alt_stack, sizeof g_scanner_alt_stack);
  try {
    auto work = boost::asio::make_work_guard(io);
    io.run();
  } catch (const std::exception& e) {
    NV_LOG(error, std::string("Scanner error: ") + log_text(e));
    _exit(exception_error_code(e));
  }
  // Only a server inside a harness's process stops its loop. The thread
  // ends, and whoever tidies up after it (a sanitizer's runtime) must not
  // take the static stack for one it may unmap.
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
}

}  // namespace

std::shared_ptr<nv_fork_server_t> nv_fork_server_t::create(nv_daemon_t& daemon, socket_t message,
                                                           socket_t heartbeat) {
  return create_in_process(daemon, std::move(message), std::move(heartbeat), {});
}

std::shared_ptr<nv_fork_server_t> nv_fork_server_t::create_in_process(nv_daemon_t& daemon,
                                                                      socket_t message,
                                                                      socket_t heartbeat,
                                                                      job_maker_t make_job) {
  std::shared_ptr<nv_fork_server_t> server(new nv_fork_server_t(daemon, std::move(make_job)));
  server->attach(std::make_shared<socket_t>(std::move(message)));
  server->start_read();
  server->start(std::make_shared<socket_t>(std::move(heartbeat)));
  return server;
}

nv_fork_server_t::nv_fork_server_t(nv_daemon_t& daemon, job_maker_t make_job)
    : nv_watchdog_t(daemon.config().watchdog_interval()),
      daemon_(daemon),
      make_job_(std::move(make_job)),
      scanner_thread_(scanner_main, std::ref(scanner_io_)),
      print_info_connection_(daemon.print_info().connect([this] { print_state(); })) {}

nv_fork_server_t::~nv_fork_server_t() {
  if (make_job_) {
    // The harness's jobs never enter the engine: the thread is free to go.
    scanner_io_.stop();
    scanner_thread_.join();
    return;
  }
  // The scanner thread may still be inside the engine: nothing here waits for
  // it, and nothing returns into code that would.
  if (state_ == state_t::dying_after_timeout && daemon_.config().abort_fork_on_timeout()) {
    NV_LOG(debug, "Engine fork: abort");
    // The dump then shows the thread that is stuck, not this one.
    pthread_kill(scanner_thread_.native_handle(), SIGABRT);
    for (;;) pause();
  }
  NV_LOG(debug, "Engine fork: exit");
  _exit(0);
}

void nv_fork_server_t::start_job(std::shared_ptr<scan_job_t> job) {
  job_ = job;
  state_ = state_t::scanning;
  // Only the job is held: a scanner thread stuck in the engine must not keep
  // the server, and with it the process, alive.
  boost::asio::post(scanner_io_, [job = std::move(job)] { job->run(); });
}

void nv_fork_server_t::send_to_master(const se::ForkMessage& message) {
  if (state_ == state_t::scanning && is_open()) async_send_message(message);
}

void nv_fork_server_t::job_finished() {
  if (state_ != state_t::scanning) return;
  NV_LOG(debug, "Engine fork: scan finished");
  job_.reset();
  state_ = state_t::ready;
}

void nv_fork_server_t::job_dying() {
  if (state_ != state_t::scanning) return;
  NV_LOG(debug, "Engine fork: die");
  state_ = state_t::dying;
}

void nv_fork_server_t::job_timed_out() {
  if (state_ != state_t::scanning) return;
  NV_LOG(debug, "Engine fork: die on timeout");
  state_ = state_t::dying_after_timeout;
}

void nv_fork_server_t::die() {
  if (state_ != state_t::dying_after_timeout) state_ = state_t::dying;
  close();
  stop();
}

void nv_fork_server_t::print_state() {
  const std::string object = state_ != state_t::ready && job_ ? job_->describe() : std::string();
  NV_LOG(notice, std::string("Fork state ") + state_name(state_) +
                     (object.empty() ? std::string() : " " + object));
}

void nv_fork_server_t::on_message(google::protobuf::io::ZeroCopyInputStream& body) {
  try {
    MasterMessage message;
    if (!message.ParseFromZeroCopyStream(&body)) throw ipc_error(EC_BAD_MESSAGE_FORMAT);
    handle(message);
  } catch (const std::exception& e) {
    NV_LOG(error, std::string("Engine fork: ") + log_text(e));
    die();
  } catch (ErrorCode code) {
    // create_log reports its failure as a bare code; the child still dies
    // through its own link rather than out of the event loop.
    NV_LOG(error, "Engine fork: " + error_display_name(code));
    die();
  }
}

void nv_fork_server_t::handle(const MasterMessage& message) {
  const route_t* route = find_route(message.tag());
  if (route == nullptr) throw ipc_error(EC_UNEXPECTED_MESSAGE);
  action_t action = route->dying;
  if (state_ == state_t::ready) action = route->ready;
  if (state_ == state_t::scanning) action = route->scanning;
  switch (action) {
    case action_t::apply_config:
      apply_config(message);
      return;
    case action_t::start_regular_scan:
      start_regular_scan(message);
      return;
    case action_t::start_remote_call:
      start_remote_call(message);
      return;
    case action_t::to_job:
      hand_to_job(message);
      return;
    case action_t::not_ready:
      throw boost::system::system_error(make_error_code(engine_errc::scanner_not_ready));
    case action_t::unexpected:
      throw ipc_error(EC_UNEXPECTED_MESSAGE);
    case action_t::ignore:
      return;
  }
}

void nv_fork_server_t::apply_config(const MasterMessage& message) {
  daemon_.set_config(message.config());
  daemon_.create_log();
}

void nv_fork_server_t::start_regular_scan(const MasterMessage& message) {
  start_job(make_job_ ? make_job_(*this, message)
                      : nv_regular_scan_t::create(daemon_, *this, message));
}

void nv_fork_server_t::start_remote_call(const MasterMessage& message) {
  start_job(make_job_ ? make_job_(*this, message)
                      : std::make_shared<nv_remote_scan_t>(daemon_, *this, message));
}

void nv_fork_server_t::hand_to_job(const MasterMessage& message) { job_->on_master_message(message); }

void nv_fork_server_t::on_error(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) {
    NV_LOG(debug, "Engine fork IPC: disconnected");
  } else {
    NV_LOG(error, "Engine fork IPC: " + ec.message());
  }
  die();
}

std::optional<nv_client_identity_t> client_of(const se::MasterMessage& message) {
  if (!message.has_client()) return std::nullopt;
  nv_client_identity_t client;
  client.uid = message.client().uid();
  client.gid = message.client().gid();
  client.groups.assign(message.client().groups().begin(), message.client().groups().end());
  return client;
}

}  // namespace nv
