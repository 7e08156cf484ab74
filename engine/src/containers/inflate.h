// Raw DEFLATE (RFC 1951) decoder used by ZIP and GZIP.
#pragma once

#include <stdint.h>

#include "io.h"

namespace nvc {

enum inflate_status_t {
  INF_OK,         // the final block ended
  INF_BAD_DATA,   // invalid stream
  INF_TRUNCATED,  // the input range ended inside the stream
  INF_TOO_BIG,    // the stream would produce more than the limit
  INF_READ_ERROR,
  INF_WRITE_ERROR,
  INF_NO_MEMORY,
};

struct inflate_result_t {
  uint64_t in_used;  // input bytes up to the end of the final block (on INF_OK)
  uint64_t out_len;  // bytes produced (and written to the sink)
  uint32_t crc;      // CRC-32 of those bytes
};

// Decodes one stream from the bytes [off, off + len) of src; the range is clipped to the
// object. Output goes to out in order, or is only counted when out is null. When the stream
// would produce more than limit bytes, exactly the first limit bytes are produced and the
// status is INF_TOO_BIG, so a lying size or a bomb costs at most limit bytes of output. Memory:
// about 50 KiB from a, freed before return. res is filled on every status.
inflate_status_t inflate(const allocator_t& a, const source_t& src, uint64_t off, uint64_t len,
                         const sink_t* out, uint64_t limit, inflate_result_t* res);

}  // namespace nvc
