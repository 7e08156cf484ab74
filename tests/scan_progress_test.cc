// Progress messages and time-outs of file scans, through the running daemon
// with the scripted engine sleeping inside its scans. Assertions are on
// counts and order, and on lower bounds of time only: a message can arrive
// late on a loaded machine, never early.

#include <gtest/gtest.h>

#include "support/scan_fixture.h"

namespace nv::test {
namespace {

using std::chrono::milliseconds;

class ScanProgressTest : public ScanDaemonTest {
 protected:
  void start_scripted(std::vector<std::string> extra = {}) {
    daemon_options options;
    options.engine = engine_kind::scripted;
    options.extra = std::move(extra);
    start_daemon(options);
  }
  // The relayed lines of child pid in the master's log.
  std::string child_line(uint32_t pid, const std::string& text) {
    return "[F-" + std::to_string(pid) + "] " + text;
  }
};

TEST_F(ScanProgressTest, NoInfoWithoutAnInterval) {
  start_scripted();
  scan_client_t client(socket_path());
  const scan_outcome outcome = client.scan(file_request(file("slow", engine_script("sleep 700"))));
  ASSERT_TRUE(outcome.complete);
  EXPECT_FALSE(outcome.report.has_error()) << nv::ScanError_Name(outcome.report.error());
  EXPECT_TRUE(outcome.infos.empty());
  EXPECT_GE(outcome.elapsed(), milliseconds(700));
}

TEST_F(ScanProgressTest, InfosComeAtTheIntervalUntilTheReport) {
  start_scripted();
  scan_client_t client(socket_path());
  const std::string path = file("slow", engine_script("sleep 1500"));
  se::ScanFileRequest request = file_request(path);
  request.set_info_interval_ms(200);
  const scan_outcome outcome = client.scan(request);
  ASSERT_TRUE(outcome.complete);
  EXPECT_FALSE(outcome.report.has_error()) << nv::ScanError_Name(outcome.report.error());
  // 1.5 s of scan at 200 ms: about seven, at least a few however loaded.
  EXPECT_GE(outcome.infos.size(), 3u);
  for (size_t k = 0; k < outcome.infos.size(); ++k) {
    SCOPED_TRACE("info " + std::to_string(k));
    ASSERT_EQ(outcome.infos[k].object_size(), 1);
    EXPECT_EQ(outcome.infos[k].object(0), path);
    // The k-th info leaves the child no earlier than (k + 1) intervals after
    // the request arrived there.
    EXPECT_GE(outcome.info_at[k] - outcome.sent, milliseconds(200) * (k + 1));
  }
  // None after the report: a later one would be a stray of a finished serial.
  const scan_outcome next = client.scan(file_request(file("quick", "plain\n")));
  EXPECT_TRUE(next.complete);
  EXPECT_TRUE(client.strays().empty()) << client.strays()[0].DebugString();
}

TEST_F(ScanProgressTest, TimeOutEndsTheJobAndTheChild) {
  start_scripted();
  scan_client_t client(socket_path());
  se::ScanFileRequest request = file_request(file("endless", engine_script("sleep 30000")));
  request.set_scan_timeout_ms(1000);
  request.set_report_fork_pid(true);
  request.set_info_interval_ms(300);
  const scan_outcome outcome = client.scan(request);
  ASSERT_TRUE(outcome.complete) << tail(log_->text());
  const nv::ScanReport& report = outcome.report;
  EXPECT_EQ(report.object(), request.path());
  ASSERT_TRUE(report.has_error());
  EXPECT_EQ(nv::ScanError_Name(report.error()), "SE_SCAN_TIMEOUT");
  EXPECT_EQ(report.scan_timeout_ms(), 1000u);
  EXPECT_GE(outcome.elapsed(), milliseconds(1000));
  EXPECT_LT(outcome.elapsed(), milliseconds(20000)) << "waited for the engine";
  EXPECT_FALSE(outcome.infos.empty());
  ASSERT_TRUE(report.has_fork_pid());
  const uint32_t pid = report.fork_pid();

  // The child dies without waiting for its engine; without the switch, no dump.
  EXPECT_TRUE(log_->wait_for(child_line(pid, "Debug: Engine fork: exit"))) << tail(log_->text());
  EXPECT_TRUE(log_->wait_for("Engine child with pid " + std::to_string(pid) + " terminated"));
  EXPECT_EQ(log_->count(child_line(pid, "Dump: ")), 0u);

  // The next job gets a fresh child.
  se::ScanFileRequest next = file_request(file("quick", "plain\n"));
  next.set_report_fork_pid(true);
  const scan_outcome after = client.scan(next);
  ASSERT_TRUE(after.complete);
  EXPECT_FALSE(after.report.has_error()) << nv::ScanError_Name(after.report.error());
  EXPECT_NE(after.report.fork_pid(), pid);
  EXPECT_TRUE(client.strays().empty());
}

TEST_F(ScanProgressTest, AbortForkOnTimeoutPutsTheChildsDumpIntoTheLog) {
  start_scripted({"--AbortForkOnTimeout"});
  scan_client_t client(socket_path());
  se::ScanFileRequest request = file_request(file("endless", engine_script("sleep 30000")));
  request.set_scan_timeout_ms(1000);
  request.set_report_fork_pid(true);
  const scan_outcome outcome = client.scan(request);
  ASSERT_TRUE(outcome.complete) << tail(log_->text());
  EXPECT_EQ(nv::ScanError_Name(outcome.report.error()), "SE_SCAN_TIMEOUT");
  const uint32_t pid = outcome.report.fork_pid();
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(log_->wait_for(child_line(pid, "Debug: Engine fork: abort"))) << tail(log_->text());
  EXPECT_TRUE(log_->wait_for(child_line(pid, "Dump: BEGIN"))) << tail(log_->text());
  EXPECT_TRUE(log_->wait_for(child_line(pid, "Dump: SP="))) << tail(log_->text());
  EXPECT_TRUE(log_->wait_for(child_line(pid, "Dump: PC="))) << tail(log_->text());
  EXPECT_TRUE(log_->wait_for("Engine child with pid " + std::to_string(pid) + " terminated"));
  // The dump is the child's business: the client's report had none.
  EXPECT_EQ(outcome.report.log_size(), 0);
  // And the daemon serves on.
  EXPECT_TRUE(client.scan(file_request(file("quick", "plain\n"))).complete);
}

}  // namespace
}  // namespace nv::test
