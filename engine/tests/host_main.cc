// main of the engine suite: the engine's low reservation is made before
// anything else, exactly as the daemon's main makes it.
#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "engine/engine_memory.h"
#include "harness.h"

namespace nivex::test {
namespace {
std::string g_failure;
}

const std::string& reservation_failure() { return g_failure; }

}  // namespace nivex::test

int main(int argc, char** argv) {
  try {
    nv::reserve_engine_address_space();
  } catch (const nv::ErrorCode& code) {
    nivex::test::g_failure = "ErrorCode " + nv::error_display_name(code);
  } catch (const std::exception& e) {
    nivex::test::g_failure = e.what();
  }
  // What the reservation logged must not wait for the first test that
  // captures the log to replay it.
  nv::set_log_threshold(nv::log_level::warning);
  nv::install_log(nv::make_default_log());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
