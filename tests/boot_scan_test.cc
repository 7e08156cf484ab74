// Boot-record scans through the running daemon, on real block devices: disk
// images with a partition table attached to loop devices. The disks are
// detached at the end of every test, also a failed one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "support/loop_disk.h"
#include "support/scan_fixture.h"

namespace nv::test {
namespace {

// The reference base's boot-record marker; its cure zeroes it.
const std::string kBootMarker = "NIVEX-BOOT-MARKER";

constexpr uint64_t kSector = 512;
// The second disk: a partition at 2048, and one so near the end of the disk
// that its 16-sector boot record is cut to 4 sectors.
constexpr uint64_t kDiskSectors = 8192;
constexpr uint64_t kPartitionStart = 2048;
constexpr uint64_t kShortStart = kDiskSectors - 4;

class BootScanTest : public ScanDaemonTest {
 protected:
  void SetUp() override {
    ScanDaemonTest::SetUp();
    std::string why_not;
    first_ = loop_disk_t::attach(path_of("first.img"), 4096, {}, why_not);
    if (first_)
      second_ = loop_disk_t::attach(path_of("second.img"), kDiskSectors,
                                    {{kPartitionStart, 4096}, {kShortStart, 4}}, why_not);
    if (!second_) GTEST_SKIP() << "no loop devices here: " << why_not;
    daemon_options options;
    options.engine = engine();
    start_daemon(options);
    client_ = std::make_unique<scan_client_t>(socket_path());
  }
  void TearDown() override {
    if (client_) {
      EXPECT_TRUE(client_->strays().empty()) << client_->strays()[0].DebugString();
    }
    client_.reset();
    ScanDaemonTest::TearDown();
    second_.reset();
    first_.reset();
  }
  virtual engine_kind engine() const { return engine_kind::elf; }

  // Both disks as a client describes them: no partitions on the first; the
  // second with the usual 255 heads and 63 sectors per track.
  static nv::Disk describe(const loop_disk_t& disk, int partitions) {
    nv::Disk d;
    d.set_dev_path(disk.device());
    d.set_heads(255);
    d.set_sectors(63);
    d.set_cylinders(static_cast<uint32_t>(disk.sectors() / (255 * 63) + 1));
    d.set_size(disk.sectors());
    const uint64_t starts[] = {kPartitionStart, kShortStart};
    for (int i = 0; i < partitions; ++i) {
      nv::Partition* p = d.add_partitions();
      p->set_dev_path(disk.partition(i + 1));
      p->set_offset(starts[i]);
    }
    return d;
  }
  se::ScanBootRequest request(const std::string& path) const {
    se::ScanBootRequest r;
    r.set_path(path);
    *r.add_disks() = describe(*first_, 0);
    *r.add_disks() = describe(*second_, 2);
    r.set_shell_trace(true);
    return r;
  }
  nv::ScanReport scan(const se::ScanBootRequest& r) {
    const scan_outcome outcome = client_->scan(r);
    EXPECT_TRUE(outcome.complete) << r.path() << ": no result; log tail:\n" << tail(log_->text());
    EXPECT_EQ(outcome.tag, se::ServerMessage::SCAN_BOOT_RESULT);
    EXPECT_TRUE(outcome.infos.empty()) << "a boot scan sends no progress";
    EXPECT_TRUE(outcome.report.boot());
    EXPECT_EQ(outcome.report.object(), r.path());
    return outcome.report;
  }
  // The report's trace line of the engine's boot-record call, or "".
  static std::string boot_call(const nv::ScanReport& report) {
    for (const auto& line : report.log())
      if (line.find("-> scan_boot_lba: ") != std::string::npos) return line;
    return {};
  }

  std::unique_ptr<loop_disk_t> first_;
  std::unique_ptr<loop_disk_t> second_;
  std::unique_ptr<scan_client_t> client_;
};

std::vector<std::string> viruses(const nv::ScanReport& report) {
  std::vector<std::string> out;
  for (const auto& v : report.virus()) out.push_back(v.name() + "/" + nv::VirusType_Name(v.type()));
  return out;
}

TEST_F(BootScanTest, CleanDiskAndPartitionReachTheEngineWithTheirAddresses) {
  struct row_t {
    std::string path;
    std::string call;  // the arguments the engine must see
  };
  const row_t rows[] = {
      {first_->device(),
       "size=512 drive=128 head=0 cylinder=0 sector=1 bootType=4294967294 lba_low=0 lba_high=0"},
      {second_->partition(1),
       "size=8192 drive=129 head=32 cylinder=0 sector=33 bootType=4294967294 lba_low=2048 "
       "lba_high=0"},
      // 16 sectors asked for, 4 left on the device.
      {second_->partition(2),
       "size=2048 drive=129 head=129 cylinder=0 sector=62 bootType=4294967294 lba_low=8188 "
       "lba_high=0"},
  };
  for (const auto& row : rows) {
    const nv::ScanReport report = scan(request(row.path));
    EXPECT_EQ(report.virus_size(), 0) << row.path;
    EXPECT_FALSE(report.has_error()) << row.path << ": " << report.error();
    EXPECT_NE(boot_call(report).find(row.call), std::string::npos)
        << row.path << ": " << boot_call(report);
  }
}

TEST_F(BootScanTest, InfectedPartitionIsLeftAloneOrCuredAndVerified) {
  const uint64_t record = kPartitionStart * kSector;
  second_->write(record + 100, kBootMarker);
  const std::string before = second_->read(0, kDiskSectors * kSector);

  nv::ScanReport report = scan(request(second_->partition(1)));
  EXPECT_EQ(viruses(report), std::vector<std::string>{"Nivex-Test.Boot/SE_KNOWN_VIRUS"});
  EXPECT_FALSE(report.cured());
  EXPECT_TRUE(second_->read(0, kDiskSectors * kSector) == before)
      << "without cure the device is unchanged";

  se::ScanBootRequest cure = request(second_->partition(1));
  cure.set_cure(true);
  report = scan(cure);
  EXPECT_EQ(viruses(report), std::vector<std::string>{"Nivex-Test.Boot/SE_KNOWN_VIRUS"});
  EXPECT_TRUE(report.cured()) << report.DebugString();
  EXPECT_FALSE(report.has_error()) << report.error();
  EXPECT_EQ(second_->read(record + 100, kBootMarker.size()), std::string(kBootMarker.size(), '\0'));
  std::string expected = before;
  std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(record + 100), kBootMarker.size(), '\0');
  EXPECT_TRUE(second_->read(0, kDiskSectors * kSector) == expected)
      << "the cure changed only the marker";

  // Now clean: nothing to cure.
  report = scan(cure);
  EXPECT_EQ(report.virus_size(), 0);
  EXPECT_FALSE(report.cured());
}

TEST_F(BootScanTest, RefusedRequestsNeverReachTheEngine) {
  const std::string link = path_of("disk-link");
  ASSERT_EQ(::symlink(second_->device().c_str(), link.c_str()), 0);
  const std::string plain = file("plain.img", std::string(4096, 'x'));
  auto listed = [this](const std::string& path, const std::string& dev_path) {
    se::ScanBootRequest r = request(path);
    r.mutable_disks(1)->set_dev_path(dev_path);
    return r;
  };
  se::ScanBootRequest unlisted = request(first_->device());
  unlisted.mutable_disks()->DeleteSubrange(0, 1);
  se::ScanBootRequest no_disks = request(first_->device());
  no_disks.clear_disks();
  se::ScanBootRequest no_heads = request(first_->device());
  no_heads.mutable_disks(1)->set_heads(0);  // a disk after the target counts too
  se::ScanBootRequest missing = request(path_of("no-such-disk"));

  struct row_t {
    const char* name;
    se::ScanBootRequest request;
    ScanError error;
  };
  const row_t rows[] = {
      {"relative path", request(second_->device().substr(1)), SE_PATH_NOT_ABSOLUTE},
      {"symbolic link", listed(link, link), SE_FILE_NOT_BLOCK_DEVICE},
      {"regular file", listed(plain, plain), SE_FILE_NOT_BLOCK_DEVICE},
      {"missing device", missing, SE_FILE_NOT_FOUND},
      {"block device not listed", unlisted, SE_NON_SUPPORTED_DISK},
      {"empty disk list", no_disks, SE_NON_SUPPORTED_DISK},
      {"heads 0", no_heads, SE_UNEXPECTED_ERROR},
  };
  for (const auto& row : rows) {
    const nv::ScanReport report = scan(row.request);
    EXPECT_EQ(report.error(), row.error) << row.name;
    EXPECT_EQ(boot_call(report), "") << row.name << ": the engine was called";
    EXPECT_EQ(report.virus_size(), 0) << row.name;
  }
}

// The scripted engine takes its orders from the boot record itself.
class ScriptedBootScanTest : public BootScanTest {
 protected:
  engine_kind engine() const override { return engine_kind::scripted; }
  nv::ScanReport scan_script(const std::string& script, bool cure) {
    std::string record = "NIVEX-SCRIPT\n" + script;
    record.resize(16 * kSector, '\0');
    second_->write(kPartitionStart * kSector, record);
    se::ScanBootRequest r = request(second_->partition(1));
    r.set_cure(cure);
    return scan(r);
  }
  // The results the script's callbacks got, "callback N: 0x..." in order.
  static std::vector<std::string> callback_results(const nv::ScanReport& report) {
    std::vector<std::string> out;
    for (const auto& line : report.log()) {
      const std::string mark = "NivexPrintStr: callback ";
      const auto at = line.find(mark);
      if (at != std::string::npos) out.push_back(line.substr(at + mark.size()));
    }
    return out;
  }
};

TEST_F(ScriptedBootScanTest, VerificationThatStillFindsAVirusIsNotACure) {
  // Every pass prints the virus and says the record changed: one
  // verification pass only, and no cure.
  const nv::ScanReport report = scan_script("virus Odd.Boot 3\nchanged\n", true);
  EXPECT_EQ(viruses(report), std::vector<std::string>{"Odd.Boot/SE_UNKNOWN_VIRUS"});
  EXPECT_FALSE(report.cured());
  const auto calls = std::count_if(report.log().begin(), report.log().end(), [](const auto& line) {
    return line.find("-> scan_boot_lba: ") != std::string::npos;
  });
  EXPECT_EQ(calls, 2) << "the first pass and one verification";
  EXPECT_TRUE(log_->wait_for_anywhere("BootScan: Unknown virus type code=3"));
}

TEST_F(ScriptedBootScanTest, DiskCallbacksAnswerFromTheListAndTheDevices) {
  // Drive numbers, geometry and sector reads as the engine asks for them.
  const nv::ScanReport report = scan_script(
      "callback 25\n"                         // number of hard disks
      "callback 24 127 s:a s:b s:c s:d\n"     // drive 127: not listed
      "callback 24 130 s:a s:b s:c s:d\n"     // 128 + number of disks: not listed
      "callback 22 129 0 0 63 1 s:buffer\n"   // last sector of the first track
      "callback 22 129 0 0 64 1 s:buffer\n"   // beyond the track
      "callback 22 129 255 0 1 1 s:buffer\n"  // head beyond the geometry
      "callback 56 129 8191 1 s:buffer\n"     // the disk's last sector
      "callback 56 129 8192 1 s:buffer\n",    // beyond the device
      false);
  EXPECT_EQ(callback_results(report),
            (std::vector<std::string>{"0: 0x2", "1: 0xffffffff", "2: 0xffffffff", "3: 0x0",
                                      "4: 0xffffffff", "5: 0xffffffff", "6: 0x0",
                                      "7: 0xffffffff"}));
  EXPECT_FALSE(report.has_error()) << report.error();
}

}  // namespace
}  // namespace nv::test
