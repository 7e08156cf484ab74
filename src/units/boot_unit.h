#pragma once
// nv_boot_unit_t: scans the boot record of one disk (its first sector) or of
// one partition (its first 16 sectors). The client's request names the
// device and describes every disk of the machine; the daemon never probes
// geometry itself, so everything the engine learns about disks comes from
// that list, and the disk at index i is the engine's drive 128 + i.
//
// The regular scan job creates the unit with the engine API wrapper, the
// request and its report builder and calls run once on the scan thread; the
// slot operations are called by the callback layer on that thread while run
// is inside the engine. Devices are opened on first use, by run for the
// target and by the engine's sector callbacks for any listed disk, and all
// are closed when run ends. engine and builder must outlive the unit.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_api.h"
#include "se_client_ipc.pb.h"
#include "units/unit_base.h"

namespace nv {

class nv_boot_unit_t : public nv_unit_base_t {
 public:
  nv_boot_unit_t(nv_engine_api_t& engine, const se::ScanBootRequest& request,
                 nv_basic_digest_t& builder);
  ~nv_boot_unit_t() override;

  // Scans the boot record the request names; never throws. Call once.
  void run();

  void print_virus(const char* name, int type) override;
  // Packers in a boot record are not reported.
  bool print_packer(const char* name, int code) override;
  bool confirm_cure() override;

  bool read_sect(uint32_t drive, const nv_disk_geometry_t& at, uint32_t count,
                 void* buffer) override;
  bool write_sect(uint32_t drive, const nv_disk_geometry_t& at, uint32_t count,
                  const void* data) override;
  bool read_sect_lba(uint32_t drive, uint32_t sector, uint32_t count, void* buffer) override;
  bool write_sect_lba(uint32_t drive, uint32_t sector, uint32_t count, const void* data) override;
  // The number of the disk's last sector, in its own sector size; 0 for a
  // drive that is not listed.
  uint64_t disk_capacity(uint32_t drive) override;
  bool get_disk_info(uint32_t drive, uint32_t& heads, uint32_t& cylinders, uint32_t& sectors,
                     uint32_t& sector_size) override;
  uint32_t get_hdd_num() override;

  // The linear sector of {cylinder, head, sector} on a disk of that many
  // heads and sectors per track; throws std::invalid_argument ("bad CHS
  // values") for a head or sector outside the geometry. The cylinder is not
  // checked: the engine may address beyond the geometry the client gave.
  static uint32_t chs_to_lba(const nv_disk_geometry_t& at, uint32_t heads, uint32_t sectors);

 private:
  // The listed disk of an engine drive number, or null with errno ENODEV.
  const nv::Disk* disk_of(uint32_t drive) const;
  // The same, and the linear sector of at on it; null with errno EINVAL
  // for an address outside the disk's geometry.
  const nv::Disk* disk_at(uint32_t drive, const nv_disk_geometry_t& at, uint32_t& lba) const;
  void scan();
  // The disk of the request's path and its index; the byte offset of the
  // boot record on it (0 for a whole disk).
  struct target_t {
    const nv::Disk* disk = nullptr;
    size_t index = 0;
    uint64_t offset = 0;
  };
  target_t find_target() const;
  // Reads what the device has of length bytes at offset; throws SE_READ_ERROR.
  static size_t read_boot_data(int fd, uint8_t* buffer, size_t length, uint64_t offset);
  // The disk's device, opened on first use: -1 with errno set when it cannot
  // be opened as a block device. The one place where a listed device is opened.
  int descriptor(size_t index);
  bool read_sectors(const nv::Disk& disk, size_t index, uint64_t first, uint32_t count,
                    void* buffer);
  bool write_sectors(const nv::Disk& disk, size_t index, uint64_t first, uint32_t count,
                     const void* data);
  void close_descriptors() noexcept;

  const se::ScanBootRequest request_;
  std::vector<int> descriptors_;  // per listed disk, -1 while not open
  bool virus_printed_ = false;
};

}  // namespace nv
