#pragma once
// The master's view of one engine child, as jobs and the dispatcher use it.
// The master-side child link implements it; the fork manager owns the
// children and hands them out.

#include <sys/types.h>

#include "se_fork_ipc.pb.h"

namespace nv {

class nv_job_t;

class nv_child_link_t {
 public:
  virtual pid_t pid() const = 0;
  // The job whose messages this child relays from now on (null: none).
  virtual void bind_job(nv_job_t* job) = 0;
  // Sends on the child's link; a failure throws to the caller.
  virtual void send(const se::MasterMessage& message) = 0;
  // Ends the child: its link is closed, the child exits and is reaped.
  virtual void close() = 0;

 protected:
  ~nv_child_link_t() = default;
};

// The fork manager as the dispatcher uses it.
class nv_child_source_t {
 public:
  // An idle child, or a new one while fewer than max_forks exist; null when
  // none can be had now.
  virtual nv_child_link_t* acquire_child() = 0;
  // A child that was acquired but got no job goes back to the idle set.
  virtual void return_idle(nv_child_link_t* child) = 0;

 protected:
  ~nv_child_source_t() = default;
};

}  // namespace nv
