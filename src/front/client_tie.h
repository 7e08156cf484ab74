#pragma once
// nv_client_tie_t: one client connection. It reads ClientMessages, turns
// scan requests into jobs, answers information subscriptions, runs the
// client side of remote-engine sessions and sends every reply.
//
// Owned by the shared pointers of its own pending operations; lives from the
// accept until its socket is closed and the last operation completed. Runs on
// the master's event-loop thread. Its jobs and sessions hold non-owning
// pointers to it and are cancelled or detached before it goes away.

#include <sys/types.h>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <map>
#include <memory>
#include <string>

#include "common/daemon.h"
#include "common/ipc_link.h"
#include "pool/job.h"
#include "se_client_ipc.pb.h"

namespace nv {

class nv_dispatcher_t;
class nv_kernel_t;
class nv_shell_session_t;

// What a connection needs of the daemon; every member outlives the connection.
struct nv_front_context_t {
  nv_daemon_t& daemon;
  nv_dispatcher_t& dispatcher;
  nv_kernel_t& kernel;
};

class nv_client_tie_t : public cf_ipc_link_t,
                        public nv_job_client_t,
                        public std::enable_shared_from_this<nv_client_tie_t> {
 public:
  // +1 when a connection is created, -1 when one is destroyed (statistics).
  static boost::signals2::signal<void(int)>& clients_changed();

  static std::shared_ptr<nv_client_tie_t> create(
      nv_front_context_t context, std::shared_ptr<boost::asio::local::stream_protocol::socket> socket);
  ~nv_client_tie_t() override;

  // "Client 0x..." in log lines.
  const std::string& name() const { return name_; }
  const nv_peer_t& peer() const override { return peer_; }

  void send_message(const se::ServerMessage& message) override;
  void send_result_and_finish(nv_job_t* job, const se::ServerMessage& message) override;
  // Sends the alarm (truncated when too large) and erases its session.
  void send_alarm_and_close(const se::ServerMessage& message);
  void terminate();

  nv_dispatcher_t& dispatcher() { return context_.dispatcher; }

 protected:
  void on_message(google::protobuf::io::ZeroCopyInputStream& body) override;
  void on_error(const boost::system::error_code& ec) override;
  std::shared_ptr<cf_basic_ipc_link_t> shared_link() override { return shared_from_this(); }

 private:
  explicit nv_client_tie_t(nv_front_context_t context);
  void handle(const se::ClientMessage& message);
  void handle_shell(const nv::ShellToEngine& message);
  void send_info();
  void detach();
  // Sends the message, or runs make_smaller when the link refuses it as too
  // large and sends what that returns.
  template <typename Shrink>
  void send_or_truncate(const se::ServerMessage& message, Shrink make_smaller);

  nv_front_context_t context_;
  std::string name_;
  nv_peer_t peer_;
  std::map<nv_job_t*, std::unique_ptr<nv_job_t>> jobs_;
  std::map<uint32_t, std::unique_ptr<nv_shell_session_t>> sessions_;
  boost::signals2::scoped_connection forked_;
  boost::signals2::scoped_connection stopping_;
  boost::signals2::scoped_connection info_;
};

}  // namespace nv
