// Bytes from the master as an engine child reads them: the child's own fork
// server takes a MasterMessage stream on a real socket pair, checks each
// message against its state, applies configurations and builds the job a
// request starts, which then takes the messages meant for it.
//
// The jobs are the real ones, built from the request, but their scan never
// runs: it would open whatever path or disk the message names, in this
// process. Their timers are left unarmed (the time-out and progress fields
// are cleared), since a scan that never runs has nothing to report.
//
// Input: byte 0 says what a started job does next (0: keeps running, 1:
// finishes, 2: dies, as at the end of a scan or after an engine failure);
// the rest is the message stream.
#include <google/protobuf/stubs/logging.h>
#include <sys/socket.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "child/fork_server.h"
#include "child/regular_scan.h"
#include "child/remote_scan.h"
#include "common/log.h"
#include "harness.h"
#include "support/fake_daemon.h"

namespace {

using socket_t = nv::nv_fork_server_t::socket_t;

using nv::fuzz::quiet_log_t;

// The real job, but for its scan.
class held_job_t : public nv::nv_fork_server_t::scan_job_t {
 public:
  explicit held_job_t(std::shared_ptr<scan_job_t> job) : job_(std::move(job)) {}
  void run() override {}
  void on_master_message(const se::MasterMessage& message) override {
    job_->on_master_message(message);
  }
  std::string describe() const override { return job_->describe(); }

 private:
  std::shared_ptr<scan_job_t> job_;
};

std::shared_ptr<nv::nv_fork_server_t::scan_job_t> make_job(nv::nv_daemon_t& daemon,
                                                           nv::nv_fork_server_t& server,
                                                           const se::MasterMessage& message,
                                                           int next) {
  se::MasterMessage quiet = message;
  std::shared_ptr<nv::nv_fork_server_t::scan_job_t> job;
  if (quiet.tag() == se::MasterMessage::CALL_REQUEST) {
    nv::Call& call = *quiet.mutable_call();
    if (call.has_scan_sparse_file())
      call.mutable_scan_sparse_file()->mutable_scan_options()->clear_scan_timeout_ms();
    if (call.has_scan_sparse_file_parted())
      call.mutable_scan_sparse_file_parted()->mutable_scan_options()->clear_scan_timeout_ms();
    job = std::make_shared<nv::nv_remote_scan_t>(daemon, server, quiet);
  } else {
    if (quiet.has_scan_file_request()) {
      quiet.mutable_scan_file_request()->clear_scan_timeout_ms();
      quiet.mutable_scan_file_request()->clear_info_interval_ms();
    }
    if (quiet.has_scan_boot_request()) quiet.mutable_scan_boot_request()->clear_scan_timeout_ms();
    job = nv::nv_regular_scan_t::create(daemon, server, quiet);
  }
  // After the server made it current, as a scan's end would come.
  if (next == 1) boost::asio::post(daemon.io(), [&server] { server.job_finished(); });
  if (next == 2) boost::asio::post(daemon.io(), [&server] { server.job_dying(); });
  return std::make_shared<held_job_t>(std::move(job));
}

struct world_t {
  world_t() {
    nv::install_log(std::make_shared<quiet_log_t>());
    // Protobuf's own complaint about each unparsable message.
    google::protobuf::SetLogHandler(nullptr);
  }
  nv::test::fake_daemon_t daemon;
};

void drain(boost::asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 128 * 1024) return 0;
  static world_t* world = new world_t;
  const int next = data[0] % 3;
  // A configuration the last input sent stays with the daemon object.
  nv::SEConfig config;
  config.set_watchdog_interval(60000);
  world->daemon.config_ = config;
  auto& io = world->daemon.io();
  socket_t message(io), heartbeat(io), message_end(io), heartbeat_end(io);
  boost::asio::local::connect_pair(message, message_end);
  boost::asio::local::connect_pair(heartbeat, heartbeat_end);
  // The buffers hold the whole input: nothing waits on the harness.
  const int buffer = 1 << 20;
  ::setsockopt(message_end.native_handle(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(message.native_handle(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  auto server = nv::nv_fork_server_t::create_in_process(
      world->daemon, std::move(message), std::move(heartbeat),
      [next](nv::nv_fork_server_t& server, const se::MasterMessage& request) {
        return make_job(world->daemon, server, request, next);
      });
  boost::system::error_code ec;
  boost::asio::write(message_end, boost::asio::buffer(data + 1, size - 1), ec);
  // The master closing the link ends every child that is still there.
  message_end.shutdown(socket_t::shutdown_send, ec);
  drain(io);
  message_end.close();
  heartbeat_end.close();
  server->die();
  drain(io);
  server.reset();
  drain(io);
  return 0;
}
