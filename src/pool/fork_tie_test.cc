/*
 * Drives one nv_fork_tie_t over real local socket pairs, with the test holding the child's ends.
 * Jobs are bound through a real dispatcher whose child source hands out the tie, so a frame
 * written to message_ passes through the tie and the job to a client that records it, while the
 * registry stub records what the tie returns or buries. The tie reacts only while daemon_.io()
 * runs, so a test writes first, then drives the loop through receive, final_report or run_until,
 * and asserts last.
 */
#include "pool/fork_tie.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "pool/dispatcher.h"
#include "pool/job.h"
#include "pool/test_daemon.h"

namespace nv {
namespace {

using socket_t = nv_fork_tie_t::socket_t;

class registry_t : public nv_fork_registry_t {
 public:
  void return_child(const std::shared_ptr<nv_fork_tie_t>&) override { ++returned; }
  void bury(pid_t pid) override { buried.push_back(pid); }
  int returned = 0;
  std::vector<pid_t> buried;
};

// Hands out the one child under test, once.
class source_t : public nv_child_source_t {
 public:
  // The exchange leaves null behind, so bind_scan has to set child again for each job it creates.
  nv_child_link_t* acquire_child() override { return std::exchange(child, nullptr); }
  void return_idle(nv_child_link_t*) override {}
  nv_child_link_t* child = nullptr;
};

class client_t : public nv_job_client_t {
 public:
  const nv_peer_t& peer() const override { return peer_; }
  void send_message(const se::ServerMessage& message) override { sent.push_back(message); }
  void send_result_and_finish(nv_job_t* job, const se::ServerMessage& message) override {
    sent.push_back(message);
    // Destroys the job inside the call the job itself made, so the job must not touch its members
    // afterwards. An empty map is also how final_report knows that the answer has come.
    if (jobs.count(job)) jobs.erase(job);
  }
  std::vector<se::ServerMessage> sent;
  std::map<nv_job_t*, std::unique_ptr<nv_job_t>> jobs;

 private:
  nv_peer_t peer_;
};

class ForkTieTest : public ::testing::Test {
 protected:
  ForkTieTest()
      : log_(test::captured_log_t::install()),
        dispatcher_(daemon_, source_),
        message_(daemon_.io()),
        heartbeat_(daemon_.io()),
        stderr_(daemon_.io()) {
    // The tie copies the interval in its constructor, so a test that wants another value must set
    // it before create, as the silent-child test does.
    daemon_.config_.set_watchdog_interval(60000);
    daemon_.config_.set_max_forks(2);
  }
  // Closing the tie leaves its log read pending, and that read's handler holds a reference to the
  // tie. Closing the child's ends gives the read its end of file, and the loop must run once more
  // to let the handlers finish while daemon_ and registry_ still exist.
  ~ForkTieTest() override {
    if (tie_) tie_->close();
    close_child_ends();
    // A loop that ran out of work stays stopped, and run_for would return at once without this.
    daemon_.io().restart();
    daemon_.io().run_for(std::chrono::seconds(5));
  }
  void close_child_ends() {
    message_.close();
    heartbeat_.close();
    stderr_.close();
  }

  // The child is never signalled unless its heartbeat stops.
  void create(pid_t pid = 999999) {
    // connect_pair refuses a socket that is already open, so the ends of an earlier child must go
    // before the members are used again.
    close_child_ends();
    socket_t message(daemon_.io()), heartbeat(daemon_.io()), log(daemon_.io());
    boost::asio::local::connect_pair(message, message_);
    boost::asio::local::connect_pair(heartbeat, heartbeat_);
    boost::asio::local::connect_pair(log, stderr_);
    tie_ = nv_fork_tie_t::create(daemon_, registry_, std::move(message), std::move(heartbeat),
                                 std::move(log), pid, md5_digest_t{});
  }
  // A client file scan bound to the child; the child has its request.
  nv_job_t* bind_scan(const std::string& path) {
    se::ClientMessage request;
    request.set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
    request.set_serial(7);
    request.mutable_scan_file_request()->set_path(path);
    // Must be in place before the job is built: the job's constructor already enqueues it and
    // dispatches.
    source_.child = tie_.get();
    auto job = std::make_unique<nv_job_t>(&client_, &dispatcher_, request);
    nv_job_t* raw = job.get();
    client_.jobs.emplace(raw, std::move(job));
    EXPECT_EQ(tie_->job(), raw);
    // Takes the request off the socket, so that the next receive sees whatever the tie sends after
    // it.
    EXPECT_EQ(receive().tag(), se::MasterMessage::SCAN_FILE_REQUEST);
    return raw;
  }
  se::MasterMessage receive() {
    // Lets pending writes go out first. The read below blocks this thread, and nothing could run
    // the loop meanwhile.
    daemon_.io().poll();
    uint8_t header[4];
    boost::asio::read(message_, boost::asio::buffer(header));
    // The length prefix is four bytes, lowest first: 2, 1, 0, 0 means 2 + 256 = 258 bytes of body.
    std::string body(header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24, '\0');
    boost::asio::read(message_, boost::asio::buffer(body));
    se::MasterMessage message;
    EXPECT_TRUE(message.ParseFromString(body));
    return message;
  }
  void send_raw(const std::string& body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    const char header[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    boost::asio::write(message_, boost::asio::buffer(header));
    boost::asio::write(message_, boost::asio::buffer(body));
  }
  // The partial form skips the check for required fields, so incomplete messages can be sent too.
  void send(const se::ForkMessage& message) { send_raw(message.SerializePartialAsString()); }
  void write_stderr(const std::string& text) { boost::asio::write(stderr_, boost::asio::buffer(text)); }
  // Runs the loop until the condition holds, failing instead of hanging.
  template <typename Condition>
  void run_until(Condition done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) {
      // Short slices let the condition be tested between them. The restart is needed because a
      // slice that runs out of work leaves the loop stopped.
      daemon_.io().run_for(std::chrono::milliseconds(10));
      daemon_.io().restart();
    }
    ASSERT_TRUE(done());
  }
  // The reference points into client_.sent and holds only until that vector next grows or is
  // cleared.
  const nv::ScanReport& final_report() {
    run_until([&] { return client_.jobs.empty(); });
    EXPECT_FALSE(client_.sent.empty());
    return client_.sent.back().scan_report();
  }

  // Declared first and so destroyed last, because the sockets and the tie use its event loop. tie_
  // is declared last and goes before the registry it refers to.
  test::test_daemon_t daemon_;
  std::shared_ptr<test::captured_log_t> log_;
  registry_t registry_;
  source_t source_;
  nv_dispatcher_t dispatcher_;
  client_t client_;
  socket_t message_, heartbeat_, stderr_;
  std::shared_ptr<nv_fork_tie_t> tie_;
};

// Without goodbye the child may serve again, so the tie must drop the job yet keep all three
// channels open.
TEST_F(ForkTieTest, RelaysProgressAndResultThenReturnsTheChild) {
  create();
  bind_scan("/data/a");
  se::ForkMessage info;
  info.set_tag(se::ForkMessage::SCAN_FILE_INFO);
  info.mutable_scan_info()->add_object("/data/a");
  send(info);
  se::ForkMessage result;
  result.set_tag(se::ForkMessage::SCAN_FILE_RESULT);
  result.mutable_scan_report()->set_object("/data/a");
  send(result);
  EXPECT_EQ(final_report().object(), "/data/a");
  ASSERT_EQ(client_.sent.size(), 2u);
  EXPECT_EQ(client_.sent[0].tag(), se::ServerMessage::SCAN_FILE_INFO);
  EXPECT_EQ(registry_.returned, 1);
  EXPECT_TRUE(registry_.buried.empty());
  EXPECT_EQ(tie_->job(), nullptr);
  EXPECT_TRUE(tie_->all_open());
}

TEST_F(ForkTieTest, GoodbyeClosesTheChild) {
  create(4242);
  bind_scan("/data/a");
  se::ForkMessage result;
  result.set_tag(se::ForkMessage::SCAN_FILE_RESULT);
  // An empty report is enough: check asks only whether the field is present.
  result.mutable_scan_report();
  result.set_goodbye(true);
  send(result);
  final_report();
  EXPECT_EQ(registry_.returned, 0);
  EXPECT_EQ(registry_.buried, std::vector<pid_t>{4242});
  EXPECT_FALSE(tie_->message_link_open());
}

TEST_F(ForkTieTest, BrokenMessagesFailTheJobAndCloseTheChild) {
  se::ForkMessage no_report;
  no_report.set_tag(se::ForkMessage::SCAN_FILE_RESULT);
  se::ForkMessage no_callback;
  no_callback.set_tag(se::ForkMessage::CALLBACK_REQUEST);
  // Makes the callback present but leaves its kind unset, which is the case check looks for.
  no_callback.mutable_callback();
  se::ForkMessage call_result;  // a session's message to a file scan
  call_result.set_tag(se::ForkMessage::CALL_RESULT);
  // The result is present, so the message fails only because the bound job has no session.
  call_result.mutable_call_result()->set_return_value(0);
  const struct {
    const char* name;
    std::string body;
    const char* logged;
  } cases[] = {
      {"garbage", std::string("\xff\xff\xff", 3), "EC_BAD_MESSAGE_FORMAT"},
      {"tag 9", std::string("\x08\x09", 2), "EC_UNEXPECTED_MESSAGE"},
      {"result without report", no_report.SerializePartialAsString(), "EC_PROTOCOL_VIOLATION"},
      {"empty callback", no_callback.SerializePartialAsString(), "EC_PROTOCOL_VIOLATION"},
      {"wrong kind of job", call_result.SerializePartialAsString(), "EC_PROTOCOL_VIOLATION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.buried.clear();
    client_.sent.clear();
    // Each round needs a new tie, since a violation closes the link. The previous tie's log ends
    // during this round, but its message link is already closed, so it adds no second pid to
    // buried.
    create(31337);
    bind_scan("/data/b");
    send_raw(c.body);
    const nv::ScanReport& report = final_report();
    EXPECT_EQ(report.error(), nv::SE_ENGINE_ERROR);
    EXPECT_EQ(report.object(), "/data/b");
    // A protocol failure is reported with no lines, unlike a crash, which brings the dump.
    EXPECT_EQ(report.log_size(), 0);
    EXPECT_EQ(registry_.buried, std::vector<pid_t>{31337});
    EXPECT_FALSE(tie_->message_link_open());
    EXPECT_TRUE(log_->has("Fork 31337: ")) << c.logged;
  }
}

TEST_F(ForkTieTest, MessageWithoutAJobClosesTheChild) {
  create(5150);
  se::ForkMessage info;
  info.set_tag(se::ForkMessage::SCAN_FILE_INFO);
  // Present on purpose, so that the missing job is the only reason for the violation.
  info.mutable_scan_info();
  send(info);
  run_until([&] { return !tie_->message_link_open(); });
  EXPECT_EQ(registry_.buried, std::vector<pid_t>{5150});
}

TEST_F(ForkTieTest, DeathReportsACrashWithTheDumpLines) {
  create();
  bind_scan("/data/c");
  // Four lines start with the six characters "Dump: ", the bare one included. end_log drops the
  // leading BEGIN marker, which leaves three for the report.
  write_stderr("starting\nDump: BEGIN\nDump: \nDump: RIP=0000\nDump: END\nno newline");
  // The end of the message link alone leaves the job bound; the end of standard error is what
  // reports the crash.
  message_.close();
  stderr_.close();
  const nv::ScanReport& report = final_report();
  EXPECT_EQ(report.error(), nv::SE_ENGINE_CRASH);
  EXPECT_EQ(std::vector<std::string>(report.log().begin(), report.log().end()),
            (std::vector<std::string>{"Dump: ", "Dump: RIP=0000", "Dump: END"}));
  // Every complete line reaches the master's log; the partial one does not.
  EXPECT_EQ(log_->relayed, (std::vector<std::string>{"starting", "Dump: BEGIN", "Dump: ",
                                                     "Dump: RIP=0000", "Dump: END"}));
}

TEST_F(ForkTieTest, LongLinesAreCutAtTheLimit) {
  create();
  // A child flooding standard error without newlines: the master keeps at
  // most one line's worth and relays it in pieces.
  const size_t total = 3 * nv_fork_tie_t::kLineLimit + 8192;
  const std::string flood(total, 'x');
  write_stderr(flood);
  write_stderr("\nshort\n");
  // The flood is 3 * 65536 + 8192 = 204800 bytes: three full pieces go out as the limit is
  // reached, the newline releases the remaining 8192, and "short" makes five.
  run_until([&] { return log_->relayed.size() == 5; });
  EXPECT_EQ(log_->relayed[0].size(), nv_fork_tie_t::kLineLimit);
  EXPECT_EQ(log_->relayed[2].size(), nv_fork_tie_t::kLineLimit);
  EXPECT_EQ(log_->relayed[3].size(), 8192u);
  EXPECT_EQ(log_->relayed[4], "short");
}

TEST_F(ForkTieTest, ConfigurationReachesTheChild) {
  create();
  // Changed before the signal fires, because the tie reads the configuration inside its handler.
  daemon_.config_.set_max_forks(7);
  daemon_.reconfigured()();
  const se::MasterMessage message = receive();
  EXPECT_EQ(message.tag(), se::MasterMessage::CONFIG_NOTIFICATION);
  EXPECT_EQ(message.config().max_forks(), 7u);
}

TEST_F(ForkTieTest, SilentChildIsAbortedAndItsJobHungUp) {
  // The alarm sends a real SIGABRT, so this test needs a process of its own. Forking before create
  // keeps copies of the socket ends out of the child; otherwise closing stderr_ here would not end
  // the log channel.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Keeps the abort from leaving a core file behind.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // The child must never return into the test runner. pause returns after a handled signal,
    // hence the loop.
    for (;;) ::pause();
  }
  daemon_.config_.set_watchdog_interval(100);
  create(pid);
  bind_scan("/data/d");
  run_until([&] { return !registry_.buried.empty(); });
  EXPECT_TRUE(log_->has("Fork " + std::to_string(pid) + ": watchdog alarm"));
  int status = 0;
  // The registry stub only records the pid, so the test has to reap the child itself.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  // The job ends when the child's standard error does.
  EXPECT_FALSE(client_.jobs.empty());
  stderr_.close();
  // The alarm came first, so end_log reports the hangup code instead of a crash.
  EXPECT_EQ(final_report().error(), nv::SE_ENGINE_HANGUP);
}

}  // namespace
}  // namespace nv
