#pragma once
// The client's end of the daemon's socket: framed ClientMessages out, framed
// ServerMessages in, on the common framed link.
//
// Lives on the client's one event-loop thread; the delegate is called there
// and must outlive the link. The link is held by shared pointers: its owner
// and every pending operation.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "common/ipc_link.h"
#include "se_client_ipc.pb.h"

namespace nv {

class nv_daemon_delegate_t {
 public:
  virtual ~nv_daemon_delegate_t() = default;
  virtual void on_server_message(const se::ServerMessage& message) = 0;
  // The connection failed or the daemon closed it; nothing more arrives.
  virtual void on_link_error(const boost::system::error_code& ec) = 0;
};

class nv_daemon_link_t : public cf_ipc_link_t,
                         public std::enable_shared_from_this<nv_daemon_link_t> {
 public:
  // Connects at once and starts reading. Throws system_error "connect".
  static std::shared_ptr<nv_daemon_link_t> connect(boost::asio::io_context& io,
                                                   const std::string& socket_path,
                                                   nv_daemon_delegate_t& delegate);
  void send(const se::ClientMessage& message) { async_send_message(message); }

 protected:
  void on_message(google::protobuf::io::ZeroCopyInputStream& body) override;
  void on_error(const boost::system::error_code& ec) override;
  std::shared_ptr<cf_basic_ipc_link_t> shared_link() override { return shared_from_this(); }

 private:
  explicit nv_daemon_link_t(nv_daemon_delegate_t& delegate) : delegate_(delegate) {}

  nv_daemon_delegate_t& delegate_;
};

}  // namespace nv
