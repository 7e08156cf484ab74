// The regular scan job in a real forked child on the reference engine (real
// findings) and the scripted engine (slow scans): one report per request,
// progress at the interval, the time-out, the emptied temporary directory.

#include "child/regular_scan.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/filesystem.hpp>

#include "child/child_test_util.h"

namespace nv::test {
namespace {

namespace fs = boost::filesystem;

const char* const kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

using RegularScanTest = child_test_t;

void expect_exit(child_t& child, int status_code) {
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == status_code)
      << status << "\n" << child.err();
}

// Each request is answered by exactly one result, and the child takes the
// next request; the engine's leftovers are gone before the result leaves.
TEST_F(RegularScanTest, OneResultPerRequestAndTheChildServesAgain) {
  fs::create_directories(temp_dir() / "left" / "over");
  sandbox_.write("child-tmp/left/over/file", "x");
  sandbox_.write("child-tmp/file", "x");
  child_t child(daemon_with(kReferenceEngine), child_config(), temp_dir());
  const std::string infected = sandbox_.write("eicar.com", kEicar);
  const std::string clean = sandbox_.write("clean.txt", "nothing to see\n");

  child.send(file_request(infected));
  auto first = child.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tag(), se::ForkMessage::SCAN_FILE_RESULT);
  EXPECT_FALSE(first->goodbye());
  const ScanReport& report = first->scan_report();
  EXPECT_EQ(report.object(), infected);
  ASSERT_EQ(report.virus_size(), 1) << report.DebugString();
  EXPECT_EQ(report.virus(0).name(), "EICAR-Test-File");
  EXPECT_EQ(report.virus(0).type(), SE_KNOWN_VIRUS);
  EXPECT_TRUE(report.has_core_fingerprint());
  EXPECT_TRUE(fs::is_empty(temp_dir()));

  // Nothing else came after the result: the next message answers the next
  // request.
  child.send(file_request(clean));
  auto second = child.receive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->tag(), se::ForkMessage::SCAN_FILE_RESULT);
  EXPECT_EQ(second->scan_report().object(), clean);
  EXPECT_EQ(second->scan_report().virus_size(), 0);
  EXPECT_FALSE(second->scan_report().has_error()) << second->scan_report().DebugString();

  child.close_link();
  expect_exit(child, 0);
  EXPECT_NE(child.err().find("Engine fork: scan finished"), std::string::npos) << child.err();
}

TEST_F(RegularScanTest, ScanErrorsAreReportedNotFatal) {
  child_t child(daemon_with(kReferenceEngine), child_config(), temp_dir());
  child.send(file_request((sandbox_.path() / "missing").string()));
  auto result = child.receive();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->tag(), se::ForkMessage::SCAN_FILE_RESULT);
  EXPECT_EQ(result->scan_report().error(), SE_FILE_NOT_FOUND);
  EXPECT_FALSE(result->goodbye());
  child.close_link();
  expect_exit(child, 0);
}

struct progress_case {
  const char* name;
  uint32_t interval_ms;
  uint32_t sleep_ms;
};

// Names the case instead of dumping its bytes.
void PrintTo(const progress_case& c, std::ostream* out) { *out << c.name; }

class ProgressTest : public child_test_t, public ::testing::WithParamInterface<progress_case> {};

// SCAN_FILE_INFO every interval from the request on, never faster, none at
// interval 0.
TEST_P(ProgressTest, InfoAtTheIntervalUntilTheReport) {
  const progress_case& c = GetParam();
  child_t child(daemon_with(kScriptedEngine), child_config(), temp_dir());
  const std::string path = sandbox_.write("slow", script("sleep " + std::to_string(c.sleep_ms)));
  const auto start = steady_t::now();
  child.send(file_request(path, c.interval_ms));

  size_t infos = 0;
  std::optional<se::ForkMessage> m;
  while ((m = child.receive()) && m->tag() == se::ForkMessage::SCAN_FILE_INFO) {
    ++infos;
    ASSERT_EQ(m->scan_info().object_size(), 1);
    EXPECT_EQ(m->scan_info().object(0), path);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_t::now() - start).count();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tag(), se::ForkMessage::SCAN_FILE_RESULT);
  EXPECT_FALSE(m->goodbye());
  if (c.interval_ms == 0) {
    EXPECT_EQ(infos, 0u);
  } else {
    EXPECT_GE(infos, c.sleep_ms / c.interval_ms - 2);
    EXPECT_LE(infos, static_cast<size_t>(elapsed / c.interval_ms));
  }
  child.close_link();
  expect_exit(child, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressTest,
                         ::testing::Values(progress_case{"none_at_zero", 0, 600},
                                           progress_case{"every_200ms", 200, 1500}),
                         [](const auto& info) { return std::string(info.param.name); });

// A configuration arriving during a scan is applied at once (here: a log
// threshold that silences the Debug lines of the rest of the job) and does
// not disturb the scan.
TEST_F(RegularScanTest, ConfigurationDuringAScanChangesOnlyTheLog) {
  child_t child(daemon_with(kScriptedEngine), child_config(), temp_dir());
  child.send(file_request(sandbox_.write("slow", script("sleep 600")), 100));
  auto info = child.receive();
  ASSERT_TRUE(info && info->tag() == se::ForkMessage::SCAN_FILE_INFO);
  se::MasterMessage notification;
  notification.set_tag(se::MasterMessage::CONFIG_NOTIFICATION);
  *notification.mutable_config() = child_config();
  notification.mutable_config()->set_log_level(LOG_LEVEL_WARNING);
  child.send(notification);
  std::optional<se::ForkMessage> m;
  while ((m = child.receive()) && m->tag() == se::ForkMessage::SCAN_FILE_INFO) {
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tag(), se::ForkMessage::SCAN_FILE_RESULT);
  EXPECT_FALSE(m->goodbye());
  EXPECT_FALSE(m->scan_report().has_error());
  child.close_link();
  expect_exit(child, 0);
  EXPECT_EQ(child.err().find("Regular scan: reporting"), std::string::npos) << child.err();
  EXPECT_EQ(child.err().find("Engine fork: exit"), std::string::npos) << child.err();
}

class TimeoutTest : public child_test_t, public ::testing::WithParamInterface<bool> {};

// The time-out answers while the engine still runs, with goodbye; the child
// then ends when the master closes the link: at once, or, with
// abort_fork_on_timeout, by SIGABRT on the scanner thread with its dump.
TEST_P(TimeoutTest, ReportsTimeoutAndDies) {
  const bool abort_on_timeout = GetParam();
#if defined(__SANITIZE_THREAD__)
  // The dump handler's re-raised SIGABRT goes through ThreadSanitizer's own
  // handler, which does not end the process.
  if (abort_on_timeout) GTEST_SKIP() << "ThreadSanitizer takes fatal signals itself";
#endif
  SEConfig config = child_config();
  config.set_abort_fork_on_timeout(abort_on_timeout);
  child_t child(daemon_with(kScriptedEngine), config, temp_dir());
  child.send(file_request(sandbox_.write("slow", script("sleep 30000")), 100, 500));

  std::optional<se::ForkMessage> m;
  while ((m = child.receive()) && m->tag() == se::ForkMessage::SCAN_FILE_INFO) {
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tag(), se::ForkMessage::SCAN_FILE_RESULT);
  EXPECT_TRUE(m->goodbye());
  EXPECT_EQ(m->scan_report().error(), SE_SCAN_TIMEOUT);
  EXPECT_EQ(m->scan_report().scan_timeout_ms(), 500u);
  // Nothing follows the result, not even progress.
  child.close_link();
  const int status = child.wait();
  const std::string& err = child.err();
  EXPECT_NE(err.find("Engine fork: die on timeout"), std::string::npos) << err;
  if (abort_on_timeout) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status << "\n" << err;
    EXPECT_NE(err.find("Engine fork: abort"), std::string::npos) << err;
    EXPECT_NE(err.find("Dump: BEGIN\nDump: Aborted\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Dump: SP="), std::string::npos) << err;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
    EXPECT_NE(err.find("Engine fork: exit"), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(AbortForkOnTimeout, TimeoutTest, ::testing::Bool());

// A boot-record scan is answered once, as a boot result without progress
// messages, and a refused device leaves the child usable.
TEST_F(RegularScanTest, BootRequestIsAnsweredWithoutProgress) {
  child_t child(daemon_with(kScriptedEngine), child_config(), temp_dir());
  se::MasterMessage request;
  request.set_tag(se::MasterMessage::SCAN_BOOT_REQUEST);
  request.mutable_scan_boot_request()->set_path("dev/sda");
  child.send(request);
  auto result = child.receive();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->tag(), se::ForkMessage::SCAN_BOOT_RESULT);
  EXPECT_TRUE(result->scan_report().boot());
  EXPECT_EQ(result->scan_report().object(), "dev/sda");
  EXPECT_EQ(result->scan_report().error(), SE_PATH_NOT_ABSOLUTE);
  EXPECT_FALSE(result->goodbye());
  child.close_link();
  expect_exit(child, 0);
}

}  // namespace
}  // namespace nv::test
