#pragma once
// For the pool's unit tests: the shared daemon stand-in, and a log capture
// that also keeps the lines relayed from children.

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/daemon.h"
#include "common/log.h"
#include "support/fake_daemon.h"

namespace nv::test {

using test_daemon_t = fake_daemon_t;

// Installs itself as the process log at Debug and keeps every line.
class captured_log_t : public cf_log_t {
 public:
  static std::shared_ptr<captured_log_t> install() {
    auto sink = std::make_shared<captured_log_t>();
    set_log_threshold(log_level::debug);
    install_log(sink);
    return sink;
  }
  captured_log_t() : cf_log_t({}, {}) {}
  void write(log_level, std::string_view text) override { lines.emplace_back(text); }
  void write_relayed(std::string_view, int, std::string_view text) override {
    relayed.emplace_back(text);
  }
  void write_out_of_memory() override {}
  bool has(const std::string& text) const {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
  std::vector<std::string> relayed;
};

}  // namespace nv::test
