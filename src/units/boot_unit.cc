#include "units/boot_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <stdexcept>

#include "common/log.h"
#include "common/scan_error.h"
#include "engine/client_identity.h"
#include "engine/engine_memory.h"
#include "units/engine_status.h"

namespace nv {
namespace {

namespace status = engine_status;

// The engine addresses the listed disks from this drive number on.
constexpr uint32_t kFirstDrive = 128;
// Sectors of a partition's boot record; a whole disk's is its first sector.
constexpr uint32_t kPartitionBootSectors = 16;
// The engine's boot type for a record read by linear address.
constexpr int32_t kBootTypeLba = -2;

using boot_buffer_t = std::vector<uint8_t, engine_allocator<uint8_t>>;

bool geometry_missing(const nv::Disk& disk) {
  return disk.heads() == 0 || disk.sectors() == 0 || disk.size() == 0 || disk.sector_size() == 0;
}

// The device must be a block device itself: a link to one is refused, so
// that what is scanned is what the client listed.
void check_device(const std::string& path) {
  if (path.empty() || path[0] != '/') throw SE_PATH_NOT_ABSOLUTE;
  struct stat st {};
  nv_as_client_t as;
  if (!as.ok() || ::lstat(path.c_str(), &st) != 0) {
    as.note_failure(path.c_str());
    throw stat_scan_error(errno);
  }
  if (!S_ISBLK(st.st_mode)) throw SE_FILE_NOT_BLOCK_DEVICE;
}

// Opens the device and makes sure it is a block device; -1 with errno set
// otherwise. Read-write first, for cures; read-only when that is refused.
// Non-blocking while opening, so that nothing listed can hold the scan.
// Opened with the client's rights: the kernel decides whether the client
// may read, or write, this disk.
int open_block_device(const std::string& path) {
  int fd = -1;
  {
    nv_as_client_t as;
    if (as.ok()) fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (as.ok() && fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) as.note_failure(path.c_str());
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    int flags = -1;
    if (!S_ISBLK(st.st_mode))
      errno = ENOTBLK;
    else if ((flags = ::fcntl(fd, F_GETFL)) >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
      return fd;
  }
  int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

nv_boot_unit_t::nv_boot_unit_t(nv_engine_api_t& engine, const se::ScanBootRequest& request,
                               nv_basic_digest_t& builder)
    : nv_unit_base_t(engine, builder),
      request_(request),
      descriptors_(static_cast<size_t>(request.disks_size()), -1) {}

nv_boot_unit_t::~nv_boot_unit_t() { close_descriptors(); }

void nv_boot_unit_t::run() {
  NV_LOG(info, "Boot scan " + quoted(request_.path()));
  guarded_run("BootScan error: ", "BootScan unrecoverable error: ", [this] { scan(); });
  close_descriptors();
}

nv_boot_unit_t::target_t nv_boot_unit_t::find_target() const {
  target_t target;
  for (const nv::Disk& disk : request_.disks()) {
    NV_LOG(debug, "BootScan: " + quoted(disk.dev_path()) + " chs=" +
                      std::to_string(disk.cylinders()) + "/" + std::to_string(disk.heads()) + "/" +
                      std::to_string(disk.sectors()) + " size=" + std::to_string(disk.size()) +
                      " sector_size=" + std::to_string(disk.sector_size()));
    // Every disk counts, also those after the target: the engine may ask
    // about any of them.
    if (geometry_missing(disk)) throw SE_UNEXPECTED_ERROR;
    if (target.disk == nullptr && disk.dev_path() == request_.path()) target.disk = &disk;
    for (const nv::Partition& partition : disk.partitions()) {
      NV_LOG(debug, "BootScan: " + quoted(partition.dev_path()) +
                        " offset=" + std::to_string(partition.offset()));
      if (target.disk != nullptr || partition.dev_path() != request_.path()) continue;
      target.offset = partition.offset() * 512;
      if (target.offset == 0) throw SE_UNEXPECTED_ERROR;
      target.disk = &disk;
    }
    if (target.disk == nullptr) ++target.index;
  }
  return target;
}

void nv_boot_unit_t::scan() {
  // A cure the engine could not do is reported when the client asked for one.
  builder_.set_cure_requested(request_.cure());
  const target_t target = find_target();
  // A partition is read through its whole disk, which the engine addresses.
  check_device(target.disk != nullptr ? target.disk->dev_path() : request_.path());
  if (target.disk == nullptr) throw SE_NON_SUPPORTED_DISK;
  const nv::Disk& disk = *target.disk;

  install();
  engine_.set_trace(request_.shell_trace());
  builder_.set_heuristic_analysis(request_.heuristic_analysis());
  int fd = descriptor(target.index);
  if (fd < 0) throw errno == EACCES || errno == EPERM ? SE_NO_ACCESS : SE_READ_ERROR;

  const uint32_t sector_size = disk.sector_size();
  const uint32_t length = (target.offset == 0 ? 1 : kPartitionBootSectors) * sector_size;
  boot_buffer_t buffer(length, 0);
  buffer.resize(read_boot_data(fd, buffer.data(), buffer.size(), target.offset));

  const uint64_t lba = target.offset / sector_size;
  // In 64 bits: a 32-bit product of a client's geometry can wrap to 0.
  const uint64_t per_cylinder = uint64_t{disk.heads()} * disk.sectors();
  const auto cylinder = static_cast<uint32_t>(lba / per_cylinder);
  const auto head = static_cast<uint32_t>((lba / disk.sectors()) % disk.heads());
  const auto sector = static_cast<uint32_t>(lba % disk.sectors() + 1);
  const auto drive = static_cast<uint32_t>(kFirstDrive + target.index);
  const auto lba_low = static_cast<uint32_t>(lba);
  const auto lba_high = static_cast<uint32_t>(lba >> 32);
  auto scan_pass = [&](bool cure) {
    uint32_t result = engine_.scan_boot_lba(cure, request_.heuristic_analysis(), buffer, drive,
                                            head, cylinder, sector, kBootTypeLba, lba_low, lba_high);
    apply_status(result, true);
    return result;
  };

  uint32_t result = scan_pass(request_.cure());
  if (result == nivex::kFailure || (result & status::changed) == 0) return;
  // The engine rewrote the record: what is on the disk now must scan clean.
  builder_.restart_object(request_.path().c_str());
  virus_printed_ = false;
  const size_t first_read = buffer.size();
  if (read_boot_data(fd, buffer.data(), first_read, target.offset) < first_read)
    throw SE_READ_ERROR;
  result = scan_pass(false);
  if (result != nivex::kFailure && (result & status::error_mask) == 0 && !virus_printed_)
    builder_.mark_cured();
}

size_t nv_boot_unit_t::read_boot_data(int fd, uint8_t* buffer, size_t length, uint64_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SE_READ_ERROR;
    if (n == 0) break;  // the device ends here
    done += static_cast<size_t>(n);
  }
  return done;
}

void nv_boot_unit_t::print_virus(const char* name, int type) {
  record_virus(name, type, "BootScan: Unknown virus type code=");
  virus_printed_ = true;
}

bool nv_boot_unit_t::print_packer(const char*, int) { return true; }

bool nv_boot_unit_t::confirm_cure() { return request_.cure(); }

const nv::Disk* nv_boot_unit_t::disk_of(uint32_t drive) const {
  // Unsigned: drives below 128 wrap far beyond the list.
  const uint32_t index = drive - kFirstDrive;
  if (index >= static_cast<uint32_t>(request_.disks_size())) {
    errno = ENODEV;
    return nullptr;
  }
  return &request_.disks(static_cast<int>(index));
}

uint32_t nv_boot_unit_t::chs_to_lba(const nv_disk_geometry_t& at, uint32_t heads,
                                    uint32_t sectors) {
  if (at.head >= heads || at.sector < 1 || at.sector > sectors)
    throw std::invalid_argument("bad CHS values");
  return (at.cylinder * heads + at.head) * sectors + at.sector - 1;
}

const nv::Disk* nv_boot_unit_t::disk_at(uint32_t drive, const nv_disk_geometry_t& at,
                                        uint32_t& lba) const {
  const nv::Disk* disk = disk_of(drive);
  if (disk == nullptr) return nullptr;
  try {
    lba = chs_to_lba(at, disk->heads(), disk->sectors());
  } catch (const std::invalid_argument&) {
    errno = EINVAL;
    return nullptr;
  }
  return disk;
}

bool nv_boot_unit_t::read_sect(uint32_t drive, const nv_disk_geometry_t& at, uint32_t count,
                               void* buffer) {
  uint32_t lba = 0;
  const nv::Disk* disk = disk_at(drive, at, lba);
  return disk != nullptr && read_sectors(*disk, drive - kFirstDrive, lba, count, buffer);
}

bool nv_boot_unit_t::write_sect(uint32_t drive, const nv_disk_geometry_t& at, uint32_t count,
                                const void* data) {
  uint32_t lba = 0;
  const nv::Disk* disk = disk_at(drive, at, lba);
  return disk != nullptr && write_sectors(*disk, drive - kFirstDrive, lba, count, data);
}

bool nv_boot_unit_t::read_sect_lba(uint32_t drive, uint32_t sector, uint32_t count, void* buffer) {
  const nv::Disk* disk = disk_of(drive);
  return disk != nullptr && read_sectors(*disk, drive - kFirstDrive, sector, count, buffer);
}

bool nv_boot_unit_t::write_sect_lba(uint32_t drive, uint32_t sector, uint32_t count,
                                    const void* data) {
  const nv::Disk* disk = disk_of(drive);
  return disk != nullptr && write_sectors(*disk, drive - kFirstDrive, sector, count, data);
}

uint64_t nv_boot_unit_t::disk_capacity(uint32_t drive) {
  const nv::Disk* disk = disk_of(drive);
  if (disk == nullptr || disk->sector_size() == 0) return 0;
  // size counts 512-byte units whatever the sector size. In 128 bits, so
  // that no size a client sends can wrap.
  const auto sectors =
      static_cast<uint64_t>(static_cast<unsigned __int128>(disk->size()) * 512 / disk->sector_size());
  return sectors == 0 ? 0 : sectors - 1;
}

bool nv_boot_unit_t::get_disk_info(uint32_t drive, uint32_t& heads, uint32_t& cylinders,
                                   uint32_t& sectors, uint32_t& sector_size) {
  const nv::Disk* disk = disk_of(drive);
  if (disk == nullptr) return false;
  heads = disk->heads();
  cylinders = disk->cylinders();
  sectors = disk->sectors();
  sector_size = disk->sector_size();
  return true;
}

uint32_t nv_boot_unit_t::get_hdd_num() { return static_cast<uint32_t>(request_.disks_size()); }

int nv_boot_unit_t::descriptor(size_t index) {
  int& fd = descriptors_[index];
  if (fd < 0) fd = open_block_device(request_.disks(static_cast<int>(index)).dev_path());
  return fd;
}

bool nv_boot_unit_t::read_sectors(const nv::Disk& disk, size_t index, uint64_t first,
                                  uint32_t count, void* buffer) {
  int fd = descriptor(index);
  if (fd < 0) return false;
  const uint64_t offset = first * disk.sector_size();
  const uint64_t length = uint64_t{count} * disk.sector_size();
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint64_t done = 0; done < length;) {
    ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENODATA;
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

bool nv_boot_unit_t::write_sectors(const nv::Disk& disk, size_t index, uint64_t first,
                                   uint32_t count, const void* data) {
  int fd = descriptor(index);
  if (fd < 0) return false;
  const uint64_t offset = first * disk.sector_size();
  const uint64_t length = uint64_t{count} * disk.sector_size();
  const auto* in = static_cast<const uint8_t*>(data);
  for (uint64_t done = 0; done < length;) {
    ssize_t n = ::pwrite(fd, in + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = 0;
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  // A cured boot record is on the disk before the engine is told so.
  return length == 0 || ::fdatasync(fd) == 0;
}

void nv_boot_unit_t::close_descriptors() noexcept {
  for (int& fd : descriptors_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace nv
