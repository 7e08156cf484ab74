/*
 * Each client has a FIFO, and a cursor walks the clients in map order, taking one job per stop.
 * remove_job() may leave a FIFO empty; pop() drops such an entry when the cursor reaches it. Jobs
 * popped, removed or cleared all count as out, so base plus in minus out equals the current size.
 */
#include "pool/job_queue.h"

#include <algorithm>

#include "pool/job.h"

namespace nv {

void nv_job_queue_t::push(nv_job_t* job) {
  clients_[job->client()].push_back(job);
  ++in_;
}

nv_job_t* nv_job_queue_t::pop() {
  if (cursor_ == clients_.end()) cursor_ = clients_.begin();
  // Entries of clients with nothing waiting are dropped as the cursor passes.
  while (cursor_->second.empty()) {
    // The cursor must leave the entry first, because erasing it invalidates iterators to it and to
    // no other.
    auto left = cursor_;
    ++cursor_;
    if (cursor_ == clients_.end()) cursor_ = clients_.begin();
    clients_.erase(left);
  }
  nv_job_t* job = cursor_->second.front();
  cursor_->second.pop_front();
  ++cursor_;
  ++out_;
  return job;
}

bool nv_job_queue_t::remove_job(nv_job_t* job) {
  auto entry = clients_.find(job->client());
  if (entry == clients_.end()) return false;
  fifo_t& fifo = entry->second;
  const auto erased = std::erase(fifo, job);
  out_ += static_cast<uint32_t>(erased);
  return true;
}

void nv_job_queue_t::remove_client(const nv_job_client_t* client) {
  auto entry = clients_.find(client);
  if (entry == clients_.end()) return;
  out_ += static_cast<uint32_t>(entry->second.size());
  // Step off the entry before it goes, or the next pop() would use a dangling cursor.
  if (cursor_ == entry) ++cursor_;
  clients_.erase(entry);
}

void nv_job_queue_t::clear() {
  out_ += size();
  clients_.clear();
  cursor_ = clients_.end();
}

uint32_t nv_job_queue_t::size() const {
  size_t total = 0;
  for (const auto& [client, fifo] : clients_) total += fifo.size();
  return static_cast<uint32_t>(total);
}

nv_queue_stat_t nv_job_queue_t::take_stat() {
  nv_queue_stat_t stat{out_, in_, base_};
  base_ = size();
  in_ = 0;
  out_ = 0;
  return stat;
}

}  // namespace nv
