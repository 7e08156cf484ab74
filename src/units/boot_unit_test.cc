// The boot unit's disk arithmetic and sector access, called as the engine's
// callbacks call it. Scans through the daemon are in tests/boot_scan_test.cc.
#include "units/boot_unit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "engine/callback_test_util.h"
#include "support/loop_disk.h"
#include "units/digest.h"

namespace nv {
namespace {

// The rows share one geometry, 255 heads and 63 sectors per track, so a cylinder holds 16065
// sectors. Row 0/32/33 gives (0 * 255 + 32) * 63 + 33 - 1 = 2048.
TEST(BootUnitChs, ConvertsInsideTheGeometryAndRefusesOutside) {
  struct row_t {
    nv_disk_geometry_t at;  // cylinder, head, sector
    // Signed and wider than the uint32_t result, so that -1 can't collide with a real sector
    // number.
    int64_t lba;            // -1: refused
  };
  const row_t rows[] = {
      {{0, 0, 1}, 0},
      {{0, 32, 33}, 2048},
      {{0, 0, 63}, 62},  // the last sector of a track
      {{1, 0, 1}, 255 * 63},
      {{5000, 0, 1}, 5000 * 255 * 63},  // cylinders are not checked
      {{0, 0, 0}, -1},                  // sectors count from 1
      {{0, 0, 64}, -1},
      {{0, 255, 1}, -1},
  };
  for (const auto& row : rows) {
    const std::string where = std::to_string(row.at.cylinder) + "/" + std::to_string(row.at.head) +
                              "/" + std::to_string(row.at.sector);
    if (row.lba < 0) {
      EXPECT_THROW(nv_boot_unit_t::chs_to_lba(row.at, 255, 63), std::invalid_argument) << where;
    } else {
      EXPECT_EQ(nv_boot_unit_t::chs_to_lba(row.at, 255, 63), row.lba) << where;
    }
  }
}

class BootUnitTest : public ::testing::Test {
 protected:
  // size counts 512-byte units whatever sector_size is. The geometry has no zero in it, because
  // find_target refuses a request in which any disk lacks heads, sectors, size or sector size.
  static nv::Disk disk(const std::string& dev_path, uint64_t size, uint32_t sector_size) {
    nv::Disk d;
    d.set_dev_path(dev_path);
    d.set_cylinders(1);
    d.set_heads(255);
    d.set_sectors(63);
    d.set_size(size);
    d.set_sector_size(sector_size);
    return d;
  }
  // The unit keeps its own copy of the request, so the local one may go. A second call in the same
  // test destroys the earlier unit and leaves its reference dangling.
  nv_boot_unit_t& unit(const std::vector<nv::Disk>& disks) {
    se::ScanBootRequest request;
    // Matches no listed disk, so run stops at the device check while the sector calls still reach
    // the list.
    request.set_path("/dev/none-such");
    for (const auto& d : disks) *request.add_disks() = d;
    unit_ = std::make_unique<nv_boot_unit_t>(api_, request, digest_);
    return *unit_;
  }

  nv_engine_api_t api_;  // never opened: the slot operations do not reach the engine
  nv_digest_t digest_{"/dev/none", true, nv_component_info_t{}, false, false, false};
  // Declared last so that it is destroyed first: the unit refers to api_ and digest_, which must
  // outlive it.
  std::unique_ptr<nv_boot_unit_t> unit_;
};

TEST_F(BootUnitTest, DrivesCountFrom128AndOnlyListedDisksAnswer) {
  // The second disk has 4096-byte sectors; its size still counts 512-byte units.
  nv_boot_unit_t& u = unit({disk("/dev/a", 8192, 512), disk("/dev/b", 80000, 4096)});
  EXPECT_EQ(u.get_hdd_num(), 2u);
  EXPECT_EQ(u.disk_capacity(128), 8191u);
  // 80000 * 512 / 4096 = 10000 sectors, and the last one is 9999.
  EXPECT_EQ(u.disk_capacity(129), 9999u);
  uint32_t heads = 0, cylinders = 0, sectors = 0, sector_size = 0;
  ASSERT_TRUE(u.get_disk_info(129, heads, cylinders, sectors, sector_size));
  EXPECT_EQ(std::vector<uint32_t>({heads, cylinders, sectors, sector_size}),
            std::vector<uint32_t>({255, 1, 63, 4096}));

  char buffer[512];
  // Both ends of the range: 0 and 127 wrap to huge unsigned indexes, while 130 gives index 2, one
  // past the two listed disks.
  for (uint32_t drive : {0u, 127u, 130u}) {
    EXPECT_EQ(u.disk_capacity(drive), 0u) << drive;
    EXPECT_FALSE(u.get_disk_info(drive, heads, cylinders, sectors, sector_size)) << drive;
    errno = 0;
    EXPECT_FALSE(u.read_sect_lba(drive, 0, 1, buffer)) << drive;
    EXPECT_EQ(errno, ENODEV) << drive;
    errno = 0;
    EXPECT_FALSE(u.write_sect(drive, {0, 0, 1}, 1, buffer)) << drive;
    EXPECT_EQ(errno, ENODEV) << drive;
  }
  errno = 0;
  EXPECT_FALSE(u.read_sect(128, {0, 0, 0}, 1, buffer));
  EXPECT_EQ(errno, EINVAL) << "a refused address never reaches the device";
}

TEST_F(BootUnitTest, ListedFileThatIsNoBlockDeviceIsRefused) {
  test::scratch_dir_t dir;
  const std::string plain = dir / "plain.img";
  std::ofstream(plain) << std::string(4096, 'x');
  nv_boot_unit_t& u = unit({disk(plain, 8, 512)});
  char buffer[512];
  errno = 0;
  EXPECT_FALSE(u.read_sect_lba(128, 0, 1, buffer));
  EXPECT_EQ(errno, ENOTBLK);
  // The failed open left the descriptor at -1, so this call opens the file again and meets the
  // same refusal.
  EXPECT_FALSE(u.write_sect_lba(128, 0, 1, buffer));
  EXPECT_EQ(errno, ENOTBLK);
}

TEST_F(BootUnitTest, SectorsAreReadAndWrittenOnTheDevice) {
  test::scratch_dir_t dir;
  std::string why_not;
  auto loop = test::loop_disk_t::attach(dir / "disk.img", 128, {}, why_not);
  if (!loop) GTEST_SKIP() << "no loop devices here: " << why_not;
  nv_boot_unit_t& u = unit({disk(loop->device(), 128, 512)});

  const std::string data(1024, 'S');
  // Sectors 62 and 63 lie on either side of a track boundary, so the CHS read below must run on
  // into the next head's track.
  ASSERT_TRUE(u.write_sect_lba(128, 62, 2, data.data()));
  std::string back(1024, '\0');
  ASSERT_TRUE(u.read_sect(128, {0, 0, 63}, 2, back.data()));  // CHS 0/0/63 is sector 62
  EXPECT_EQ(back, data);
  EXPECT_TRUE(u.read_sect_lba(128, 0, 0, back.data())) << "nothing asked, nothing read";
  errno = 0;
  // Sector 127 is read in full, then pread returns 0 and the whole call fails: a short read is
  // never reported as success.
  EXPECT_FALSE(u.read_sect_lba(128, 127, 2, back.data())) << "the device ends after one";
  EXPECT_EQ(errno, ENODATA);
  u.run();  // refuses the missing path, and closes what the sector calls opened
  EXPECT_EQ(loop->read(62 * 512, 1024), data);
}

}  // namespace
}  // namespace nv
