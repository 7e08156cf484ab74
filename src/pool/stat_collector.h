#pragma once
// nv_stat_collector_t: the master's statistics for the configuration daemon.
// Once a second, from the end of the first base load on, it sends what the
// last second held: the queue figures of the three priority groups, the
// scans that failed because their engine child failed, and the client
// connections opened and closed.
//
// Managed mode only: created by the daemon object after the monitor link,
// released first in a forked child; stops on stopping and forked. Held by the
// daemon object and by its pending timer wait. Everything runs on the
// master's event-loop thread, where the notifications it follows are emitted.

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/daemon.h"
#include "se_appstat.pb.h"

namespace nv {

class nv_dispatcher_t;

// Where the statistics go: the configuration-daemon link.
class nv_stat_sink_t {
 public:
  using fill_t = std::function<void(SEAppStat& stat)>;
  // Sends one MY_STAT_NOTIFICATION whose stat fill writes.
  virtual void send_statistics(const fill_t& fill) = 0;

 protected:
  ~nv_stat_sink_t() = default;
};

class nv_stat_collector_t : public std::enable_shared_from_this<nv_stat_collector_t> {
 public:
  // +1 per client connection set up, -1 per connection destroyed.
  using clients_changed_t = boost::signals2::signal<void(int)>;

  // daemon, dispatcher, sink and clients_changed outlive the collector's
  // reporting (it stops on stopping and forked). The timer starts now when
  // the bases are loaded, else at the kernel's first information change.
  static std::shared_ptr<nv_stat_collector_t> create(nv_daemon_t& daemon,
                                                     nv_dispatcher_t& dispatcher,
                                                     nv_stat_sink_t& sink,
                                                     clients_changed_t& clients_changed);
  nv_stat_collector_t(const nv_stat_collector_t&) = delete;
  nv_stat_collector_t& operator=(const nv_stat_collector_t&) = delete;

  void record_error(nv::ScanError code, const std::string& path);
  void count(int delta);
  // Throws system_error("cancel") when the timer cannot be cancelled.
  void stop();
  // The period's figures; restarts the queues' counters and empties the
  // errors, but leaves the client counters to the roll after sending.
  void fill(SEAppStat& stat);

 private:
  nv_stat_collector_t(nv_daemon_t& daemon, nv_dispatcher_t& dispatcher, nv_stat_sink_t& sink);
  void start();
  void arm();
  void send_stat(const boost::system::error_code& ec);

  nv_daemon_t& daemon_;
  nv_dispatcher_t& dispatcher_;
  nv_stat_sink_t& sink_;
  boost::asio::steady_timer timer_;
  google::protobuf::RepeatedPtrField<SEError> errors_;
  uint32_t clients_base_ = 0;
  uint32_t clients_in_ = 0;
  uint32_t clients_out_ = 0;
  bool stopped_ = false;
  boost::signals2::scoped_connection forked_;
  boost::signals2::scoped_connection stopping_;
  boost::signals2::scoped_connection scan_failed_;
  boost::signals2::scoped_connection clients_changed_;
  boost::signals2::scoped_connection info_changed_;
};

}  // namespace nv
