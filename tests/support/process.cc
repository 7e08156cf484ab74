#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace nv::test {
namespace {

void fail_child(const char* what) {
  const char* text = std::strerror(errno);
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, text, std::strlen(text));
  _exit(127);
}

}  // namespace

std::string build_path(const std::string& relative) {
  const char* dir = std::getenv("NIVEX_BUILD_DIR");
  if (!dir) throw std::runtime_error("NIVEX_BUILD_DIR is not set");
  return std::string(dir) + "/" + relative;
}

std::string daemon_path() { return build_path("src/frame/nivex-se"); }

process_t::process_t(const std::string& program, const spawn_options& options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> args{program};
  args.insert(args.end(), options.args.begin(), options.args.end());

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    if (::dup2(out[1], 1) < 0) fail_child("dup2: ");
    if (options.close_stderr) {
      ::close(2);
    } else if (::dup2(err[1], 2) < 0) {
      fail_child("dup2: ");
    }
    for (int fd : options.inherit_fds) {
      int flags = ::fcntl(fd, F_GETFD);
      ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    for (const auto& [name, value] : options.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // Signals a test runner may have blocked or ignored would change what the
    // daemon does with them.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    fail_child("execv: ");
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

process_t::~process_t() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void process_t::kill(int sig) const { ::kill(pid_, sig); }

bool process_t::read_some(int fd, std::string& into, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms);
  if (ready <= 0) return false;
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

bool process_t::wait_for_stderr(const std::string& text, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    size_t found = err_.find(text, err_scanned_);
    if (found != std::string::npos) {
      size_t eol = err_.find('\n', found);
      if (eol != std::string::npos) {
        err_scanned_ = eol + 1;
        return true;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!read_some(err_fd_, err_, static_cast<int>(left.count()))) return false;
  }
}

int process_t::wait() {
  if (status_) return *status_;
  // Drain both pipes so that a chatty child cannot block on a full pipe.
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd p[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_open && (p[0].revents & (POLLIN | POLLHUP))) out_open = read_some(out_fd_, out_, 0);
    if (err_open && (p[1].revents & (POLLIN | POLLHUP))) err_open = read_some(err_fd_, err_, 0);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return status;
}

bool wait_for_line(int fd, std::string& buffer, const std::string& text,
                   std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    size_t found = buffer.find(text);
    if (found != std::string::npos && buffer.find('\n', found) != std::string::npos) {
      buffer.erase(0, buffer.find('\n', found) + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace nv::test
