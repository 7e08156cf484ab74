#pragma once
// nv_watchdog_t: the engine child's heartbeat. Every interval it writes one
// byte ('W') on its end of the heartbeat pair; the master's trigger aborts a
// child that stays silent for twice the interval. The beats come from the
// child's main event loop, so a blocked loop stops them even while the
// scanner thread still makes progress.
//
// A base of the fork server. start, stop and every completion run on the
// socket's event-loop thread. Each pending write or wait holds shared_self(),
// so the owner outlives its beats; stop (or a closed socket) ends them.

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace nv {

class nv_watchdog_t {
 public:
  using socket_t = boost::asio::local::stream_protocol::socket;

  explicit nv_watchdog_t(uint32_t interval_ms) : interval_(interval_ms) {}
  virtual ~nv_watchdog_t() = default;
  nv_watchdog_t(const nv_watchdog_t&) = delete;
  nv_watchdog_t& operator=(const nv_watchdog_t&) = delete;

  // Adopts the socket, creates the timer on its event loop and beats at once.
  void start(std::shared_ptr<socket_t> socket);
  // Closes the socket and cancels the timer; no beat follows.
  void stop();

  uint32_t interval() const { return interval_; }

 protected:
  virtual std::shared_ptr<nv_watchdog_t> shared_self() = 0;

 private:
  // Also the completion of the timer wait.
  void beat(const boost::system::error_code& ec);

  uint32_t interval_;
  std::shared_ptr<socket_t> socket_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace nv
