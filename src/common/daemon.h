#pragma once
// What the components below the daemon object see of it: the event loop, the
// current configuration, the four notifications, what an engine child needs
// of it and what the engine pool needs to fork children. The daemon object
// implements it and outlives every component that holds a reference.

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

  // The engine and virus-base manager (loaded engine and bases, temporary
  // directory, I/O mode).
  virtual nv_kernel_t& kernel() = 0;
  // Replaces the configuration as a whole; an engine child takes its
  // master's this way. The log is not touched: create_log follows.
  virtual void set_config(const SEConfig& config) = 0;
  // Re-creates the process log from the configuration; in a forked child
  // the child variant (standard error for the master, "nivex-se F").
  virtual void create_log() = 0;
  // The ShellTrace command-line switch; off in managed mode.
  virtual bool shell_trace() const = 0;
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
