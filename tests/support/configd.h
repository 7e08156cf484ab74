#pragma once
// The configuration daemon's side of a managed nivex-se, for whole-daemon
// tests and benchmarks: it starts the daemon with one end of a socket pair as
// COM_NIVEX_MONITOR, reads the daemon's SE2ConfigdMessages (each one kept in
// messages()), answers with Configd2SEMessages of the test's choosing, and
// can send raw bytes or close its end. Blocking, with a deadline on every
// read, so that a silent daemon fails a test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configd_se_ipc.pb.h"
#include "support/process.h"

namespace nv::test {

class configd_t {
 public:
  using tag_t = nv::SE2ConfigdMessage::MessageTag;

  // Starts the daemon with options (arguments, environment) and the channel
  // in COM_NIVEX_MONITOR; only the daemon inherits its end.
  explicit configd_t(spawn_options options = {});
  ~configd_t();
  configd_t(const configd_t&) = delete;
  configd_t& operator=(const configd_t&) = delete;

  process_t& daemon() { return *daemon_; }

  // The next message; nullopt at end of file, at the deadline, or for bytes
  // that are no SE2ConfigdMessage.
  std::optional<nv::SE2ConfigdMessage> receive(
      std::chrono::seconds deadline = std::chrono::seconds(30));
  // Reads on until a message with tag arrives.
  std::optional<nv::SE2ConfigdMessage> wait_for(
      tag_t tag, std::chrono::seconds deadline = std::chrono::seconds(30));
  // Waits for the next GET_CONFIG_REQUEST and answers it; false when none came.
  bool serve(const nv::SEConfig& config, uint32_t revision,
             std::chrono::seconds deadline = std::chrono::seconds(30));
  // A GET_CONFIG_RESPONSE carrying both.
  void respond(const nv::SEConfig& config, uint32_t revision);
  void send(const nv::Configd2SEMessage& message);
  // Framed by the caller, or not framed at all.
  void send_raw(const std::string& bytes);
  // Closes this end: the daemon sees the link closed, or reset when
  // messages it sent were left unread here.
  void close();
  // Shuts down this end's sending: the daemon reads the end of the link
  // whatever was left unread here, and its messages can still be read.
  void hang_up();

  // Every message received so far, in order.
  const std::vector<nv::SE2ConfigdMessage>& messages() const { return messages_; }

 private:
  bool read_exact(void* data, size_t size, std::chrono::steady_clock::time_point end);

  int fd_ = -1;
  std::unique_ptr<process_t> daemon_;
  std::vector<nv::SE2ConfigdMessage> messages_;
};

// A configuration for a daemon living in dir: socket dir/se.sock, temporary
// files in dir, the log in the file dir/se.log at Debug, the engine image
// given, the bundled bases, three children, a 1.5 s watchdog.
nv::SEConfig managed_config(const std::string& dir, const std::string& engine);

}  // namespace nv::test
