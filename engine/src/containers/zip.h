// ZIP archives: stored and deflated members, Zip64, encrypted-member detection.
#pragma once

#include "format.h"

namespace nvc {

struct zip_t;

// Whether the first bytes of an object start a ZIP archive.
bool zip_detect(bytes_t head);

// Parses the end records and the central directory. src must outlive the reader. On success
// *out is set and ST_OK returned; otherwise *out is null and the status says why.
uint32_t zip_open(const allocator_t& a, const source_t& src, const limits_t& limits, zip_t** out);

// Fills m with the next member. ST_OK: a member to extract. Exactly ST_ENCRYPTED or exactly
// ST_TRUNCATED: a member that cannot be extracted (m is filled; the walk goes on). ST_END,
// possibly with ST_TRUNCATED (the archive's end records are missing): no more members. Any
// other error bit: the walk cannot go on.
uint32_t zip_next(zip_t* z, budget_t* b, member_t* m);

// Extracts the member zip_next returned ST_OK for. At most its declared size is written.
uint32_t zip_extract(zip_t* z, budget_t* b, const sink_t& out);

void zip_close(zip_t* z);

}  // namespace nvc
