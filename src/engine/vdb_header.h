#pragma once
// Virus base files: the header the host reads out of each ".vdb" file and the
// record the kernel keeps per base.
//
// The header sits at the first "QVBX" in the file (a base may carry other
// data in front of it); offsets below are relative to that mark:
//   0 "QVBX", 44 "nayk", 60 u32 full-reload flag, 68 u16 version,
//   88 u16 order, 90 u16 type, 92 u32 time stamp (little-endian).
// Everything else in the file belongs to the engine.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/file_util.h"
#include "engine/file_identity.h"

namespace nv {

using sha1_digest_t = std::array<unsigned char, 20>;

// Larger files are refused before they are read.
inline constexpr uint64_t max_base_file_size = 0x8000000;

struct nv_vdb_header_t {
  bool full_reload = false;
  uint16_t version = 0;
  uint16_t order = 0;
  uint16_t type = 0;
  uint32_t timestamp = 0;
};

// One base file: what its header said, its digests, and how the engine took it.
struct nv_base_record_t {
  std::string path;
  file_stamp_t identity;
  bool full_reload = false;
  uint16_t version = 0;
  uint16_t order = 0;
  uint16_t type = 0;
  uint64_t timestamp = 0;
  md5_digest_t md5{};
  sha1_digest_t sha1{};
  uint32_t virus_records = 0;  // 0 when the engine refused it
  uint32_t load_error = 0;     // the engine's load error code; 0 when loaded
};

// The header of a whole file's bytes. Throws std::runtime_error "not a virus
// database" when there is no "QVBX", fewer than 97 bytes from it on, or no
// "nayk".
nv_vdb_header_t parse_vdb_header(std::span<const unsigned char> file);

// Reads the file at path: identity, header and digests, with virus_records
// and load_error zero. Throws an OS error "open"/"fstat"/"read",
// std::runtime_error "file too big" above max_base_file_size, or the errors
// of parse_vdb_header.
nv_base_record_t read_base_file(const std::string& path);

}  // namespace nv
