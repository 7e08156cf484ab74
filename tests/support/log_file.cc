/*
 * Follows a growing log by appending new bytes to one in-memory text and searching that text. The
 * waits, text and count read first, so each sees what was written up to the call. Only wait_for
 * moves scanned_, so successive waits match lines in order while the other queries look from the
 * start.
 */
#include "support/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace nv::test {

log_file_t::log_file_t(std::string path) : path_(std::move(path)) {}

log_file_t::~log_file_t() {
  if (fd_ >= 0) ::close(fd_);
}

void log_file_t::read_more() {
  // The file may appear only after the daemon starts, so opening is tried again on each call until
  // it works. The kept descriptor's offset then makes later reads return only new bytes.
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return;
    text_.append(buffer, static_cast<size_t>(n));
  }
}

const std::string& log_file_t::text() {
  read_more();
  return text_;
}

size_t log_file_t::count(const std::string& text) {
  read_more();
  size_t n = 0;
  for (size_t at = text_.find(text); at != std::string::npos; at = text_.find(text, at + 1)) ++n;
  return n;
}

size_t log_file_t::find_line(const std::string& text, size_t from) const {
  const size_t found = text_.find(text, from);
  // A match whose newline has not arrived gives npos, just as no match does, so wait keeps reading
  // until the line is whole.
  return found == std::string::npos ? std::string::npos : text_.find('\n', found);
}

bool log_file_t::wait(const std::string& text, size_t from, std::chrono::seconds deadline,
                      size_t& found) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    read_more();
    found = find_line(text, from);
    if (found != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // A file has no readiness to wait on; a short nap between reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool log_file_t::wait_for(const std::string& text, std::chrono::seconds deadline) {
  size_t eol = 0;
  if (!wait(text, scanned_, deadline, eol)) return false;
  scanned_ = eol + 1;
  return true;
}

bool log_file_t::wait_for_anywhere(const std::string& text, std::chrono::seconds deadline) {
  size_t eol = 0;
  return wait(text, 0, deadline, eol);
}

}  // namespace nv::test
