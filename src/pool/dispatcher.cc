/*
 * Keeps waiting jobs in queues by priority and hands them to children. A job enters through
 * enqueue, and dispatch picks a queue, gets a child and joins the two. running_ maps the child's
 * pid to the queue its job came from, which is the count that select_queue checks, so
 * release_child must be called when the child is done.
 */
#include "pool/dispatcher.h"

#include <algorithm>
#include <string>

#include "common/log.h"
#include "pool/job.h"

namespace nv {

nv_dispatcher_t::nv_dispatcher_t(nv_daemon_t& daemon, nv_child_source_t& children)
    : daemon_(daemon),
      children_(children),
      print_info_(daemon.print_info().connect([this] { print_queues(); })),
      stopping_(daemon.stopping().connect([this] { clear_queues(); })),
      forked_(daemon.forked().connect([this] { clear_queues(); })) {}

void nv_dispatcher_t::enqueue(nv_job_t* job) { queues_[job->queue()].push(job); }

void nv_dispatcher_t::requeue(nv_job_t* job, int old_queue) {
  // A job that is no longer in old_queue has been taken or removed, and queueing it again could
  // run it twice.
  if (queues_[old_queue].remove_job(job)) enqueue(job);
}

void nv_dispatcher_t::remove_job(nv_job_t* job) { queues_[job->queue()].remove_job(job); }

void nv_dispatcher_t::remove_client(const nv_job_client_t* client) {
  for (auto& queue : queues_) queue.remove_client(client);
}

int nv_dispatcher_t::running_count(int index) const {
  return static_cast<int>(std::count_if(running_.begin(), running_.end(),
                                        [index](const auto& entry) { return entry.second == index; }));
}

std::optional<int> nv_dispatcher_t::select_queue() const {
  // Up to limit + 1 jobs of a limited queue run at once: it is passed over
  // only when more than limit of them run.
  const int limit = static_cast<int>(std::max<uint32_t>(daemon_.config().max_forks(), 2)) - 1;
  for (int i = 0; i < kQueues; ++i) {
    if (queues_[i].empty()) continue;
    // With max_forks 4 the limit is 3: a fourth job still starts while 3 run, and with 4 running
    // the queue is skipped. Queues 0 to 5 have no such check.
    if (i < 6 || running_count(i) <= limit) return i;
  }
  return std::nullopt;
}

void nv_dispatcher_t::dispatch() {
  while (select_queue()) {
    nv_child_link_t* child = children_.acquire_child();
    // The jobs stay queued until dispatch is called again.
    if (!child) return;
    // Asking for a child may have changed the queues (a reaped child's job).
    const std::optional<int> queue = select_queue();
    if (!queue) {
      children_.return_idle(child);
      return;
    }
    // emplace keeps an existing entry, so a pid must be released before it is bound again, or its
    // job counts for the old queue.
    running_.emplace(child->pid(), *queue);
    queues_[*queue].pop()->assign_child(child);
  }
}

void nv_dispatcher_t::release_child(pid_t pid) { running_.erase(pid); }

nv_queue_stat_t nv_dispatcher_t::take_queue_stat(int index) { return queues_[index].take_stat(); }

void nv_dispatcher_t::clear_queues() {
  for (auto& queue : queues_) queue.clear();
}

void nv_dispatcher_t::print_queues() {
  for (int i = 0; i < kQueues; ++i) {
    NV_LOG(notice, "Queue " + std::to_string(i) + " active " + std::to_string(running_count(i)) +
                       " size " + std::to_string(queues_[i].size()));
  }
}

}  // namespace nv
