#pragma once
// A blocking client of the daemon's socket for whole-daemon tests: framed
// ClientMessages out, framed ServerMessages in, with a deadline on reads.

#include <chrono>
#include <optional>
#include <string>

#include "se_client_ipc.pb.h"

namespace nv::test {

class client_t {
 public:
  explicit client_t(const std::string& socket_path);
  ~client_t();
  client_t(const client_t&) = delete;
  client_t& operator=(const client_t&) = delete;

  void send(const se::ClientMessage& message);
  void send_raw(const std::string& bytes);
  // The next message; nullopt at end of file or when the deadline passes.
  std::optional<se::ServerMessage> receive(std::chrono::seconds deadline = std::chrono::seconds(30));
  // True when the daemon closed the connection (end of file) within the deadline.
  bool closed_by_peer(std::chrono::seconds deadline = std::chrono::seconds(30));

 private:
  bool read_exact(void* data, size_t size, std::chrono::steady_clock::time_point end);
  int fd_ = -1;
};

// A 4-byte little-endian length in front of the bytes.
std::string frame(const std::string& body);

se::ClientMessage subscribe_info();
se::ClientMessage shell(uint32_t session_id);

}  // namespace nv::test
