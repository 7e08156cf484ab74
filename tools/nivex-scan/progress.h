#pragma once
// The progress line on standard error: files done of files found, bytes per
// second, and the object being scanned now. Drawn only on a terminal, at most
// ten times a second, and cleared before any other output so that result
// lines never mix with it.
//
// Called on the client's one thread.

#include <chrono>
#include <cstdint>
#include <string>

namespace nv {

class nv_progress_t {
 public:
  // fd is the descriptor the line goes to; allowed false turns it off.
  nv_progress_t(int fd, bool allowed);

  // Whether the line can appear at all (a terminal, not turned off).
  bool possible() const { return possible_; }
  // The counts as they stand; walking is true while more files may be found.
  // Draws once more than one file is known.
  void update(uint64_t done, uint64_t found, bool walking, uint64_t bytes,
              const std::string& current);
  // Removes the line until the next update.
  void clear();

 private:
  void draw();

  int fd_;
  bool possible_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_{};
  std::string line_;
};

}  // namespace nv
