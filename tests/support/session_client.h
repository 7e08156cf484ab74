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

// The client side of a sparse scan: a placeholder as large as a local
// object, with holes, in a directory the daemon reaches; it is filled from
// the object as the daemon faults, and removed with this object.
class placeholder_t {
 public:
  placeholder_t(std::string object, const std::string& dir);
  ~placeholder_t();
  placeholder_t(const placeholder_t&) = delete;
  placeholder_t& operator=(const placeholder_t&) = delete;

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  // region_fault: copies the missed ranges from the object and reports them
  // swapped in; region_update: recorded, the object is left alone.
  nv::CallbackResult serve(const nv::Callback& callback);
  // Copies [offset, offset + size) from the object into the placeholder.
  void fill(uint64_t offset, uint64_t size);

 private:
  std::string object_;
  std::string path_;
  uint64_t size_ = 0;
};

// Every file callback, plus the region callbacks of sparse scans.
nv::SupportedCallbacks sparse_callbacks();
// A scan_sparse_file (or _parted) call of the placeholder's object, seen by
// the engine as orig_path, with nothing present yet.
nv::Call sparse_call(const placeholder_t& placeholder, const std::string& orig_path,
                     const nv::ScanOptions& options, bool parted = false);

// What the daemon sent for one call, up to its result.
struct call_outcome_t {
  std::vector<nv::Callback> callbacks;     // in order
  std::vector<nv::PartedScanReport> parts; // from call_result_part messages, in order
  size_t part_messages = 0;
  size_t infos = 0;                        // info messages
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
