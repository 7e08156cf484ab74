/*
 * Maps the engine's numeric type to the report's enum by a plain switch, logging codes it does not
 * list.
 */
#include "units/virus_type.h"

#include <string>

#include "common/log.h"

namespace nv {

VirusType virus_type(uint32_t code, std::string_view unknown_text) {
  switch (code) {
    case 1:
      return SE_KNOWN_VIRUS;
    case 2:
      return SE_VIRUS_MODIFICATION;
    case 4:
      return SE_UNKNOWN_VIRUS;
    case 5:
      return SE_ADWARE;
    case 6:
      return SE_DIALER;
    case 7:
      return SE_JOKE;
    case 8:
      return SE_RISKWARE;
    case 9:
      return SE_HACKTOOL;
    // Code 3 has no case: it logs "Unknown virus type 3" under the default text.
    default:
      NV_LOG(error, std::string(unknown_text) + std::to_string(code));
      return SE_UNKNOWN_VIRUS;
  }
}

}  // namespace nv
