// What the processor offers the matcher, read with cpuid (no library needed).
// Probed by NIVEX_InitDll; the matcher is built for what it finds.
#pragma once

#include <stdint.h>

namespace nivex {

struct CpuFacts {
  uint32_t l2_bytes;  // per-core second-level cache; 0 when cpuid does not say
  bool avx2;          // AVX2 usable: the processor has it and the system saves its registers
  // Vector gathers run at about the speed of the loads they replace. AMD
  // processors before family 19h decode them into microcode: on an EPYC of
  // family 17h the matcher's gather path scanned at 0.5-0.85 times the scalar
  // one.
  bool fast_gather;
};

CpuFacts probe_cpu();

}  // namespace nivex
