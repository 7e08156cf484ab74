/*
 * Fills a CpuFacts from cpuid, starting from zero and false, so a leaf the processor lacks leaves
 * its fact unknown or unusable. The cache size and the vector flags are found independently of
 * each other. Off x86-64 the defaults are returned as they are.
 */
#include "cpu.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace nivex {

CpuFacts probe_cpu() {
  CpuFacts f{0, false, false, false};
#if defined(__x86_64__)
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return f;
  unsigned max_leaf = a;
  bool intel = b == 0x756E6547;  // "Genu"
  bool amd = b == 0x68747541;    // "Auth"
  // Intel: deterministic cache parameters, leaf 4; AMD: leaf 0x80000006.
  if (intel && max_leaf >= 4) {
    for (unsigned i = 0; i < 8; ++i) {
      __cpuid_count(4, i, a, b, c, d);
      // Cache type 0 ends the processor's list of caches.
      if ((a & 31) == 0) break;
      if (((a >> 5) & 7) == 2 && (a & 31) != 2)  // level 2, not instructions
        f.l2_bytes = ((b >> 22) + 1) * (((b >> 12) & 0x3FF) + 1) * ((b & 0xFFF) + 1) * (c + 1);
    }
  } else if (__get_cpuid(0x80000000, &a, &b, &c, &d) && a >= 0x80000006) {
    __cpuid(0x80000006, a, b, c, d);
    f.l2_bytes = (c >> 16) * 1024;
  }
  if (max_leaf >= 7) {
    __cpuid(1, a, b, c, d);
    unsigned family = (a >> 8) & 0xF;
    // The extended field counts only when the base field is full: 0xF plus 0xA gives 0x19.
    if (family == 0xF) family += (a >> 20) & 0xFF;
    f.fast_gather = intel || (amd && family >= 0x19);
    bool osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
    if (osxsave && avx) {
      uint32_t lo, hi;
      // xgetbv faults unless the system has enabled it, so the osxsave bit is tested first.
      asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      bool ymm_saved = (lo & 6) == 6;  // the system saves SSE and AVX state
      bool zmm_saved = (lo & 0xE6) == 0xE6;  // and the mask and upper ZMM state
      __cpuid_count(7, 0, a, b, c, d);
      f.avx2 = ymm_saved && ((b >> 5) & 1);
      const bool f512 = (b >> 16) & 1, bw = (b >> 30) & 1, vbmi = (c >> 1) & 1, bmi2 = (b >> 8) & 1;
      f.avx512 = f.avx2 && zmm_saved && f512 && bw && vbmi && bmi2;
    }
  }
#endif
  return f;
}

}  // namespace nivex
