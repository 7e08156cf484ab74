#include "pool/watchdog_trigger.h"

#include <boost/asio/read.hpp>

namespace nv {

void nv_watchdog_trigger_t::start(std::shared_ptr<socket_t> socket) {
  socket_ = std::move(socket);
  timer_ = std::make_unique<boost::asio::steady_timer>(socket_->get_executor());
  arm(std::chrono::milliseconds(2 * static_cast<uint64_t>(interval_ms_)));
  read();
}

void nv_watchdog_trigger_t::stop() {
  boost::system::error_code ignored;
  if (socket_) socket_->close(ignored);
  if (timer_) timer_->cancel();
}

void nv_watchdog_trigger_t::arm(std::chrono::milliseconds delay) {
  // Setting the expiry cancels the wait in progress.
  timer_->expires_after(delay);
  timer_->async_wait([self = shared_self()](const boost::system::error_code& ec) {
    nv_watchdog_trigger_t& t = *self;
    if (ec || !t.is_watching()) return;
    // A byte read after the expiry but before this handler ran has already
    // set a later deadline; this completion is stale then.
    if (t.timer_->expiry() > boost::asio::steady_timer::clock_type::now()) return;
    t.alarm();
  });
}

void nv_watchdog_trigger_t::read() {
  boost::asio::async_read(
      *socket_, boost::asio::buffer(&byte_, 1),
      [self = shared_self()](const boost::system::error_code& ec, size_t size) {
        nv_watchdog_trigger_t& t = *self;
        // End of file or an error ends the reading; the armed timer still
        // raises the alarm unless the owner stops the trigger first.
        if (ec || size != 1 || !t.is_watching()) return;
        t.arm(std::chrono::milliseconds(2 * static_cast<uint64_t>(t.interval_ms_)));
        t.read();
      });
}

}  // namespace nv
