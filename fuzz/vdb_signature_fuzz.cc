// Bytes as signature source for nivex-vdb: the first byte picks the format
// (our text, or ClamAV's .ndb, .hdb, .hsb), the rest is the file. What
// parses is compiled, and the compiled image's header read back.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compiler.h"
#include "signature.h"

namespace vdb = nivex::vdb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr vdb::Format kFormats[] = {vdb::Format::kText, vdb::Format::kNdb,
                                             vdb::Format::kHdb, vdb::Format::kHsb};
  const vdb::Format format = kFormats[data[0] % 4];
  std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  vdb::ParseResult parsed;
  vdb::parse(format, "fuzz", content, 1, &parsed);
  // Keep compilation to inputs of a size the fuzzer gets through quickly.
  if (!parsed.errors.empty() || parsed.signatures.empty() || parsed.signatures.size() > 64)
    return 0;
  std::vector<uint8_t> image;
  std::string error;
  if (vdb::compile(parsed.signatures, vdb::HeaderOptions{}, &image, &error)) {
    vdb::HeaderInfo info;
    vdb::read_header(image, &info, &error);
  }
  return 0;
}
