// What the processor offers the matcher, read with cpuid (no library needed).
// Probed by the first NIVEX_InitDll; the matcher is built for what it finds.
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
  // AVX-512 (F, BW and VBMI) and BMI2 usable: the processor has them and the
  // system saves the mask and upper vector registers.
  bool avx512;
};

CpuFacts probe_cpu();

// A counter that runs at a fixed rate, for comparing the cost of two ways of
// doing one thing; 0 where the processor has none the engine knows.
inline uint64_t ticks() {
#if defined(__x86_64__)
  return __builtin_ia32_rdtsc();
#elif defined(__aarch64__)
  uint64_t v;
  asm volatile("mrs %0, cntvct_el0" : "=r"(v));
  return v;
#else
  return 0;
#endif
}

}  // namespace nivex
