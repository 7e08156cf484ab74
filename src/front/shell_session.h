#pragma once
// nv_shell_session_t: the state of one remote-engine session of a client
// connection. One top-level call runs at a time; while it runs, only the
// answer to an open callback and continuation calls (nested while the engine
// waits, or after the call finished) are accepted. Anything else aborts the
// session with an empty alarm.
//
// Owned by its connection's session map; runs on the event-loop thread.

#include <cstdint>
#include <memory>

#include "pool/job.h"
#include "remote_engine.pb.h"

namespace nv {

class nv_client_tie_t;

class nv_shell_session_t final : public nv_job_session_t {
 public:
  enum class state_t { idle, busy, awaiting_callback_result, call_done, closed };

  nv_shell_session_t(nv_client_tie_t& client, uint32_t session_id, const nv::StartSession& start);
  ~nv_shell_session_t();

  void on_call(const nv::Call& call);
  void on_callback_result(const nv::CallbackResult& result);
  void on_update(const nv::UpdateSession& update);
  // Closes the session and drops its job (out of the queue, off its child).
  void abort();
  // The connection's socket went away in a fork or at stop: the job forgets
  // its child without touching it.
  void detach();

  state_t state() const { return state_; }
  nv_job_t* job() const { return job_.get(); }

  // nv_job_session_t
  uint32_t session_id() const override { return session_id_; }
  int priority() const override { return priority_; }
  const nv::Environment& environment() const override { return start_.environment(); }
  const nv::SupportedCallbacks& supported_callbacks() const override {
    return start_.supported_callbacks();
  }
  void send_callback(const se::ServerMessage& message) override;
  void send_part(const se::ServerMessage& message) override;
  void send_info(const se::ServerMessage& message) override;
  void send_call_result(const se::ServerMessage& message) override;
  void send_alarm(const se::ServerMessage& message) override;
  void job_done() override;

  // Priorities are 1..8; absent means 4.
  static int clamp_priority(bool given, int32_t priority);

 private:
  void start_job(const nv::Call& call);
  // Logs the Warning, aborts, and sends the empty alarm (which erases this).
  void reject(const char* what);

  nv_client_tie_t& client_;
  uint32_t session_id_;
  nv::StartSession start_;
  int priority_;
  state_t state_ = state_t::idle;
  int nested_ = 0;  // continuation calls open inside the current call; 0 when idle
  std::unique_ptr<nv_job_t> job_;
};

}  // namespace nv
