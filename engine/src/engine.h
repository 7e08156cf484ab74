// Process-wide state of the engine image. Zero-initialised (no constructors run
// in the image); set up by load_base / end_load_bases in the master and inherited,
// read-only, by every forked child.
#pragma once

#include <stdint.h>

#include "cpu.h"
#include "host.h"
#include "matcher.h"
#include "payload.h"

namespace nivex {

// A base as loaded: the engine's own heap copy of the file, validated.
struct LoadedBase {
  uint8_t* data;
  uint32_t size;
  char* path;  // what the host loaded it from; a later load of it replaces it
};

inline constexpr uint32_t kNameCapacity = 513;  // as the host's virus-info buffer

struct Engine {
  LoadedBase* bases;
  PayloadView* views;
  uint32_t base_count;
  uint32_t base_capacity;
  Matcher matcher;
  // Probed at the first NIVEX_InitDll; end_load_bases builds for its vector
  // units. The host calls NIVEX_InitDll before every job, and under a
  // hypervisor each cpuid traps to it.
  CpuFacts cpu;
  bool cpu_probed;
  uint32_t last_load_error;
  // The last finding, for get_virus_info; set before the name is printed,
  // because the host asks for it from inside the print callback.
  bool has_finding;
  uint32_t finding_type;
  char finding_name[kNameCapacity];
};

extern constinit Engine g_engine;

const Allocator& engine_allocator();

// Dispatcher operations, one per stage file.
uint32_t load_base(const char* path);
uint32_t end_load_bases();
uint32_t unload_bases();
uint32_t get_virus_info(char* buffer);
uint32_t engine_version_number();

}  // namespace nivex
