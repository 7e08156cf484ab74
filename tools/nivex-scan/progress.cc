/*
 * Keeps one status line on a terminal and redraws it in place: update() builds the text, and
 * draw() cuts it to the window width and writes it over the last one. clear() wipes the line, and
 * shown_ records whether there is one to wipe. After a clear() the next update() draws at once,
 * without waiting for the interval.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "printer.h"

namespace nv {
namespace {

std::string rate(double bytes_per_second) {
  const char* units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
  int unit = 0;
  // Stopping at the last unit keeps the index inside the array: 1536 gives 1.5 KiB/s, while 2048
  // GiB in a second stays 2048.0 GiB/s.
  while (bytes_per_second >= 1024 && unit < 3) {
    bytes_per_second /= 1024;
    ++unit;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", bytes_per_second, units[unit]);
  return buffer;
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;  // a progress line is not worth an error
    done += static_cast<size_t>(n);
  }
}

}  // namespace

nv_progress_t::nv_progress_t(int fd, bool allowed) : fd_(fd), possible_(allowed && ::isatty(fd)) {}

void nv_progress_t::update(uint64_t done, uint64_t found, bool walking, uint64_t bytes,
                           const std::string& current) {
  if (!possible_ || found < 2) return;
  const auto now = std::chrono::steady_clock::now();
  if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  line_ = std::to_string(done) + "/" + std::to_string(found) + (walking ? "+" : "") + " files, " +
          rate(seconds > 0 ? static_cast<double>(bytes) / seconds : 0) + "  " + shown_name(current);
  draw();
}

void nv_progress_t::draw() {
  winsize size{};
  // One column stays free, since text reaching the last one can make the terminal wrap; 79 serves
  // when the width is unknown.
  size_t width = ::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
  // Cut by bytes, not letters: a cut inside a UTF-8 sequence only costs a glyph.
  std::string text = line_.size() > width ? line_.substr(0, width) : line_;
  write_all(fd_, "\r\033[K" + text);
  shown_ = true;
}

void nv_progress_t::clear() {
  if (!shown_) return;
  write_all(fd_, "\r\033[K");
  shown_ = false;
}

}  // namespace nv
