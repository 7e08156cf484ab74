/*
 * Checks a compiled base in place and hands out a view of it. Control narrows from the file's
 * markers to the payload header, its checksum and area bounds, then to each record and, for
 * patterns, each segment. Each step relies on the bounds proved by the one before, so the order
 * matters. The segment readers at the end do no checking and depend on that validation having
 * passed.
 */
#include "payload.h"

#include "nivex/engine_abi.h"
#include "util.h"

namespace nivex {
namespace {

bool valid_virus_type(uint32_t t) { return t == 1 || t == 2 || (t >= 4 && t <= 9); }

// Walks the segments, each a header followed by len value bytes and len mask bytes, with at as the
// cursor and span as the longest stretch the pattern can cover.
bool valid_pattern(const vdb::Record& r, const uint8_t* code) {
  // code_length already fits the code area.
  if (r.code_length < 4) return false;
  uint32_t nseg = load16(code);
  if (nseg == 0 || nseg > vdb::kMaxSegments || load16(code + 2) != 0) return false;
  uint32_t at = 4, span = 0;
  for (uint32_t i = 0; i < nseg; ++i) {
    if (!fits(r.code_length, at, sizeof(vdb::SegmentHeader))) return false;
    uint32_t gap_min = load16(code + at), gap_max = load16(code + at + 2);
    uint32_t len = load16(code + at + 4);
    if (load16(code + at + 6) != 0) return false;
    if (len == 0 || len > vdb::kMaxSegmentLength || gap_min > gap_max) return false;
    // Nothing precedes the first segment, so it may not have a gap. gap_min is then zero too, as
    // it cannot exceed gap_max.
    if (i == 0 && gap_max != 0) return false;
    at += sizeof(vdb::SegmentHeader);
    if (!fits(r.code_length, at, 2u * len)) return false;
    const uint8_t* value = code + at;
    const uint8_t* mask = value + len;
    // A value bit outside the mask is refused: value 0x41 under mask 0xF0 fails because of its low
    // bit.
    for (uint32_t j = 0; j < len; ++j)
      if (value[j] & ~mask[j]) return false;
    if (i == r.atom_segment) {
      if (r.atom_length < 2 || r.atom_length > vdb::kMaxAtomLength) return false;
      if (!fits(len, r.atom_offset, r.atom_length)) return false;
      // The atom must consist of fully masked bytes, so that it has one exact spelling to look up.
      for (uint32_t j = 0; j < r.atom_length; ++j)
        if (mask[r.atom_offset + j] != 0xFF) return false;
    }
    span += gap_max + len;
    if (span > vdb::kMaxPatternSpan) return false;
    at += 2u * len;
  }
  // Trailing bytes are refused. An atom_segment beyond the last segment would have skipped the
  // atom checks in the loop, so it is refused here.
  return at == r.code_length && r.atom_segment < nseg;
}

bool valid_record(const vdb::Record& r, const PayloadView& v) {
  if (r.name_length == 0 || r.name_length > vdb::kMaxNameLength) return false;
  if (!fits(v.strings_size, r.name_offset, r.name_length)) return false;
  if (!valid_virus_type(r.virus_type)) return false;
  if (r.flags & ~vdb::kFlagHeuristic) return false;
  if (r.target > vdb::kMail || r.cure > vdb::kCureZero || r.anchor > vdb::kFromEnd) return false;
  if (!fits(v.code_size, r.code_offset, r.code_length)) return false;
  switch (r.kind) {
    case vdb::kPattern:
      return valid_pattern(r, v.code + r.code_offset);
    case vdb::kMd5:
      return r.code_length == 16;
    case vdb::kSha256:
      return r.code_length == 32;
    default:
      return false;
  }
}

}  // namespace

uint32_t validate_base(const uint8_t* data, size_t size, PayloadView* view) {
  if (size < vdb::kHeaderSize || memcmp(data, "QVBX", 4) != 0 ||
      memcmp(data + vdb::kTagOffset, "nayk", 4) != 0)
    return kLoadCorrupted;
  uint32_t at = load32(data + vdb::kPayloadOffsetField);
  if (at < vdb::kHeaderSize || at % 8 != 0 || !fits(size, at, sizeof(vdb::PayloadHeader)))
    return kLoadCorrupted;
  const uint8_t* p = data + at;
  vdb::PayloadHeader h;
  memcpy(&h, p, sizeof h);
  if (h.magic != vdb::kPayloadMagic) return kLoadCorrupted;
  // Tested before size and checksum, so a base of another version is reported as such and not as
  // corrupted.
  if (h.version != vdb::kPayloadVersion) return kLoadOldVersion;
  if (h.size < sizeof h || !fits(size, at, h.size)) return kLoadCorrupted;
  // The checksum starts 16 bytes into the payload. The size test above keeps the subtraction from
  // wrapping.
  if (vdb::checksum(p + 16, h.size - 16) != h.checksum) return kLoadCorrupted;
  if (h.records_offset % 8 != 0 ||
      !fits(h.size, h.records_offset, uint64_t(h.record_count) * sizeof(vdb::Record)) ||
      !fits(h.size, h.code_offset, h.code_size) || !fits(h.size, h.strings_offset, h.strings_size))
    return kLoadCorrupted;
  if (h.record_count == 0) return kLoadEmptyBase;
  PayloadView v;
  // The view points into data without copying, so data must outlive it. The offsets are multiples
  // of 8 so that records can be read in place.
  v.records = reinterpret_cast<const vdb::Record*>(p + h.records_offset);
  v.record_count = h.record_count;
  v.code = p + h.code_offset;
  v.code_size = h.code_size;
  v.strings = reinterpret_cast<const char*>(p + h.strings_offset);
  v.strings_size = h.strings_size;
  // The caller's view is written only after every record has passed.
  for (uint32_t i = 0; i < v.record_count; ++i)
    if (!valid_record(v.records[i], v)) return kLoadCorrupted;
  *view = v;
  return kLoadOk;
}

uint32_t segment_count(const uint8_t* code) { return load16(code); }

const uint8_t* read_segment(const uint8_t* cursor, Segment* s) {
  s->gap_min = load16(cursor);
  s->gap_max = load16(cursor + 2);
  s->length = load16(cursor + 4);
  s->value = cursor + sizeof(vdb::SegmentHeader);
  s->mask = s->value + s->length;
  return s->mask + s->length;
}

}  // namespace nivex
