// Remote-engine session state, driven by a client against the running
// daemon. Every engine child is kept busy, so a started call stays queued;
// that is enough to see every transition the connection itself decides.

#include <gtest/gtest.h>

#include <vector>

#include "support/daemon_fixture.h"

namespace nv::test {
namespace {

class SessionTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // Calls wait in their queues behind busy children.
    start({}, "engine/libnivexscripted.so");
    occupy_children();
    client_ = std::make_unique<client_t>(socket_path());
  }
  void TearDown() override {
    client_.reset();
    DaemonTest::TearDown();
  }

  static se::ClientMessage start_session(uint32_t id, std::optional<int32_t> priority) {
    se::ClientMessage message = shell(id);
    nv::StartSession* start = message.mutable_shell_message()->mutable_start_session();
    start->mutable_environment()->set_host_system(1);
    start->mutable_environment()->set_shell_version(2);
    start->mutable_environment()->set_os_type(3);
    if (priority) start->set_priority(*priority);
    return message;
  }
  template <typename Set>
  static se::ClientMessage call(uint32_t id, Set set) {
    se::ClientMessage message = shell(id);
    set(*message.mutable_shell_message()->mutable_call());
    return message;
  }
  static se::ClientMessage engine_version(uint32_t id) {
    return call(id, [](nv::Call& c) { c.mutable_get_engine_version(); });
  }
  // The next message must be the empty alarm of the session.
  void expect_empty_alarm(uint32_t id) {
    auto reply = client_->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->tag(), se::ServerMessage::REMOTE_ENGINE_MESSAGE);
    EXPECT_EQ(reply->engine_message().session_id(), id);
    ASSERT_TRUE(reply->engine_message().has_alarm());
    EXPECT_EQ(reply->engine_message().alarm().ByteSizeLong(), 0u);
  }
  // A round trip that proves everything sent before was handled and that
  // nothing else was answered.
  void expect_quiet() {
    client_->send(subscribe_info());
    auto reply = client_->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->tag(), se::ServerMessage::INFO_NOTIFICATION);
  }

  std::unique_ptr<client_t> client_;
};

TEST_F(SessionTest, CallsForUnknownSessionsAreIgnored) {
  client_->send(engine_version(41));
  se::ClientMessage result = shell(41);
  result.mutable_shell_message()->mutable_callback_result()->set_return_value(0);
  client_->send(result);
  expect_quiet();
}

TEST_F(SessionTest, RejectedMessagesAbortTheSessionWithAnEmptyAlarm) {
  se::ClientMessage callback_result = shell(2);
  callback_result.mutable_shell_message()->mutable_callback_result()->set_return_value(0);
  const struct {
    uint32_t id;
    std::vector<se::ClientMessage> messages;  // after the session's start
    const char* warning;
  } cases[] = {
      {1,
       {call(1, [](nv::Call& c) { c.mutable_get_next_file_header()->set_size(1); })},
       "Invalid Call message"},  // a continuation call in state idle
      {2, {callback_result}, "Unexpected CallbackResult message"},             // no callback open
      {3, {engine_version(3), engine_version(3)}, "Unexpected Call message"},  // call running
  };
  for (const auto& c : cases) {
    client_->send(start_session(c.id, std::nullopt));
    for (const auto& message : c.messages) client_->send(message);
    expect_empty_alarm(c.id);
    EXPECT_TRUE(daemon_->wait_for_stderr(": session_id " + std::to_string(c.id) + ": " + c.warning))
        << c.warning;
  }
  // The aborted call left its queue.
  EXPECT_EQ(queue_sizes(), std::vector<std::string>(9, "0"));

  // The connection itself lives on, and an aborted id can start again.
  client_->send(start_session(1, std::nullopt));
  expect_quiet();
}

TEST_F(SessionTest, StartingCallQueuesByClampedPriority) {
  client_->send(start_session(1, std::nullopt));  // 4
  client_->send(start_session(2, 0));             // 1
  client_->send(start_session(3, 99));            // 8
  client_->send(start_session(4, -5));            // 1
  for (uint32_t id : {1, 2, 3, 4}) client_->send(engine_version(id));
  expect_quiet();
  EXPECT_EQ(queue_sizes(), (std::vector<std::string>{"0", "2", "0", "0", "1", "0", "0", "0", "1"}));

  // A waiting call follows its session's priority.
  se::ClientMessage update = shell(3);
  update.mutable_shell_message()->mutable_update_session()->set_priority(6);
  client_->send(update);
  expect_quiet();
  EXPECT_EQ(queue_sizes(), (std::vector<std::string>{"0", "2", "0", "0", "1", "0", "1", "0", "0"}));

  se::ClientMessage no_priority = shell(3);
  no_priority.mutable_shell_message()->mutable_update_session();
  client_->send(no_priority);
  EXPECT_TRUE(daemon_->wait_for_stderr(": session_id 3: UpdateSession without priority ignored"));
  expect_quiet();
}

TEST_F(SessionTest, ClientAlarmErasesTheSessionSilently) {
  client_->send(start_session(7, 2));
  client_->send(engine_version(7));
  se::ClientMessage alarm = shell(7);
  alarm.mutable_shell_message()->mutable_alarm();
  client_->send(alarm);
  expect_quiet();
  EXPECT_EQ(queue_sizes(), std::vector<std::string>(9, "0"));
  client_->send(start_session(7, 2));
  client_->send(engine_version(7));
  expect_quiet();
  EXPECT_EQ(queue_sizes(), (std::vector<std::string>{"0", "0", "1", "0", "0", "0", "0", "0", "0"}));
}

}  // namespace
}  // namespace nv::test
