// The matcher's tuning as the engine image picks it on this processor, with
// the benchmarks' NIVEX_BENCH_* overrides for trying other choices by hand.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "cpu.h"
#include "matcher.h"

namespace nivex::bench {

inline Tuning tuning_from_env(const CpuFacts& probed) {
  Tuning tuning = tuning_for(probed);
  if (std::getenv("NIVEX_BENCH_SCALAR")) tuning.vector = tuning.hashed = false;
  if (std::getenv("NIVEX_BENCH_VECTOR")) tuning.vector = probed.avx2;
  if (std::getenv("NIVEX_BENCH_HASHED")) tuning.vector = false, tuning.hashed = probed.avx2;
  if (std::getenv("NIVEX_BENCH_NO512")) tuning.avx512 = false;
  if (const char* c = std::getenv("NIVEX_BENCH_CACHE")) tuning.cache_bytes = uint32_t(std::atoi(c));
  if (const char* w = std::getenv("NIVEX_BENCH_STRIDE")) tuning.wide_stride = uint32_t(std::atoi(w));
  if (const char* w = std::getenv("NIVEX_BENCH_NARROW")) tuning.narrow_width = uint32_t(std::atoi(w));
  if (const char* t = std::getenv("NIVEX_BENCH_THIRD")) tuning.narrow_third = std::atoi(t);
  if (const char* c = std::getenv("NIVEX_BENCH_L2")) tuning.l2_bytes = uint32_t(std::atoi(c));
  if (const char* c = std::getenv("NIVEX_BENCH_CONFIRM")) tuning.confirm = std::atoi(c);
  if (const char* s = std::getenv("NIVEX_BENCH_SHORTWIDE")) tuning.short_wide = std::atoi(s);
  return tuning;
}

}  // namespace nivex::bench
