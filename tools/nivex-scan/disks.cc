/*
 * Walks <sys_root>/block and turns each entry of non-zero size into a Disk with its partitions,
 * then lets a user's device be matched against the node paths so found. The sysfs helpers answer
 * with an empty string, 0 or an empty list when something cannot be read, so a missing attribute
 * skips an entry or leaves a default and does not stop the listing. boot_target matches by device
 * number, not by name, and relies on the list from system_disks.
 */
#include "disks.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace nv {
namespace {

constexpr uint32_t kDefaultHeads = 255;
constexpr uint32_t kDefaultSectors = 63;

// The first line of a sysfs attribute, or "".
std::string attribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Empty text, text without a leading number and overflow make stoull throw; they all become 0,
// which system_disks takes as absent for the size and the sector size.
uint64_t number(const std::string& path) {
  try {
    return std::stoull(attribute(path));
  } catch (const std::exception&) {
    return 0;
  }
}

// The node name from the device's uevent, else the sysfs name ('!' stands
// for '/' there).
std::string node_name(const std::string& sys_dir, std::string name) {
  std::ifstream in(sys_dir + "/uevent");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("DEVNAME=", 0) == 0) return line.substr(8);
  std::replace(name.begin(), name.end(), '!', '/');
  return name;
}

std::vector<std::string> sorted_entries(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return names;
  while (const dirent* entry = ::readdir(d.get())) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  // readdir promises no order. The sort is by bytes, so sda10 comes before sda2.
  std::sort(names.begin(), names.end());
  return names;
}

void set_geometry(Disk& disk) {
  uint32_t heads = kDefaultHeads, sectors = kDefaultSectors;
  const int fd = ::open(disk.dev_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    hd_geometry geometry{};
    // Zero heads or sectors would divide by zero below. A device that cannot be opened keeps the
    // defaults too.
    if (::ioctl(fd, HDIO_GETGEO, &geometry) == 0 && geometry.heads != 0 && geometry.sectors != 0) {
      heads = geometry.heads;
      sectors = geometry.sectors;
    }
    ::close(fd);
  }
  disk.set_heads(heads);
  disk.set_sectors(sectors);
  // The ioctl's cylinder count is 16 bits wide; the size tells the truth.
  const uint64_t cylinders = disk.size() / (uint64_t{heads} * sectors);
  disk.set_cylinders(static_cast<uint32_t>(std::min<uint64_t>(cylinders, UINT32_MAX)));
}

// The device number of a block device node, or 0.
dev_t block_device(const std::string& path) {
  // stat follows symbolic links, so a link to a disk yields the disk's own number.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : 0;
}

}  // namespace

std::vector<Disk> system_disks(const std::string& sys_root, const std::string& dev_root) {
  std::vector<Disk> disks;
  const std::string block = sys_root + "/block";
  for (const auto& name : sorted_entries(block)) {
    const std::string dir = block + "/" + name;
    Disk disk;
    disk.set_size(number(dir + "/size"));
    if (disk.size() == 0) continue;
    disk.set_dev_path(dev_root + "/" + node_name(dir, name));
    const uint64_t sector_size = number(dir + "/queue/logical_block_size");
    if (sector_size != 0) disk.set_sector_size(static_cast<uint32_t>(sector_size));
    for (const auto& part : sorted_entries(dir)) {
      const std::string part_dir = dir + "/" + part;
      // A disk's directory also holds entries such as queue and holders, which have no start
      // attribute.
      if (attribute(part_dir + "/start").empty()) continue;  // not a partition
      Partition* partition = disk.add_partitions();
      partition->set_dev_path(dev_root + "/" + node_name(part_dir, part));
      partition->set_offset(number(part_dir + "/start"));
    }
    // Needs dev_path and size, both set above.
    set_geometry(disk);
    disks.push_back(std::move(disk));
  }
  return disks;
}

std::string boot_target(const std::string& device, const std::vector<Disk>& disks) {
  std::string absolute = device;
  if (absolute.empty() || absolute.front() != '/') {
    // getcwd allocates the buffer here, hence free as the deleter.
    std::unique_ptr<char, decltype(&free)> cwd(::getcwd(nullptr, 0), &free);
    absolute = std::string(cwd ? cwd.get() : "") + "/" + device;
  }
  const dev_t wanted = block_device(absolute);
  // Must come before the loop: nodes that are missing or not block devices also yield 0 and would
  // match.
  if (wanted == 0) return absolute;
  for (const auto& disk : disks) {
    if (block_device(disk.dev_path()) == wanted) return disk.dev_path();
    for (const auto& partition : disk.partitions())
      if (block_device(partition.dev_path()) == wanted) return partition.dev_path();
  }
  return absolute;
}

}  // namespace nv
