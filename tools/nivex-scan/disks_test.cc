/*
 * Builds a small sysfs-like tree in a temporary directory for each test and runs system_disks and
 * boot_target on it. The device root "/nodev" is meant not to exist, so no device opens, the
 * geometry falls back to its defaults and no path matches by device number.
 */
#include "disks.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>

namespace nv {
namespace {

namespace fs = boost::filesystem;

// A sysfs tree of two disks (one with two partitions, one with 4096-byte
// sectors and a name with '!') and an empty drive.
class DisksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part of the name keeps parallel runs out of each other's trees.
    root_ = fs::temp_directory_path() / fs::unique_path("nv-sys-%%%%-%%%%");
    put("block/sda/size", "2097152");
    put("block/sda/queue/logical_block_size", "512");
    put("block/sda/uevent", "MAJOR=8\nMINOR=0\nDEVNAME=sda\nDEVTYPE=disk");
    put("block/sda/sda1/start", "2048");
    put("block/sda/sda1/size", "4096");
    put("block/sda/sda1/uevent", "DEVNAME=sda1");
    put("block/sda/sda2/start", "6144");
    put("block/sda/sda2/size", "4096");
    put("block/sda/sda2/uevent", "DEVNAME=sda2");
    // A subdirectory without a start attribute, which must not be counted as a partition.
    put("block/sda/holders/.keep", "");
    // This disk has no uevent, so its node name must come from the directory name, with '!' turned
    // into '/'. Its size is 255 * 63 = 16065, exactly one cylinder.
    put("block/cciss!c0d0/size", "16065");
    put("block/cciss!c0d0/queue/logical_block_size", "4096");
    put("block/sr0/size", "0");
  }
  void TearDown() override { fs::remove_all(root_); }
  void put(const std::string& path, const std::string& text) {
    // ofstream creates the file but not its directories.
    fs::create_directories((root_ / path).parent_path());
    std::ofstream((root_ / path).string()) << text << "\n";
  }
  fs::path root_;
};

TEST_F(DisksTest, EveryDiskWithItsPartitionsSizeAndDefaultGeometry) {
  const std::vector<Disk> disks = system_disks(root_.string(), "/nodev");
  // Two, since sr0 has size 0; "cciss!c0d0" sorts before "sda" and so comes first.
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].dev_path(), "/nodev/cciss/c0d0");
  EXPECT_EQ(disks[0].sector_size(), 4096u);
  EXPECT_EQ(disks[0].size(), 16065u);
  EXPECT_EQ(disks[0].cylinders(), 1u);
  EXPECT_EQ(disks[0].partitions_size(), 0);

  const Disk& sda = disks[1];
  EXPECT_EQ(sda.dev_path(), "/nodev/sda");
  EXPECT_EQ(sda.size(), 2097152u);
  EXPECT_EQ(sda.sector_size(), 512u);
  EXPECT_EQ(sda.heads(), 255u);
  EXPECT_EQ(sda.sectors(), 63u);
  // 130 whole cylinders.
  EXPECT_EQ(sda.cylinders(), 2097152u / (255 * 63));
  ASSERT_EQ(sda.partitions_size(), 2);
  EXPECT_EQ(sda.partitions(0).dev_path(), "/nodev/sda1");
  EXPECT_EQ(sda.partitions(0).offset(), 2048u);
  EXPECT_EQ(sda.partitions(1).offset(), 6144u);
}

TEST_F(DisksTest, TargetThatIsNoKnownBlockDeviceIsSentAsGivenButAbsolute) {
  const std::vector<Disk> disks = system_disks(root_.string(), "/nodev");
  EXPECT_EQ(boot_target("/nodev/sda1", disks), "/nodev/sda1");
  EXPECT_EQ(boot_target("/etc/hostname", disks), "/etc/hostname");
  // A relative name is joined to the current directory before any lookup.
  EXPECT_EQ(boot_target("rel", disks), fs::current_path().string() + "/rel");
}

}  // namespace
}  // namespace nv
