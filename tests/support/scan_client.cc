/*
 * Runs many scan requests over one connection and sorts the replies by serial. send_request files
 * an outcome in open_; pump reads one message at a time, adds it to the outcome with its serial,
 * and moves that outcome to finished_ when the final result arrives. wait and wait_any call pump
 * until finished_ holds what they want, so replies are read only while somebody waits.
 */
#include "support/scan_client.h"

#include <algorithm>

namespace nv::test {

se::ScanFileRequest file_request(const std::string& path) {
  se::ScanFileRequest request;
  request.set_path(path);
  return request;
}

scan_client_t::scan_client_t(const std::string& socket_path) : link_(socket_path) {}

uint32_t scan_client_t::send(const se::ScanFileRequest& request, se::Priority priority) {
  se::ClientMessage message;
  message.set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
  *message.mutable_scan_file_request() = request;
  return send_request(message, priority);
}

uint32_t scan_client_t::send(const se::ScanBootRequest& request, se::Priority priority) {
  se::ClientMessage message;
  message.set_tag(se::ClientMessage::SCAN_BOOT_REQUEST);
  *message.mutable_scan_boot_request() = request;
  return send_request(message, priority);
}

uint32_t scan_client_t::send_request(se::ClientMessage& message, se::Priority priority) {
  const uint32_t serial = next_serial_++;
  message.set_serial(serial);
  message.set_priority(priority);
  // The entry exists before the message goes out, and the clock starts before the send, so
  // elapsed() includes the time spent sending.
  scan_outcome& outcome = open_[serial];
  outcome.serial = serial;
  outcome.sent = clock_type::now();
  link_.send(message);
  return serial;
}

bool scan_client_t::pump(clock_type::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
  if (left.count() <= 0) return false;
  // client_t counts its deadline in whole seconds.
  auto message = link_.receive(std::chrono::ceil<std::chrono::seconds>(left));
  if (!message) return false;
  const auto now = clock_type::now();
  auto found = message->has_serial() ? open_.find(message->serial()) : open_.end();
  if (found == open_.end()) {
    strays_.push_back(std::move(*message));
    return true;
  }
  scan_outcome& outcome = found->second;
  switch (message->tag()) {
    case se::ServerMessage::SCAN_FILE_INFO:
      outcome.infos.push_back(message->scan_info());
      outcome.info_at.push_back(now);
      return true;
    case se::ServerMessage::SCAN_FILE_RESULT:
    case se::ServerMessage::SCAN_BOOT_RESULT:
      outcome.tag = message->tag();
      outcome.report = message->scan_report();
      outcome.complete = true;
      outcome.done = now;
      // outcome refers into the map node, so it has to be moved out before the erase. With the
      // serial gone from open_, a second result for it lands in strays_.
      finished_.push_back(std::move(outcome));
      open_.erase(found);
      return true;
    default:
      strays_.push_back(std::move(*message));
      return true;
  }
}

scan_outcome scan_client_t::wait(uint32_t serial, std::chrono::seconds watchdog) {
  const auto end = clock_type::now() + watchdog;
  for (;;) {
    auto done = std::find_if(finished_.begin(), finished_.end(),
                             [&](const scan_outcome& o) { return o.serial == serial; });
    if (done != finished_.end()) {
      scan_outcome outcome = std::move(*done);
      finished_.erase(done);
      return outcome;
    }
    // A serial that is neither finished nor open cannot be answered any more, so the loop ends at
    // once instead of using up the watchdog.
    if (!open_.count(serial) || !pump(end)) break;
  }
  scan_outcome incomplete;
  incomplete.serial = serial;
  // The outcome is copied and stays in open_: a later wait for the same serial can still collect
  // the result.
  if (auto open = open_.find(serial); open != open_.end()) incomplete = open->second;
  incomplete.done = clock_type::now();
  return incomplete;
}

scan_outcome scan_client_t::wait_any(std::chrono::seconds watchdog) {
  const auto end = clock_type::now() + watchdog;
  // A result read earlier, during a wait for another serial, is already in finished_ and is
  // returned without reading. Results come out in the order they arrived.
  while (finished_.empty() && !open_.empty() && pump(end)) {
  }
  // The empty outcome has serial 0, while requests are numbered from 1.
  if (finished_.empty()) return {};
  scan_outcome outcome = std::move(finished_.front());
  finished_.pop_front();
  return outcome;
}

scan_outcome scan_client_t::scan(const se::ScanFileRequest& request, std::chrono::seconds watchdog) {
  return wait(send(request), watchdog);
}

scan_outcome scan_client_t::scan(const se::ScanBootRequest& request, std::chrono::seconds watchdog) {
  return wait(send(request), watchdog);
}

}  // namespace nv::test
