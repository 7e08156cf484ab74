#include "pool/fork_manager.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "child/fork_server.h"
#include "common/error.h"
#include "common/log.h"
#include "engine/kernel.h"
#include "pool/cemetery.h"
#include "pool/dispatcher.h"
#include "pool/fork_exception.h"

namespace nv {
namespace {

using socket_t = nv_fork_tie_t::socket_t;

struct socket_pair_t {
  socket_t master;
  socket_t child;
};

// Close-on-exec from the start: a pair must not leak into anything executed.
socket_pair_t make_pair(boost::asio::io_context& io) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw_errno("connect_pair");
  socket_pair_t pair{socket_t(io), socket_t(io)};
  pair.master.assign(boost::asio::local::stream_protocol(), fds[0]);
  pair.child.assign(boost::asio::local::stream_protocol(), fds[1]);
  return pair;
}

}  // namespace

nv_fork_manager_t::nv_fork_manager_t(nv_daemon_t& daemon)
    : daemon_(daemon),
      max_engines_(daemon.config().max_forks()),
      info_changed_(daemon.kernel().info_changed().connect([this] { dispatch(); })),
      reconfigured_(daemon.reconfigured().connect([this] { update_limit(); })),
      print_info_(daemon.print_info().connect([this] { print_forks(); })) {}

void nv_fork_manager_t::connect(nv_dispatcher_t& dispatcher, nv_cemetery_t& cemetery) {
  dispatcher_ = &dispatcher;
  cemetery_ = &cemetery;
}

void nv_fork_manager_t::dispatch() {
  if (dispatcher_) dispatcher_->dispatch();
}

nv_child_link_t* nv_fork_manager_t::acquire_child() {
  try {
    for (;;) {
      if (idle_.empty()) {
        if (total() < max_engines_) return create_child().get();
        return nullptr;
      }
      std::shared_ptr<nv_fork_tie_t> child = idle_.front().lock();
      idle_.pop_front();
      if (!child) continue;
      if (is_reusable(*child)) return child.get();
      child->close();
    }
  } catch (const std::exception& e) {
    NV_LOG(error, std::string("Supervisor: ") + log_text(e));
    if (total() == 0) throw exception_error_code(e);
    return nullptr;
  }
}

std::shared_ptr<nv_fork_tie_t> nv_fork_manager_t::create_child() {
  // Only a ready kernel (bases loaded, no base load running) may be
  // inherited: a child has no loading thread to join.
  if (daemon_.kernel().state() != nv_kernel_t::state_t::ready) return nullptr;
  boost::asio::io_context& io = daemon_.io();
  socket_pair_t message = make_pair(io);
  socket_pair_t heartbeat = make_pair(io);
  socket_pair_t log = make_pair(io);

  daemon_.prepare_fork();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Standard error goes to the master's log reader from now on.
    ::dup2(log.child.native_handle(), 2);
    daemon_.child_after_fork();
    // The child's loop object lives on its own pending operations.
    nv_fork_server_t::create(daemon_, std::move(message.child), std::move(heartbeat.child));
    // Unwinds the master's handler, closing the master ends, and leaves the
    // master's event loop; main runs the child's loop.
    throw nv_fork_exception_t();
  }
  const int fork_errno = errno;
  daemon_.parent_after_fork();
  if (pid < 0) throw_errno(fork_errno, "fork");

  auto child = nv_fork_tie_t::create(daemon_, *this, std::move(message.master),
                                     std::move(heartbeat.master), std::move(log.master), pid,
                                     daemon_.kernel().component_info().core_fingerprint);
  children_.insert(pid);
  return child;
}

void nv_fork_manager_t::return_idle(nv_child_link_t* child) {
  // Every child the dispatcher holds came from acquire_child.
  return_child(static_cast<nv_fork_tie_t*>(child)->shared_from_this());
}

void nv_fork_manager_t::return_child(const std::shared_ptr<nv_fork_tie_t>& child) {
  if (!is_reusable(*child) || max_engines_ < total()) {
    child->close();
    return;
  }
  idle_.push_back(child);
  dispatch();
}

void nv_fork_manager_t::bury(pid_t pid) {
  if (cemetery_) cemetery_->bury(pid);
}

void nv_fork_manager_t::child_reaped(pid_t pid) {
  children_.erase(pid);
  dispatch();
}

bool nv_fork_manager_t::is_reusable(const nv_fork_tie_t& child) const {
  const SEConfig& config = daemon_.config();
  return child.all_open() && child.watchdog_interval() == config.watchdog_interval() &&
         child.buffered_io() == config.buffered_io() &&
         child.core_fingerprint() == daemon_.kernel().component_info().core_fingerprint;
}

void nv_fork_manager_t::update_limit() {
  const uint32_t limit = daemon_.config().max_forks();
  if (limit == max_engines_) return;
  max_engines_ = limit;
  while (idle_.size() > max_engines_) {
    std::shared_ptr<nv_fork_tie_t> child = idle_.front().lock();
    idle_.pop_front();
    if (child) child->close();
  }
  NV_LOG(debug, "Supervisor: use max_engines_=" + std::to_string(max_engines_));
  dispatch();
}

void nv_fork_manager_t::print_forks() {
  NV_LOG(notice, "Forks (max total idle) " + std::to_string(max_engines_) + " " +
                     std::to_string(total()) + " " + std::to_string(idle_.size()));
  // Each child logs its own state, which arrives here through its relayed
  // standard error. Only unreaped pids are signalled: those cannot have
  // been reused.
  for (const pid_t pid : children_) ::kill(pid, SIGUSR1);
}

}  // namespace nv
