/*
 * Prints the daemon's information as one JSON line through to_json, or as labelled text with one
 * indented line for each virus base. Both ways flush the stream before returning.
 */
#include "info.h"

#include <ctime>
#include <string>

#include "common/lex.h"
#include "json.h"

namespace nv {
namespace {

// Zero gives "1970-01-01 00:00:00 UTC"; a time whose year gmtime_r cannot represent leaves "?".
std::string utc(uint64_t seconds) {
  const auto t = static_cast<time_t>(seconds);
  tm parts{};
  char text[32] = "?";
  if (::gmtime_r(&t, &parts)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace

void print_info(FILE* out, const SEAppInfo& info, bool json) {
  if (json) {
    std::fprintf(out, "%s\n", to_json(info).c_str());
    std::fflush(out);
    return;
  }
  std::fprintf(out, "Engine version: %s\n", info.core_engine_version().c_str());
  std::fprintf(out, "API version: 0x%X\n", info.api_version());
  std::fprintf(out, "Max forks: %u\n", info.max_forks());
  std::fprintf(out, "Core fingerprint: %s\n", hex(info.core_fingerprint()).c_str());
  // Presence is tested, not the value, so a fingerprint of 0 is still printed as a number.
  if (info.has_vdb_fingerprint())
    std::fprintf(out, "VDB fingerprint: %llu\n", static_cast<unsigned long long>(info.vdb_fingerprint()));
  else
    std::fprintf(out, "VDB fingerprint: none\n");
  if (info.has_base_stamp())
    std::fprintf(out, "Newest base: %s\n", utc(info.base_stamp()).c_str());
  std::fprintf(out, "Virus bases: %d\n", info.virus_base_size());
  for (const auto& base : info.virus_base()) {
    std::fprintf(out, "  %s: %u records, version %u, %s, MD5 %s", base.path().c_str(),
                 base.virus_records(), base.version(), utc(base.timestamp()).c_str(),
                 hex(base.md5()).c_str());
    // The reason is added to the base's own line, which is ended only after this test.
    if (base.load_result() != EC_OK)
      std::fprintf(out, ", not loaded: %s", display_name(base.load_result()).c_str());
    std::fputc('\n', out);
  }
  std::fflush(out);
}

}  // namespace nv
