/*
 * Plays the configuration daemon to a daemon it starts itself, over a socketpair whose other end
 * the child inherits. serve waits for the config request and answers it; receive and wait_for read
 * what the daemon sends, and each message that parses is also kept in messages_, in order of
 * arrival. Frames are the same as the client's.
 */
#include "support/configd.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/client.h"

namespace nv::test {

configd_t::configd_t(spawn_options options) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
  }
  fd_ = fds[0];
  // The child learns the descriptor by its number, so the same one must also go into inherit_fds:
  // both ends are created close-on-exec.
  options.env["COM_NIVEX_MONITOR"] = std::to_string(fds[1]);
  options.inherit_fds.push_back(fds[1]);
  // No member owns fds[1], so a failed start has to close it here before passing the exception on.
  try {
    daemon_ = std::make_unique<process_t>(daemon_path(), options);
  } catch (...) {
    ::close(fds[1]);
    throw;
  }
  // The daemon holds the only other copy: its end of file is the daemon's.
  ::close(fds[1]);
}

configd_t::~configd_t() {
  // The process object goes first, while this end is still open; the other order would show the
  // daemon an end of file before its teardown.
  daemon_.reset();
  close();
}

bool configd_t::read_exact(void* data, size_t size, std::chrono::steady_clock::time_point end) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd_, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<nv::SE2ConfigdMessage> configd_t::receive(std::chrono::seconds deadline) {
  if (fd_ < 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + deadline;
  unsigned char header[4];
  if (!read_exact(header, sizeof header, end)) return std::nullopt;
  const uint32_t size = header[0] | header[1] << 8 | header[2] << 16 |
                        static_cast<uint32_t>(header[3]) << 24;
  std::string body(size, '\0');
  if (!read_exact(body.data(), size, end)) return std::nullopt;
  nv::SE2ConfigdMessage message;
  if (!message.ParseFromString(body)) return std::nullopt;
  messages_.push_back(message);
  return message;
}

std::optional<nv::SE2ConfigdMessage> configd_t::wait_for(tag_t tag, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = receive(left);
    // A nullopt from receive, be it end of file, time-out or a body that does not parse, ends the
    // wait as well. Messages with other tags are passed over here but stay in messages_.
    if (!message || message->tag() == tag) return message;
  }
}

bool configd_t::serve(const nv::SEConfig& config, uint32_t revision, std::chrono::seconds deadline) {
  if (!wait_for(nv::SE2ConfigdMessage::GET_CONFIG_REQUEST, deadline)) return false;
  respond(config, revision);
  return true;
}

void configd_t::respond(const nv::SEConfig& config, uint32_t revision) {
  nv::Configd2SEMessage message;
  message.set_tag(nv::Configd2SEMessage::GET_CONFIG_RESPONSE);
  message.set_config_revision(revision);
  *message.mutable_config() = config;
  send(message);
}

void configd_t::send(const nv::Configd2SEMessage& message) {
  send_raw(frame(message.SerializeAsString()));
}

void configd_t::send_raw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

void configd_t::hang_up() {
  // Only the sending side is shut: the daemon reads end of file, yet what it still sends can be
  // received here.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void configd_t::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, as the destructor calls it again, and lets receive return
  // nullopt at once.
  fd_ = -1;
}

// Socket, log and temporary directory all come from dir, so daemons given different directories do
// not share them.
nv::SEConfig managed_config(const std::string& dir, const std::string& engine) {
  nv::SEConfig config;
  config.set_actual_socket(dir + "/se.sock");
  config.set_temp_dir(dir);
  config.mutable_actual_log()->set_type(nv::Log::FILE);
  config.mutable_actual_log()->set_path(dir + "/se.log");
  config.set_log_level(nv::LOG_LEVEL_DEBUG);
  config.set_core_engine_path(engine);
  config.set_virus_base_dir(build_path("bases"));
  config.set_max_forks(3);
  config.set_watchdog_interval(1500);
  return config;
}

}  // namespace nv::test
