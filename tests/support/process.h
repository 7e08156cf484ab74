#pragma once
// A child process started from a test, with its standard output and error
// captured through pipes, for looking at the daemon from outside.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nv::test {

struct spawn_options {
  std::vector<std::string> args;                         // without argv[0]
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  std::vector<int> inherit_fds;                           // kept open in the child
  bool close_stderr = false;                              // start with descriptor 2 closed
};

class process_t {
 public:
  // With a user, the process runs as that user and the group of the same
  // number (tests of permissions, which mean nothing to root).
  process_t(const std::string& program, const spawn_options& options,
            std::optional<uid_t> user = std::nullopt);
  ~process_t();
  process_t(const process_t&) = delete;
  process_t& operator=(const process_t&) = delete;

  pid_t pid() const { return pid_; }
  void kill(int sig) const;
  // Reads standard error until a line containing text arrives; false at end
  // of file or when the deadline passes (a hung daemon fails, not hangs).
  bool wait_for_stderr(const std::string& text,
                       std::chrono::seconds deadline = std::chrono::seconds(30));
  // Waits for the exit and collects the rest of both outputs. Returns the
  // wait status.
  int wait();
  // As wait, but a process still running at the deadline gets SIGKILL first
  // (a hung daemon fails the test instead of hanging it); nullopt then.
  std::optional<int> wait_for(std::chrono::seconds deadline);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool read_some(int fd, std::string& into, int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  size_t err_scanned_ = 0;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// Path of a built program, from the build directory the tests were given.
std::string build_path(const std::string& relative);
// The daemon binary.
std::string daemon_path();

// The contents of a /proc file, or "" once its process is gone: a process
// that exits mid-read turns the read into ESRCH, which streams report by
// throwing.
std::string read_proc_file(const std::string& path);

// The children of parent with their states (the letter of /proc/PID/stat:
// 'Z' for a zombie).
std::map<pid_t, char> children_of(pid_t parent);

// Reads a line-oriented pipe until a line containing text arrives.
bool wait_for_line(int fd, std::string& buffer, const std::string& text,
                   std::chrono::seconds deadline = std::chrono::seconds(30));

}  // namespace nv::test
