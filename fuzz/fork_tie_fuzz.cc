// Bytes from an engine child as the master reads them: the master's own
// child link takes a ForkMessage stream on a real socket pair, relays it
// into a job bound to it, then takes the child's standard error on the log
// pair until it ends.
//
// Input: byte 0 picks the job bound to the child (bits 0-1: none, file scan,
// boot scan, remote-engine call) and whether log bytes follow (bit 2: then
// bytes 1-2 are their little-endian length, and they come before the
// messages in the input); the rest is the message stream.
//
// The child's pid is a process of the harness's own that only waits: a link
// that signals its child can reach nothing else.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/connect_pair.hpp>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "common/log.h"
#include "pool/dispatcher.h"
#include "pool/fork_tie.h"
#include "pool/job.h"
#include "harness.h"
#include "support/fake_daemon.h"

namespace {

using socket_t = nv::nv_fork_tie_t::socket_t;

using nv::fuzz::quiet_log_t;

class registry_t : public nv::nv_fork_registry_t {
 public:
  void return_child(const std::shared_ptr<nv::nv_fork_tie_t>&) override {}
  void bury(pid_t) override {}
};

// Hands out the child under test to the one job of the input.
class source_t : public nv::nv_child_source_t {
 public:
  nv::nv_child_link_t* acquire_child() override { return std::exchange(child, nullptr); }
  void return_idle(nv::nv_child_link_t*) override {}
  nv::nv_child_link_t* child = nullptr;
};

// Owns the jobs, as the client connection and its sessions do.
class owner_t : public nv::nv_job_client_t, public nv::nv_job_session_t {
 public:
  const nv::nv_peer_t& peer() const override { return peer_; }
  void send_message(const se::ServerMessage&) override {}
  void send_result_and_finish(nv::nv_job_t* job, const se::ServerMessage&) override {
    jobs.erase(job);
  }
  uint32_t session_id() const override { return 17; }
  int priority() const override { return 4; }
  const nv::Environment& environment() const override { return environment_; }
  const nv::SupportedCallbacks& supported_callbacks() const override { return callbacks_; }
  void send_callback(const se::ServerMessage&) override {}
  void send_part(const se::ServerMessage&) override {}
  void send_info(const se::ServerMessage&) override {}
  void send_call_result(const se::ServerMessage&) override {}
  void send_alarm(const se::ServerMessage&) override { jobs.erase(session_job); }
  void job_done() override { jobs.erase(session_job); }

  std::map<nv::nv_job_t*, std::unique_ptr<nv::nv_job_t>> jobs;
  nv::nv_job_t* session_job = nullptr;

 private:
  nv::nv_peer_t peer_{1000, 1000, 4242, {}};
  nv::Environment environment_;
  nv::SupportedCallbacks callbacks_;
};

struct world_t {
  world_t() {
    nv::install_log(std::make_shared<quiet_log_t>());
    daemon.config_.set_watchdog_interval(60000);
    daemon.config_.set_max_forks(1);
    waiter = ::fork();
    if (waiter == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
  }
  nv::test::fake_daemon_t daemon;
  registry_t registry;
  source_t source;
  nv::nv_dispatcher_t dispatcher{daemon, source};
  pid_t waiter = -1;
};

void drain(boost::asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

void write_all(socket_t& socket, const uint8_t* data, size_t size) {
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(data, size), ec);
}

void enlarge(socket_t& sender, socket_t& receiver) {
  // The buffers hold the whole input: nothing waits on the harness.
  const int buffer = 1 << 20;
  ::setsockopt(sender.native_handle(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
}

void bind_job(world_t& world, owner_t& owner, nv::nv_fork_tie_t& tie, int kind) {
  world.source.child = &tie;
  std::unique_ptr<nv::nv_job_t> job;
  if (kind == 1 || kind == 2) {
    se::ClientMessage request;
    request.set_serial(7);
    if (kind == 1) {
      request.set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
      request.mutable_scan_file_request()->set_path("/data/a");
    } else {
      request.set_tag(se::ClientMessage::SCAN_BOOT_REQUEST);
      request.mutable_scan_boot_request()->set_path("/dev/sda");
    }
    job = std::make_unique<nv::nv_job_t>(&owner, &world.dispatcher, request);
  } else if (kind == 3) {
    nv::Call call;
    call.mutable_scan_file()->set_path("/data/a");
    job = std::make_unique<nv::nv_job_t>(&owner, &world.dispatcher, &owner, call);
    owner.session_job = job.get();
  }
  if (job) {
    nv::nv_job_t* raw = job.get();
    owner.jobs.emplace(raw, std::move(job));
  }
  world.source.child = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 128 * 1024) return 0;
  static world_t* world = new world_t;
  const int kind = data[0] & 3;
  const uint8_t* log = nullptr;
  size_t log_size = 0;
  size_t at = 1;
  if ((data[0] & 4) != 0 && size >= 3) {
    log_size = std::min<size_t>(data[1] | data[2] << 8, size - 3);
    log = data + 3;
    at = 3 + log_size;
  }
  auto& io = world->daemon.io();
  socket_t message(io), heartbeat(io), stderr_pair(io);
  socket_t message_end(io), heartbeat_end(io), log_end(io);
  boost::asio::local::connect_pair(message, message_end);
  boost::asio::local::connect_pair(heartbeat, heartbeat_end);
  boost::asio::local::connect_pair(stderr_pair, log_end);
  enlarge(message_end, message);
  enlarge(log_end, stderr_pair);
  {
    owner_t owner;
    auto tie = nv::nv_fork_tie_t::create(world->daemon, world->registry, std::move(message),
                                         std::move(heartbeat), std::move(stderr_pair),
                                         world->waiter, nv::md5_digest_t{});
    bind_job(*world, owner, *tie, kind);
    // The messages first, then the end of the link; the job outlives it
    // until standard error ends, as when a child dies.
    write_all(message_end, data + at, size - at);
    message_end.shutdown(socket_t::shutdown_send);
    drain(io);
    if (log_size > 0) write_all(log_end, log, log_size);
    log_end.close();
    drain(io);
    tie->close();
    heartbeat_end.close();
    drain(io);
    for (auto& [raw, job] : owner.jobs) job->cancel();
    owner.jobs.clear();
    world->dispatcher.clear_queues();
    drain(io);
  }
  return 0;
}
