/*
 * Runs a real engine image inside the test process and records what it does. The host sets up
 * process-wide state (temp mask, current handler, callback handler, tracing), opens the image
 * under one callback table, and then passes base loads and scans to it. What the engine reports
 * lands in one recording unit, directly or through the forwarding client, which serves file
 * operations from local disk. Bases are loaded one by one and then closed off with a single
 * end-of-load call. A scan is registration, engine call, then clean-up. The process-wide state
 * points into the host, so its destructor has to undo it.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "compiler.h"
#include "engine/callbacks.h"
#include "engine/engine_memory.h"
#include "engine/forwarding_io.h"
#include "signature.h"

namespace nivex::test {
namespace {

// Throws, so a test that strays into an unserved operation gets an error naming it instead of a
// made-up result. Being noreturn, it lets the uint32_t functions generated further down end
// without a return statement.
[[noreturn]] void not_served(const char* what) {
  throw std::runtime_error(std::string(what) + ": not served by the test client");
}

}  // namespace

// The result becomes part of the parameterised test names, so it must stay within letters, digits
// and underscores.
const char* io_name(Io io) {
  switch (io) {
    case Io::kSystem:
      return "system";
    case Io::kBuffered:
      return "buffered";
    case Io::kForwarding:
      return "forwarding";
  }
  return "?";
}

std::string build_dir() {
  const char* d = std::getenv("NIVEX_BUILD_DIR");
  return d ? d : ".";
}

// ---- the scan unit ----

void RecordingUnit::print_virus(const char* name, int type) {
  // As the daemon does: the full information, asked from inside the callback.
  auto [info_type, info_name] = api_.get_virus_info();
  // Keeps the callback's own arguments beside the queried information, so that a test can compare
  // the two.
  viruses.push_back(Report{name, type, info_name, info_type});
}

bool RecordingUnit::print_packer(const char* name, int) {
  packers.push_back(name);
  return packer_answer;
}

bool RecordingUnit::confirm_cure() {
  ++cure_prompts;
  return cure_answer;
}

void RecordingUnit::trace_line(const std::string& text) {
  traces.push_back(text);
  // The sleep happens inside the trace call, so it counts towards the time the engine measures for
  // that callback. An empty prefix would match every line, hence the first check.
  if (!slow_calls.empty() && text.rfind(slow_calls, 0) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
  // "NivexDeleteFile[12]: szFile=PATH -> ret=0" is a delete done in any variant.
  static const std::string kField = ": szFile=", kDone = " -> ret=0";
  size_t field = text.find(kField);
  // For "NivexDeleteFile[12]: szFile=/t/a -> ret=0" the field is found at 19, the path starts at
  // 28, and 41 - 9 - 28 leaves its 4 characters. The size check comes first because the unsigned
  // subtraction in the comparison would wrap on a shorter line. A result such as ret=10 fails the
  // suffix match, so the delete is not recorded.
  if (text.rfind("NivexDeleteFile", 0) == 0 && field != std::string::npos &&
      text.size() > kDone.size() &&
      text.compare(text.size() - kDone.size(), kDone.size(), kDone) == 0) {
    size_t from = field + kField.size();
    deleted.push_back(text.substr(from, text.size() - kDone.size() - from));
  }
}

// Sector reads fail by design: the boot tests hand the sector bytes straight to the scan call.
bool RecordingUnit::read_sect(uint32_t, const nv::nv_disk_geometry_t&, uint32_t, void*) {
  errno = ENOSYS;
  return false;
}

bool RecordingUnit::read_sect_lba(uint32_t, uint32_t, uint32_t, void*) {
  errno = ENOSYS;
  return false;
}

bool RecordingUnit::write_sect(uint32_t, const nv::nv_disk_geometry_t& at, uint32_t count,
                               const void* data) {
  // Only sector-addressed tests: key by the sector number.
  auto* bytes = static_cast<const uint8_t*>(data);
  // The data is copied, so it can be inspected after the callback has returned. Head and cylinder
  // are ignored, so a later write to the same sector number replaces the earlier one, also when it
  // came in the LBA form.
  disk_writes[at.sector] = std::vector<uint8_t>(bytes, bytes + 512 * size_t(count));
  return true;
}

bool RecordingUnit::write_sect_lba(uint32_t, uint32_t sector, uint32_t count, const void* data) {
  auto* bytes = static_cast<const uint8_t*>(data);
  // A count of 2 stores 1024 bytes. Widening the count before the multiplication keeps it from
  // overflowing 32 bits.
  disk_writes[sector] = std::vector<uint8_t>(bytes, bytes + 512 * size_t(count));
  return true;
}

bool RecordingUnit::get_disk_info(uint32_t, uint32_t& heads, uint32_t& cylinders, uint32_t& sectors,
                                  uint32_t& sector_size) {
  heads = 255, cylinders = 1024, sectors = 63, sector_size = 512;
  return true;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
size_t RecordingUnit::errors_with(const std::string& part) const {
  size_t n = 0;
  for (const auto& line : errors) n += line.find(part) != std::string::npos;
  return n;
}

// ---- the forwarding client ----

LocalClient::~LocalClient() {
  for (auto& [handle, fd] : files_) ::close(fd);
}

// An unknown or already closed handle throws, whereas a failing system call on a valid one is
// reported as kFailure.
int LocalClient::descriptor(uint32_t handle) const {
  auto it = files_.find(handle);
  if (it == files_.end()) throw std::runtime_error("bad handle " + std::to_string(handle));
  return it->second;
}

// Takes ownership of the descriptor. Call it directly on the result of the open, since the error
// text comes from errno. Handles count upwards and are not reused on close, so a stale one is
// caught even when the system gives its descriptor number out again.
uint32_t LocalClient::hand_out(int fd) {
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  uint32_t handle = next_handle_++;
  files_[handle] = fd;
  return handle;
}

uint32_t LocalClient::create_file(const char* name) {
  return hand_out(::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

uint32_t LocalClient::open_file(const char* name, uint32_t mode) {
  static constexpr int kFlags[] = {O_RDONLY, O_WRONLY, O_RDWR};
  // Must precede the table lookup, which has entries for 0 to 2 only.
  if (mode > 2) throw std::runtime_error("bad mode");
  return hand_out(::open(name, kFlags[mode] | O_CLOEXEC));
}

// The caller's buffer must hold the temp directory plus 15 bytes: 14 for the suffix and one for
// the terminator. mkostemp replaces the X's in place, which is how the caller learns the real
// name.
uint32_t LocalClient::open_tmp_file(char* name_buffer) {
  std::string mask = temp_dir_ + "/client-XXXXXX";
  std::memcpy(name_buffer, mask.c_str(), mask.size() + 1);
  return hand_out(::mkostemp(name_buffer, O_CLOEXEC));
}

uint32_t LocalClient::close_file(uint32_t handle) {
  int fd = descriptor(handle);
  // Forgotten before the close, so the handle is gone even if closing fails.
  files_.erase(handle);
  return ::close(fd) == 0 ? 0 : kFailure;
}

uint32_t LocalClient::read_file(uint32_t handle, void* buffer, uint32_t size) {
  int fd = descriptor(handle);
  // Zero means no limit. With a limit of 4093, a request for 262144 bytes returns at most 4093, so
  // the caller has to keep reading until it gets 0.
  if (max_read != 0 && size > max_read) size = max_read;
  ssize_t n = ::read(fd, buffer, size);
  return n < 0 ? kFailure : uint32_t(n);
}

uint32_t LocalClient::write_file(uint32_t handle, const void* data, uint32_t size) {
  ssize_t n = ::write(descriptor(handle), data, size);
  return n < 0 ? kFailure : uint32_t(n);
}

uint32_t LocalClient::seek(uint32_t handle, int32_t offset, int whence) {
  off_t at = ::lseek(descriptor(handle), offset, whence);
  return at < 0 ? kFailure : uint32_t(at);
}

uint32_t LocalClient::get_file_size(uint32_t handle) {
  struct stat st {};
  return ::fstat(descriptor(handle), &st) == 0 ? uint32_t(st.st_size) : kFailure;
}

uint32_t LocalClient::delete_file(const char* name) { return ::unlink(name) == 0 ? 0 : kFailure; }

uint32_t LocalClient::print_packer(const char* name, uint32_t code) {
  return unit_.print_packer(name, int(code)) ? 1 : 0;
}

uint32_t LocalClient::print_virus(const char* name, uint32_t type) {
  unit_.print_virus(name, int(type));
  return 0;
}

uint32_t LocalClient::prompt_on(uint32_t prompt) {
  // Only prompt 0 reaches the unit; any other is answered no without adding to cure_prompts.
  return prompt == 0 && unit_.confirm_cure() ? 1 : 0;
}

uint32_t LocalClient::print_str(const char*) { return 0; }

void* LocalClient::map_memory(void*, uint32_t, uint32_t, uint32_t, uint32_t) { return nullptr; }

// Takes parameter types without names, as the body uses none of them. The operation's name is
// turned into a string for the error message.
#define NV_NOT_SERVED(op, ...) \
  uint32_t LocalClient::op(__VA_ARGS__) { not_served(#op); }
NV_NOT_SERVED(rename_file, const char*, const char*)
NV_NOT_SERVED(set_file_size, uint32_t, uint32_t)
NV_NOT_SERVED(get_file_date_time, uint32_t, uint16_t*, uint16_t*)
NV_NOT_SERVED(set_file_date_time, uint32_t, uint16_t, uint16_t)
NV_NOT_SERVED(get_file_attrib, const char*)
NV_NOT_SERVED(set_file_attrib, const char*, uint32_t)
NV_NOT_SERVED(verify_sect, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
NV_NOT_SERVED(read_sect, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, void*)
NV_NOT_SERVED(write_sect, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const void*)
NV_NOT_SERVED(get_disk_info, uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*)
NV_NOT_SERVED(get_hdd_num)
NV_NOT_SERVED(get_fdd_num)
NV_NOT_SERVED(open_win, const char*)
NV_NOT_SERVED(close_win)
NV_NOT_SERVED(mem_vir, const char*, uint32_t, uint32_t)
NV_NOT_SERVED(mem_grade)
NV_NOT_SERVED(read_mem, uint32_t, void*, uint32_t, uint32_t)
NV_NOT_SERVED(write_mem, const void*, uint32_t, uint32_t, uint32_t)
NV_NOT_SERVED(get_ifs, uint32_t, uint32_t*)
NV_NOT_SERVED(query_mem, uint32_t, uint32_t, uint32_t*, uint32_t*)
NV_NOT_SERVED(read_proc_mem, uint32_t, void*, uint32_t, uint32_t)
NV_NOT_SERVED(write_proc_mem, const void*, uint32_t, uint32_t, uint32_t)
NV_NOT_SERVED(query_proc_mem, uint32_t, uint32_t, uint32_t*, uint32_t*)
NV_NOT_SERVED(init_proc)
NV_NOT_SERVED(close_proc)
NV_NOT_SERVED(get_proc_name, uint32_t, char*)
NV_NOT_SERVED(print_proc_name, const char*)
NV_NOT_SERVED(end_proc_name, const char*)
NV_NOT_SERVED(terminate_proc, uint32_t)
NV_NOT_SERVED(get_addr, const char*, const char*)
NV_NOT_SERVED(get_mod_base, uint32_t)
NV_NOT_SERVED(get_sys_base)
NV_NOT_SERVED(clean_registry, const char*, uint32_t)
NV_NOT_SERVED(read_sect_lba, uint32_t, uint32_t, uint32_t, void*)
NV_NOT_SERVED(write_sect_lba, uint32_t, uint32_t, uint32_t, const void*)
NV_NOT_SERVED(call_nvshield, uint32_t, void*)
NV_NOT_SERVED(call_nvshieldex, uint32_t, void*, uint32_t)
NV_NOT_SERVED(unmap_memory, void*, uint32_t)
#undef NV_NOT_SERVED

// ---- the host ----

void TestHost::item_deleter::operator()(nv::nv_archive_item_t* p) const { nv::engine_free(p); }

// Failures are kept in error_ instead of thrown, so a test must check ok() before using the host.
TestHost::TestHost(const std::string& image_path, Io io_mode) : io(io_mode) {
  const char* root = std::getenv(kTempRootVariable);
  std::string pattern = std::string(root != nullptr ? root : "/tmp") + "/nivex-engine-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = "mkdtemp: " + pattern;
    return;
  }
  temp_dir = pattern;
  client = std::make_unique<LocalClient>(unit, temp_dir);
  if (!reservation_failure().empty()) {
    error_ = "no low reservation: " + reservation_failure();
    return;
  }
  item_.reset(
      static_cast<nv::nv_archive_item_t*>(nv::engine_calloc(1, sizeof(nv::nv_archive_item_t))));
  try {
    // What the kernel and a job set up before the engine runs.
    nv::set_temp_mask(temp_dir + "/XXXXXX");
    // Handlers and tracing are in place before the engine opens, so callbacks made while it
    // initialises already have somewhere to go. Tracing also feeds unit.deleted, which is filled
    // from trace lines.
    nv::set_current_handler(&unit);
    nv::set_callback_handler(client.get());
    api.set_trace(true);
    api.open_engine(image_path, static_cast<nv::io_mode_t>(io));
    // Has to follow the open, because the answer comes from the engine itself.
    nv::set_no_zero(api.get_ext_info_nozero_memory() == 1);
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

// Unloads first, while the handlers still exist, then clears the global pointers before the
// objects behind them go. An exception must not leave a destructor, so it becomes a test failure.
// If the open failed, the unload is skipped but the rest still runs.
TestHost::~TestHost() {
  try {
    if (api.ready()) {
      api.unload_bases();
      api.unload_engine();
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unloading the engine: " << e.what();
  }
  api.set_trace(false);
  nv::set_current_handler(nullptr);
  nv::set_callback_handler(nullptr);
  nv::select_callback_table(nv::io_mode_t::system);
  nv::set_no_zero(false);
  client.reset();
  std::error_code ignored;
  if (!temp_dir.empty()) std::filesystem::remove_all(temp_dir, ignored);
}

// Switches the callback table without unloading, so bases loaded under the previous table stay
// usable.
void TestHost::reinit(Io io_mode) {
  io = io_mode;
  api.init_engine(static_cast<nv::io_mode_t>(io));
}

uint32_t TestHost::load_base(const std::string& path) {
  auto name = engine_bytes(path);
  return api.load_base(name.data());
}

// Call once after a batch of load_base calls. The host's own after-load step runs whatever the
// engine returned.
uint32_t TestHost::end_load_bases() {
  uint32_t rc = api.end_load_bases();
  nv::after_base_load();
  return rc;
}

void TestHost::register_object(const std::string& path) {
  nv::register_scan_object(path.c_str(), true);
}

// Separate from registration so that a test can change or remove the object in between. The caller
// must then call end_scan itself.
uint32_t TestHost::engine_scan(const std::string& path, bool cure, bool heuristic) {
  auto name = engine_bytes(path);
  return api.scan_file(cure, heuristic, name.data(), 0);
}

uint32_t TestHost::start_scan(const std::string& path, bool cure, bool heuristic) {
  register_object(path);
  return engine_scan(path, cure, heuristic);
}

void TestHost::end_scan() { nv::end_scan_cleanup(); }

uint32_t TestHost::scan_file(const std::string& path, bool cure, bool heuristic) {
  uint32_t status = start_scan(path, cure, heuristic);
  end_scan();
  return status;
}

std::string TestHost::last_archive_name(uint32_t* code) {
  nv::nv_engine_buffer_t buffer;
  *code = api.last_archive_name(buffer);
  // The length is bounded by the buffer, so a name that fills it without a terminator is not read
  // past the end.
  return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

// Embedded zero bytes are kept and one terminator is added, so 1024 bytes of input give a buffer
// of 1025.
nv::nv_engine_buffer_t TestHost::engine_bytes(const std::string& bytes) {
  nv::nv_engine_buffer_t buffer(bytes.begin(), bytes.end());
  buffer.push_back('\0');
  return buffer;
}

size_t TestHost::system_descriptors(nv::nv_descriptor_state_t state) {
  size_t n = 0;
  for (int fd = 0; fd < 1024; ++fd) n += nv::system_descriptor_state(fd) == state;
  return n;
}

// Truncates an existing file in place, keeping its inode, which the rewritten-base test relies on.
// The temporary stream closes at the end of its statement, so the data is written out before the
// path is returned.
std::string write_file(const std::string& dir, const std::string& name, const std::string& data) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  return path;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns an empty path and writes nothing if parsing or compiling fails. Text without signatures
// is no such failure: it yields a base that the engine rejects as empty.
std::string compile_base(const std::string& dir, const std::string& name, const std::string& text) {
  vdb::ParseResult parsed;
  vdb::parse(vdb::Format::kText, name, text, 1, &parsed);
  if (!parsed.errors.empty()) return {};
  std::vector<uint8_t> image;
  std::string error;
  if (!vdb::compile(parsed.signatures, vdb::HeaderOptions{}, &image, &error)) return {};
  return write_file(dir, name, std::string(image.begin(), image.end()));
}

}  // namespace nivex::test
