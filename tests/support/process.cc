/*
 * Starts a program with its stdout and stderr on pipes, collects what it prints and reaps it, and
 * offers helpers that look at processes through /proc. The constructor forks, and the child sets
 * up descriptors, environment, user and signals before it execs. The waits append pipe data to
 * out_ and err_, which keep all that was read. status_ is set once the process has been reaped,
 * and from then on pid_ is neither signalled nor waited for again.
 */
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nv::test {
namespace {

// Runs in the forked child. It writes straight to descriptor 2 and leaves with _exit, so that exit
// handlers and buffered output copied from the parent do not run or appear twice.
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

process_t::process_t(const std::string& program, const spawn_options& options,
                     std::optional<uid_t> user) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of the programs started here; dup2 clears the flag on its
  // copies, so descriptors 1 and 2 survive the exec. A stray write end in another child would
  // delay end of file.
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
      // Descriptor flags belong to each process's own table, so clearing the flag after the fork
      // leaves the parent's descriptor close-on-exec.
      int flags = ::fcntl(fd, F_GETFD);
      ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    for (const auto& [name, value] : options.env) {
      // A name without a value is removed from the environment the child inherited.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (user) {
      // The group gets the same number as the user. Groups go first, because after setresuid the
      // process no longer has the right to change them.
      const gid_t group = static_cast<gid_t>(*user);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
          ::setresuid(*user, *user, *user) != 0) {
        fail_child("setresuid: ");
      }
    }
    // Signals a test runner may have blocked or ignored would change what the
    // daemon does with them.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    // The pointers refer into args, which must stay unchanged until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    fail_child("execv: ");
  }
  ::close(out[1]);
  ::close(err[1]);
  // With the parent's write ends closed, a read sees end of file once the child and its
  // descendants have closed theirs.
  out_fd_ = out[0];
  err_fd_ = err[0];
}

process_t::~process_t() {
  // A process not yet reaped is killed and waited for, so that no test leaves a daemon or a zombie
  // behind.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Once reaped, the pid may already be another process's: tests run side by
// side, and a signal meant for a daemon that has gone must not reach theirs.
void process_t::kill(int sig) const {
  if (!status_) ::kill(pid_, sig);
}

// Does at most one read of up to 4096 bytes. False stands for timeout, end of file and error
// alike.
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
    // The text alone is not enough: its newline must have arrived too, so that the whole line is
    // in err_. Moving err_scanned_ past it makes the next wait need a later line.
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

// Returns the raw wait status, to be decoded with WIFEXITED and the like. Without a deadline, it
// reads until both pipes end and only then reaps.
int process_t::wait() {
  if (status_) return *status_;
  // Drain both pipes so that a chatty child cannot block on a full pipe.
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll skips a negative descriptor; an ended pipe left in the set would report POLLHUP at once
    // each time and make the loop spin.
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

std::optional<int> process_t::wait_for(std::chrono::seconds deadline) {
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Drain both pipes meanwhile (a process blocked on a full pipe never
  // exits) until both ended or the deadline passed: children of the process
  // may hold them open after it exited.
  bool out_open = true, err_open = true;
  std::optional<int> status;
  for (;;) {
    if (!status) {
      int raw = 0;
      // The status is kept while draining goes on, so output still in the pipes after the exit is
      // collected.
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) status = raw;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if ((status && !out_open && !err_open) || left.count() <= 0) break;
    pollfd p[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    // Exiting need not wake poll when a descendant holds the pipes, so waitpid gets another turn
    // after 20 ms at most; with 7 ms left, the poll lasts 7.
    const int ready = ::poll(p, 2, static_cast<int>(std::min<long>(left.count(), 20)));
    if (ready < 0 && errno != EINTR) break;
    if (out_open && (p[0].revents & (POLLIN | POLLHUP))) out_open = read_some(out_fd_, out_, 0);
    if (err_open && (p[1].revents & (POLLIN | POLLHUP))) err_open = read_some(err_fd_, err_, 0);
  }
  // Still running: it is killed and reaped. The caller gets nullopt, but a later wait returns the
  // saved status. A process that exited while its pipes stayed open takes the normal path below.
  if (!status) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = raw;
    return std::nullopt;
  }
  status_ = status;
  return status_;
}

std::string read_proc_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // An error partway discards what was read, so a caller gets the whole content or an empty
      // string.
      if (n < 0) out.clear();
      break;
    }
  }
  ::close(fd);
  return out;
}

std::map<pid_t, char> children_of(pid_t parent) {
  std::map<pid_t, char> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    // atoi gives 0 for names that are not numbers, such as "self", and these are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string line = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // Also skips a process that went away after readdir listed it, whose file reads as empty.
    if (line.rfind(')') == std::string::npos) continue;
    // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    // For "812 (a) b) S 40 ..." the rest begins at " S 40", giving state S and parent 40.
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out[pid] = state;
  }
  ::closedir(proc);
  return out;
}

// Consumes buffer through the end of the matching line and leaves the rest for the next call,
// which must get the same buffer. With "ready", "a\nready 1\nb" becomes "b".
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
