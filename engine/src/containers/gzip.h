// GZIP files (one or more concatenated members) as a container of one member: the
// decompressed stream.
#pragma once

#include "format.h"

namespace nvc {

struct gzip_t;

bool gzip_detect(bytes_t head);

// name_hint (may be null): the name of the GZIP file itself, used to name the member when the
// file carries no original name ("x.tar.gz" gives "x.tar", "x.tgz" gives "x.tar").
uint32_t gzip_open(const allocator_t& a, const source_t& src, const char* name_hint, gzip_t** out);

// The one member, then ST_END. Its size is measured by decoding (see gzip.cc).
uint32_t gzip_next(gzip_t* g, budget_t* b, member_t* m);

uint32_t gzip_extract(gzip_t* g, budget_t* b, const sink_t& out);

void gzip_close(gzip_t* g);

}  // namespace nvc
