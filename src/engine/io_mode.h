#pragma once
// How the engine's file callbacks reach files: chosen per engine
// initialisation, it selects one of the callback-table variants.

namespace nv {

enum class io_mode_t : int {
  // Plain descriptors (system_io.h).
  system = 0,
  // FILE streams (buffered_io.h).
  buffered = 1,
  // Everything forwarded to the current callback handler (forwarding_io.h).
  forwarding = 2,
};

}  // namespace nv
