// Turns parsed signatures into a .vdb file image: header fields from options,
// payload laid out as nivex/vdb_format.h describes. Deterministic: the same
// signatures and options always give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signature.h"

namespace nivex::vdb {

struct HeaderOptions {
  bool full_reload = false;
  uint16_t version = 100;
  uint16_t order = 0;
  uint16_t type = 0;
  uint32_t timestamp = 0;
};

// Chooses the prefilter atom of a pattern: the best run of two to max_length
// fully specified bytes. False when the pattern has none. Bases get atoms of up
// to kPreferredAtomLength bytes: a seven-byte run holds four overlapping
// four-byte windows, which lets the engine test only every fourth position.
inline constexpr int kPreferredAtomLength = 7;
struct Atom {
  uint16_t segment = 0;
  uint16_t offset = 0;
  uint8_t length = 0;
};
bool choose_atom(const Signature& s, Atom* atom, int max_length = 4);

// Builds the file image; on failure returns false with the reason in *error.
bool compile(const std::vector<Signature>& signatures, const HeaderOptions& options,
             std::vector<uint8_t>* out, std::string* error);

// Reads back the host header of a .vdb image for `nivex-vdb info`.
struct HeaderInfo {
  bool full_reload;
  uint16_t version, order, type;
  uint32_t timestamp;
  uint32_t payload_version;
  uint32_t records;
};
bool read_header(const std::vector<uint8_t>& image, HeaderInfo* info, std::string* error);

}  // namespace nivex::vdb
