#pragma once
// A log sink for tests that look at log lines. Installing it replaces the
// process log, so at most one may live at a time; it is thread-safe, as the
// log is.

#include <memory>
#include <string>
#include <vector>

#include "common/log.h"

namespace nv::test {

// Installs itself as the process log at Debug for its lifetime and keeps
// every line ("<Level>: <text>"). The destructor puts the threshold back and
// installs the default log.
class captured_log_t {
 public:
  captured_log_t();
  ~captured_log_t();
  captured_log_t(const captured_log_t&) = delete;
  captured_log_t& operator=(const captured_log_t&) = delete;

  std::vector<std::string> lines() const;
  // Whether some line equals level name, ": " and text.
  bool has(log_level level, const std::string& text) const;

 private:
  struct sink_t;
  std::shared_ptr<sink_t> sink_;
  log_level previous_;
};

}  // namespace nv::test
