#pragma once
// A scanning client of the daemon's socket for whole-daemon tests and the
// benchmark: any number of SCAN_FILE_REQUESTs in flight on one connection,
// (or SCAN_BOOT_REQUESTs), each with its own serial; replies are sorted by serial as they arrive. No
// wait is endless: each has a watchdog deadline, after which the outcome is
// returned incomplete and the test fails instead of hanging.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "se_client_ipc.pb.h"
#include "support/client.h"

namespace nv::test {

using clock_type = std::chrono::steady_clock;

// Everything the daemon answered to one request.
struct scan_outcome {
  uint32_t serial = 0;
  bool complete = false;  // the final message arrived before the watchdog
  se::ServerMessage::ServerMessageTag tag = se::ServerMessage::SCAN_FILE_RESULT;  // of the final message
  nv::ScanReport report;
  std::vector<se::ScanFileInfo> infos;          // SCAN_FILE_INFO, in order
  std::vector<clock_type::time_point> info_at;  // when each arrived
  clock_type::time_point sent, done;
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(done - sent);
  }
};

// A request for path with the protocol's defaults.
se::ScanFileRequest file_request(const std::string& path);

class scan_client_t {
 public:
  explicit scan_client_t(const std::string& socket_path);

  // Sends the request with the next serial and returns that serial.
  uint32_t send(const se::ScanFileRequest& request, se::Priority priority = se::MEDIUM);
  uint32_t send(const se::ScanBootRequest& request, se::Priority priority = se::MEDIUM);
  // Waits for the final reply to serial; replies to other requests are kept
  // for their own waits.
  scan_outcome wait(uint32_t serial, std::chrono::seconds watchdog = std::chrono::seconds(30));
  // Waits for whichever request in flight ends first (incomplete when none is
  // in flight or the watchdog fired).
  scan_outcome wait_any(std::chrono::seconds watchdog = std::chrono::seconds(30));
  // send and wait.
  scan_outcome scan(const se::ScanFileRequest& request,
                    std::chrono::seconds watchdog = std::chrono::seconds(30));
  scan_outcome scan(const se::ScanBootRequest& request,
                    std::chrono::seconds watchdog = std::chrono::seconds(30));

  size_t in_flight() const { return open_.size(); }
  // Messages that belonged to no request in flight (unknown serial, other
  // tags, a second result): a correct daemon sends none.
  const std::vector<se::ServerMessage>& strays() const { return strays_; }
  client_t& link() { return link_; }

 private:
  uint32_t send_request(se::ClientMessage& message, se::Priority priority);
  // Reads and sorts one message; false at end of file or the deadline.
  bool pump(clock_type::time_point end);

  client_t link_;
  uint32_t next_serial_ = 1;
  std::map<uint32_t, scan_outcome> open_;
  std::deque<scan_outcome> finished_;
  std::vector<se::ServerMessage> strays_;
};

}  // namespace nv::test
