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
    server->listen();
  } catch (const std::exception& e) {
    NV_LOG(error, std::string("Server: ") + log_text(e) + ": " + path);
    server->path_.clear();  // whatever is at the path is not ours to remove
    throw EC_BAD_CONFIG;
  }
  return server;
}

nv_server_t::nv_server_t(nv_front_context_t context, const std::string& path)
    : context_(context), path_(path), acceptor_(context.daemon.io()) {}

void nv_server_t::listen() {
  using protocol = boost::asio::local::stream_protocol;
  ::unlink(path_.c_str());
  boost::system::error_code ec;
  acceptor_.open(protocol(), ec);
  if (ec) throw boost::system::system_error(ec, "open");
  if (path_.size() >= sizeof(sockaddr_un::sun_path)) throw_errno(ENAMETOOLONG, "bind");
  acceptor_.bind(protocol::endpoint(path_), ec);
  if (ec) throw boost::system::system_error(ec, "bind");
  // After binding, so that the umask does not narrow it.
  if (::chmod(path_.c_str(), 0666) != 0) throw_errno("chmod");
  acceptor_.listen(128, ec);
  if (ec) throw boost::system::system_error(ec, "listen");
  NV_LOG(info, "Server on " + path_ + " started");

  forked_ = context_.daemon.forked().connect([this] {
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

void nv_server_t::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

void nv_server_t::accept() {
  pending_ = std::make_shared<boost::asio::local::stream_protocol::socket>(context_.daemon.io());
  acceptor_.async_accept(*pending_, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->handle_accept(ec);
  });
}

void nv_server_t::handle_accept(const boost::system::error_code& ec) {
  if (!acceptor_.is_open()) return;
  if (ec) {
    const bool transient = ec == boost::system::errc::invalid_argument;
    if (transient) {
      NV_LOG(debug, "Server: handle_accept: " + ec.message());
    } else {
      NV_LOG(error, "Server: handle_accept: " + ec.message());
    }
    if (transient) accept();
    return;
  }
  nv_client_tie_t::create(context_, std::move(pending_));
  accept();
}

}  // namespace nv
