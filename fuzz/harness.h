#pragma once
// What the link harnesses share: a log that keeps quiet, and a socket whose
// peer has already written the whole input and closed its side.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/log.h"

namespace nv::fuzz {

class quiet_log_t : public cf_log_t {
 public:
  quiet_log_t() : cf_log_t({}, {}) {}
  void write(log_level, std::string_view) override {}
  void write_relayed(std::string_view, int, std::string_view) override {}
  void write_out_of_memory() override {}
};

// The reading end of a stream socket pair holding data, or -1. The buffers
// hold the whole input, so nothing waits on the harness; the writing end,
// already shut down for sending, goes to writer and is the caller's to close.
inline int loaded_socket(const uint8_t* data, size_t size, int& writer) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  int buffer = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fds[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  writer = fds[1];
  return fds[0];
}

}  // namespace nv::fuzz
