/*
 * Connects to the daemon synchronously, then hands the socket to the framed link, whose later
 * events come back as on_message or on_error; these pass a parsed message or a failure on to the
 * delegate.
 */
#include "daemon_link.h"

namespace nv {

std::shared_ptr<nv_daemon_link_t> nv_daemon_link_t::connect(boost::asio::io_context& io,
                                                            const std::string& socket_path,
                                                            nv_daemon_delegate_t& delegate) {
  using boost::asio::local::stream_protocol;
  auto socket = std::make_shared<stream_protocol::socket>(io);
  boost::system::error_code ec;
  // Asio opens its sockets close-on-exec.
  socket->connect(stream_protocol::endpoint(socket_path), ec);
  if (ec) throw boost::system::system_error(ec, "connect");
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<nv_daemon_link_t> link(new nv_daemon_link_t(delegate));
  link->attach(std::move(socket));
  link->start_read();
  return link;
}

void nv_daemon_link_t::on_message(google::protobuf::io::ZeroCopyInputStream& body) {
  se::ServerMessage message;
  if (!message.ParseFromZeroCopyStream(&body)) {
    // An unparsable body ends the connection: the link closes before the delegate hears of the
    // error.
    close();
    delegate_.on_link_error(make_error_code(EC_BAD_MESSAGE_FORMAT));
    return;
  }
  delegate_.on_server_message(message);
}

void nv_daemon_link_t::on_error(const boost::system::error_code& ec) {
  close();
  delegate_.on_link_error(ec);
}

}  // namespace nv
