#pragma once
// cf_basic_ipc_link_t: protobuf messages over a stream socket, each framed by
// a 4-byte little-endian body length (1 to limit bytes). Base of every link of
// the daemon: client connections, the configuration-daemon link and both ends
// of the master-child link.
//
// Sending is ordered and coalescing: messages are serialised straight into a
// pending buffer; while a write is in flight, later messages accumulate there
// and leave together in the next write. Reading delivers each complete body
// to on_message, in order.
//
// All operations run on the socket's event-loop thread. Every asynchronous
// operation holds shared_link() until its handler ran, so a link lives while
// its owner or a pending operation holds it. After close(), neither
// on_message nor on_error is called again.

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/error.h"

namespace nv {

inline constexpr uint64_t kIpcMessageLimit = 67108864;

// A growable byte buffer that keeps its allocation when emptied.
class cf_byte_buffer_t {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t* data() { return data_.get(); }
  void clear() { size_ = 0; }
  // Grows to max(size, capacity * 1.5) when needed; keep_contents copies the
  // old bytes over.
  void resize(size_t size, bool keep_contents = false);
  void swap(cf_byte_buffer_t& other) noexcept;

 private:
  size_t capacity_ = 0;
  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> data_;
};

template <typename Socket>
class cf_basic_ipc_link_t {
 public:
  using socket_t = Socket;

  explicit cf_basic_ipc_link_t(uint64_t limit = kIpcMessageLimit) : limit_(limit) {}
  virtual ~cf_basic_ipc_link_t() = default;
  cf_basic_ipc_link_t(const cf_basic_ipc_link_t&) = delete;
  cf_basic_ipc_link_t& operator=(const cf_basic_ipc_link_t&) = delete;

  // Frames and queues the message; returns at once. A message larger than
  // the limit throws system_error(EC_BAD_MESSAGE_SIZE, "async_send_message")
  // and nothing is queued.
  void async_send_message(const google::protobuf::MessageLite& message);
  // Begins the read loop; called once, after the socket is attached.
  void start_read();
  bool is_open() const { return socket_ && socket_->is_open(); }
  // Outstanding operations complete with operation_aborted, which is ignored.
  void close();

  uint64_t limit() const { return limit_; }

 protected:
  void attach(std::shared_ptr<socket_t> socket) { socket_ = std::move(socket); }
  const std::shared_ptr<socket_t>& socket() const { return socket_; }

  // One complete body. An exception thrown here leaves the event loop.
  virtual void on_message(google::protobuf::io::ZeroCopyInputStream& body) = 0;
  // A read or write failure, or end of file; never operation_aborted.
  virtual void on_error(const boost::system::error_code& ec) = 0;
  virtual std::shared_ptr<cf_basic_ipc_link_t> shared_link() = 0;
  virtual void on_write_begin() {}
  virtual void on_write_end() {}
  virtual void on_write_idle() {}

 private:
  void try_write();
  void read_header();
  void read_body(uint32_t size);
  void report(const boost::system::error_code& ec);

  uint64_t limit_;
  std::shared_ptr<socket_t> socket_;
  cf_byte_buffer_t read_buffer_;
  cf_byte_buffer_t pending_;
  cf_byte_buffer_t in_flight_;
};

using cf_ipc_link_t = cf_basic_ipc_link_t<boost::asio::local::stream_protocol::socket>;

template <typename Socket>
void cf_basic_ipc_link_t<Socket>::async_send_message(const google::protobuf::MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  if (size > limit_) throw make_system_error(EC_BAD_MESSAGE_SIZE, "async_send_message");
  const auto length = static_cast<uint32_t>(size);
  const size_t offset = pending_.size();
  pending_.resize(offset + 4 + size, /*keep_contents=*/true);
  uint8_t* out = pending_.data() + offset;
  // The body length is little-endian on the wire whatever the host.
  out[0] = static_cast<uint8_t>(length);
  out[1] = static_cast<uint8_t>(length >> 8);
  out[2] = static_cast<uint8_t>(length >> 16);
  out[3] = static_cast<uint8_t>(length >> 24);
  message.SerializeWithCachedSizesToArray(out + 4);
  try_write();
}

template <typename Socket>
void cf_basic_ipc_link_t<Socket>::try_write() {
  if (!in_flight_.empty()) return;
  if (pending_.empty()) {
    on_write_idle();
    return;
  }
  pending_.swap(in_flight_);
  on_write_begin();
  boost::asio::async_write(
      *socket_, boost::asio::buffer(in_flight_.data(), in_flight_.size()),
      [self = shared_link()](const boost::system::error_code& ec, size_t) {
        if (!self->is_open()) return;
        if (ec) {
          self->report(ec);
          return;
        }
        self->in_flight_.clear();
        self->on_write_end();
        self->try_write();
      });
}

template <typename Socket>
void cf_basic_ipc_link_t<Socket>::start_read() {
  read_header();
}

template <typename Socket>
void cf_basic_ipc_link_t<Socket>::read_header() {
  read_buffer_.resize(4);
  boost::asio::async_read(
      *socket_, boost::asio::buffer(read_buffer_.data(), 4),
      [self = shared_link()](const boost::system::error_code& ec, size_t) {
        if (!self->is_open()) return;
        if (ec) {
          self->report(ec);
          return;
        }
        const uint8_t* h = self->read_buffer_.data();
        const uint32_t size = static_cast<uint32_t>(h[0]) | static_cast<uint32_t>(h[1]) << 8 |
                              static_cast<uint32_t>(h[2]) << 16 | static_cast<uint32_t>(h[3]) << 24;
        if (size == 0 || size > self->limit_) {
          self->report(make_error_code(EC_BAD_MESSAGE_SIZE));
          return;
        }
        self->read_body(size);
      });
}

template <typename Socket>
void cf_basic_ipc_link_t<Socket>::read_body(uint32_t size) {
  read_buffer_.resize(size);
  boost::asio::async_read(
      *socket_, boost::asio::buffer(read_buffer_.data(), size),
      [self = shared_link()](const boost::system::error_code& ec, size_t) {
        if (!self->is_open()) return;
        if (ec) {
          self->report(ec);
          return;
        }
        google::protobuf::io::ArrayInputStream body(
            self->read_buffer_.data(), static_cast<int>(self->read_buffer_.size()));
        self->on_message(body);
        self->read_buffer_.clear();
        if (self->is_open()) self->read_header();
      });
}

template <typename Socket>
void cf_basic_ipc_link_t<Socket>::report(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  on_error(ec);
}

template <typename Socket>
void cf_basic_ipc_link_t<Socket>::close() {
  if (!socket_) return;
  boost::system::error_code ignored;
  socket_->close(ignored);
}

}  // namespace nv
