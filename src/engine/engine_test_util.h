#pragma once
// Shared by the engine host tests: the outcome of the low reservation that
// the test binary's main makes before any test runs, as the daemon's main does.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/captured_log.h"

namespace nv::test {

// Empty when the reservation succeeded, else what it threw.
const std::string& reservation_failure();

// Protection of the page holding address as /proc/self/maps shows it
// ("r-xp"), or "unmapped".
std::string protection_at(uint64_t address);
// The VmFlags of the mapping holding address as /proc/self/smaps shows them
// (" rd wr mr mw me ac hg"), or "" where nothing is mapped.
std::string vm_flags_at(uint64_t address);
// Whether every byte of [address, address + length) is mapped (reserved
// ranges included).
bool mapped(uint64_t address, uint64_t length);

// Environment variable that makes main limit the address space before
// reserving, so that the reservation takes its fallback path.
inline constexpr const char* address_limit_variable = "NIVEX_TEST_ADDRESS_LIMIT";

}  // namespace nv::test

// AddressSanitizer's shadow memory occupies the low range, so its builds run
// without a reservation; everything that needs one is skipped there.
#define NV_REQUIRE_RESERVATION()                                                   \
  do {                                                                             \
    if (!::nv::test::reservation_failure().empty())                                \
      GTEST_SKIP() << "no low reservation: " << ::nv::test::reservation_failure(); \
  } while (0)
