#pragma once
// nv_fork_server_t: the engine child's main object. It reads the master's
// MasterMessages, runs one job at a time, lets the job send its
// ForkMessages, beats the heartbeat, and ends the process when it goes away.
//
// How the fork manager builds it, in the freshly forked child, after
// child_after_fork and before throwing nv_fork_exception_t:
//
//   nv_fork_server_t::create(daemon, std::move(message_child_end),
//                            std::move(heartbeat_child_end));
//
// Both sockets must belong to daemon.io(). The returned reference may be
// dropped at once: the server lives on its own pending operations (the read
// loop and the heartbeat) and ends the process from its destructor once the
// master closed the link (or a bad message made it die) and the last
// operation completed. daemon must outlive it; in the child it lives until
// the process ends.
//
// Threads: everything here runs on the main event loop's thread (daemon.io(),
// run by main), except scan_job_t::run, which runs on the scanner thread, and
// the destructor's look at the state while the scanner thread may still sit
// in the engine. Jobs hand results back by posting to daemon.io().

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/signals2/connection.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "child/watchdog.h"
#include "common/daemon.h"
#include "common/ipc_link.h"
#include "engine/client_identity.h"
#include "se_fork_ipc.pb.h"

namespace nv {

class nv_fork_server_t : public cf_ipc_link_t,
                         public nv_watchdog_t,
                         public std::enable_shared_from_this<nv_fork_server_t> {
 public:
  using socket_t = boost::asio::local::stream_protocol::socket;

  // The child side of one job. Created on the main thread from the message
  // that starts it; run is called once on the scanner thread; everything it
  // sends goes through send_to_master on the main thread; it ends by calling
  // exactly one of job_finished, job_dying or job_timed_out on the main
  // thread.
  class scan_job_t {
   public:
    virtual ~scan_job_t() = default;
    // Scanner thread: the job's engine work. An exception ends the child.
    virtual void run() = 0;
    // Main thread: a CALL_REQUEST or CALLBACK_RESULT for the running job. A
    // kind that takes none throws system_error EC_UNEXPECTED_MESSAGE.
    virtual void on_master_message(const se::MasterMessage& message) = 0;
    // Main thread: the object the job works on, for print_state.
    virtual std::string describe() const = 0;
  };

  enum class state_t : int {
    ready = 0,                // idle: takes the next request
    scanning = 1,             // a job runs; only now is anything sent
    dying = 2,                // ends once the master closed the link
    dying_after_timeout = 3,  // as dying; the scanner thread may sit in the engine
  };

  // Builds the job a SCAN_FILE_REQUEST, SCAN_BOOT_REQUEST or CALL_REQUEST
  // starts.
  using job_maker_t = std::function<std::shared_ptr<scan_job_t>(nv_fork_server_t& server,
                                                                const se::MasterMessage& message)>;

  static std::shared_ptr<nv_fork_server_t> create(nv_daemon_t& daemon, socket_t message,
                                                  socket_t heartbeat);
  // For a harness that drives servers inside its own process, where the
  // engine must not run on what a message names: the jobs come from
  // make_job, and the server's end leaves the process running.
  static std::shared_ptr<nv_fork_server_t> create_in_process(nv_daemon_t& daemon, socket_t message,
                                                             socket_t heartbeat,
                                                             job_maker_t make_job);
  // Never returns: "Engine fork: exit" and _exit(0), or, after a timed-out
  // scan with abort_fork_on_timeout, SIGABRT to the scanner thread so that
  // its register dump reaches the master. In process, it stops and joins the
  // scanner thread instead, and returns.
  ~nv_fork_server_t() override;

  // Makes job current and posts its run to the scanner thread.
  void start_job(std::shared_ptr<scan_job_t> job);
  // Sends while scanning and the link is open, drops otherwise. A message
  // above the link's limit throws system_error EC_BAD_MESSAGE_SIZE.
  void send_to_master(const se::ForkMessage& message);
  // The current job's end (each only while scanning): idle again; dying;
  // dying after a time-out.
  void job_finished();
  void job_dying();
  void job_timed_out();
  // Closes the link and stops the heartbeat; the process ends when the last
  // pending operation completes.
  void die();
  // "Fork state READY|SCANNING|DYING[ <object>]" at Notice.
  void print_state();

  state_t state() const { return state_; }
  nv_daemon_t& daemon() const { return daemon_; }

 protected:
  void on_message(google::protobuf::io::ZeroCopyInputStream& body) override;
  void on_error(const boost::system::error_code& ec) override;
  std::shared_ptr<cf_ipc_link_t> shared_link() override { return shared_from_this(); }
  std::shared_ptr<nv_watchdog_t> shared_self() override { return shared_from_this(); }

 private:
  nv_fork_server_t(nv_daemon_t& daemon, job_maker_t make_job);
  void handle(const se::MasterMessage& message);
  void apply_config(const se::MasterMessage& message);
  void start_regular_scan(const se::MasterMessage& message);
  void start_remote_call(const se::MasterMessage& message);
  void hand_to_job(const se::MasterMessage& message);

  nv_daemon_t& daemon_;
  // Empty in a child: the real jobs, and the end of the process.
  const job_maker_t make_job_;
  state_t state_ = state_t::ready;
  std::shared_ptr<scan_job_t> job_;
  boost::asio::io_context scanner_io_{1};
  std::thread scanner_thread_;
  boost::signals2::scoped_connection print_info_connection_;
};

// The identity the master saw when the job's client connected; none when
// the request came without one.
std::optional<nv_client_identity_t> client_of(const se::MasterMessage& message);

}  // namespace nv
