// Managed mode seen from the configuration daemon's side: the daemon asks for
// its configuration, serves what it was given, reports its information, moves
// its server, asks again on SIGHUP, and ends with the link's statuses when
// the link fails.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <set>
#include <string>

#include "support/client.h"
#include "support/managed_fixture.h"
#include "support/scan_client.h"

namespace nv::test {
namespace {

namespace fs = boost::filesystem;
using google::protobuf::util::MessageDifferencer;

size_t count_tag(const std::vector<nv::SE2ConfigdMessage>& messages, size_t from,
                 nv::SE2ConfigdMessage::MessageTag tag) {
  size_t n = 0;
  for (size_t i = from; i < messages.size(); ++i) n += messages[i].tag() == tag;
  return n;
}

// What a subscribed client is told about the daemon.
nv::SEAppInfo client_info(const std::string& socket_path) {
  client_t client(socket_path);
  client.send(subscribe_info());
  auto reply = client.receive();
  EXPECT_TRUE(reply && reply->tag() == se::ServerMessage::INFO_NOTIFICATION);
  return reply ? reply->info() : nv::SEAppInfo{};
}

TEST_F(ManagedTest, ServesReportsMovesAndAsksAgain) {
  launch();
  auto first = configd_->receive();
  ASSERT_TRUE(first) << configd_->daemon().err();
  EXPECT_EQ(first->tag(), message_t::GET_CONFIG_REQUEST);
  EXPECT_EQ(first->ByteSizeLong(), 2u) << "only the tag: " << first->DebugString();

  // The new revision is reported at once, before the bases are loaded.
  configd_->respond(config_, 7);
  auto info = configd_->receive();
  ASSERT_TRUE(info) << configd_->daemon().err();
  EXPECT_EQ(info->tag(), message_t::MY_INFO_NOTIFICATION);
  EXPECT_EQ(info->config_revision(), 7u);
  EXPECT_FALSE(info->info().core_engine_version().empty());
  EXPECT_EQ(info->info().max_forks(), 3u);
  ASSERT_TRUE(log_->wait_for("Info: Server on " + socket_path() + " started")) << log_tail();

  // The end of the load is reported with the same revision; a client hears
  // the same.
  auto loaded = loaded_info();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config_revision(), 7u);
  EXPECT_TRUE(MessageDifferencer::Equals(loaded->info(), client_info(socket_path())))
      << loaded->info().DebugString();

  // The same revision again is applied again (the bases are reloaded, which
  // is reported), but the revision itself sends nothing.
  size_t from = configd_->messages().size();
  configd_->respond(config_, 7);
  ASSERT_TRUE(log_->wait_for("Debug: Virus base reload ")) << log_tail();
  ASSERT_TRUE(log_->wait_for("Debug: Virus base load time: ")) << log_tail();
  configd_->daemon().kill(SIGHUP);
  ASSERT_TRUE(configd_->wait_for(message_t::GET_CONFIG_REQUEST)) << log_tail();
  EXPECT_TRUE(log_->wait_for("Notice: SIGHUP received, config will be ordered from ConfigD"));
  EXPECT_EQ(count_tag(configd_->messages(), from, message_t::MY_INFO_NOTIFICATION), 1u);
  EXPECT_EQ(count_tag(configd_->messages(), from, message_t::GET_CONFIG_REQUEST), 1u);

  // The answer to the SIGHUP moves the server: the old path is gone, the
  // new one answers. A new revision is reported at once and after the reload.
  const std::string old_socket = socket_path();
  config_.set_actual_socket((dir_ / "moved.sock").string());
  from = configd_->messages().size();
  configd_->respond(config_, 8);
  auto moved = configd_->wait_for(message_t::MY_INFO_NOTIFICATION);
  ASSERT_TRUE(moved) << log_tail();
  EXPECT_EQ(moved->config_revision(), 8u);
  ASSERT_TRUE(log_->wait_for("Info: Server on " + socket_path() + " started")) << log_tail();
  // The old server goes once its cancelled accept has completed.
  ASSERT_TRUE(log_->wait_for_anywhere("Debug: Server on " + old_socket + " destroyed"));
  EXPECT_FALSE(fs::exists(old_socket));
  EXPECT_THROW(client_t{old_socket}, std::runtime_error);
  EXPECT_FALSE(client_info(socket_path()).core_engine_version().empty());
  auto reloaded = loaded_info();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->config_revision(), 8u);
  EXPECT_EQ(count_tag(configd_->messages(), from, message_t::MY_INFO_NOTIFICATION), 2u);
}

// Lower limits and a new watchdog interval reach the pool through a
// configuration: idle children beyond the limit go, and a child forked under
// another interval is not used again.
TEST_F(ManagedTest, NewLimitsRetireIdleChildren) {
  ASSERT_NO_FATAL_FAILURE(start());
  scan_client_t client(socket_path());
  se::ScanFileRequest request = file_request(script("slow", "sleep 1000\n"));
  request.set_report_fork_pid(true);
  // Three at once need three children.
  for (int i = 0; i < 3; ++i) client.send(request);
  std::set<uint32_t> children;
  for (int i = 0; i < 3; ++i) children.insert(client.wait_any().report.fork_pid());
  ASSERT_EQ(children.size(), 3u);

  config_.set_max_forks(1);
  configd_->respond(config_, 2);
  ASSERT_TRUE(log_->wait_for("Debug: Supervisor: use max_engines_=1")) << log_tail();
  // Two of the three idle children are closed and reaped.
  ASSERT_TRUE(log_->wait_for("Info: Engine child with pid ")) << log_tail();
  ASSERT_TRUE(log_->wait_for("Info: Engine child with pid ")) << log_tail();
  std::set<uint32_t> left;
  for (const uint32_t pid : children) {
    if (log_->text().find("Engine child with pid " + std::to_string(pid) + " terminated") ==
        std::string::npos) {
      left.insert(pid);
    }
  }
  ASSERT_EQ(left.size(), 1u) << log_tail();
  request.set_path(script("quick", "print hello\n"));
  EXPECT_EQ(client.scan(request).report.fork_pid(), *left.begin());

  config_.set_watchdog_interval(1000);
  configd_->respond(config_, 3);
  const nv::ScanReport after = client.scan(request).report;
  EXPECT_FALSE(after.has_error()) << after.DebugString();
  EXPECT_NE(after.fork_pid(), *left.begin());
}

// Each way the link can fail ends the daemon with its status, after its
// children and its server are gone.
TEST_F(ManagedTest, LinkFailuresEndTheDaemon) {
  auto response = [](const nv::SEConfig* config, std::optional<uint32_t> revision) {
    nv::Configd2SEMessage message;
    message.set_tag(nv::Configd2SEMessage::GET_CONFIG_RESPONSE);
    if (revision) message.set_config_revision(*revision);
    if (config) *message.mutable_config() = *config;
    return message;
  };
  struct failure_case {
    const char* name;
    std::function<void()> act;
    int status;
    std::string line;
  };
  const failure_case cases[] = {
      {"a configuration that cannot be applied",
       [this] {
         nv::SEConfig config = config_;
         config.set_actual_socket((dir_ / "missing" / "se.sock").string());
         configd_->respond(config, 2);
       },
       102, "Error: Server: bind: No such file or directory: "},
      {"no configuration",
       [&] { configd_->send(response(nullptr, 2)); },
       12, "Notice: Exit with status 12 (Protocol violation)"},
      {"no revision",
       [&] { configd_->send(response(&config_, std::nullopt)); },
       12, "Notice: Exit with status 12 (Protocol violation)"},
      {"garbage",
       [this] { configd_->send_raw(frame("\xff\xff\xff\xff")); },
       1, "Notice: Exit with status 1 (Error on monitor channel)"},
      {"a wrong tag",
       [&] {
         // Tag 2 does not exist; the rest of the response is sound.
         const std::string body = response(&config_, 2).SerializeAsString();
         ASSERT_EQ(body.substr(0, 2), std::string("\x08\x01", 2));
         configd_->send_raw(frame(std::string("\x08\x02", 2) + body.substr(2)));
       },
       1, "Notice: Exit with status 1 (Error on monitor channel)"},
      {"a length of 0",
       [this] { configd_->send_raw(std::string(4, '\0')); },
       1, "Error: Monitor connection: Invalid IPC message size"},
      {"a length above the limit",
       [this] { configd_->send_raw(std::string("\x01\x00\x00\x04", 4)); },
       1, "Error: Monitor connection: Invalid IPC message size"},
      {"the peer closing",
       [this] { configd_->hang_up(); },
       1, "Error: Monitor connection: Link disconnected"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start());
    // A child to be stopped with the daemon.
    uint32_t child = 0;
    {
      scan_client_t client(socket_path());
      se::ScanFileRequest request = file_request(script("quick", "print hello\n"));
      request.set_report_fork_pid(true);
      child = client.scan(request).report.fork_pid();
    }
    ASSERT_NE(child, 0u);
    ASSERT_NO_FATAL_FAILURE(c.act());
    EXPECT_EQ(exit_status(), c.status) << log_tail();
    const std::string& log = log_->text();
    const size_t exit_line = log.find("Notice: Exit with status " + std::to_string(c.status));
    EXPECT_NE(exit_line, std::string::npos) << log_tail();
    EXPECT_NE(log.find(c.line), std::string::npos) << log_tail();
    EXPECT_LT(log.find("Engine child with pid " + std::to_string(child) + " terminated"),
              exit_line);
    EXPECT_LT(log.find("Debug: Server on " + socket_path() + " destroyed"), exit_line);
    EXPECT_FALSE(fs::exists(socket_path()));
    configd_.reset();
  }
}

// Before any configuration there is no log and no server: what the daemon
// said comes out on standard error when it exits.
TEST_F(ManagedTest, ClosedBeforeAnyConfiguration) {
  launch();
  ASSERT_TRUE(configd_->wait_for(message_t::GET_CONFIG_REQUEST)) << configd_->daemon().err();
  configd_->hang_up();
  EXPECT_EQ(exit_status(), 1);
  const std::string& err = configd_->daemon().err();
  EXPECT_NE(err.find("Error: Monitor connection: Link disconnected\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Notice: Exit with status 1 (Error on monitor channel)\n"), std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(socket_path()));
  EXPECT_FALSE(fs::exists(config_.actual_log().path()));
}

// Without COM_NIVEX_MONITOR the daemon leaves an inherited channel alone,
// whatever its number, for longer than a statistics period.
TEST_F(ManagedTest, StandaloneNeverTouchesTheChannel) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  spawn_options o;
  o.args = {socket_path(),  "--TempDir", dir_.string(), "--LogLevel", "Debug", "--Log",
            config_.actual_log().path(), "--CoreEnginePath", config_.core_engine_path(),
            "--VirusBaseDir", config_.virus_base_dir()};
  o.env["COM_NIVEX_MONITOR"] = std::nullopt;
  o.env["COM_NIVEX_ADD_LOG_PIPE"] = std::nullopt;
  o.env["NIVEX_SCRIPTED_INIT"] = std::nullopt;
  o.inherit_fds.push_back(fds[1]);
  log_ = std::make_unique<log_file_t>(config_.actual_log().path());
  process_t daemon(daemon_path(), o);
  ::close(fds[1]);
  ASSERT_TRUE(log_->wait_for("Debug: Virus base load time: ")) << log_tail();
  {
    // A scan that outlasts a period after the load.
    scan_client_t client(socket_path());
    const nv::ScanReport report = client.scan(file_request(script("slow", "sleep 1500\n"))).report;
    EXPECT_FALSE(report.has_error()) << report.DebugString();
  }
  daemon.kill(SIGTERM);
  const auto status = daemon.wait_for(std::chrono::seconds(60));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 107) << log_tail();
  // Everything that held the other end is gone: end of file, nothing before it.
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char byte;
  EXPECT_EQ(::recv(fds[0], &byte, 1, 0), 0);
  ::close(fds[0]);
  EXPECT_EQ(log_->text().find("managed mode"), std::string::npos);
}

}  // namespace
}  // namespace nv::test
