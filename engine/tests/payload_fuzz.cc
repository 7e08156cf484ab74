// libFuzzer target: any bytes as a base file must be refused or fully usable.
#include <cstdlib>
#include <cstring>

#include "matcher.h"
#include "payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nivex::PayloadView view;
  // Mapped bases are page aligned; keep the fuzzer's copy aligned too.
  void* copy = std::aligned_alloc(64, (size + 63) / 64 * 64 + 64);
  std::memcpy(copy, data, size);
  auto* bytes = static_cast<uint8_t*>(copy);
  // Mutations almost never keep the checksum right; fix it up half of the time
  // so that the fuzzer reaches the record and pattern checks behind it.
  if (size >= nivex::vdb::kHeaderSize + sizeof(nivex::vdb::PayloadHeader) && (data[size - 1] & 1)) {
    uint32_t at;
    std::memcpy(&at, bytes + nivex::vdb::kPayloadOffsetField, 4);
    uint32_t psize;
    if (at <= size - sizeof(nivex::vdb::PayloadHeader)) {
      std::memcpy(&psize, bytes + at + 8, 4);
      if (psize >= 16 && psize <= size - at) {
        uint32_t sum = nivex::vdb::checksum(bytes + at + 16, psize - 16);
        std::memcpy(bytes + at + 12, &sum, 4);
      }
    }
  }
  if (nivex::validate_base(bytes, size, &view) == 0) {
    nivex::Matcher m;
    constexpr nivex::Allocator heap{[](size_t n) { return std::malloc(n); },
                                    [](void* p) { std::free(p); }};
    if (m.build(&view, 1, heap)) {
      // Scan the input itself: every verification path runs on it.
      nivex::ScanContext ctx{size, 0x1F, true};
      m.scan(bytes, uint32_t(size), 0, uint32_t(size), 0, ctx,
             [](void*, uint32_t, uint64_t, uint64_t) { return true; }, nullptr);
      bool md5, sha;
      m.wants_hashes(size, &md5, &sha);
      uint8_t zero[32] = {};
      m.match_hashes(size, zero, zero, ctx, [](void*, uint32_t, uint64_t, uint64_t) { return true; },
                     nullptr);
      m.release();
    }
  }
  std::free(copy);
  return 0;
}
