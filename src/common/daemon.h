#pragma once
// What the components below the daemon object see of it: the event loop, the
// current configuration and the four notifications. The daemon object
// implements it and outlives every component that holds a reference.

#include <boost/asio/io_context.hpp>
#include <boost/signals2/signal.hpp>

#include "se_config.pb.h"

namespace nv {

class nv_daemon_t {
 public:
  using notification_t = boost::signals2::signal<void()>;

  virtual boost::asio::io_context& io() = 0;
  // Read on the event-loop thread; replaced as a whole by each applied
  // configuration.
  virtual const SEConfig& config() const = 0;
  virtual notification_t& reconfigured() = 0;
  virtual notification_t& print_info() = 0;
  virtual notification_t& forked() = 0;
  virtual notification_t& stopping() = 0;

 protected:
  ~nv_daemon_t() = default;
};

}  // namespace nv
