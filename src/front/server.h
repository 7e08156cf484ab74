#pragma once
// nv_server_t: listens on the daemon's Unix stream socket and creates one
// client connection per accepted socket. The socket file is (re)created with
// mode 0666, since every local program may ask for scans; what each client
// may have scanned is decided per request from its peer credentials.
//
// Held by the daemon object; shares itself with its pending accept and its
// retry timer. Removes the socket file when destroyed, except in a forked
// child, and when set-up fails after the file was bound.
//
// Running out of descriptors or buffers (and an aborted connection) is
// passing: the failure is logged once per burst and accepting resumes after
// 100 ms, so that no client can make the daemon deaf.

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <memory>
#include <string>

#include "front/client_tie.h"

namespace nv {

class nv_server_t : public std::enable_shared_from_this<nv_server_t> {
 public:
  // Throws ErrorCode 102 (after an Error line) when the socket cannot be set up.
  static std::shared_ptr<nv_server_t> create(nv_front_context_t context, const std::string& path);
  ~nv_server_t();
  nv_server_t(const nv_server_t&) = delete;
  nv_server_t& operator=(const nv_server_t&) = delete;

  const std::string& path() const { return path_; }
  void close();

 private:
  nv_server_t(nv_front_context_t context, const std::string& path);
  void listen();
  void accept();
  void handle_accept(const boost::system::error_code& ec);
  void accept_later();

  nv_front_context_t context_;
  std::string path_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::shared_ptr<boost::asio::local::stream_protocol::socket> pending_;
  boost::asio::steady_timer retry_;
  bool bound_ = false;         // the socket file at path_ is ours
  bool burst_logged_ = false;  // a passing accept failure was logged
  boost::signals2::scoped_connection forked_;
  boost::signals2::scoped_connection stopping_;
};

}  // namespace nv
