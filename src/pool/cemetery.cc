/*
 * Reaps engine children and makes sure that buried ones really end. Each SIGCHLD wait leads to a
 * loop of waitpid calls, and reap then settles the pid against graves_, the timers of buried
 * children, and early_deaths_, the pids that died before their burial. Whichever of burial and
 * death comes second removes what the first one left. During shutdown the last grave to go also
 * ends the signal wait.
 */
#include "pool/cemetery.h"

#include <sys/wait.h>

#include <boost/filesystem/operations.hpp>
#include <csignal>

#include "common/log.h"

namespace nv {

std::shared_ptr<nv_cemetery_t> nv_cemetery_t::create(nv_daemon_t& daemon, reaped_t child_reaped) {
  std::shared_ptr<nv_cemetery_t> cemetery(new nv_cemetery_t(daemon, std::move(child_reaped)));
  // shared_from_this() works only once a shared pointer owns the object, so the first wait cannot
  // start in the constructor.
  cemetery->arm();
  return cemetery;
}

nv_cemetery_t::nv_cemetery_t(nv_daemon_t& daemon, reaped_t child_reaped)
    : daemon_(daemon), child_reaped_(std::move(child_reaped)), sigchld_(daemon.io()) {
  boost::system::error_code ec;
  sigchld_.add(SIGCHLD, ec);
  if (ec) throw boost::system::system_error(ec, "add");
  forked_ = daemon.forked().connect([this] { on_forked(); });
}

void nv_cemetery_t::arm() {
  sigchld_.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int) {
    self->on_sigchld(ec);
  });
}

void nv_cemetery_t::bury(pid_t pid) {
  // The child is already reaped, so the record is used up and no kill is scheduled for a pid that
  // the system may reuse.
  if (early_deaths_.erase(pid) != 0) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(daemon_.io());
  timer->expires_after(kKillDelay);
  timer->async_wait([self = shared_from_this(), pid](const boost::system::error_code& ec) {
    self->kill_step(pid, ec);
  });
  // A grave dug again replaces its timer; destroying the old one cancels it.
  graves_[pid] = std::move(timer);
}

void nv_cemetery_t::kill_step(pid_t pid, const boost::system::error_code& ec) {
  // An error means that the timer was cancelled, by a reap, a second burial or a fork, so there is
  // nothing to kill.
  if (ec) return;
  if (::kill(pid, SIGKILL) == 0) {
    NV_LOG(notice, "SIGKILL was sent to engine child with pid " + std::to_string(pid));
    return;
  }
  // No such process: it was reaped before this grave was dug. No SIGCHLD
  // will come for it, so the grave goes now, or a shutdown would wait on it.
  graves_.erase(pid);
  if (stopping_ && graves_.empty()) clear_signals();
}

void nv_cemetery_t::on_sigchld(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  if (ec) throw boost::system::system_error(ec, "SIGCHLD");
  // One signal may stand for several exits.
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    // 0 means that children remain but none has exited, and -1 that none is left or the call
    // failed.
    if (pid <= 0) break;
    reap(pid);
  }
  if (!stopping_ || !graves_.empty()) arm();
}

void nv_cemetery_t::reap(pid_t pid) {
  NV_LOG(info, "Engine child with pid " + std::to_string(pid) + " terminated");
  // No grave yet means that bury has still to come for this pid; the record tells it not to dig
  // one.
  if (graves_.erase(pid) == 0) early_deaths_.insert(pid);
  boost::system::error_code ignored;
  boost::filesystem::remove_all(daemon_.child_temp_dir(pid), ignored);
  NV_LOG(debug, "Cemetery: clean up after pid=" + std::to_string(pid));
  if (child_reaped_) child_reaped_(pid);
}

void nv_cemetery_t::stop() {
  stopping_ = true;
  if (graves_.empty()) clear_signals();
}

void nv_cemetery_t::clear_signals() {
  boost::system::error_code ec;
  sigchld_.clear(ec);
  if (ec) throw boost::system::system_error(ec, "clear");
  // Ends the pending wait, which reaches on_sigchld as operation_aborted and is not armed again.
  sigchld_.cancel(ec);
}

void nv_cemetery_t::on_forked() {
  clear_signals();
  for (auto& [pid, timer] : graves_) timer->cancel();
}

}  // namespace nv
