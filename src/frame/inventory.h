#pragma once
// The daemon object: owns everything the master runs, in this order — the
// four notifications, the event loop, the settings, the engine manager, the
// managed-mode links, the pool, the server and the signal waits. Destroying it
// is the stop sequence.
//
// Everything runs on the event-loop thread. A forked engine child keeps the
// object, releases the master-only parts (reinit_forked_child) and runs its
// own loop on it.

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/signals2/signal.hpp>
#include <memory>

#include "common/daemon.h"
#include "engine/kernel.h"
#include "frame/settings.h"
#include "front/monitor_tie.h"
#include "front/server.h"
#include "pool/cemetery.h"
#include "pool/dispatcher.h"
#include "pool/fork_manager.h"
#include "pool/stat_collector.h"

namespace nv {

class nv_inventory_t : public nv_daemon_t, public nv_config_target_t {
 public:

  nv_inventory_t();
  ~nv_inventory_t();
  nv_inventory_t(const nv_inventory_t&) = delete;
  nv_inventory_t& operator=(const nv_inventory_t&) = delete;

  // Managed mode on an inherited, connected descriptor: the monitor link
  // and the statistics collector. Throws when the descriptor cannot be
  // adopted.
  void switch_to_managed(int channel);
  // Asks the configuration daemon for the configuration (at start, SIGHUP).
  void request_config();
  // Parses the command line. help, version and dump-app-info print and throw
  // ErrorCode 0.
  void switch_to_standalone(int argc, const char* const argv[]);
  // Applies the command-line settings: at start and on SIGHUP. Throws
  // ErrorCode 102 when anything fails.
  void apply_standalone_config();
  // Applies a configuration received from the configuration daemon. Throws
  // ErrorCode 102 when anything fails.
  void apply_config(const SEConfig& config) override;
  void create_log() override;
  void restart_server();

  // Around fork(), called by the fork manager.
  void prepare_fork() override;
  void parent_after_fork() override;
  void child_after_fork() override;
  // In the child, after the fork exception left the master's loop.
  void reinit_forked_child();

  boost::asio::io_context& io() override { return io_; }
  const SEConfig& config() const override { return settings_.config(); }
  nv_settings_t& settings() { return settings_; }
  const nv_settings_t& settings() const { return settings_; }
  bool is_forked_child() const { return is_forked_child_; }
  bool is_managed() const { return monitor_ != nullptr; }

  nv_kernel_t& kernel() override { return kernel_; }
  boost::filesystem::path child_temp_dir(pid_t pid) const override {
    return settings_.child_temp_dir(pid);
  }
  nv_fork_manager_t& fork_manager() { return *fork_manager_; }
  void set_config(const SEConfig& config) override { settings_.config() = config; }
  bool shell_trace() const override;
  nv_dispatcher_t& dispatcher() { return *dispatcher_; }
  nv_cemetery_t& cemetery() { return *cemetery_; }
  const std::shared_ptr<nv_server_t>& server() const { return server_; }
  // Managed mode only; null standalone and in a child.
  nv_monitor_tie_t* monitor() const { return monitor_.get(); }

  notification_t& reconfigured() override { return reconfigured_; }
  notification_t& print_info() override { return print_info_; }
  notification_t& forked() override { return forked_; }
  notification_t& stopping() override { return stopping_; }

 private:
  // Steps shared by both modes; the shell trace is a command-line switch.
  void apply(bool standalone);
  void arm_hup();
  void arm_termination();
  void arm_usr1();

  notification_t reconfigured_;
  notification_t print_info_;
  notification_t forked_;
  notification_t stopping_;
  boost::asio::io_context io_{1};
  nv_settings_t settings_;
  nv_kernel_t kernel_;
  // Both managed mode only.
  std::shared_ptr<nv_stat_collector_t> stat_collector_;
  std::shared_ptr<nv_monitor_tie_t> monitor_;
  std::shared_ptr<nv_fork_manager_t> fork_manager_;
  std::shared_ptr<nv_dispatcher_t> dispatcher_;
  std::shared_ptr<nv_cemetery_t> cemetery_;
  std::shared_ptr<nv_server_t> server_;
  boost::asio::signal_set hup_set_;
  boost::asio::signal_set termination_set_;
  boost::asio::signal_set usr1_set_;
  bool is_forked_child_ = false;
  // Set when the master's final run begins: a signal whose wait had already
  // completed is then ignored and not waited for again, or the final run
  // would wait for the next one for ever.
  bool stopping_signals_ = false;
};

}  // namespace nv
