#pragma once
// One of the dispatcher's nine queues: a FIFO of waiting jobs per client,
// served round-robin so that one busy client cannot starve the others. Holds
// no ownership; clearing it never destroys a job.

#include <cstdint>
#include <deque>
#include <map>

namespace nv {

class nv_job_t;
class nv_job_client_t;

struct nv_queue_stat_t {
  uint32_t out = 0;
  uint32_t in = 0;
  uint32_t base = 0;
};

class nv_job_queue_t {
 public:
  void push(nv_job_t* job);
  // The next job, one per client per turn, each client's jobs in arrival
  // order. The queue must not be empty.
  nv_job_t* pop();
  // Erases every occurrence of the job; false when its client has no entry.
  bool remove_job(nv_job_t* job);
  void remove_client(const nv_job_client_t* client);
  void clear();
  bool empty() const { return size() == 0; }
  uint32_t size() const;
  // {out, in, base} since the last call; then restarts the counters.
  nv_queue_stat_t take_stat();

 private:
  using fifo_t = std::deque<nv_job_t*>;
  // Keyed by the connection's address: a fixed order while it has an entry.
  using clients_t = std::map<const nv_job_client_t*, fifo_t>;

  clients_t clients_;
  clients_t::iterator cursor_ = clients_.end();
  uint32_t base_ = 0;
  uint32_t in_ = 0;
  uint32_t out_ = 0;
};

}  // namespace nv
