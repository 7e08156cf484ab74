#pragma once
// A real block device for tests: a disk image file with an MBR partition
// table, attached to a free loop device with its partitions. Detached and
// removed by the destructor; the loop device is also set to clear itself
// when its last user closes it, so that a test process that dies does not
// leave it attached.
//
// Needs root and the loop driver; attach says why not otherwise, and tests
// skip with that text.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nv::test {

struct loop_partition_t {
  uint64_t start = 0;    // 512-byte sectors from the start of the disk
  uint64_t sectors = 0;  // length in 512-byte sectors
};

class loop_disk_t {
 public:
  // Writes an image of `sectors` 512-byte sectors at image_path (its bytes
  // taken from content where given, zeros elsewhere) with a partition table
  // listing partitions, and attaches it. Null with why_not set when this
  // machine cannot attach loop devices.
  static std::unique_ptr<loop_disk_t> attach(const std::string& image_path, uint64_t sectors,
                                             const std::vector<loop_partition_t>& partitions,
                                             std::string& why_not);
  ~loop_disk_t();
  loop_disk_t(const loop_disk_t&) = delete;
  loop_disk_t& operator=(const loop_disk_t&) = delete;

  // /dev/loopN
  const std::string& device() const { return device_; }
  // /dev/loopNpK, K counting from 1.
  std::string partition(int number) const;
  uint64_t sectors() const { return sectors_; }

  // Bytes of the whole disk, read and written through the device.
  std::string read(uint64_t offset, size_t length) const;
  void write(uint64_t offset, const std::string& bytes) const;

 private:
  loop_disk_t() = default;

  std::string image_;
  std::string device_;
  int fd_ = -1;  // the loop device, held open for the disk's life
  uint64_t sectors_ = 0;
  std::vector<std::string> made_nodes_;  // partition nodes created here
};

}  // namespace nv::test
