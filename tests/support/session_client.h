#pragma once
// A remote-engine session client for whole-daemon tests: it starts sessions,
// sends engine calls and serves the engine's callbacks itself, the file
// callbacks from real local files and the sector callbacks from a real image
// file. A test can answer any callback its own way instead (too much data,
// twice, never) or disconnect.
//
// Single-threaded and blocking; every wait has a deadline after which the
// outcome comes back incomplete and the test fails instead of hanging.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "remote_engine.pb.h"
#include "support/client.h"

namespace nv::test {

// Every callback a local client can serve: files, disks, findings, texts.
nv::SupportedCallbacks all_file_callbacks();

// Serves callbacks from the local file system: handles are real descriptors,
// temporary files are made in temp_dir, sectors come from image (when set)
// with the given sector size, findings are recorded.
class local_server_t {
 public:
  explicit local_server_t(std::string temp_dir, std::string image = {}, uint32_t sector_size = 512);
  ~local_server_t();
  local_server_t(const local_server_t&) = delete;
  local_server_t& operator=(const local_server_t&) = delete;

  nv::CallbackResult serve(const nv::Callback& callback);

  const std::vector<std::string>& viruses() const { return viruses_; }
  // Answer to the engine's cure prompt.
  void set_cure(bool cure) { cure_ = cure; }

 private:
  std::string temp_dir_;
  std::string image_;
  uint32_t sector_size_;
  bool cure_ = false;
  std::map<uint32_t, int> open_;  // handle -> descriptor
  std::vector<std::string> viruses_;
};

// What the daemon sent for one call, up to its result.
struct call_outcome_t {
  std::vector<nv::Callback> callbacks;     // in order
  std::optional<nv::CallResult> result;    // absent: alarm, end of file or deadline
  std::optional<nv::Alarm> alarm;
};

class session_client_t {
 public:
  using answer_t = std::function<std::optional<nv::CallbackResult>(const nv::Callback&)>;

  explicit session_client_t(const std::string& socket_path);

  void start(uint32_t id, const nv::SupportedCallbacks& supported,
             std::optional<int32_t> priority = std::nullopt);
  void send_call(uint32_t id, const nv::Call& call);
  void send_callback_result(uint32_t id, const nv::CallbackResult& result);
  void send_alarm(uint32_t id);
  // The next engine message for the session; nullopt at end of file or deadline.
  std::optional<nv::EngineToShell> next(std::chrono::seconds deadline = std::chrono::seconds(30));

  // Sends call, then answers each callback with answer (no answer: the
  // outcome ends there) until the call's result or an alarm arrives.
  call_outcome_t run(uint32_t id, const nv::Call& call, const answer_t& answer);
  // Answers callbacks of a call already under way, as run does.
  call_outcome_t serve(uint32_t id, const answer_t& answer);

  client_t& link() { return link_; }

 private:
  client_t link_;
};

// A scan_file call of a local file (its size taken now).
nv::Call scan_file_call(const std::string& path, bool cure = false);

}  // namespace nv::test
