/*
 * Builds a disk image with a partition table, binds it to a loop device and makes sure that each
 * partition has a kernel entry and a device node. attach fills a loop_disk_t step by step, and the
 * destructor undoes whatever was reached, so an early return or a throw needs no cleanup of its
 * own. A machine that cannot provide the device gives null with why_not; an image file that cannot
 * be created or written throws. Reads and writes go through the device descriptor, not the image
 * file.
 */
#include "support/loop_disk.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace nv::test {
namespace {

// Reads errno, so it has to run before another system call can change it.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// A closed descriptor whatever way the function is left.
struct fd_guard_t {
  int fd;
  ~fd_guard_t() {
    if (fd >= 0) ::close(fd);
  }
};

// Lowest byte first, whatever the host's order: 2048 (0x800) is stored as 00 08 00 00.
void put_le32(std::string& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
}

// The first sector: four primary partitions at most, type 0x83, LBA only.
std::string master_boot_record(const std::vector<loop_partition_t>& partitions) {
  std::string mbr(512, '\0');
  for (size_t i = 0; i < partitions.size() && i < 4; ++i) {
    // The table starts at byte 446 with 16 bytes an entry: the second entry is at 462, its type at
    // 466, its start at 470 and its length at 474.
    const size_t entry = 446 + 16 * i;
    mbr[entry + 4] = static_cast<char>(0x83);
    put_le32(mbr, entry + 8, static_cast<uint32_t>(partitions[i].start));
    put_le32(mbr, entry + 12, static_cast<uint32_t>(partitions[i].sectors));
  }
  // The kernel's MBR parser ignores a sector that does not end in this signature.
  mbr[510] = static_cast<char>(0x55);
  mbr[511] = static_cast<char>(0xAA);
  return mbr;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Binds the image to a free loop device; -1 with why_not set otherwise.
int bind_free_loop(int image, std::string& device, std::string& why_not) {
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    why_not = failed("cannot open /dev/loop-control (no loop driver or no permission)");
    return -1;
  }
  fd_guard_t control_guard{control};
  // Another process may take the free device between the two calls.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // This only names a free device and reserves nothing; the device is taken by LOOP_CONFIGURE
    // below.
    int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      why_not = failed("LOOP_CTL_GET_FREE");
      return -1;
    }
    device = "/dev/loop" + std::to_string(number);
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      why_not = failed("cannot open " + device);
      return -1;
    }
    loop_config config{};
    config.fd = static_cast<uint32_t>(image);
    // PARTSCAN lets the device have partitions and scans for them. AUTOCLEAR detaches it at the
    // last close, so the caller must keep the returned descriptor open.
    config.info.lo_flags = LO_FLAGS_PARTSCAN | LO_FLAGS_AUTOCLEAR;
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) return fd;
    // Saved because close may change errno, which the test and the message below depend on.
    int err = errno;
    ::close(fd);
    // EBUSY means another process configured this device first, so the loop asks for a new number;
    // other errors end the search.
    if (err != EBUSY) {
      errno = err;
      why_not = failed("LOOP_CONFIGURE " + device);
      return -1;
    }
  }
  why_not = "no free loop device stayed free";
  return -1;
}

}  // namespace

std::unique_ptr<loop_disk_t> loop_disk_t::attach(const std::string& image_path, uint64_t sectors,
                                                 const std::vector<loop_partition_t>& partitions,
                                                 std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "attaching loop devices needs root";
    return nullptr;
  }
  std::unique_ptr<loop_disk_t> disk(new loop_disk_t);
  disk->image_ = image_path;
  disk->sectors_ = sectors;
  int image = ::open(image_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (image < 0) throw std::runtime_error(failed("cannot create " + image_path));
  fd_guard_t image_guard{image};
  const std::string mbr = master_boot_record(partitions);
  // The image gets its full size before it is bound, since the device takes its size from the
  // file. 2048 sectors make 1048576 bytes, all zero after the first sector.
  if (::ftruncate(image, static_cast<off_t>(sectors * 512)) != 0 ||
      ::pwrite(image, mbr.data(), mbr.size(), 0) != static_cast<ssize_t>(mbr.size()))
    throw std::runtime_error(failed("cannot write " + image_path));
  // The loop driver holds its own reference to the image, so image_guard may close this descriptor
  // on return.
  disk->fd_ = bind_free_loop(image, disk->device_, why_not);
  if (disk->fd_ < 0) return nullptr;

  // Kernels without the MBR parser find no partitions by themselves; they
  // are then added as partx does.
  for (size_t i = 0; i < partitions.size(); ++i) {
    const int number = static_cast<int>(i + 1);
    // substr(5) drops "/dev/": for /dev/loop7 the first partition is loop7p1.
    const std::string name = disk->device_.substr(5) + "p" + std::to_string(number);
    const std::string sys = "/sys/block/" + disk->device_.substr(5) + "/" + name;
    // A partition the kernel already found is left alone, because adding it again would fail.
    if (!exists(sys)) {
      blkpg_partition part{};
      // BLKPG counts in bytes: a start at sector 2048 becomes 1048576.
      part.start = static_cast<long long>(partitions[i].start * 512);
      part.length = static_cast<long long>(partitions[i].sectors * 512);
      part.pno = number;
      blkpg_ioctl_arg arg{};
      arg.op = BLKPG_ADD_PARTITION;
      arg.datalen = sizeof part;
      arg.data = &part;
      if (::ioctl(disk->fd_, BLKPG, &arg) != 0) {
        why_not = failed("cannot add partition " + name);
        return nullptr;
      }
    }
    // Without devtmpfs nobody makes the node.
    const std::string node = disk->partition(number);
    if (!exists(node)) {
      unsigned major_number = 0, minor_number = 0;
      // The sysfs file holds the device numbers as major:minor, so the colon is read into a
      // variable of its own.
      std::ifstream dev(sys + "/dev");
      char colon = 0;
      if (!(dev >> major_number >> colon >> minor_number) ||
          ::mknod(node.c_str(), S_IFBLK | 0600, makedev(major_number, minor_number)) != 0) {
        why_not = failed("no device node " + node);
        return nullptr;
      }
      // Only nodes made here are recorded, so the destructor leaves those of the system alone.
      disk->made_nodes_.push_back(node);
    }
  }
  return disk;
}

loop_disk_t::~loop_disk_t() {
  if (fd_ >= 0) {
    // Detaches now, or when the last other user closes it.
    ::ioctl(fd_, LOOP_CLR_FD);
    ::close(fd_);
  }
  for (const auto& node : made_nodes_) ::unlink(node.c_str());
  if (!image_.empty()) ::unlink(image_.c_str());
}

std::string loop_disk_t::partition(int number) const {
  return device_ + "p" + std::to_string(number);
}

std::string loop_disk_t::read(uint64_t offset, size_t length) const {
  std::string bytes(length, '\0');
  ssize_t n = ::pread(fd_, bytes.data(), length, static_cast<off_t>(offset));
  if (n < 0) throw std::runtime_error(failed("cannot read " + device_));
  // A read that crosses the end of the disk returns fewer bytes, and one that starts at the end
  // returns an empty string.
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

void loop_disk_t::write(uint64_t offset, const std::string& bytes) const {
  if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
          static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd_) != 0)
    throw std::runtime_error(failed("cannot write " + device_));
}

}  // namespace nv::test
