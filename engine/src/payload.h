// Validation of a compiled base as the engine's heap copy holds it. Nothing
// else in the engine reads a base: once this accepts it, every offset, length and
// atom in it is known to be in bounds, so the matcher can index without checks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nivex/vdb_format.h"

namespace nivex {

struct PayloadView {
  const vdb::Record* records;
  uint32_t record_count;
  const uint8_t* code;
  uint32_t code_size;
  const char* strings;
  uint32_t strings_size;
};

// Checks the whole file image (host header and payload). Returns a LoadError
// code: kLoadOk with *view filled, or why the base is unusable.
uint32_t validate_base(const uint8_t* data, size_t size, PayloadView* view);

// Segment access for a validated pattern record.
struct Segment {
  uint16_t gap_min;
  uint16_t gap_max;
  uint16_t length;
  const uint8_t* value;
  const uint8_t* mask;
};
uint32_t segment_count(const uint8_t* code);
// Reads the segment starting at `cursor` and returns the cursor of the next one.
const uint8_t* read_segment(const uint8_t* cursor, Segment* segment);
inline const uint8_t* first_segment(const uint8_t* code) { return code + 4; }

}  // namespace nivex
