// TAR archives: ustar, GNU (long names) and pax (path and size records).
#pragma once

#include "format.h"

namespace nvc {

struct tar_t;

// Whether the first 512 bytes are a tar header (ustar or GNU magic and a valid checksum).
bool tar_detect(bytes_t head);

uint32_t tar_open(const allocator_t& a, const source_t& src, tar_t** out);

// Regular files only; directories, links and devices are passed over. Exactly ST_TRUNCATED: a
// member whose data is cut short (the walk ends after it).
uint32_t tar_next(tar_t* t, budget_t* b, member_t* m);

uint32_t tar_extract(tar_t* t, budget_t* b, const sink_t& out);

void tar_close(tar_t* t);

}  // namespace nvc
