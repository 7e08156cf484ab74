#include "child/watchdog.h"

#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace nv {
namespace {

// The heartbeat byte; the master does not look at its value.
const uint8_t kBeat = 0x57;

}  // namespace

void nv_watchdog_t::start(std::shared_ptr<socket_t> socket) {
  socket_ = std::move(socket);
  timer_ = std::make_unique<boost::asio::steady_timer>(socket_->get_executor());
  beat({});
}

void nv_watchdog_t::stop() {
  boost::system::error_code ignored;
  if (socket_) socket_->close(ignored);
  if (timer_) timer_->cancel();
}

void nv_watchdog_t::beat(const boost::system::error_code& ec) {
  if (ec || !socket_ || !socket_->is_open()) return;
  // The next beat is due one interval after this one starts, however long
  // the write takes.
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_);
  boost::asio::async_write(
      *socket_, boost::asio::buffer(&kBeat, 1),
      [self = shared_self()](const boost::system::error_code& write_ec, size_t written) {
        // A failed write ends the beats; the master's trigger then alarms
        // unless it closed the child first.
        if (write_ec || written != 1 || !self->socket_->is_open()) return;
        // Throws system_error "expires_at" on failure.
        self->timer_->expires_at(self->deadline_);
        self->timer_->async_wait(
            [self](const boost::system::error_code& wait_ec) { self->beat(wait_ec); });
      });
}

}  // namespace nv
