#pragma once
// The core fingerprint and the component information the report builders
// carry: together they tell a client which engine and which bases produced a
// verdict.

#include <cstdint>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "engine/vdb_header.h"

namespace nv {

struct nv_component_info_t {
  md5_digest_t core_fingerprint{};
  std::string engine_version;  // the loader's version text
  uint64_t virus_records = 0;  // sum over the loaded bases
  uint64_t base_stamp = 0;     // the newest base's time stamp
};

// MD5 over the engine version text followed by the raw MD5 digests of every
// base with at least one virus record, in ascending byte order, so that the
// order of the directory listing does not matter.
md5_digest_t core_fingerprint(const std::string& engine_version,
                              const std::vector<nv_base_record_t>& bases);

}  // namespace nv
