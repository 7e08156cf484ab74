// What the processor offers the matcher, read with cpuid (no library needed).
// Probed by NIVEX_InitDll; the matcher is built for what it finds.
#pragma once

#include <stdint.h>

namespace nivex {

struct CpuFacts {
  uint32_t l2_bytes;  // per-core second-level cache; 0 when cpuid does not say
  bool avx2;          // AVX2 usable: the processor has it and the system saves its registers
};

CpuFacts probe_cpu();

}  // namespace nivex
