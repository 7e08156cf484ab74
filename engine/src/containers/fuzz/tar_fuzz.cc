/*
 * Walks each libFuzzer input as a TAR container; failed harness checks abort.
 */
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return nvc::fuzz::run(data, size, nvc::ARC_TAR);
}
