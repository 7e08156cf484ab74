/*
 * Keeps the process log's lines in memory for a test: the log calls the sink's write, and lines
 * and has read back what it stored, both under the sink's mutex.
 */
#include "support/captured_log.h"

#include <mutex>

namespace nv::test {

struct captured_log_t::sink_t : cf_log_t {
  sink_t() : cf_log_t({}, {}) {}
  void write(log_level level, std::string_view text) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(log_level_name(static_cast<int>(level))) + ": " +
                    std::string(text));
  }
  void write_relayed(std::string_view, int, std::string_view) override {}
  void write_out_of_memory() override {}

  mutable std::mutex mutex;
  std::vector<std::string> lines;  // guarded by mutex
};

// previous_ is read in the initialiser list, before the body changes the threshold; read
// afterwards, it would make the destructor restore debug.
captured_log_t::captured_log_t() : sink_(std::make_shared<sink_t>()), previous_(log_threshold()) {
  set_log_threshold(log_level::debug);
  install_log(sink_);
}

captured_log_t::~captured_log_t() {
  set_log_threshold(previous_);
  install_log(make_default_log());
}

std::vector<std::string> captured_log_t::lines() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->lines;
}

bool captured_log_t::has(log_level level, const std::string& text) const {
  std::string line = std::string(log_level_name(static_cast<int>(level))) + ": " + text;
  // lines() returns a copy, so the mutex is free during the comparison.
  for (const auto& l : lines())
    if (l == line) return true;
  return false;
}

}  // namespace nv::test
