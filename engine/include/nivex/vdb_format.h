// Layout of a compiled virus base (.vdb): the host's 128-byte header, then our
// payload. The payload holds no pointers, only offsets relative to its own start,
// so the engine uses it where it was read: loading costs a read and a validation pass,
// and forked children share the master's pages.
//
// All integers are little-endian. Shared by the compiler (tools/vdb) and the engine.
#pragma once

#include <stdint.h>

namespace nivex::vdb {

// --- host header (the daemon reads these fields itself) ---
inline constexpr uint32_t kHeaderSize = 128;
inline constexpr uint32_t kMagicOffset = 0;         // "QVBX"
inline constexpr uint32_t kTagOffset = 44;          // "nayk"
inline constexpr uint32_t kFullReloadOffset = 60;   // u32, non-zero: set
inline constexpr uint32_t kVersionOffset = 68;      // u16
inline constexpr uint32_t kOrderOffset = 88;        // u16
inline constexpr uint32_t kTypeOffset = 90;         // u16
inline constexpr uint32_t kTimestampOffset = 92;    // u32 seconds since the epoch
inline constexpr uint32_t kPayloadOffsetField = 96; // u32: where the payload starts

// --- payload ---
inline constexpr uint32_t kPayloadMagic = 0x5058564E;  // "NVXP"
// 2: atoms became runs of up to kMaxAtomLength bytes (1 allowed only 2..4).
inline constexpr uint32_t kPayloadVersion = 2;

struct PayloadHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t size;             // whole payload, this header included
  uint32_t checksum;         // FNV-1a of bytes [16, size)
  uint32_t record_count;
  uint32_t records_offset;   // record_count records of sizeof(Record)
  uint32_t code_offset;      // pattern and digest bytes
  uint32_t code_size;
  uint32_t strings_offset;   // names, not NUL-terminated
  uint32_t strings_size;
  uint32_t reserved[6];
};
static_assert(sizeof(PayloadHeader) == 64);

enum RecordKind : uint8_t { kPattern = 0, kMd5 = 1, kSha256 = 2 };
enum Target : uint8_t { kAny = 0, kPe = 1, kElf = 2, kBoot = 3, kMail = 4 };
enum Cure : uint8_t { kCureNone = 0, kCureDelete = 1, kCureZero = 2 };
enum Anchor : uint8_t { kAnywhere = 0, kFromStart = 1, kFromEnd = 2 };
inline constexpr uint8_t kFlagHeuristic = 1;

struct Record {
  uint32_t name_offset;  // into the string area
  uint16_t name_length;
  uint8_t kind;          // RecordKind
  uint8_t virus_type;    // 1, 2, 4..9
  uint8_t flags;         // kFlagHeuristic
  uint8_t target;        // Target
  uint8_t cure;          // Cure
  uint8_t anchor;        // Anchor
  uint32_t anchor_offset;  // match start = offset (from start) or size - offset (from end)
  uint32_t anchor_shift;   // ... or up to this many bytes later
  uint32_t code_offset;    // into the code area
  uint32_t code_length;
  uint32_t object_size;    // hashes: size of the whole object
  uint16_t atom_segment;   // patterns: segment holding the prefilter atom
  uint16_t atom_offset;    // its offset inside that segment
  uint8_t atom_length;     // 2..kMaxAtomLength bytes, all fully specified
  uint8_t reserved[3];
};
static_assert(sizeof(Record) == 40);

// A pattern's code: u16 segment count, u16 zero, then per segment a SegmentHeader
// followed by `length` value bytes and `length` mask bytes. A data byte d matches
// when (d & mask) == value; gap_min..gap_max bytes of anything precede the segment
// (always 0 for the first one).
struct SegmentHeader {
  uint16_t gap_min;
  uint16_t gap_max;
  uint16_t length;
  uint16_t reserved;
};
static_assert(sizeof(SegmentHeader) == 8);

// Limits both sides keep to, so that a match always fits the scan window.
inline constexpr uint32_t kMaxSegmentLength = 4096;
inline constexpr uint32_t kMaxSegments = 64;
inline constexpr uint32_t kMaxPatternSpan = 32768;  // largest possible match length
inline constexpr uint32_t kMaxNameLength = 255;
// A longer atom lets the scan sample fewer positions (see engine/src/matcher.cc).
inline constexpr uint32_t kMaxAtomLength = 16;

// FNV-1a, 32 bit: cheap, and enough to tell a truncated or damaged payload.
inline uint32_t checksum(const uint8_t* data, uint32_t size) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace nivex::vdb
