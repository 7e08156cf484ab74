// The fork server in a real forked child, driven by the test as its master:
// how the child answers, beats, and ends.

#include "child/fork_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/filesystem.hpp>

#include "child/child_test_util.h"

namespace nv::test {
namespace {

namespace fs = boost::filesystem;


using ForkServerTest = child_test_t;

void expect_clean_exit(child_t& child) {
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << child.err();
  EXPECT_NE(child.err().find("Engine fork: exit"), std::string::npos) << child.err();
}

TEST_F(ForkServerTest, ClosedLinkEndsAnIdleChildWithStatusZero) {
  child_t child(daemon_with(kScriptedEngine), child_config(), temp_dir());
  child.close_link();
  expect_clean_exit(child);
  EXPECT_NE(child.err().find("Engine fork IPC: disconnected"), std::string::npos) << child.err();
}

struct bad_message_case {
  const char* name;
  bool scanning;  // a slow scan runs when the message arrives
  std::optional<se::MasterMessage::MasterMessageTag> tag;  // none: send raw instead
  const char* raw;     // a body sent as it is ("" frames a length of 0)
  const char* logged;  // the Error line's text
};

// Names the case instead of dumping its bytes.
void PrintTo(const bad_message_case& c, std::ostream* out) { *out << c.name; }

class BadMessageTest : public child_test_t,
                       public ::testing::WithParamInterface<bad_message_case> {};

// The child never answers a message it cannot take: it logs it and dies, and
// a scan that was running sends nothing.
TEST_P(BadMessageTest, ChildLogsAndDiesWithoutAnswer) {
  const bad_message_case& c = GetParam();
  child_t child(daemon_with(kScriptedEngine), child_config(), temp_dir());
  const std::string slow = sandbox_.write("slow", script("sleep 10000"));
  if (c.scanning) {
    child.send(file_request(slow, 50));
    auto info = child.receive();
    ASSERT_TRUE(info && info->tag() == se::ForkMessage::SCAN_FILE_INFO);
  }
  if (c.tag) {
    se::MasterMessage message = file_request(slow);
    message.set_tag(*c.tag);
    child.send(message);
  } else {
    child.send_raw(c.raw);
  }
  // Progress messages already under way may still arrive; no result does.
  for (auto m = child.receive(); m; m = child.receive())
    EXPECT_EQ(m->tag(), se::ForkMessage::SCAN_FILE_INFO);
  expect_clean_exit(child);
  EXPECT_NE(child.err().find(std::string("Error: ") + c.logged), std::string::npos)
      << child.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadMessageTest,
    ::testing::Values(
        bad_message_case{"second_scan_request", true, se::MasterMessage::SCAN_FILE_REQUEST,
                         nullptr, "Engine fork: Scanner not ready"},
        bad_message_case{"boot_request_while_scanning", true,
                         se::MasterMessage::SCAN_BOOT_REQUEST, nullptr,
                         "Engine fork: Scanner not ready"},
        bad_message_case{"callback_result_to_idle_child", false,
                         se::MasterMessage::CALLBACK_RESULT, nullptr,
                         "Engine fork: Unexpected IPC message"},
        bad_message_case{"unparseable", false, std::nullopt, "\xff\xff\xff",
                         "Engine fork: Invalid IPC message format"},
        bad_message_case{"empty_frame", false, std::nullopt, "",
                         "Engine fork IPC: Invalid IPC message size"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForkServerTest, HeartbeatAtTheIntervalUntilTheLinkCloses) {
  child_t child(daemon_with(kScriptedEngine), child_config(100), temp_dir());
  const auto start = steady_t::now();
  const auto beats = child.heartbeats(1500ms);
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(steady_t::now() - start);
  for (const auto& beat : beats) EXPECT_EQ(beat.first, 'W');
  // Never faster than the interval (one may have waited before we read), and
  // not much slower on a busy machine.
  EXPECT_LE(beats.size(), static_cast<size_t>(span.count() / 100 + 2));
  EXPECT_GE(beats.size(), 5u);

  child.close_link();
  const auto closing = steady_t::now();
  child.heartbeats(10s);
  EXPECT_LT(steady_t::now() - closing, 10s) << "heartbeat pair not closed";
  expect_clean_exit(child);
}

TEST_F(ForkServerTest, PrintStateNamesTheScannedObject) {
  child_t child(daemon_with(kScriptedEngine), child_config(), temp_dir(), /*print_info_on_usr1=*/true);
  const std::string slow = sandbox_.write("slow", script("sleep 800"));
  child.send(file_request(slow, 100));
  auto info = child.receive();
  ASSERT_TRUE(info && info->tag() == se::ForkMessage::SCAN_FILE_INFO);
  ::kill(child.pid(), SIGUSR1);
  std::optional<se::ForkMessage> m;
  while ((m = child.receive()) && m->tag() == se::ForkMessage::SCAN_FILE_INFO) {
  }
  ASSERT_TRUE(m && m->tag() == se::ForkMessage::SCAN_FILE_RESULT);
  child.close_link();
  expect_clean_exit(child);
  EXPECT_NE(child.err().find("Notice: Fork state SCANNING " + slow), std::string::npos)
      << child.err();
}

TEST_F(ForkServerTest, EngineCrashOnTheScannerThreadDumps) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer takes the fatal signal and exits by itself";
#endif
  child_t child(daemon_with(kScriptedEngine), child_config(), temp_dir());
  child.send(file_request(sandbox_.write("crash", script("crash"))));
  EXPECT_FALSE(child.receive());
  const int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  EXPECT_NE(child.err().find("Dump: BEGIN\n"), std::string::npos) << child.err();
  EXPECT_NE(child.err().find("Dump: PC="), std::string::npos) << child.err();
}

}  // namespace
}  // namespace nv::test
