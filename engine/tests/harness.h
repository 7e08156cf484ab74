// The engine images under the daemon's own host: its loader, engine API
// wrapper and callback tables (system, buffered and forwarding I/O), with a
// recording scan unit in the place the daemon's file unit takes, and for the
// forwarding variant a client that serves the engine's files from local disk
// as a remote client would.
//
// The callback layer's state is process-wide, so one TestHost exists at a
// time; it installs its unit and client for its lifetime. The test binary's
// main reserves the engine's low address range first, as the daemon does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/callback_handler.h"
#include "engine/engine_api.h"
#include "engine/shell_delegate.h"
#include "engine/system_io.h"
#include "nivex/engine_abi.h"

namespace nivex::test {

// The callback table variants, by the daemon's I/O mode numbers.
enum class Io : int { kSystem = 0, kBuffered = 1, kForwarding = 2 };
const char* io_name(Io io);

// Empty when main made the low reservation, else why not (tests then skip).
const std::string& reservation_failure();

struct Report {
  std::string name;
  int type;
  std::string info_name;  // what get_virus_info answered from inside the callback
  uint32_t info_type;
};

// What the daemon's scan unit would receive from the callbacks.
class RecordingUnit : public nv::nv_shell_delegate_t {
 public:
  explicit RecordingUnit(nv::nv_engine_api_t& api) : api_(api) {}

  void print_virus(const char* name, int type) override;
  bool print_packer(const char* name, int code) override;
  bool confirm_cure() override;
  void error_line(const std::string& text) override { errors.push_back(text); }
  void trace_line(const std::string& text) override;
  void on_rename(const char* from, const char* to) override { renames.emplace_back(from, to); }
  bool read_sect(uint32_t, const nv::nv_disk_geometry_t&, uint32_t, void*) override;
  bool write_sect(uint32_t drive, const nv::nv_disk_geometry_t& at, uint32_t count,
                  const void* data) override;
  bool read_sect_lba(uint32_t, uint32_t, uint32_t, void*) override;
  bool write_sect_lba(uint32_t drive, uint32_t sector, uint32_t count, const void* data) override;
  uint64_t disk_capacity(uint32_t) override { return 0; }
  bool get_disk_info(uint32_t, uint32_t& heads, uint32_t& cylinders, uint32_t& sectors,
                     uint32_t& sector_size) override;
  uint32_t get_hdd_num() override { return 0; }

  // Error lines that contain part.
  size_t errors_with(const std::string& part) const;

  bool packer_answer = true;
  bool cure_answer = true;
  // With tracing on, each callback whose trace starts with this takes
  // slow_ms longer, as the engine times it.
  std::string slow_calls;
  int slow_ms = 0;

  std::vector<Report> viruses;
  std::vector<std::string> packers;
  int cure_prompts = 0;
  std::vector<std::string> deleted;  // from the delete callbacks' traces, any variant
  std::vector<std::pair<std::string, std::string>> renames;
  std::map<uint32_t, std::vector<uint8_t>> disk_writes;  // first sector -> bytes
  std::vector<std::string> errors;
  std::vector<std::string> traces;

 private:
  nv::nv_engine_api_t& api_;
};

// The forwarding variant's handler: serves the engine's files from local
// files by its own handles, refuses mappings (a remote client cannot map) and
// passes findings and the cure prompt on to the unit, as the remote shell
// passes them to its client. Operations the engine never needs fail.
class LocalClient : public nv::nv_callback_handler_t {
 public:
  LocalClient(RecordingUnit& unit, std::string temp_dir)
      : unit_(unit), temp_dir_(std::move(temp_dir)) {}
  ~LocalClient() override;

  uint32_t create_file(const char* name) override;
  uint32_t open_file(const char* name, uint32_t mode) override;
  uint32_t close_file(uint32_t handle) override;
  uint32_t read_file(uint32_t handle, void* buffer, uint32_t size) override;
  uint32_t write_file(uint32_t handle, const void* data, uint32_t size) override;
  uint32_t seek_to_start(uint32_t handle) override { return seek(handle, 0, 0); }
  uint32_t seek_to_end(uint32_t handle) override { return seek(handle, 0, 2); }
  uint32_t seek_from_start(uint32_t handle, int32_t offset) override {
    return seek(handle, offset, 0);
  }
  uint32_t seek_from_curr(uint32_t handle, int32_t offset) override {
    return seek(handle, offset, 1);
  }
  uint32_t seek_from_end(uint32_t handle, int32_t offset) override {
    return seek(handle, offset, 2);
  }
  uint32_t get_file_size(uint32_t handle) override;
  uint32_t delete_file(const char* name) override;
  uint32_t open_tmp_file(char* name_buffer) override;
  uint32_t print_packer(const char* name, uint32_t code) override;
  uint32_t print_virus(const char* name, uint32_t type) override;
  uint32_t prompt_on(uint32_t prompt) override;
  uint32_t print_str(const char* text) override;
  void* map_memory(void*, uint32_t, uint32_t, uint32_t, uint32_t) override;

  // Not served.
  uint32_t rename_file(const char*, const char*) override;
  uint32_t set_file_size(uint32_t, uint32_t) override;
  uint32_t get_file_date_time(uint32_t, uint16_t*, uint16_t*) override;
  uint32_t set_file_date_time(uint32_t, uint16_t, uint16_t) override;
  uint32_t get_file_attrib(const char*) override;
  uint32_t set_file_attrib(const char*, uint32_t) override;
  uint32_t verify_sect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override;
  uint32_t read_sect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, void*) override;
  uint32_t write_sect(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const void*) override;
  uint32_t get_disk_info(uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*) override;
  uint32_t get_hdd_num() override;
  uint32_t get_fdd_num() override;
  uint32_t open_win(const char*) override;
  uint32_t close_win() override;
  uint32_t mem_vir(const char*, uint32_t, uint32_t) override;
  uint32_t mem_grade() override;
  uint32_t read_mem(uint32_t, void*, uint32_t, uint32_t) override;
  uint32_t write_mem(const void*, uint32_t, uint32_t, uint32_t) override;
  uint32_t get_ifs(uint32_t, uint32_t*) override;
  uint32_t query_mem(uint32_t, uint32_t, uint32_t*, uint32_t*) override;
  uint32_t read_proc_mem(uint32_t, void*, uint32_t, uint32_t) override;
  uint32_t write_proc_mem(const void*, uint32_t, uint32_t, uint32_t) override;
  uint32_t query_proc_mem(uint32_t, uint32_t, uint32_t*, uint32_t*) override;
  uint32_t init_proc() override;
  uint32_t close_proc() override;
  uint32_t get_proc_name(uint32_t, char*) override;
  uint32_t print_proc_name(const char*) override;
  uint32_t end_proc_name(const char*) override;
  uint32_t terminate_proc(uint32_t) override;
  uint32_t get_addr(const char*, const char*) override;
  uint32_t get_mod_base(uint32_t) override;
  uint32_t get_sys_base() override;
  uint32_t clean_registry(const char*, uint32_t) override;
  uint32_t read_sect_lba(uint32_t, uint32_t, uint32_t, void*) override;
  uint32_t write_sect_lba(uint32_t, uint32_t, uint32_t, const void*) override;
  uint32_t call_nvshield(uint32_t, void*) override;
  uint32_t call_nvshieldex(uint32_t, void*, uint32_t) override;
  uint32_t unmap_memory(void*, uint32_t) override;

  // Non-zero: reads answer at most this many bytes, as a client may.
  uint32_t max_read = 0;
  size_t open_files() const { return files_.size(); }

 private:
  int descriptor(uint32_t handle) const;
  uint32_t hand_out(int fd);
  uint32_t seek(uint32_t handle, int32_t offset, int whence);

  RecordingUnit& unit_;
  std::string temp_dir_;
  std::map<uint32_t, int> files_;  // handle -> descriptor
  uint32_t next_handle_ = 1;
};

// Where TestHost makes its temporary directory, when set (else /tmp).
inline constexpr const char* kTempRootVariable = "NIVEX_TEST_TMPDIR";

class TestHost {
 public:
  // Loads the image and initialises it with the table of io. Check ok().
  TestHost(const std::string& image_path, Io io);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  bool ok() const { return api.ready(); }
  const std::string& error() const { return error_; }

  // Initialises the engine again with another table, as a job does before it scans.
  void reinit(Io io);

  uint32_t load_base(const std::string& path);
  // end_load_bases, then the variant's after_base_load, as the kernel does.
  uint32_t end_load_bases();

  // A whole scan of a file that is not walked: register the object (throws
  // the ScanError the unit would report), scan, clean up.
  uint32_t scan_file(const std::string& path, bool cure = false, bool heuristic = true);
  // The first half of a scan whose container the test walks; end_scan ends it.
  uint32_t start_scan(const std::string& path, bool cure = false, bool heuristic = true);
  // Registers the object only; engine_scan then scans whatever is there.
  void register_object(const std::string& path);
  uint32_t engine_scan(const std::string& path, bool cure, bool heuristic);
  void end_scan();

  std::string last_archive_name(uint32_t* code);
  // A zeroed archive item block in the engine arena, owned by the host.
  nv::nv_archive_item_t* item() { return item_.get(); }
  // A zero-terminated copy of bytes in the engine arena.
  static nv::nv_engine_buffer_t engine_bytes(const std::string& bytes);

  // "forgotten filehandle" lines of every clean-up so far: what the engine
  // left open after a scan.
  size_t forgotten_handles() const { return unit.errors_with("forgotten filehandle"); }
  // Descriptors the system variant marks as the engine's, by state.
  static size_t system_descriptors(nv::nv_descriptor_state_t state);

  nv::nv_engine_api_t api;
  RecordingUnit unit{api};
  std::string temp_dir;
  std::unique_ptr<LocalClient> client;
  Io io;

 private:
  struct item_deleter {
    void operator()(nv::nv_archive_item_t* p) const;
  };
  std::unique_ptr<nv::nv_archive_item_t, item_deleter> item_;
  std::string error_;
};

// Writes a file; returns its path.
std::string write_file(const std::string& dir, const std::string& name, const std::string& data);
std::string read_file(const std::string& path);

// Compiles signature text into a .vdb in dir; returns its path (empty on failure).
std::string compile_base(const std::string& dir, const std::string& name, const std::string& text);

// The build directory the images and bases are in.
std::string build_dir();

}  // namespace nivex::test
