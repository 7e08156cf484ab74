/*
 * A one-second timer drives the reports: each expiry has the sink build a message through fill(),
 * then rolls the client counters and arms the timer again. Between expiries, signal slots add
 * failed scans and client changes to the figures. Once stop() has set stopped_, neither a late
 * base load nor a wait already pending starts another round.
 */
#include "pool/stat_collector.h"

#include <array>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "engine/kernel.h"
#include "pool/dispatcher.h"
#include "pool/fork_tie.h"

namespace nv {
namespace {

// Three queues per priority group, the most urgent first.
constexpr int kQueuesPerGroup = 3;
constexpr std::array<SEQueueStat::Queue, 3> kGroups = {SEQueueStat::HIGH, SEQueueStat::MEDIUM,
                                                       SEQueueStat::LOW};
// fill() indexes its sums by queue number divided by kQueuesPerGroup, so a tenth queue without a
// fourth group would write past the array.
static_assert(kGroups.size() * kQueuesPerGroup == nv_dispatcher_t::kQueues,
              "every queue belongs to one group");

}  // namespace

std::shared_ptr<nv_stat_collector_t> nv_stat_collector_t::create(
    nv_daemon_t& daemon, nv_dispatcher_t& dispatcher, nv_stat_sink_t& sink,
    clients_changed_t& clients_changed) {
  std::shared_ptr<nv_stat_collector_t> collector(
      new nv_stat_collector_t(daemon, dispatcher, sink));
  // The slots capture a plain pointer: a shared_ptr stored in the collector's own connections
  // would keep it alive forever. The scoped connections break the link when the collector is
  // destroyed.
  nv_stat_collector_t* self = collector.get();
  self->forked_ = daemon.forked().connect([self] { self->stop(); });
  self->stopping_ = daemon.stopping().connect([self] { self->stop(); });
  self->scan_failed_ = nv_fork_tie_t::scan_failed().connect(
      [self](nv::ScanError code, const std::string& path) { self->record_error(code, path); });
  self->clients_changed_ = clients_changed.connect([self](int delta) { self->count(delta); });
  if (daemon.kernel().state() == nv_kernel_t::state_t::ready) {
    self->start();
  } else {
    self->info_changed_ = daemon.kernel().info_changed().connect([self] { self->start(); });
  }
  return collector;
}

nv_stat_collector_t::nv_stat_collector_t(nv_daemon_t& daemon, nv_dispatcher_t& dispatcher,
                                         nv_stat_sink_t& sink)
    : daemon_(daemon), dispatcher_(dispatcher), sink_(sink), timer_(daemon.io()) {}

void nv_stat_collector_t::record_error(nv::ScanError code, const std::string& path) {
  SEError* error = errors_.Add();
  error->set_code(code);
  error->set_path(path);
}

void nv_stat_collector_t::count(int delta) {
  if (delta > 0) {
    clients_in_ += static_cast<uint32_t>(delta);
  } else {
    clients_out_ += static_cast<uint32_t>(-delta);
  }
}

void nv_stat_collector_t::stop() {
  stopped_ = true;
  info_changed_.disconnect();
  try {
    timer_.cancel();
  } catch (const boost::system::system_error& e) {
    throw boost::system::system_error(e.code(), "cancel");
  }
}

void nv_stat_collector_t::start() {
  // Only the first base load starts the reports; reloads change nothing.
  info_changed_.disconnect();
  if (!stopped_) arm();
}

void nv_stat_collector_t::arm() {
  try {
    timer_.expires_after(std::chrono::seconds(1));
  } catch (const boost::system::system_error& e) {
    throw boost::system::system_error(e.code(), "expires_from_now");
  }
  // The wait holds a reference, so the collector survives until the handler has run, even if its
  // owner lets go earlier.
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->send_stat(ec);
  });
}

void nv_stat_collector_t::send_stat(const boost::system::error_code& ec) {
  // A wait that had already expired when stop() cancelled it arrives without an error, so the flag
  // is tested as well as the code.
  if (stopped_ || ec == boost::asio::error::operation_aborted) return;
  if (ec) throw boost::system::system_error(ec, "Stat timer");
  sink_.send_statistics([this](SEAppStat& stat) { fill(stat); });
  // This must follow the send, because fill() reads these counters. With base 0, two opened and
  // one closed, the next period starts at base 1.
  clients_base_ = clients_base_ + clients_in_ - clients_out_;
  clients_in_ = 0;
  clients_out_ = 0;
  arm();
}

void nv_stat_collector_t::fill(SEAppStat& stat) {
  std::array<nv_queue_stat_t, kGroups.size()> sums{};
  for (int i = 0; i < nv_dispatcher_t::kQueues; ++i) {
    const nv_queue_stat_t queue = dispatcher_.take_queue_stat(i);
    // Queues 0 to 2 add up in the first group, 3 to 5 in the second and 6 to 8 in the third.
    nv_queue_stat_t& sum = sums[i / kQueuesPerGroup];
    sum.base += queue.base;
    sum.in += queue.in;
    sum.out += queue.out;
  }
  for (size_t group = 0; group < kGroups.size(); ++group) {
    const nv_queue_stat_t& sum = sums[group];
    // A group with no figures gets no entry, so readers must go by the queue field and not by
    // position.
    if (sum.base == 0 && sum.in == 0 && sum.out == 0) continue;
    SEQueueStat* entry = stat.add_qstat();
    entry->set_queue(kGroups[group]);
    entry->set_base(sum.base);
    entry->set_in(sum.in);
    entry->set_out(sum.out);
  }
  // Swapping hands the errors over without copying them; the clear then drops whatever the message
  // held before.
  stat.mutable_error()->Swap(&errors_);
  errors_.Clear();
  SEClientStat* clients = stat.mutable_nclients();
  clients->set_base(clients_base_);
  clients->set_in(clients_in_);
  clients->set_out(clients_out_);
}

}  // namespace nv
