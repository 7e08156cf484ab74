#pragma once
// nv_dispatcher_t: the nine queues of waiting jobs and the binding of jobs to
// engine children. Queue 0 is the most urgent; queues 6 to 8 may run at most
// max(max_forks, 2) - 1 + 1 jobs at once so that low priorities always leave
// children for the others.
//
// Owned by the daemon object; everything runs on the event-loop thread.

#include <sys/types.h>

#include <array>
#include <boost/signals2/connection.hpp>
#include <map>
#include <optional>

#include "common/daemon.h"
#include "pool/child_link.h"
#include "pool/job_queue.h"

namespace nv {

class nv_job_t;
class nv_job_client_t;

class nv_dispatcher_t {
 public:
  static constexpr int kQueues = 9;

  // daemon and children must outlive the dispatcher.
  nv_dispatcher_t(nv_daemon_t& daemon, nv_child_source_t& children);

  void enqueue(nv_job_t* job);
  // Moves a still-queued job from old_queue to its current queue.
  void requeue(nv_job_t* job, int old_queue);
  void remove_job(nv_job_t* job);
  void remove_client(const nv_job_client_t* client);
  // Binds waiting jobs to children while both can be had.
  void dispatch();
  void release_child(pid_t pid);
  nv_queue_stat_t take_queue_stat(int index);
  void clear_queues();
  void print_queues();

  uint32_t queue_size(int index) const { return queues_[index].size(); }
  int running_count(int index) const;

 private:
  std::optional<int> select_queue() const;

  nv_daemon_t& daemon_;
  nv_child_source_t& children_;
  std::array<nv_job_queue_t, kQueues> queues_;
  std::map<pid_t, int> running_;
  boost::signals2::scoped_connection print_info_;
  boost::signals2::scoped_connection stopping_;
  boost::signals2::scoped_connection forked_;
};

}  // namespace nv
