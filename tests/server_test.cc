// The listening socket and client connections, tried against the running
// daemon as a client program would.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <fstream>
#include <memory>
#include <vector>

#include "support/daemon_fixture.h"

namespace nv::test {
namespace {

using ServerTest = DaemonTest;

// The daemon runs as a child process, so it inherits this process's umask and starts with whatever
// is already at the socket path. Both conditions are set up before start(), because neither would
// matter afterwards.
TEST_F(ServerTest, SocketReplacesStaleFileWithMode0666) {
  // The temporary stream closes at the end of the statement, leaving a regular file on disk. A
  // plain bind() to an existing path fails with EADDRINUSE, so the daemon has to clear the path
  // first.
  std::ofstream(socket_path()) << "stale";
  // With umask 077 a newly bound socket gets no group or other bits. Mode 0666 can therefore only
  // come from the daemon setting it explicitly. The umask is process-wide, so it is put back once
  // the daemon has started.
  const mode_t old_umask = ::umask(077);
  start();
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(ServerTest, ConnectionIsLoggedWithPeerCredentials) {
  start();
  client_t client(socket_path());
  // The test process is itself the client, so its own uid, gid and pid are the peer credentials to
  // expect.
  EXPECT_TRUE(daemon_->wait_for_stderr(": connected, uid=" + std::to_string(::getuid()) +
                                       " gid=" + std::to_string(::getgid()) +
                                       " pid=" + std::to_string(::getpid())))
      << daemon_->err();
}

TEST_F(ServerTest, SubscribeInfoAnswersAtOnceAndOnlyOnce) {
  start();
  client_t client(socket_path());
  client.send(subscribe_info());
  expect_info(client);
  client.send(subscribe_info());
  expect_info(client);
  se::ClientMessage unsubscribe;
  unsubscribe.set_tag(se::ClientMessage::UNSUBSCRIBE_INFO);
  client.send(unsubscribe);
  // The second unsubscribe arrives with no subscription left. It must not end the connection, as
  // the next subscribe still has to be answered.
  client.send(unsubscribe);
  client.send(subscribe_info());
  expect_info(client);
}

TEST_F(ServerTest, BadInputEndsOnlyThatConnection) {
  se::ClientMessage no_serial;
  no_serial.set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
  no_serial.mutable_scan_file_request()->set_path("/etc/hostname");
  se::ClientMessage no_request;
  no_request.set_tag(se::ClientMessage::SCAN_BOOT_REQUEST);
  no_request.set_serial(1);
  se::ClientMessage no_shell;
  no_shell.set_tag(se::ClientMessage::REMOTE_SHELL_MESSAGE);
  se::ClientMessage no_kind = shell(5);
  se::ClientMessage start_session = shell(5);
  start_session.mutable_shell_message()->mutable_start_session()->mutable_environment()->set_host_system(1);
  start_session.mutable_shell_message()->mutable_start_session()->mutable_environment()->set_shell_version(1);
  start_session.mutable_shell_message()->mutable_start_session()->mutable_environment()->set_os_type(1);
  // Tag 99 is no ClientMessage tag: field 1, varint 99.
  const std::string unknown_tag = frame(std::string("\x08\x63", 2));

  // The bytes go out raw, so each entry carries its own length prefix, four bytes with the lowest
  // first: 01 00 00 04 is 0x04000001, or 67108865, one more than 64 MiB. Strings with embedded
  // zero bytes need the explicit length, or they would end at the first zero.
  const struct {
    const char* name;
    std::string bytes;
    std::string warning;
  } cases[] = {
      {"length 0", std::string(4, '\0'), "Invalid IPC message size"},
      {"length above 64 MiB", std::string("\x01\x00\x00\x04", 4), "Invalid IPC message size"},
      {"garbage", frame("\xff\xff\xff"), "Invalid IPC message format"},
      {"missing serial", frame(no_serial.SerializeAsString()), "Protocol violation"},
      {"missing request", frame(no_request.SerializeAsString()), "Protocol violation"},
      {"missing shell message", frame(no_shell.SerializeAsString()), "Protocol violation"},
      {"unknown tag", unknown_tag, "Unexpected IPC message"},
      {"shell message without kind", frame(no_kind.SerializeAsString()), "Protocol violation"},
      {"second start_session",
       frame(start_session.SerializeAsString()) + frame(start_session.SerializeAsString()),
       "Protocol violation"},
  };
  start();
  // One connection spans all cases, so damage done by any bad client would show up in the next
  // expect_info.
  client_t bystander(socket_path());
  for (const auto& c : cases) {
    client_t bad(socket_path());
    bad.send_raw(c.bytes);
    EXPECT_TRUE(bad.closed_by_peer()) << c.name;
    EXPECT_TRUE(daemon_->wait_for_stderr("Warning: Client 0x")) << c.name;
    const std::string& err = daemon_->err();
    // Standard error accumulates over the cases, so the search runs backwards to pick the newest
    // warning. The newline in the check below pins the text to the end of its line.
    const std::string last_warning = err.substr(err.rfind("Warning: Client 0x"));
    EXPECT_NE(last_warning.find(": " + c.warning + "\n"), std::string::npos)
        << c.name << ": " << last_warning;
    // Everyone else is still served.
    bystander.send(subscribe_info());
    expect_info(bystander);
  }
}

TEST_F(ServerTest, DisconnectedClientLeavesNothingQueued) {
  start({}, "engine/libnivexscripted.so");
  // With the children busy the scans stay in their queues, where they can be counted.
  occupy_children();
  {
    client_t client(socket_path());
    for (uint32_t serial : {1, 2, 3}) {
      se::ClientMessage scan;
      scan.set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
      scan.set_serial(serial);
      // Serial 1 goes in as HIGH and lands in queue 0; serials 2 and 3 go in as LOW and land in
      // queue 7, giving the counts 1 and 2 expected below.
      scan.set_priority(serial == 1 ? se::HIGH : se::LOW);
      scan.mutable_scan_file_request()->set_path("/etc/hostname");
      client.send(scan);
    }
    client.send(subscribe_info());  // answered after the scans were queued
    expect_info(client);
    EXPECT_EQ(queue_sizes(), (std::vector<std::string>{"1", "0", "0", "0", "0", "0", "0", "2", "0"}));
  }
  // Leaving the block closed the client, but the daemon notices that in its own time. Waiting for
  // its log line keeps the count from being read too early.
  ASSERT_TRUE(daemon_->wait_for_stderr(": disconnected"));
  EXPECT_EQ(queue_sizes(), std::vector<std::string>(9, "0"));
}

TEST_F(ServerTest, FailedSetUpAfterBindLeavesNoSocketFile) {
  // Both calls come after bind() has created the socket file, so each failure has to remove it
  // again.
  for (const char* call : {"chmod", "listen"}) {
    spawn_options o = options();
    o.env["LD_PRELOAD"] = build_path("tests/nv_fail_call.so");
    o.env["NV_FAIL_CALL"] = call;
#if defined(__SANITIZE_ADDRESS__)
    // The preloaded library comes before the sanitizer's runtime, which
    // refuses that unless told it is meant.
    o.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
#endif
    process_t daemon(daemon_path(), o);
    EXPECT_EQ(WEXITSTATUS(daemon.wait()), 102) << call << "\n" << daemon.err();
    EXPECT_NE(daemon.err().find(std::string("Error: Server: ") + call +
                                ": Permission denied: " + socket_path()),
              std::string::npos)
        << daemon.err();
    EXPECT_FALSE(fs::exists(socket_path())) << call;
  }
}

// Running out of descriptors is a passing state: the server waits a moment
// and accepts again instead of going deaf.
TEST_F(ServerTest, AcceptingResumesAfterRunningOutOfDescriptors) {
#ifdef NV_UNDEFINED_SANITIZER
  // UBSan probes memory for its type checks through a pipe; with no
  // descriptor left it takes every new type for a bad one.
  GTEST_SKIP() << "UBSan's type checks need descriptors of their own";
#endif
  start();
  const pid_t pid = daemon_->pid();
  std::vector<int> fds;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd"), end; it != end; ++it)
    fds.push_back(std::stoi(it->path().filename().string()));
  // Room for exactly one more descriptor below the limit.
  const auto limit = static_cast<int>(fds.size()) + 1;
  // RLIMIT_NOFILE bounds descriptor numbers, not how many are open, so gaps count as free slots.
  // With 0, 1, 2 and 5 open the limit is 5, three descriptors lie below it and two slots are free.
  // At least one is always free, since the limit exceeds the number open.
  const auto free_slots =
      limit - std::count_if(fds.begin(), fds.end(), [&](int fd) { return fd < limit; });
  rlimit old_limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old_limit), 0);
  rlimit low = old_limit;
  // Only the soft limit drops. The hard limit stays, so the old value can be restored without
  // privileges.
  low.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<std::unique_ptr<client_t>> clients;
  // Two more clients than there are slots. Their connect() still succeeds, because the kernel
  // queues them on the listening socket until they are accepted. Keeping every client in the
  // vector holds the used slots occupied.
  for (int i = 0; i < free_slots + 2; ++i)
    clients.push_back(std::make_unique<client_t>(socket_path()));
  // The limit may only be raised after this line is logged; otherwise the daemon might never run
  // out.
  ASSERT_TRUE(daemon_->wait_for_stderr("Error: Server: handle_accept: Too many open files"))
      << daemon_->err();
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old_limit, nullptr), 0);
  // This includes the clients left waiting in the backlog, which are answered only if accepting
  // has resumed.
  for (auto& client : clients) {
    client->send(subscribe_info());
    expect_info(*client);
  }
  const std::string& err = daemon_->err();
  // First and last occurrence coincide when the text appears once; the wait above has already
  // shown that it appears.
  EXPECT_EQ(err.find("Too many open files"), err.rfind("Too many open files"))
      << "logged once per burst";
}

}  // namespace
}  // namespace nv::test
