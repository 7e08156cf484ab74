// Bytes as a base directory's signed fingerprint file, checked against the
// test key the fingerprint tests sign with.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "engine/vdb_fingerprint.h"

#ifndef NV_FUZZ_KEY
#error "NV_FUZZ_KEY names the public key the harness verifies with"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nv::ini_value(text, "Signature", "value");
  nv::fingerprint_signed_range(text);
  try {
    nv::parse_vdb_fingerprint(text, NV_FUZZ_KEY);
  } catch (const std::exception&) {
  }
  return 0;
}
