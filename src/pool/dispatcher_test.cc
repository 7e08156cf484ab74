/*
 * Tests the dispatcher with real jobs and with fake clients, sessions, children and daemon.
 * Creating a job is enough to queue it and to start it if a child can be had, so tests that need
 * jobs to wait set the pool's limit to 0 first, then raise it and call dispatch. The finish helper
 * plays the part of a child that completes its job, which lets the next one start and shows the
 * order in which jobs are picked.
 */
#include "pool/dispatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/log.h"
#include "engine/kernel.h"
#include "pool/job.h"
#include "pool/test_jobs.h"
#include "support/fake_daemon.h"

namespace nv {
namespace {

using test::fake_child_t;
using test::fake_client_t;
using test::fake_daemon_t;
using test::fake_pool_t;
using test::fake_session_t;

se::ClientMessage scan(const std::string& path, se::Priority priority = se::MEDIUM,
                       uint32_t serial = 1) {
  se::ClientMessage message;
  message.set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
  message.set_serial(serial);
  message.set_priority(priority);
  message.mutable_scan_file_request()->set_path(path);
  return message;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // A max_forks of 1 is raised to 2 by the dispatcher, so queues 6 to 8 may run two jobs here; the
  // pool's own limit is what keeps jobs waiting.
  DispatcherTest() : dispatcher_(daemon_, pool_) { daemon_.config_.set_max_forks(1); }

  nv_job_t* add(fake_client_t& client, const se::ClientMessage& message) {
    jobs_.push_back(std::make_unique<nv_job_t>(&client, &dispatcher_, message));
    return jobs_.back().get();
  }
  // Finishes the job running on the child, frees the child and dispatches.
  std::string finish(fake_child_t* child) {
    nv_job_t* job = child->job();
    // Copied before the report, so the returned path does not depend on what the job keeps once it
    // is finished.
    const std::string path = job->object_path();
    job->on_scan_report(nv::ScanReport());
    child->bind_job(nullptr);
    // The child must be idle again before dispatch, or a pool limited to one child has none to
    // give to the next job.
    pool_.return_idle(child);
    dispatcher_.dispatch();
    return path;
  }

  fake_daemon_t daemon_;
  fake_pool_t pool_;
  nv_dispatcher_t dispatcher_;
  // Declared last, so the jobs are destroyed while the dispatcher they point to still exists.
  std::vector<std::unique_ptr<nv_job_t>> jobs_;
};

TEST_F(DispatcherTest, RoundRobinOverClientsInOneQueue) {
  fake_client_t clients[2];  // A then B in address order
  pool_.limit = 0;           // everything waits until a child exists
  add(clients[0], scan("A1"));
  add(clients[0], scan("A2"));
  add(clients[0], scan("A3"));
  add(clients[1], scan("B1"));
  EXPECT_EQ(dispatcher_.queue_size(4), 4u);
  EXPECT_EQ(jobs_.at(0)->peer().pid, 4242);
  pool_.limit = 1;
  dispatcher_.dispatch();
  fake_child_t* child = pool_.children.at(0).get();
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) order.push_back(finish(child));
  // The turn passes from A to B after A1, then back to A. B has nothing left after B1, so A2 and
  // A3 follow each other.
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "B1", "A2", "A3"}));
  EXPECT_EQ(clients[0].finished.size(), 3u);
  EXPECT_EQ(child->sent.at(0).scan_file_request().path(), "A1");
}

TEST_F(DispatcherTest, HighOvertakesWaitingLow) {
  fake_client_t client;
  pool_.limit = 0;
  add(client, scan("low1", se::LOW));
  add(client, scan("low2", se::LOW));
  add(client, scan("high", se::HIGH));
  EXPECT_EQ(dispatcher_.queue_size(7), 2u);
  EXPECT_EQ(dispatcher_.queue_size(0), 1u);
  pool_.limit = 1;
  dispatcher_.dispatch();
  // Both low jobs came first, but they wait in queue 7 and the scan for work starts at queue 0.
  EXPECT_EQ(finish(pool_.children.at(0).get()), "high");
}

TEST_F(DispatcherTest, LimitedQueuesRunLimitPlusOne) {
  const struct {
    uint32_t max_forks;
    // The limit is max(max_forks, 2) - 1 and one job more may run: 4 gives 3 and so 4 jobs, while
    // 2, 1 and 0 all give 1 and so 2 jobs.
    size_t running;
  } cases[] = {{4, 4}, {1, 2}, {2, 2}, {0, 2}};
  for (const auto& c : cases) {
    fake_daemon_t daemon;
    daemon.config_.set_max_forks(c.max_forks);
    fake_pool_t pool;
    // Far more children than jobs, so that only the dispatcher's limit can hold a job back.
    pool.limit = 100;
    nv_dispatcher_t dispatcher(daemon, pool);
    fake_client_t client;
    std::vector<std::unique_ptr<nv_job_t>> jobs;
    for (int i = 0; i < 8; ++i) {
      jobs.push_back(std::make_unique<nv_job_t>(&client, &dispatcher, scan("low", se::LOW)));
    }
    // No child is returned during the loop, so each running job has one of its own and the number
    // of children equals the number of running jobs.
    EXPECT_EQ(pool.children.size(), c.running) << "max_forks " << c.max_forks;
    EXPECT_EQ(dispatcher.running_count(7), static_cast<int>(c.running));
    // A medium job is not held back by the limit of queue 7.
    jobs.push_back(std::make_unique<nv_job_t>(&client, &dispatcher, scan("medium")));
    EXPECT_EQ(dispatcher.running_count(4), 1);
    // Takes the low jobs that still wait, 4 of the 8 in the first case, out of the queues before
    // the jobs are destroyed.
    dispatcher.remove_client(&client);
  }
}

TEST_F(DispatcherTest, ReprioritizedCallMovesQueuesOnlyWhileWaiting) {
  fake_client_t client;
  fake_session_t session;
  pool_.limit = 0;
  nv::Call call;
  call.mutable_get_engine_version();
  nv_job_t job(&client, &dispatcher_, &session, call);
  EXPECT_EQ(job.queue(), 4);
  // These first readings set the base that the later ones are compared with: one job in queue 4
  // and none in queue 2.
  dispatcher_.take_queue_stat(4);
  dispatcher_.take_queue_stat(2);
  session.priority_ = 2;
  job.reprioritize();
  EXPECT_EQ(job.queue(), 2);
  const nv_queue_stat_t old_queue = dispatcher_.take_queue_stat(4);
  const nv_queue_stat_t new_queue = dispatcher_.take_queue_stat(2);
  // The move shows as one job out of queue 4 and one into queue 2, while base still gives the
  // sizes at the earlier reading.
  EXPECT_EQ(old_queue.out, 1u);
  EXPECT_EQ(old_queue.base, 1u);
  EXPECT_EQ(new_queue.in, 1u);
  EXPECT_EQ(new_queue.base, 0u);

  pool_.limit = 1;
  dispatcher_.dispatch();
  ASSERT_NE(job.child(), nullptr);
  EXPECT_TRUE(job.request().has_environment());
  session.priority_ = 8;
  job.reprioritize();
  // The job has left its queue for a child, so the new priority 8 no longer moves it.
  EXPECT_EQ(job.queue(), 2);
  job.cancel();
}

TEST_F(DispatcherTest, PrintQueuesLogsNineLines) {
  install_log(make_default_log());
  set_log_threshold(log_level::notice);
  testing::internal::CaptureStderr();
  // Fires the daemon's signal instead of calling print_queues, so the connection made in the
  // constructor is tested too.
  daemon_.print_info()();
  std::string expected;
  for (int i = 0; i < 9; ++i) expected += "Notice: Queue " + std::to_string(i) + " active 0 size 0\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

TEST_F(DispatcherTest, DisconnectedClientLeavesNothingQueued) {
  fake_client_t a, b;
  // Takes the pool's child at once and so is not counted in a queue size; the three jobs after it
  // have to wait.
  add(a, scan("a-running"));
  add(a, scan("a1", se::HIGH));
  add(a, scan("a2", se::LOW));
  add(b, scan("b1"));
  dispatcher_.remove_client(&a);
  for (int i = 0; i < nv_dispatcher_t::kQueues; ++i) {
    // Only b1 is left in queue 4; a1 and a2 are gone from queues 0 and 7.
    EXPECT_EQ(dispatcher_.queue_size(i), i == 4 ? 1u : 0u) << i;
  }
  // The running job is cancelled: its child is closed and no longer counted.
  jobs_.at(0)->cancel();
  EXPECT_TRUE(pool_.children.at(0)->closed);
  EXPECT_EQ(dispatcher_.running_count(4), 0);
  // The stopping signal clears the queues, which drops b1 without running it.
  daemon_.stopping()();
  EXPECT_EQ(dispatcher_.queue_size(4), 0u);
}

TEST_F(DispatcherTest, FailureReportsCarryPathAndForkPid) {
  fake_client_t client;
  se::ClientMessage message = scan("/data/x", se::MEDIUM, 9);
  message.mutable_scan_file_request()->set_report_fork_pid(true);
  nv_job_t* job = add(client, message);
  // Reports the failure for a job that already has a child, so the report can name that child's
  // pid and the running count must fall back to 0.
  job->report_failure(nv::SE_ENGINE_CRASH, {"Dump: BEGIN", "Dump: x"});
  ASSERT_EQ(client.finished.size(), 1u);
  const se::ServerMessage& sent = client.sent.at(0);
  EXPECT_EQ(sent.tag(), se::ServerMessage::SCAN_FILE_RESULT);
  EXPECT_EQ(sent.serial(), 9u);
  EXPECT_EQ(sent.scan_report().object(), "/data/x");
  EXPECT_EQ(sent.scan_report().error(), nv::SE_ENGINE_CRASH);
  EXPECT_EQ(sent.scan_report().log_size(), 2);
  EXPECT_EQ(sent.scan_report().fork_pid(), 1000u);
  EXPECT_EQ(dispatcher_.running_count(4), 0);
}

TEST_F(DispatcherTest, SparseCallFailureBecomesAlarmWithReport) {
  fake_client_t client;
  fake_session_t session;
  nv::Call call;
  call.mutable_scan_sparse_file()->set_orig_path("/srv/orig");
  nv_job_t job(&client, &dispatcher_, &session, call);
  // A call belongs to a session, so its failure goes out as an engine message there, with the
  // original path as the object of the report.
  job.report_failure(nv::SE_ENGINE_CRASH, {});
  ASSERT_EQ(session.sent.size(), 1u);
  const nv::EngineToShell& message = session.sent.at(0).engine_message();
  EXPECT_EQ(message.session_id(), 17u);
  EXPECT_EQ(message.alarm().scan_report().object(), "/srv/orig");
  EXPECT_EQ(message.alarm().scan_report().error(), nv::SE_ENGINE_CRASH);
  EXPECT_EQ(job.child(), nullptr);
}

}  // namespace
}  // namespace nv
