#pragma once
// The machine's disks as a boot-record scan request describes them, read
// from sysfs: every disk under <sys>/block with its size, logical sector size
// and partitions (start and size in 512-byte units). The geometry comes from
// the HDIO_GETGEO ioctl where the device answers it, else the customary 255
// heads and 63 sectors per track; cylinders always follow from the size.
//
// Reentrant; reads only.

#include <string>
#include <vector>

#include "disk.pb.h"

namespace nv {

// sys_root is "/sys" on a real machine and dev_root "/dev"; tests give their
// own trees. Disks of size 0 (unattached loop devices, empty drives) are left
// out. A device node is <dev_root>/<DEVNAME from uevent>.
std::vector<Disk> system_disks(const std::string& sys_root = "/sys",
                               const std::string& dev_root = "/dev");

// The path to ask the daemon for: the device node in disks that is the same
// block device as `device` (so a link such as /dev/disk/by-id/... names its
// disk), else `device` made absolute, for the daemon to refuse with a reason.
std::string boot_target(const std::string& device, const std::vector<Disk>& disks);

}  // namespace nv
