#pragma once
// nv_job_t: one piece of scanning work in the master — a client's file or
// boot scan, or one engine call of a remote-engine session. The client
// connection creates and owns it; the dispatcher queues it (non-owning) until
// a child is free; the child link relays the child's messages into it, and it
// turns them into the client's messages.
//
// Everything runs on the master's event-loop thread. The connection takes a
// job out of its queue (remove_job, remove_client) and cancels it before
// destroying it.

#include <sys/types.h>

#include <string>
#include <vector>

#include "pool/child_link.h"
#include "se_client_ipc.pb.h"
#include "se_fork_ipc.pb.h"

namespace nv {

class nv_dispatcher_t;

// Who is on the other end of a client connection, from SO_PEERCRED when it
// was accepted: what the client may have the daemon read or change.
struct nv_peer_t {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  pid_t pid = 0;
  std::vector<gid_t> groups;  // supplementary groups, from SO_PEERGROUPS
};

// The connection a job answers to.
class nv_job_client_t {
 public:
  virtual const nv_peer_t& peer() const = 0;
  virtual void send_message(const se::ServerMessage& message) = 0;
  // Sends the final answer (truncated when too large) and destroys the job.
  virtual void send_result_and_finish(nv_job_t* job, const se::ServerMessage& message) = 0;

 protected:
  ~nv_job_client_t() = default;
};

// The remote-engine session a call job belongs to.
class nv_job_session_t {
 public:
  virtual uint32_t session_id() const = 0;
  // 1..8: the queue of the session's calls.
  virtual int priority() const = 0;
  virtual const nv::Environment& environment() const = 0;
  virtual const nv::SupportedCallbacks& supported_callbacks() const = 0;
  virtual void send_callback(const se::ServerMessage& message) = 0;
  virtual void send_part(const se::ServerMessage& message) = 0;
  virtual void send_info(const se::ServerMessage& message) = 0;
  virtual void send_call_result(const se::ServerMessage& message) = 0;
  // Sends the alarm and erases the session (which destroys the job).
  virtual void send_alarm(const se::ServerMessage& message) = 0;
  // The call is over; the session destroys the job.
  virtual void job_done() = 0;

 protected:
  ~nv_job_session_t() = default;
};

class nv_job_t {
 public:
  // Both constructors queue the job and dispatch at once, which may bind it
  // to a child and send it. When they throw, nothing is left pointing at the
  // job: it is out of its queue and bound to no child.
  //
  // A client scan; message carries a serial and the request its tag needs.
  nv_job_t(nv_job_client_t* client, nv_dispatcher_t* dispatcher, const se::ClientMessage& message);
  // One engine call of a session.
  nv_job_t(nv_job_client_t* client, nv_dispatcher_t* dispatcher, nv_job_session_t* session,
           const nv::Call& call);
  nv_job_t(const nv_job_t&) = delete;
  nv_job_t& operator=(const nv_job_t&) = delete;

  nv_job_client_t* client() const { return client_; }
  nv_job_session_t* session() const { return session_; }
  nv_child_link_t* child() const { return child_; }
  int queue() const { return queue_; }
  const nv_peer_t& peer() const { return peer_; }
  const se::MasterMessage& request() const { return request_; }

  // Used by the connection and its sessions.
  void forward_call(const nv::Call& call);
  void forward_callback_result(const nv::CallbackResult& result);
  void reprioritize();
  void cancel();
  void forget_child() { child_ = nullptr; }

  // Used by the dispatcher and the child link.
  void assign_child(nv_child_link_t* child);
  void on_scan_info(const se::ScanFileInfo& info);
  void on_scan_report(const nv::ScanReport& report);
  void on_call_result(const nv::CallResult& result, bool finished);
  void on_call_result_part(const nv::PartedScanReport& report);
  void on_callback(const nv::Callback& callback);
  void on_alarm(const nv::Alarm& alarm);
  void report_failure(nv::ScanError code, const std::vector<std::string>& lines);
  std::string object_path() const;

 private:
  void start();
  void withdraw();
  void release_child();

  nv_job_client_t* client_;
  nv_dispatcher_t* dispatcher_;
  nv_child_link_t* child_ = nullptr;
  nv_job_session_t* session_ = nullptr;
  nv_peer_t peer_;
  int queue_ = 0;
  se::MasterMessage request_;
  se::ServerMessage response_;
  se::ServerMessage info_message_;
  se::ServerMessage callback_message_;
  se::MasterMessage callback_result_carrier_;
};

}  // namespace nv
