#pragma once
// The engine's virus type codes as the report's VirusType.

#include <cstdint>
#include <string_view>

#include "scan_report.pb.h"

namespace nv {

// Engine codes 1, 2 and 4 to 9 have their VirusType; any other code is
// SE_UNKNOWN_VIRUS after an Error line of unknown_text followed by the code
// (the file units' text by default).
VirusType virus_type(uint32_t code, std::string_view unknown_text = "Unknown virus type ");

// Engine codes 5 to 9: adware, dialers, jokes, riskware, hacktools. A pass
// that finds only these is not cured.
inline bool is_non_virus(uint32_t code) { return code >= 5 && code <= 9; }

}  // namespace nv
