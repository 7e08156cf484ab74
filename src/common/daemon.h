#pragma once
// What the components below the daemon object see of it: the event loop, the
// current configuration, the four notifications, and what the engine pool
// needs to fork children. The daemon object implements it and outlives every
// component that holds a reference.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/signal.hpp>

#include "se_config.pb.h"

namespace nv {

class nv_kernel_t;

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

  // The engine and virus-base manager; engine children inherit it loaded.
  virtual nv_kernel_t& kernel() = 0;
  // The temporary directory of the engine child with that pid.
  virtual boost::filesystem::path child_temp_dir(pid_t pid) const = 0;
  // Around fork(), called by the fork manager on the event-loop thread.
  // child_after_fork marks the process as a child, tells the event loop and
  // emits forked.
  virtual void prepare_fork() = 0;
  virtual void parent_after_fork() = 0;
  virtual void child_after_fork() = 0;

 protected:
  ~nv_daemon_t() = default;
};

}  // namespace nv
