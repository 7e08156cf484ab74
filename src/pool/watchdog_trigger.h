#pragma once
// nv_watchdog_trigger_t: the master's half of an engine child's heartbeat.
// The child writes one byte every watchdog interval on the heartbeat pair;
// when no byte has arrived for twice the interval, alarm() is called once.
//
// A base of the master-side child link, which owns it. Everything runs on the
// socket's event-loop thread. Every pending read and timer wait holds
// shared_self(), so the owner outlives them; stop() cancels both, after which
// alarm() is not called.

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace nv {

class nv_watchdog_trigger_t {
 public:
  using socket_t = boost::asio::local::stream_protocol::socket;

  explicit nv_watchdog_trigger_t(uint32_t interval_ms) : interval_ms_(interval_ms) {}
  virtual ~nv_watchdog_trigger_t() = default;
  nv_watchdog_trigger_t(const nv_watchdog_trigger_t&) = delete;
  nv_watchdog_trigger_t& operator=(const nv_watchdog_trigger_t&) = delete;

  // Adopts the master end of the heartbeat pair and starts watching.
  void start(std::shared_ptr<socket_t> socket);
  void stop();

  uint32_t interval_ms() const { return interval_ms_; }
  bool is_watching() const { return socket_ && socket_->is_open(); }

 protected:
  virtual void alarm() = 0;
  virtual std::shared_ptr<nv_watchdog_trigger_t> shared_self() = 0;

 private:
  void arm(std::chrono::milliseconds delay);
  void read();

  uint32_t interval_ms_;
  uint8_t byte_ = 0;
  std::shared_ptr<socket_t> socket_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace nv
