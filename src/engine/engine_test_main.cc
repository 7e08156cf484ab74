// The main of the engine host tests: the engine's low reservation must be made
// before anything else, exactly as the daemon does it.
#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "engine/engine_memory.h"
#include "engine/engine_test_util.h"

namespace nv::test {
namespace {
std::string g_failure;
}

const std::string& reservation_failure() { return g_failure; }

namespace {

struct mapping_t {
  uint64_t start, end;
  std::string perms;
};

std::vector<mapping_t> mappings() {
  std::vector<mapping_t> result;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    mapping_t m{};
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &m.start, &m.end, perms) == 3) {
      m.perms = perms;
      result.push_back(m);
    }
  }
  return result;
}

}  // namespace

std::string protection_at(uint64_t address) {
  for (const auto& m : mappings())
    if (address >= m.start && address < m.end) return m.perms;
  return "unmapped";
}

std::string vm_flags_at(uint64_t address) {
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uint64_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " ", &start, &end) == 2)
      inside = address >= start && address < end;
    else if (inside && line.rfind("VmFlags:", 0) == 0)
      return line.substr(8);
  }
  return "";
}

bool mapped(uint64_t address, uint64_t length) {
  uint64_t next = address;
  for (const auto& m : mappings()) {
    if (m.start <= next && next < m.end) next = m.end;
    if (next >= address + length) return true;
  }
  return false;
}

}  // namespace nv::test

int main(int argc, char** argv) {
  if (const char* limit = std::getenv(nv::test::address_limit_variable)) {
    rlimit r{};
    r.rlim_cur = r.rlim_max = std::strtoull(limit, nullptr, 0);
    setrlimit(RLIMIT_AS, &r);
  }
  try {
    nv::reserve_engine_address_space();
  } catch (const nv::ErrorCode& code) {
    nv::test::g_failure = "ErrorCode " + nv::error_display_name(code);
  } catch (const std::exception& e) {
    nv::test::g_failure = e.what();
  }
  // Tests that look at log lines raise the threshold themselves; what the
  // reservation logged must not wait for the first of them to replay it.
  nv::set_log_threshold(nv::log_level::warning);
  nv::install_log(nv::make_default_log());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
