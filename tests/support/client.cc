/*
 * Talks to the daemon over a Unix stream socket that the constructor connects and the destructor
 * closes. Outgoing messages are serialised, framed and pushed out whole; receive undoes this,
 * reading the 4 length bytes and then the body through read_exact. Both reads of one message share
 * a single end time. Send errors throw, while a failed receive gives nullopt.
 */
#include "support/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace nv::test {

client_t::client_t(const std::string& socket_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect " + socket_path + ": " + std::strerror(errno));
  }
}

client_t::~client_t() { ::close(fd_); }

std::string frame(const std::string& body) {
  // Lowest byte first: a body of 300 bytes (0x12C) gets the header 2C 01 00 00.
  const auto n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 24)};
  return out + body;
}

void client_t::send(const se::ClientMessage& message) {
  send_raw(frame(message.SerializeAsString()));
}

void client_t::send_raw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an exception here instead of a SIGPIPE that would by default end the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

bool client_t::read_exact(void* data, size_t size, std::chrono::steady_clock::time_point end) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Checked before poll, because a negative timeout would make poll wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<se::ServerMessage> client_t::receive(std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  unsigned char header[4];
  if (!read_exact(header, 4, end)) return std::nullopt;
  // The bytes are unsigned so that values from 0x80 up are not sign-extended into the length; 2C
  // 01 00 00 gives 44 + 256 = 300.
  const uint32_t n = header[0] | header[1] << 8 | header[2] << 16 |
                     static_cast<uint32_t>(header[3]) << 24;
  std::string body(n, '\0');
  if (!read_exact(body.data(), n, end)) return std::nullopt;
  se::ServerMessage message;
  if (!message.ParseFromString(body)) return std::nullopt;
  return message;
}

bool client_t::closed_by_peer(std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    // Data still arriving is thrown away until the end of file. A reset counts as closed too;
    // EINTR polls again.
    if (n < 0 && errno != EINTR) return errno == ECONNRESET;
  }
}

se::ClientMessage subscribe_info() {
  se::ClientMessage message;
  message.set_tag(se::ClientMessage::SUBSCRIBE_INFO);
  return message;
}

se::ClientMessage shell(uint32_t session_id) {
  se::ClientMessage message;
  message.set_tag(se::ClientMessage::REMOTE_SHELL_MESSAGE);
  message.mutable_shell_message()->set_session_id(session_id);
  return message;
}

}  // namespace nv::test
