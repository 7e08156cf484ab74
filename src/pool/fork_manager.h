#pragma once
// nv_fork_manager_t: the pool of engine children. It forks children from the
// loaded master up to max_forks, keeps the idle ones oldest first, decides
// whether a child whose job ended may serve again, and retires children
// forked under settings that have since changed. It is the only place where
// the master calls fork(); a fresh child never returns into master code but
// leaves the event loop by throwing nv_fork_exception_t.
//
// One per master, owned by the daemon object; everything runs on the
// event-loop thread. Child links keep themselves alive by their pending
// reads; the idle set holds weak references, so a child that dies while idle
// drops out by itself.

#include <sys/types.h>

#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>

#include "common/daemon.h"
#include "pool/child_link.h"
#include "pool/fork_tie.h"

namespace nv {

class nv_cemetery_t;
class nv_dispatcher_t;

class nv_fork_manager_t : public nv_child_source_t, public nv_fork_registry_t {
 public:
  // daemon outlives the manager.
  explicit nv_fork_manager_t(nv_daemon_t& daemon);
  nv_fork_manager_t(const nv_fork_manager_t&) = delete;
  nv_fork_manager_t& operator=(const nv_fork_manager_t&) = delete;

  // The dispatcher to run when a child may have become available and the
  // cemetery that buries closed children; both outlive the manager's use.
  void connect(nv_dispatcher_t& dispatcher, nv_cemetery_t& cemetery);

  // An idle reusable child, or a new one while fewer than the limit exist;
  // null when none can be had now. A failure to fork with no child alive
  // throws the failure's ErrorCode, which ends the master.
  nv_child_link_t* acquire_child() override;
  void return_idle(nv_child_link_t* child) override;
  void return_child(const std::shared_ptr<nv_fork_tie_t>& child) override;
  void bury(pid_t pid) override;
  // The cemetery reaped pid: its slot is free.
  void child_reaped(pid_t pid);
  bool is_reusable(const nv_fork_tie_t& child) const;
  void update_limit();
  void print_forks();

  uint32_t total() const { return static_cast<uint32_t>(children_.size()); }
  uint32_t max_engines() const { return max_engines_; }
  size_t idle_size() const { return idle_.size(); }

 private:
  std::shared_ptr<nv_fork_tie_t> create_child();
  void dispatch();

  nv_daemon_t& daemon_;
  nv_dispatcher_t* dispatcher_ = nullptr;
  nv_cemetery_t* cemetery_ = nullptr;
  // Children forked and not yet reaped.
  std::set<pid_t> children_;
  uint32_t max_engines_;
  std::deque<std::weak_ptr<nv_fork_tie_t>> idle_;
  boost::signals2::scoped_connection info_changed_;
  boost::signals2::scoped_connection reconfigured_;
  boost::signals2::scoped_connection print_info_;
};

}  // namespace nv
