// The child harness. The engine's low reservation is made by the engine
// host tests' main, linked in.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "child/child_test_util.h"
#include "child/fork_server.h"
#include "common/error.h"
#include "common/fatal_signal.h"
#include "common/log.h"

namespace nv::test {
namespace {

namespace fs = boost::filesystem;
using socket_t = boost::asio::local::stream_protocol::socket;

// It has static storage because the handlers use it for as long as the process lives, and fork
// gives each child its own copy at the same address.
char g_alt_stack[kAltStackSize];

void socket_pair(int fds[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw_errno("socketpair");
}

// Never negative: poll takes a negative timeout as "wait forever", which would defeat the
// deadline. Fractions are cut off, so 0.4 ms left gives 0.
int remaining_ms(steady_t::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_t::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::string build_path(const std::string& relative) {
  const char* dir = std::getenv("NIVEX_BUILD_DIR");
  if (!dir) throw std::runtime_error("NIVEX_BUILD_DIR is not set");
  return std::string(dir) + "/" + relative;
}

test_daemon_t::test_daemon_t()
    : dir_(fs::temp_directory_path() / fs::unique_path("nv-child-%%%%-%%%%")) {
  fs::create_directories(dir_ / "bases");
}

// The error_code overload keeps a failed removal from throwing out of a destructor. A child leaves
// through _exit, which skips static destructors, so it doesn't delete the directory its parent
// still uses.
test_daemon_t::~test_daemon_t() {
  boost::system::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void test_daemon_t::create_log() {
  set_log_threshold(from_proto_level(config().log_level()));
  install_log(make_default_log());
}

void test_daemon_t::load(const std::string& engine) {
  // A second load, for another engine, finds the files of the first one here, hence the overwrite.
  for (const char* name : {"nivex-test.vdb", "imported.vdb"})
    fs::copy_file(build_path(std::string("bases/") + name), dir_ / "bases" / name,
                  fs::copy_option::overwrite_if_exists);
  kernel().set_temp_dir(dir_ / "master");
  kernel().set_core_engine(build_path(engine), io_mode_t::system);
  kernel().set_virus_base_dir((dir_ / "bases").string());
  const auto deadline = steady_t::now() + 60s;
  while (kernel().state() != nv_kernel_t::state_t::ready) {
    if (steady_t::now() > deadline) throw std::runtime_error("bases not loaded in time");
    // An io_context that has run out of work stays stopped, and run_one_for would then return at
    // once without running anything posted since.
    io().restart();
    // Short slices let the loop look at the kernel's state and the deadline again even when no
    // handler runs.
    io().run_one_for(100ms);
  }
}

test_daemon_t& daemon_with(const std::string& engine) {
  static std::unique_ptr<test_daemon_t> daemon;
  static std::string loaded;
  if (!daemon) {
    install_alt_stack(g_alt_stack, sizeof g_alt_stack);
    install_fatal_handlers();
    daemon = std::make_unique<test_daemon_t>();
  }
  // Tests run one per process under ctest; run together, they switch.
  if (loaded != engine) {
    daemon->load(engine);
    // Set only after load returns, so a load that threw is tried again by the next call.
    loaded = engine;
  }
  return *daemon;
}

SEConfig child_config(uint32_t watchdog_interval_ms) {
  SEConfig config;
  config.set_log_level(LOG_LEVEL_DEBUG);
  config.mutable_actual_log()->set_type(Log::STDERR);
  config.set_watchdog_interval(watchdog_interval_ms);
  return config;
}

se::MasterMessage file_request(const std::string& path, uint32_t info_interval_ms,
                               uint32_t scan_timeout_ms) {
  se::MasterMessage message;
  message.set_tag(se::MasterMessage::SCAN_FILE_REQUEST);
  se::ScanFileRequest& request = *message.mutable_scan_file_request();
  request.set_path(path);
  // Zero stands for "not given": the setter is skipped and the field stays out of the request.
  if (info_interval_ms) request.set_info_interval_ms(info_interval_ms);
  if (scan_timeout_ms) request.set_scan_timeout_ms(scan_timeout_ms);
  return message;
}

child_t::child_t(test_daemon_t& daemon, const SEConfig& config, const fs::path& temp_dir,
                 bool print_info_on_usr1) {
  int message[2], heartbeat[2], log[2];
  // In each pair, index 0 is the master's end and index 1 the child's.
  socket_pair(message);
  socket_pair(heartbeat);
  socket_pair(log);
  daemon.io().notify_fork(boost::asio::io_context::fork_prepare);
  pid_ = ::fork();
  // The child must not leave this branch: each path ends in _exit, so it never returns into the
  // test runner or runs the parent's static destructors.
  if (pid_ == 0) {
    ::dup2(log[1], 2);
    // A copy of message[0] left open here would keep the link alive after the master's close_link,
    // and the server would see no end of file. log[1] can go because descriptor 2 now refers to
    // the same socket.
    for (int fd : {message[0], heartbeat[0], log[0], log[1]}) ::close(fd);
    try {
      daemon.io().notify_fork(boost::asio::io_context::fork_child);
      // Comes before create_log, which reads the log level from the configuration, and before the
      // server, whose constructor takes the heartbeat interval from it.
      daemon.set_config(config);
      daemon.create_log();
      daemon.kernel().set_temp_dir(temp_dir);
      socket_t message_end(daemon.io(), boost::asio::local::stream_protocol(), message[1]);
      socket_t heartbeat_end(daemon.io(), boost::asio::local::stream_protocol(), heartbeat[1]);
      nv_fork_server_t::create(daemon, std::move(message_end), std::move(heartbeat_end));
      // As the daemon object's SIGUSR1 wait; the process never returns to
      // free it.
      if (print_info_on_usr1) {
        auto* usr1 = new boost::asio::signal_set(daemon.io(), SIGUSR1);
        usr1->async_wait([&daemon](const boost::system::error_code& ec, int) {
          if (!ec) daemon.print_info()();
        });
      }
      // The loop was last driven by load in the parent and may have been copied in its stopped
      // state; run would then return immediately and the child would end with 99.
      daemon.io().restart();
      daemon.io().run();
    } catch (const std::exception& e) {
      NV_LOG(error, std::string("test child: ") + log_text(e));
      _exit(98);
    } catch (ErrorCode code) {
      _exit(code);
    }
    // The fork server ends the process itself.
    _exit(99);
  }
  daemon.io().notify_fork(boost::asio::io_context::fork_parent);
  // While the parent held the child's ends, its reads would never reach end of file after the
  // child's death.
  for (int fd : {message[1], heartbeat[1], log[1]}) ::close(fd);
  message_fd_ = message[0];
  heartbeat_fd_ = heartbeat[0];
  log_fd_ = log[0];
  if (pid_ < 0) throw_errno("fork");
}

child_t::~child_t() {
  // After wait has reaped the child, its pid may belong to another process, so it must not be
  // signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {message_fd_, heartbeat_fd_, log_fd_})
    if (fd >= 0) ::close(fd);
}

void child_t::send(const se::MasterMessage& message) {
  std::string body = message.SerializeAsString();
  send_raw(body);
}

// The frame is a four-byte little-endian length, not counting itself, then the body: 300 bytes are
// announced as 2C 01 00 00. Even a deliberately broken message gets a correct length, so only its
// body is broken.
void child_t::send_raw(const std::string& body) {
  const auto size = static_cast<uint32_t>(body.size());
  std::string frame{static_cast<char>(size), static_cast<char>(size >> 8),
                    static_cast<char>(size >> 16), static_cast<char>(size >> 24)};
  frame += body;
  ASSERT_EQ(::write(message_fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
}

// Waits up to timeout_ms for the first bytes only, then takes what is already there. End of file
// has to return, since poll keeps reporting a closed socket as readable.
void child_t::drain_err(int timeout_ms) {
  pollfd p{log_fd_, POLLIN, 0};
  while (::poll(&p, 1, timeout_ms) > 0) {
    char buffer[4096];
    ssize_t n = ::read(log_fd_, buffer, sizeof buffer);
    if (n <= 0) return;
    err_.append(buffer, static_cast<size_t>(n));
    timeout_ms = 0;
  }
}

// Returns false on end of file, a read error or the deadline, but only the deadline records a test
// failure; the caller decides whether an early end is one.
bool child_t::read_exact(int fd, char* data, size_t size, steady_t::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    // Standard error is read meanwhile, so a chatty child never blocks on it.
    pollfd p[2] = {{fd, POLLIN, 0}, {log_fd_, POLLIN, 0}};
    const int ready = ::poll(p, 2, std::min(remaining_ms(deadline), 100));
    if (p[1].revents & POLLIN) drain_err(0);
    // A hang-up or error also goes on to read, which delivers any bytes still queued before it
    // reports the end.
    if (ready <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (steady_t::now() >= deadline) {
        ADD_FAILURE() << "no message from the child in time; stderr:\n" << err();
        return false;
      }
      continue;
    }
    ssize_t n = ::read(fd, data + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

std::optional<se::ForkMessage> child_t::receive(steady_t::duration timeout) {
  const auto deadline = steady_t::now() + timeout;
  unsigned char header[4];
  if (!read_exact(message_fd_, reinterpret_cast<char*>(header), 4, deadline)) return std::nullopt;
  // The top byte is widened before its shift, because a value of 0x80 or more moved 24 bits would
  // not fit in an int. The bytes 2C 01 00 00 give 0x2C + 0x100 = 300.
  const uint32_t size = header[0] | header[1] << 8 | header[2] << 16 | uint32_t(header[3]) << 24;
  std::string body(size, '\0');
  // Once a header has arrived, an end of file is a truncated message and fails the test, whereas
  // one before the header is the normal end of the link.
  if (!read_exact(message_fd_, body.data(), size, deadline)) {
    ADD_FAILURE() << "message cut short";
    return std::nullopt;
  }
  se::ForkMessage message;
  EXPECT_TRUE(message.ParseFromString(body));
  return message;
}

void child_t::close_link() {
  ::close(message_fd_);
  // Keeps the destructor from closing this number again after it may have been given to another
  // descriptor.
  message_fd_ = -1;
}

std::vector<std::pair<char, steady_t::time_point>> child_t::heartbeats(steady_t::duration span) {
  std::vector<std::pair<char, steady_t::time_point>> beats;
  const auto deadline = steady_t::now() + span;
  while (steady_t::now() < deadline) {
    pollfd p{heartbeat_fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) continue;
    char c;
    // Reading single bytes gives each beat its own time. Beats queued before the call come out at
    // once, stamped close to its start.
    if (::read(heartbeat_fd_, &c, 1) != 1) break;
    beats.emplace_back(c, steady_t::now());
  }
  return beats;
}

int child_t::wait(steady_t::duration timeout) {
  const auto deadline = steady_t::now() + timeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (steady_t::now() >= deadline) {
      ADD_FAILURE() << "child " << pid_ << " did not exit; stderr:\n" << err();
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    // Paces the polling at up to 20 ms a round, and empties the log socket so that a child with
    // much to write can still reach its exit.
    drain_err(20);
  }
  reaped_ = true;
  // The child's last output may still sit in the socket after its exit; it is collected here for
  // err.
  drain_err(1000);
  return status;
}

const std::string& child_t::err() {
  drain_err(0);
  return err_;
}

sandbox_t::sandbox_t() : path_(fs::temp_directory_path() / fs::unique_path("nv-sb-%%%%-%%%%")) {
  fs::create_directories(path_);
}

sandbox_t::~sandbox_t() {
  boost::system::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string sandbox_t::write(const std::string& name, const std::string& content) const {
  const fs::path file = path_ / name;
  // The stream is closed on return, so the content is flushed before the caller hands the path to
  // a child. An existing file of that name is replaced.
  std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
  out << content;
  return file.string();
}

}  // namespace nv::test
