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

bool log_file_t::wait_for(const std::string& text, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    read_more();
    const size_t found = text_.find(text, scanned_);
    if (found != std::string::npos) {
      const size_t eol = text_.find('\n', found);
      if (eol != std::string::npos) {
        scanned_ = eol + 1;
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    // A file has no readiness to wait on; a short nap between reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace nv::test
