// GZIP files, and raw deflate streams on their own when the first byte is odd (the inflate
// output is then checked against the limit it was given).
#include "harness.h"
#include "inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && (data[0] & 1)) {
    nvc::fuzz::heap_t heap;
    std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    nvc::source_t src = nvc::fuzz::memory_source(&stream);
    std::string out;
    nvc::sink_t sink = nvc::fuzz::string_sink(&out);
    nvc::inflate_result_t res;
    uint64_t limit = 1 << 20;
    nvc::inflate(heap.get(), src, 0, stream.size(), &sink, limit, &res);
    if (out.size() != res.out_len || out.size() > limit || res.in_used > stream.size()) abort();
    if (heap.live != 0) abort();
    return 0;
  }
  return nvc::fuzz::run(data, size, nvc::ARC_GZIP);
}
