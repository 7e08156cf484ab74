#pragma once
// nv_cemetery_t: the reaper of engine children. It collects every child that
// exits (SIGCHLD through a signal set of the event loop, never an
// asynchronous handler), makes sure a child whose link the master closed
// really exits (SIGKILL five seconds after bury), removes the child's
// temporary directory and reports each reaped child.
//
// One per master, owned by the daemon object through a shared pointer; every
// pending wait holds shared_from_this(). Everything runs on the event-loop
// thread. In a forked child (forked) it neither reaps nor kills anything.

#include <sys/types.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "common/daemon.h"

namespace nv {

class nv_cemetery_t : public std::enable_shared_from_this<nv_cemetery_t> {
 public:
  using reaped_t = std::function<void(pid_t)>;
  static constexpr std::chrono::seconds kKillDelay{5};

  // child_reaped runs once per reaped child, after its directory is gone.
  // daemon must outlive the cemetery.
  static std::shared_ptr<nv_cemetery_t> create(nv_daemon_t& daemon, reaped_t child_reaped);
  nv_cemetery_t(const nv_cemetery_t&) = delete;
  nv_cemetery_t& operator=(const nv_cemetery_t&) = delete;

  // The master closed the link of pid (or aborted it): it must exit within
  // the kill delay. A second bury restarts the delay.
  void bury(pid_t pid);
  // Master shutdown: waiting goes on only while graves remain, so that the
  // final event-loop run lasts until every closed child is reaped.
  void stop();

  size_t graves() const { return graves_.size(); }
  bool is_early_death(pid_t pid) const { return early_deaths_.count(pid) != 0; }

 private:
  nv_cemetery_t(nv_daemon_t& daemon, reaped_t child_reaped);
  void arm();
  void on_sigchld(const boost::system::error_code& ec);
  void reap(pid_t pid);
  void kill_step(pid_t pid, const boost::system::error_code& ec);
  void on_forked();
  void clear_signals();

  nv_daemon_t& daemon_;
  reaped_t child_reaped_;
  std::set<pid_t> early_deaths_;
  std::map<pid_t, std::shared_ptr<boost::asio::steady_timer>> graves_;
  boost::asio::signal_set sigchld_;
  bool stopping_ = false;
  boost::signals2::scoped_connection forked_;
};

}  // namespace nv
