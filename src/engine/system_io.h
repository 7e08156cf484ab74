#pragma once
// The system I/O callback table (I/O mode 0): the engine's file handles are
// the operating system's own descriptors.
//
// A process-wide descriptor table remembers which descriptors the engine
// opened, so that the engine can only close, read or map its own, and so that
// what it forgets to close during a scan is closed after it. Descriptors the
// engine opened while the bases loaded stay open for the life of the process
// and of the children forked from it.

#include <cstdint>

#include "engine/callbacks.h"

namespace nv {

const nv_callback_table_t& system_io_table();
extern const nv_io_hooks_t system_io_hooks;

// What the table knows of a descriptor.
enum class nv_descriptor_state_t : uint32_t {
  not_engine = 0,  // never handed to the engine, or closed since
  scan = 1,        // opened by the engine during the current scan
  base_load = 2,   // opened by the engine while the bases were loaded
};
nv_descriptor_state_t system_descriptor_state(int fd) noexcept;

}  // namespace nv
