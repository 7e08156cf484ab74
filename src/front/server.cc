/*
 * Binds a Unix stream socket and runs an accept loop that hands each accepted socket to a new
 * client connection. One accept is pending at a time: handle_accept() starts the next one
 * directly, or through the retry timer after a passing failure. An open acceptor is the sign that
 * the loop may go on, so close() ends it from outside. path_ doubles as the duty to remove the
 * socket file: once it is empty, the destructor leaves the file alone.
 */
#include "front/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>

#include "common/error.h"
#include "common/log.h"

namespace nv {

std::shared_ptr<nv_server_t> nv_server_t::create(nv_front_context_t context,
                                                 const std::string& path) {
  std::shared_ptr<nv_server_t> server(new nv_server_t(context, path));
  try {
    // Kept out of the constructor because accept() calls shared_from_this(), which needs a shared
    // pointer that already owns the object.
    server->listen();
  } catch (const std::exception& e) {
    NV_LOG(error, std::string("Server: ") + log_text(e) + ": " + path);
    // Whatever is at the path before our bind is not ours to remove.
    if (!server->bound_) server->path_.clear();
    throw EC_BAD_CONFIG;
  }
  return server;
}

nv_server_t::nv_server_t(nv_front_context_t context, const std::string& path)
    : context_(context), path_(path), acceptor_(context.daemon.io()), retry_(context.daemon.io()) {}

void nv_server_t::listen() {
  using protocol = boost::asio::local::stream_protocol;
  ::unlink(path_.c_str());
  boost::system::error_code ec;
  acceptor_.open(protocol(), ec);
  if (ec) throw boost::system::system_error(ec, "open");
  // The path must leave room for the terminating zero: where sun_path has 108 bytes, 107
  // characters pass and 108 are refused.
  if (path_.size() >= sizeof(sockaddr_un::sun_path)) throw_errno(ENAMETOOLONG, "bind");
  acceptor_.bind(protocol::endpoint(path_), ec);
  if (ec) throw boost::system::system_error(ec, "bind");
  bound_ = true;
  // After binding, so that the umask does not narrow it.
  if (::chmod(path_.c_str(), 0666) != 0) throw_errno("chmod");
  acceptor_.listen(128, ec);
  if (ec) throw boost::system::system_error(ec, "listen");
  NV_LOG(info, "Server on " + path_ + " started");

  forked_ = context_.daemon.forked().connect([this] {
    // The file still belongs to the parent, so the child's destructor must find no path to unlink.
    // On stopping the path is kept and the file goes.
    path_.clear();
    close();
    pending_.reset();
  });
  stopping_ = context_.daemon.stopping().connect([this] { close(); });
  accept();
}

nv_server_t::~nv_server_t() {
  if (!path_.empty()) {
    NV_LOG(debug, "Server on " + path_ + " destroyed");
    ::unlink(path_.c_str());
  }
  forked_.disconnect();
  stopping_.disconnect();
  pending_.reset();
  close();
}

// Both pending handlers hold a shared pointer to the server. Ending the accept and the timer lets
// them run, return early and release it.
void nv_server_t::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

void nv_server_t::accept() {
  pending_ = std::make_shared<boost::asio::local::stream_protocol::socket>(context_.daemon.io());
  // The operation writes into the socket even when it ends aborted, after
  // this object let go of it (a forked child drops it at once): the handler
  // keeps it alive until then.
  acceptor_.async_accept(*pending_, [self = shared_from_this(), socket = pending_](
                                        const boost::system::error_code& ec) {
    self->handle_accept(ec);
  });
}

void nv_server_t::handle_accept(const boost::system::error_code& ec) {
  if (!acceptor_.is_open()) return;
  if (ec == boost::system::errc::invalid_argument) {
    NV_LOG(debug, "Server: handle_accept: " + ec.message());
    accept();
    return;
  }
  if (ec == boost::system::errc::too_many_files_open ||
      ec == boost::system::errc::too_many_files_open_in_system ||
      ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory ||
      ec == boost::system::errc::connection_aborted) {
    if (!burst_logged_) {
      NV_LOG(error, "Server: handle_accept: " + ec.message());
      burst_logged_ = true;
    }
    accept_later();
    return;
  }
  if (ec) {
    NV_LOG(error, "Server: handle_accept: " + ec.message());
    return;
  }
  // Ends the burst: fifty failed tries over five seconds give one log line, and the first failure
  // after a success is logged again.
  burst_logged_ = false;
  nv_client_tie_t::create(context_, std::move(pending_));
  accept();
}

void nv_server_t::accept_later() {
  retry_.expires_after(std::chrono::milliseconds(100));
  retry_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // A timer that had already expired when close() cancelled it still reports success, so the
    // acceptor is checked too.
    if (ec == boost::asio::error::operation_aborted || !self->acceptor_.is_open()) return;
    self->accept();
  });
}

}  // namespace nv
