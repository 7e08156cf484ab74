#pragma once
// Follows a log file the daemon writes (--Log PATH), for tests whose daemon
// logs too much for a pipe nobody reads: waits on lines with a deadline.

#include <chrono>
#include <string>

namespace nv::test {

class log_file_t {
 public:
  explicit log_file_t(std::string path);
  ~log_file_t();
  log_file_t(const log_file_t&) = delete;
  log_file_t& operator=(const log_file_t&) = delete;

  // Reads on until a whole line containing text arrives after the last line
  // found by an earlier wait; false when the deadline passes.
  bool wait_for(const std::string& text, std::chrono::seconds deadline = std::chrono::seconds(30));
  // As wait_for, but any line since the start counts, and the place of the
  // next wait_for stays (for lines of other threads, in no fixed order).
  bool wait_for_anywhere(const std::string& text,
                         std::chrono::seconds deadline = std::chrono::seconds(30));
  // Everything written so far.
  const std::string& text();
  // Lines written so far that contain text.
  size_t count(const std::string& text);
  const std::string& path() const { return path_; }

 private:
  void read_more();
  // The end of the first whole line containing text at or after from.
  size_t find_line(const std::string& text, size_t from) const;
  bool wait(const std::string& text, size_t from, std::chrono::seconds deadline, size_t& found);

  std::string path_;
  int fd_ = -1;
  std::string text_;
  size_t scanned_ = 0;
};

}  // namespace nv::test
