/*
 * These fakes replace processes and sockets with vectors, so a test can drive a job by calling its
 * handlers directly and then read what it sent. None of them destroys a job, even where the real
 * interface says so; the test owns its jobs and decides when they go.
 */
#pragma once
// For the pool's unit tests: stand-ins for what jobs and the dispatcher work
// with — engine children, a pool that hands them out, a client connection
// and a remote-engine session — each recording what it was sent.

#include <sys/types.h>

#include <memory>
#include <vector>

#include "pool/child_link.h"
#include "pool/job.h"

namespace nv::test {

class fake_child_t : public nv_child_link_t {
 public:
  explicit fake_child_t(pid_t pid) : pid_(pid) {}
  pid_t pid() const override { return pid_; }
  // Only the latest binding is kept, so job() shows which job the child holds now.
  void bind_job(nv_job_t* job) override { job_ = job; }
  void send(const se::MasterMessage& message) override { sent.push_back(message); }
  void close() override { closed = true; }
  nv_job_t* job() const { return job_; }
  std::vector<se::MasterMessage> sent;
  bool closed = false;

 private:
  pid_t pid_;
  nv_job_t* job_ = nullptr;
};

// Hands out up to `limit` children; the test decides when one is idle again.
class fake_pool_t : public nv_child_source_t {
 public:
  // Reuses the child that became idle last, then creates new ones up to the limit. Null means that
  // none is free and the job has to wait.
  nv_child_link_t* acquire_child() override {
    if (!idle.empty()) {
      nv_child_link_t* child = idle.back();
      idle.pop_back();
      return child;
    }
    if (children.size() >= limit) return nullptr;
    // Pids count up from 1000 in order of creation: the first child gets 1000, the second 1001.
    // Holding them by unique_ptr keeps their addresses valid while the vector grows.
    children.push_back(std::make_unique<fake_child_t>(1000 + static_cast<pid_t>(children.size())));
    return children.back().get();
  }
  void return_idle(nv_child_link_t* child) override { idle.push_back(child); }
  size_t limit = 1;
  std::vector<std::unique_ptr<fake_child_t>> children;
  std::vector<nv_child_link_t*> idle;
};

class fake_client_t : public nv_job_client_t {
 public:
  const nv_peer_t& peer() const override { return peer_; }
  nv_peer_t peer_{1000, 1000, 4242, {}};
  void send_message(const se::ServerMessage& message) override { sent.push_back(message); }
  // Records the job and leaves it alive, so a test can still inspect it after the final answer.
  void send_result_and_finish(nv_job_t* job, const se::ServerMessage& message) override {
    sent.push_back(message);
    finished.push_back(job);
  }
  std::vector<se::ServerMessage> sent;
  std::vector<nv_job_t*> finished;
};

// All five kinds of message go into one vector, which preserves their order across kinds. An alarm
// leaves the session in place, and job_done() only counts.
class fake_session_t : public nv_job_session_t {
 public:
  uint32_t session_id() const override { return 17; }
  int priority() const override { return priority_; }
  const nv::Environment& environment() const override { return environment_; }
  const nv::SupportedCallbacks& supported_callbacks() const override { return callbacks_; }
  void send_callback(const se::ServerMessage& m) override { sent.push_back(m); }
  void send_part(const se::ServerMessage& m) override { sent.push_back(m); }
  void send_info(const se::ServerMessage& m) override { sent.push_back(m); }
  void send_call_result(const se::ServerMessage& m) override { sent.push_back(m); }
  void send_alarm(const se::ServerMessage& m) override { sent.push_back(m); }
  void job_done() override { ++done; }
  int priority_ = 4;
  int done = 0;
  std::vector<se::ServerMessage> sent;

 private:
  nv::Environment environment_;
  nv::SupportedCallbacks callbacks_;
};

}  // namespace nv::test
