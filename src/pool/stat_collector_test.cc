/*
 * These tests run the collector against a real dispatcher and event loop, with a fake daemon whose
 * signals the tests emit by hand. The pool gives out no children, so jobs stay queued and the
 * queue figures are predictable. Each report is a real one-second timer period, and the sink keeps
 * a copy of it for the checks.
 */
#include "pool/stat_collector.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/kernel.h"
#include "pool/dispatcher.h"
#include "pool/fork_tie.h"
#include "pool/test_jobs.h"
#include "support/fake_daemon.h"

namespace nv {
namespace {

using test::fake_client_t;
using test::fake_daemon_t;
using test::fake_pool_t;
using test::fake_session_t;

// Calls fill at once, while the period's counters are still unrolled, and stores the finished
// message.
class recording_sink_t : public nv_stat_sink_t {
 public:
  void send_statistics(const fill_t& fill) override {
    SEAppStat stat;
    fill(stat);
    sent.push_back(stat);
  }
  std::vector<SEAppStat> sent;
};

// The smallest request a job accepts here: a serial, a priority that selects the queue, and the
// file request that matches the tag.
se::ClientMessage scan(se::Priority priority) {
  se::ClientMessage message;
  message.set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
  message.set_serial(1);
  message.set_priority(priority);
  message.mutable_scan_file_request()->set_path("/scanned");
  return message;
}

class StatCollectorTest : public ::testing::Test {
 protected:
  // With a limit of zero acquire_child() returns null, so creating a job queues it but cannot
  // start it.
  StatCollectorTest() { pool_.limit = 0; }

  // Runs the loop until the next report was sent (one period).
  const SEAppStat& next_report() {
    const size_t before = sink_.sent.size();
    // Runs one handler at a time, since a handler may complete without sending. Five seconds
    // without any handler ends the loop, so a missing report fails the test and does not hang it.
    while (sink_.sent.size() == before && daemon_.io().run_one_for(std::chrono::seconds(5)) > 0) {
    }
    EXPECT_GT(sink_.sent.size(), before) << "no report";
    // Gives the returned reference something to refer to when no report came.
    static const SEAppStat none;
    return sink_.sent.size() > before ? sink_.sent.back() : none;
  }
  static void expect_group(const SEQueueStat& q, SEQueueStat::Queue group, uint64_t base,
                           uint64_t in, uint64_t out) {
    EXPECT_EQ(q.queue(), group);
    EXPECT_EQ(q.base(), base);
    EXPECT_EQ(q.in(), in);
    EXPECT_EQ(q.out(), out);
  }

  fake_daemon_t daemon_;
  fake_pool_t pool_;
  nv_dispatcher_t dispatcher_{daemon_, pool_};
  recording_sink_t sink_;
  nv_stat_collector_t::clients_changed_t clients_;
};

TEST_F(StatCollectorTest, ReportsFromTheFirstBaseLoadUntilForked) {
  auto collector = nv_stat_collector_t::create(daemon_, dispatcher_, sink_, clients_);
  // Before the bases are loaded nothing is armed: the loop has no work.
  EXPECT_EQ(daemon_.io().run(), 0u);
  // run() found no work and left the loop stopped; without the restart later runs would return at
  // once.
  daemon_.io().restart();
  daemon_.kernel().info_changed()();
  next_report();
  // In a child: stopped, the cancelled wait completes and nothing more runs.
  daemon_.forked()();
  // A further base load after the fork must not arm the timer again. If it did, the run below
  // would keep sending reports and not return.
  daemon_.kernel().info_changed()();
  daemon_.io().run();
  EXPECT_EQ(sink_.sent.size(), 1u);
}

// Jobs that stay queued carry into the next period's base; the client
// counters roll the same way; errors are sent once.
TEST_F(StatCollectorTest, FiguresCarryFromPeriodToPeriod) {
  auto collector = nv_stat_collector_t::create(daemon_, dispatcher_, sink_, clients_);
  daemon_.kernel().info_changed()();
  fake_client_t client;
  fake_session_t session;
  session.priority_ = 2;
  nv::Call call;
  call.mutable_get_engine_version();
  // A HIGH scan and a call of session priority 2 are both HIGH; two MEDIUM.
  nv_job_t high(&client, &dispatcher_, scan(se::HIGH));
  nv_job_t remote(&client, &dispatcher_, &session, call);
  nv_job_t medium1(&client, &dispatcher_, scan(se::MEDIUM));
  nv_job_t medium2(&client, &dispatcher_, scan(se::MEDIUM));
  nv_fork_tie_t::scan_failed()(nv::SE_ENGINE_CRASH, "/crashed");
  clients_(+1);
  clients_(+1);
  clients_(-1);

  // Copied, because the sink's vector may move its elements when the second report is added.
  const SEAppStat first = next_report();
  ASSERT_EQ(first.qstat_size(), 2) << first.DebugString();
  expect_group(first.qstat(0), SEQueueStat::HIGH, 0, 2, 0);
  expect_group(first.qstat(1), SEQueueStat::MEDIUM, 0, 2, 0);
  ASSERT_EQ(first.error_size(), 1);
  EXPECT_EQ(first.error(0).code(), nv::SE_ENGINE_CRASH);
  EXPECT_EQ(first.error(0).path(), "/crashed");
  EXPECT_EQ(first.nclients().base(), 0u);
  EXPECT_EQ(first.nclients().in(), 2u);
  EXPECT_EQ(first.nclients().out(), 1u);

  // Takes all four jobs out of their queues. They count as out in the second period, and the
  // dispatcher no longer points at these local objects when the test ends.
  dispatcher_.remove_client(&client);
  const SEAppStat second = next_report();
  ASSERT_EQ(second.qstat_size(), 2) << second.DebugString();
  expect_group(second.qstat(0), SEQueueStat::HIGH, 2, 0, 2);
  expect_group(second.qstat(1), SEQueueStat::MEDIUM, 2, 0, 2);
  EXPECT_EQ(second.error_size(), 0);
  // Two opened and one closed in the first period: 0 + 2 - 1 = 1.
  EXPECT_EQ(second.nclients().base(), 1u);
  EXPECT_EQ(second.nclients().in(), 0u);
  EXPECT_EQ(second.nclients().out(), 0u);
  // Stopping cancels the armed wait, so the run below drains the loop without a third report.
  daemon_.stopping()();
  daemon_.io().run();
  EXPECT_EQ(sink_.sent.size(), 2u);
}

}  // namespace
}  // namespace nv
