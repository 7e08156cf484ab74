// The statistics a managed daemon sends once a second: queue groups, failed
// scans and client connections, as the configuration daemon receives them.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <utility>
#include <string>

#include "support/client.h"
#include "support/managed_fixture.h"
#include "support/scan_client.h"

namespace nv::test {
namespace {

namespace fs = boost::filesystem;

struct figures {
  uint64_t base = 0, in = 0, out = 0;
};

// Each period starts with what the one before left: base + in - out, per
// group and for the clients.
void expect_chained(const nv::SEAppStat& before, const nv::SEAppStat& after) {
  std::map<int, figures> groups;
  for (const nv::SEQueueStat& q : before.qstat()) groups[q.queue()] = {q.base(), q.in(), q.out()};
  for (const nv::SEQueueStat& q : after.qstat()) {
    const figures& f = groups[q.queue()];
    EXPECT_EQ(q.base(), f.base + f.in - f.out) << after.DebugString();
  }
  const nv::SEClientStat& c = before.nclients();
  EXPECT_EQ(after.nclients().base(), c.base() + c.in() - c.out()) << after.DebugString();
}

// The sums of a group over the periods, the base of the first period in which
// it appears, and checks that no other group appears.
figures group_sums(const std::vector<nv::SEAppStat>& stats, nv::SEQueueStat::Queue group) {
  figures sums;
  bool first = true;
  for (const nv::SEAppStat& stat : stats) {
    for (const nv::SEQueueStat& q : stat.qstat()) {
      EXPECT_EQ(q.queue(), group) << stat.DebugString();
      if (q.queue() != group) continue;
      if (first) sums.base = q.base();
      first = false;
      sums.in += q.in();
      sums.out += q.out();
    }
  }
  return sums;
}

bool quiet(const nv::SEAppStat& stat) {
  return stat.qstat_size() == 0 && stat.error_size() == 0 && stat.nclients().in() == 0 &&
         stat.nclients().out() == 0;
}

class StatisticsTest : public ManagedTest {
 protected:
  // The statistics from now until the figures of group reach in and out.
  std::vector<nv::SEAppStat> until_group(nv::SEQueueStat::Queue group, uint64_t in, uint64_t out) {
    uint64_t seen_in = 0, seen_out = 0;
    return stats_until([&](const nv::SEAppStat& stat) {
      for (const nv::SEQueueStat& q : stat.qstat()) {
        if (q.queue() != group) continue;
        seen_in += q.in();
        seen_out += q.out();
      }
      return seen_in >= in && seen_out >= out;
    });
  }
};

// Bases that load slowly: no statistics until the load ends, then a quiet
// period.
TEST_F(StatisticsTest, NothingBeforeTheBasesAreLoaded) {
  const fs::path bases = dir_ / "bases";
  fs::create_directories(bases);
  for (const char* name : {"nivex-test.vdb", "imported.vdb"}) {
    fs::copy_file(build_path(std::string("bases/") + name), bases / name);
  }
  const fs::path slow = bases / "nivex-test.vdb";
  write_file(slow, "NIVEX-SCRIPT\nsleep 2500\n" + read_file(slow));
  config_.set_virus_base_dir(bases.string());
  launch();
  ASSERT_TRUE(configd_->serve(config_, 1)) << configd_->daemon().err();
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(loaded_info());
  // The load took longer than two periods, and none was reported.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, std::chrono::seconds(2));
  for (const nv::SE2ConfigdMessage& message : configd_->messages()) {
    EXPECT_NE(message.tag(), message_t::MY_STAT_NOTIFICATION) << message.DebugString();
  }
  const std::vector<nv::SEAppStat> first = stats_until([](const nv::SEAppStat&) { return true; });
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(quiet(first[0])) << first[0].DebugString();
  EXPECT_EQ(first[0].nclients().base(), 0u);
}

// Scans of each priority land in their group; every scan that was queued
// was handed on within the periods that saw it.
TEST_F(StatisticsTest, ScansFillTheirGroups) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Just after a report: the three scans fall in one period unless the
  // machine stalls for a second, and then the sums still hold.
  stats_until([](const nv::SEAppStat&) { return true; });
  scan_client_t client(socket_path());
  const se::ScanFileRequest request = file_request(script("quick", "print hello\n"));
  for (int i = 0; i < 3; ++i) client.send(request, se::MEDIUM);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client.wait_any().complete);
  std::vector<nv::SEAppStat> medium = until_group(nv::SEQueueStat::MEDIUM, 3, 3);
  const figures sums = group_sums(medium, nv::SEQueueStat::MEDIUM);
  EXPECT_EQ(sums.base, 0u);
  EXPECT_EQ(sums.in, 3u);
  EXPECT_EQ(sums.out, 3u);
  for (size_t i = 1; i < medium.size(); ++i) expect_chained(medium[i - 1], medium[i]);

  // A HIGH and a LOW client scan, each of its own group.
  for (const auto& [priority, group] : {std::pair{se::HIGH, nv::SEQueueStat::HIGH},
                                        std::pair{se::LOW, nv::SEQueueStat::LOW}}) {
    SCOPED_TRACE(nv::SEQueueStat::Queue_Name(group));
    client.send(request, priority);
    EXPECT_TRUE(client.wait_any().complete);
    const figures one = group_sums(until_group(group, 1, 1), group);
    EXPECT_EQ(one.base, 0u);
    EXPECT_EQ(one.in, 1u);
    EXPECT_EQ(one.out, 1u);
  }
}

// A child crashing under a scan is reported once, with the scanned path.
TEST_F(StatisticsTest, EngineCrashIsAnError) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string crash = script("crash", "crash\n");
  scan_client_t client(socket_path());
  const scan_outcome outcome = client.scan(file_request(crash));
  ASSERT_TRUE(outcome.complete);
  EXPECT_EQ(outcome.report.error(), nv::SE_ENGINE_CRASH);
  const std::vector<nv::SEAppStat> stats =
      stats_until([](const nv::SEAppStat& stat) { return stat.error_size() > 0; });
  ASSERT_FALSE(stats.empty());
  ASSERT_EQ(stats.back().error_size(), 1) << stats.back().DebugString();
  EXPECT_EQ(stats.back().error(0).code(), nv::SE_ENGINE_CRASH);
  EXPECT_EQ(stats.back().error(0).path(), crash);
  // Reported once: the next period has no error.
  const auto next = stats_until([](const nv::SEAppStat&) { return true; });
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].error_size(), 0);
}

// Two clients connecting and one leaving: two in, one out, and one more
// at the start of the next period, which is quiet.
TEST_F(StatisticsTest, ClientConnectionsAreCounted) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<nv::SEAppStat> before = stats_until([](const nv::SEAppStat&) { return true; });
  ASSERT_EQ(before.size(), 1u);
  const uint64_t base = before[0].nclients().base() + before[0].nclients().in() -
                        before[0].nclients().out();
  auto staying = std::make_unique<client_t>(socket_path());
  {
    client_t leaving(socket_path());
    // Answered: both connections are set up.
    for (client_t* c : {staying.get(), &leaving}) {
      c->send(subscribe_info());
      EXPECT_TRUE(c->receive());
    }
  }
  uint64_t in = 0, out = 0;
  std::vector<nv::SEAppStat> stats = stats_until([&](const nv::SEAppStat& stat) {
    in += stat.nclients().in();
    out += stat.nclients().out();
    return in >= 2 && out >= 1;
  });
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(in, 2u);
  EXPECT_EQ(out, 1u);
  EXPECT_EQ(stats.front().nclients().base(), base);
  stats.insert(stats.begin(), before.back());
  for (size_t i = 1; i < stats.size(); ++i) expect_chained(stats[i - 1], stats[i]);

  const auto next = stats_until([](const nv::SEAppStat&) { return true; });
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(quiet(next[0])) << next[0].DebugString();
  EXPECT_EQ(next[0].nclients().base(), base + 1);
}

}  // namespace
}  // namespace nv::test
