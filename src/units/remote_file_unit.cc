/*
 * Serves the engine's file and reporting callbacks while one client object is scanned through a
 * local placeholder. run() opens the placeholder, wraps it in the sparse file and starts the inner
 * unit, whose engine then calls back into the methods below. Names are sorted into the object,
 * temporary files and everything else, which is refused; open files live in one handle table, each
 * handle with its own position and access. Changes to the object are gathered in modified_,
 * deleted_ and attributes_ and turned into a report entry when the scan ends.
 */
#include "units/remote_file_unit.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "common/scan_error.h"
#include "engine/callbacks.h"
#include "engine/scanned_object.h"
#include "units/unit_base.h"

namespace nv {
namespace {

// The table's size includes the reserved entry 0, so the numbers in use still fit in 32 bits.
constexpr uint64_t kMostHandles = std::numeric_limits<uint32_t>::max();
// The engine's buffer for a temporary file's name.
constexpr size_t kTempNameCapacity = 4096;

// Constructing a std::string from a null pointer is undefined, and names from the engine may end
// up in error texts.
std::string text(const char* value) { return value != nullptr ? value : ""; }

[[noreturn]] void not_supported(const char* name) {
  throw std::runtime_error("Not supported: " + text(name));
}

// Reads errno, so call it straight after the failed operation.
[[noreturn]] void throw_path_errno(const char* operation, const char* path) {
  throw boost::filesystem::filesystem_error(operation, text(path), errno_code(errno));
}

void configure(nv_file_unit_t& unit, const nv::ScanOptions& options) {
  unit.set_cure(options.cure());
  unit.set_heuristic_analysis(options.heuristic_analysis());
  unit.set_packer_max_level(options.packer_max_level());
  unit.set_archive_max_level(options.archive_max_level());
  unit.set_mail_max_level(options.mail_max_level());
  unit.set_container_max_level(options.container_max_level());
  unit.set_max_compression_ratio(options.max_compression_ratio());
  unit.set_shell_trace(options.shell_trace());
  unit.set_exec_container_max_size(options.exec_container_max_size());
  unit.set_max_archive_size(options.max_archive_size());
  unit.set_compression_ratio_threshold(options.compression_ratio_threshold());
  unit.set_max_size_to_extract(options.max_size_to_extract());
  for (const nv::ArchiveLimit& limit : options.archive_limit())
    unit.set_archive_limit(limit.archive_type(), limit.max_size());
}

// The engine's MS-DOS date and time, local time, to seconds since the epoch.
int64_t seconds_from(uint16_t date, uint16_t time) {
  // Date 0x5A21 splits into 45, 1 and 1, which is 1 January 2025; time 0x6B0F splits into 13, 24
  // and 15, which is 13:24:30, as seconds are stored halved.
  tm local{};
  local.tm_year = (date >> 9) + 1980 - 1900;
  local.tm_mon = ((date >> 5) & 0xF) - 1;
  local.tm_mday = date & 0x1F;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 0x3F;
  local.tm_sec = (time & 0x1F) * 2;
  // A negative value lets mktime work out whether daylight saving time applies.
  local.tm_isdst = -1;
  // mktime's -1 is also a valid time, one second before the epoch; clearing errno first lets the
  // check below tell a failure from it.
  errno = 0;
  time_t seconds = ::mktime(&local);
  if (seconds == static_cast<time_t>(-1) && errno != 0) throw_errno("mktime");
  return seconds;
}

}  // namespace

// Takes over the call's settings without touching the placeholder, which scan() opens; set_client
// can therefore still be called between construction and run().
nv_remote_file_unit_t::nv_remote_file_unit_t(nv_remote_shell_t::delegate_t& delegate,
                                             nv_engine_api_t& engine, nv_basic_digest_t& builder,
                                             const nv::ScanSparseFile& call,
                                             const nv::Environment& environment,
                                             const nv::SupportedCallbacks& supported)
    : nv_remote_shell_t(delegate, supported),
      builder_(builder),
      placeholder_(call.id()),
      initial_inode_(call.inode_info()),
      shell_trace_(call.scan_options().shell_trace()),
      regions_(call.data_region().begin(), call.data_region().end()),
      environment_(environment),
      supported_(supported),
      object_path_(call.orig_path()),
      inner_(engine, call.orig_path(), builder),
      attributes_(static_cast<uint32_t>(call.inode_info().attributes())) {
  configure(inner_, call.scan_options());
  // No file ever gets handle 0.
  handles_.emplace(0, entry_t{});
}

nv_remote_file_unit_t::~nv_remote_file_unit_t() = default;

void nv_remote_file_unit_t::run() {
  try {
    scan();
  } catch (const std::exception& e) {
    builder_.set_error(exception_scan_error(e));
    NV_LOG(debug, std::string("Remote scan error: ") + log_text(e));
  }
}

// The order matters: the sparse file must exist before the engine opens the object, and its size
// and time are read before it is released. Handles go before the reset because they share
// ownership of the sparse file. An exception skips the remaining steps and becomes the report's
// error in run().
void nv_remote_file_unit_t::scan() {
  // A relative path would be resolved against the daemon's working directory.
  if (placeholder_.empty() || placeholder_[0] != '/')
    throw boost::system::system_error(make_error_code(EC_NOT_ABSOLUTE_PATH));
  int fd = open_placeholder();
  if (fd < 0) throw_path_errno("open", placeholder_.c_str());
  sparse_ = std::make_shared<nv_sparse_file_t>(*this, fd, initial_inode_, regions_);
  inner_.run();
  if (!deleted_) report_changes();
  drop_handles();
  sparse_.reset();
}

// Takes effect only if called before run(), since the identity is used when the placeholder is
// opened.
void nv_remote_file_unit_t::set_client(std::optional<nv_client_identity_t> client) {
  client_ = std::move(client);
}

int nv_remote_file_unit_t::open_placeholder() const {
  // Any path can be named here: the client gets only what it may read and
  // write itself, or a curing engine would write wherever the daemon can.
  set_client_identity(client_);
  int fd = -1;
  {
    nv_as_client_t as_client;
    if (as_client.ok()) {
      fd = ::open(placeholder_.c_str(), O_RDWR | O_CLOEXEC);
    } else {
      // If the client's identity could not be taken on, the open is not tried and counts as access
      // denied.
      errno = EACCES;
    }
    if (fd < 0) as_client.note_failure(placeholder_.c_str());
  }
  // The caller builds its exception from errno, so the value is kept across the logging and the
  // identity reset.
  const int err = errno;
  nv_unit_base_t::log_refusal();
  set_client_identity(std::nullopt);
  errno = err;
  return fd;
}

void nv_remote_file_unit_t::report_changes() {
  nv::InodeInfo now;
  now.set_size(sparse_->size());
  now.set_timestamp(static_cast<uint64_t>(sparse_->mtime()));
  now.set_attributes(attributes_);
  // modified_ covers writes that leave size, time and attributes as they were, such as bytes
  // overwritten in place.
  if (modified_ || now.size() != initial_inode_.size() ||
      now.timestamp() != initial_inode_.timestamp() ||
      now.attributes() != initial_inode_.attributes())
    builder_.set_inode_info(now);
}

// Handles still in the table were never closed by the engine; each is logged and noted in the
// report. Entry 0 is removed first so that it is not counted among them, which also ends its
// reservation: no handle may be added afterwards.
void nv_remote_file_unit_t::drop_handles() {
  handles_.erase(0);
  for (const auto& [handle, entry] : handles_) {
    std::string line = "cleanup: Forgotten filehandle " + std::to_string(handle);
    NV_LOG(debug, line);
    builder_.log(nv_log_kind_t::error, line);
  }
  handles_.clear();
}

// An exact comparison with the current name. After a rename only the new name matches, and after a
// deletion none does.
bool nv_remote_file_unit_t::is_object(const char* name) const {
  return !deleted_ && name != nullptr && object_path_ == name;
}

bool nv_remote_file_unit_t::in_temp_dir(const char* name) const {
  const std::string mask = temp_mask();
  // The mask ends in the six characters mkstemp replaces.
  if (name == nullptr || mask.size() < 6) return false;
  // With a mask of /tmp/nvXXXXXX, names are compared on the prefix /tmp/nv. The size check above
  // keeps the subtraction from wrapping around.
  return std::strncmp(name, mask.data(), mask.size() - 6) == 0;
}

uint32_t nv_remote_file_unit_t::add_handle(access_t access, std::shared_ptr<nv_file_t> file) {
  if (handles_.size() >= kMostHandles) throw std::runtime_error("Too many open files");
  uint32_t handle = 0;
  // The map is ordered, so the first key that differs from the counter marks a gap: with 0, 1 and
  // 3 in use the result is 2. Entry 0 makes the numbering start at 1.
  for (const auto& [used, entry] : handles_) {
    if (used != handle) break;
    ++handle;
  }
  handles_[handle] = entry_t{0, access, std::move(file)};
  return handle;
}

// Handle 0 is in the map but has no file, hence its separate check. The reference stays valid
// until that handle is erased, even if others are added.
nv_remote_file_unit_t::entry_t& nv_remote_file_unit_t::entry(uint32_t handle) {
  auto found = handles_.find(handle);
  if (handle == 0 || found == handles_.end()) throw std::runtime_error("Bad file handle");
  return found->second;
}

std::shared_ptr<nv_file_t> nv_remote_file_unit_t::open_dense(const char* name, int flags) {
  int fd = ::open(name, flags | O_CLOEXEC, 0600);
  if (fd < 0) throw_path_errno("open", name);
  return std::make_shared<nv_dense_file_t>(fd);
}

uint32_t nv_remote_file_unit_t::create_file(const char* name) {
  if (is_object(name)) {
    // Creating the object means emptying it; the placeholder itself is kept, and the new handle
    // shares the sparse file with any others.
    sparse_->truncate(0);
    modified_ = true;
    return add_handle(access_t::read_write, sparse_);
  }
  if (!in_temp_dir(name)) not_supported(name);
  return add_handle(access_t::read_write, open_dense(name, O_CREAT | O_TRUNC | O_RDWR));
}

uint32_t nv_remote_file_unit_t::open_file(const char* name, uint32_t mode) {
  // Must precede the cast and the lookup in kFlags, as the mode is used as an index there. kFlags
  // follows the numbering of access_t.
  if (mode > 2) throw std::runtime_error("Invalid mode: " + std::to_string(mode));
  const auto access = static_cast<access_t>(mode);
  // The placeholder is opened for both reading and writing, so the access asked for is enforced
  // per handle in read_file and write_file.
  if (is_object(name)) return add_handle(access, sparse_);
  if (!in_temp_dir(name)) not_supported(name);
  static constexpr int kFlags[] = {O_RDONLY, O_WRONLY, O_RDWR};
  return add_handle(access, open_dense(name, kFlags[mode]));
}

uint32_t nv_remote_file_unit_t::open_tmp_file(char* name_buffer) {
  std::string name = temp_mask();
  // Replaces the last six characters of name in place, so name then holds the real file name.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw_path_errno("mkstemp", name.c_str());
  auto file = std::make_shared<nv_dense_file_t>(fd);
  if (name_buffer != nullptr) {
    // The copy includes the terminating zero, so the longest name that fits has 4095 characters.
    if (name.size() >= kTempNameCapacity) throw std::runtime_error("Temporary name too long");
    std::memcpy(name_buffer, name.c_str(), name.size() + 1);
  }
  return add_handle(access_t::read_write, std::move(file));
}

uint32_t nv_remote_file_unit_t::close_file(uint32_t handle) {
  // Called for its check alone: without it, closing handle 0 would free the reserved number.
  entry(handle);
  handles_.erase(handle);
  return 0;
}

uint32_t nv_remote_file_unit_t::read_file(uint32_t handle, void* buffer, uint32_t size) {
  entry_t& e = entry(handle);
  if (e.access == access_t::write) throw std::runtime_error("File has not been opened for reading");
  uint64_t n = e.file->read(buffer, size, e.position);
  // Advances by what was read, not by what was asked: if 5 of 10 bytes come back at position 95,
  // the next read starts at 100.
  e.position += n;
  return static_cast<uint32_t>(n);
}

uint32_t nv_remote_file_unit_t::write_file(uint32_t handle, const void* data, uint32_t size) {
  entry_t& e = entry(handle);
  if (e.access == access_t::read) throw std::runtime_error("File has not been opened for writing");
  e.file->write(data, size, e.position);
  e.position += size;
  // Writes to temporary files do not count as changes to the object.
  if (e.file == sparse_) modified_ = true;
  return size;
}

// All seeks end here, so this is the one place that refuses a negative offset. The end of the file
// is not a limit here.
uint32_t nv_remote_file_unit_t::seek(uint32_t handle, int64_t position) {
  if (position < 0) throw std::runtime_error("File offset is negative");
  entry(handle).position = static_cast<uint64_t>(position);
  return static_cast<uint32_t>(position);
}

uint32_t nv_remote_file_unit_t::seek_to_start(uint32_t handle) { return seek(handle, 0); }

uint32_t nv_remote_file_unit_t::seek_to_end(uint32_t handle) {
  return seek(handle, static_cast<int64_t>(entry(handle).file->size()));
}

uint32_t nv_remote_file_unit_t::seek_from_start(uint32_t handle, int32_t offset) {
  return seek(handle, offset);
}

uint32_t nv_remote_file_unit_t::seek_from_curr(uint32_t handle, int32_t offset) {
  // The sum is made in signed 64 bits so that a negative offset works: 100 with -30 gives 70,
  // while 20 with -30 gives -10 and is refused by seek.
  return seek(handle, static_cast<int64_t>(entry(handle).position) + offset);
}

uint32_t nv_remote_file_unit_t::seek_from_end(uint32_t handle, int32_t offset) {
  return seek(handle, static_cast<int64_t>(entry(handle).file->size()) + offset);
}

uint32_t nv_remote_file_unit_t::get_file_size(uint32_t handle) {
  return static_cast<uint32_t>(entry(handle).file->size());
}

uint32_t nv_remote_file_unit_t::set_file_size(uint32_t handle, uint32_t size) {
  entry_t& e = entry(handle);
  if (e.access == access_t::read) throw std::runtime_error("File has not been opened for writing");
  e.file->truncate(size);
  modified_ = true;
  return 0;
}

uint32_t nv_remote_file_unit_t::get_file_date_time(uint32_t handle, uint16_t* date,
                                                   uint16_t* time) {
  // Cleared first, so the caller finds zeros if the handle is bad or the conversion fails. Either
  // pointer may be null.
  if (date != nullptr) *date = 0;
  if (time != nullptr) *time = 0;
  uint16_t d = 0, t = 0;
  if (!dos_date_time(static_cast<time_t>(entry(handle).file->mtime()), d, t))
    throw_errno("localtime_r");
  if (date != nullptr) *date = d;
  if (time != nullptr) *time = t;
  return 0;
}

uint32_t nv_remote_file_unit_t::set_file_date_time(uint32_t handle, uint16_t date,
                                                   uint16_t time) {
  entry_t& e = entry(handle);
  const int64_t seconds = seconds_from(date, time);
  const int64_t now = e.file->mtime();
  // The packed time holds only even seconds, so a time of 12:00:31 can come back as 12:00:30. A
  // difference of one second is therefore taken as no change and the finer time is kept.
  if (seconds > now + 1 || seconds < now - 1) e.file->set_mtime(seconds);
  modified_ = true;
  return 0;
}

uint32_t nv_remote_file_unit_t::get_file_attrib(const char* name) {
  if (!is_object(name)) not_supported(name);
  // Starts as the value the client sent and is changed by set_file_attrib alone; the placeholder's
  // own attributes are not consulted.
  return attributes_;
}

uint32_t nv_remote_file_unit_t::set_file_attrib(const char* name, uint32_t attributes) {
  if (!is_object(name)) not_supported(name);
  // Only remembered here; report_changes passes it on at the end of the scan.
  attributes_ = attributes;
  return 0;
}

uint32_t nv_remote_file_unit_t::delete_file(const char* name) {
  if (is_object(name)) {
    // The placeholder is the client's; only the object is gone.
    deleted_ = true;
    return 0;
  }
  if (!in_temp_dir(name)) not_supported(name);
  if (::unlink(name) != 0) throw_path_errno("unlink", name);
  return 0;
}

uint32_t nv_remote_file_unit_t::rename_file(const char* from, const char* to) {
  if (!is_object(from) || to == nullptr) not_supported(from);
  // No file is moved here: later callbacks simply have to use the new name, and the inner unit is
  // told of it.
  object_path_ = to;
  inner_.on_rename(from, to);
  return 0;
}

uint32_t nv_remote_file_unit_t::print_packer(const char* name, uint32_t code) {
  return inner_.print_packer(name, static_cast<int>(code)) ? 1 : 0;
}

uint32_t nv_remote_file_unit_t::print_virus(const char* name, uint32_t type) {
  // Recorded before the client is asked, so the finding is in the builder whatever the client
  // answers.
  inner_.print_virus(name, static_cast<int>(type));
  // Inside an archive the client learns the findings from the report only.
  if (supported_.print_virus() && !builder_.is_archive())
    return nv_remote_shell_t::print_virus(name, type);
  return 0;
}

uint32_t nv_remote_file_unit_t::prompt_on(uint32_t prompt) {
  constexpr uint32_t kCurePrompt = 0;
  constexpr uint32_t kHostServingCure = 4;
  // Only the cure prompt can be answered locally, by the inner unit, and only when the client does
  // not take prompts or its host system is another one. Other prompts go to the client.
  if (prompt != kCurePrompt ||
      (supported_.prompt_on() && environment_.host_system() == kHostServingCure))
    return nv_remote_shell_t::prompt_on(prompt);
  return inner_.confirm_cure() ? 1 : 0;
}

uint32_t nv_remote_file_unit_t::print_str(const char* text_in) {
  if (shell_trace_ || text_in == nullptr) return 0;
  std::string_view rest(text_in);
  // "a\n\nb\n" gives the lines a, an empty one and b; the final newline adds no further line.
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string line(rest.substr(0, end));
    NV_LOG(debug, "NivexPrintStr: " + line);
    inner_.trace_line(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}

std::vector<nv::Region> nv_remote_file_unit_t::region_fault(const std::vector<nv::Region>& missing) {
  auto [rc, present] = nv_remote_shell_t::region_fault(missing);
  // The sparse file expects regions, not a return code, so a failed request leaves as an exception
  // through the read that needed the data.
  if (rc != 0) throw std::runtime_error("region_fault failed");
  return present;
}

void nv_remote_file_unit_t::region_update(uint64_t offset, const void* data, uint64_t size) {
  // The size is checked before the narrowing cast, which would otherwise announce a shorter region
  // than was written.
  if (size > std::numeric_limits<uint32_t>::max() ||
      nv_remote_shell_t::region_update(offset, data, static_cast<uint32_t>(size)) != 0)
    throw std::runtime_error("region_update failed");
}

}  // namespace nv
