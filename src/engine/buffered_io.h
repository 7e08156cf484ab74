#pragma once
// The buffered I/O callback table (I/O mode 1): the engine's file handles are
// indexes into a process-wide table of FILE streams. Index 0 is never handed
// out. Streams opened while the bases loaded lie below the kept boundary and
// are never cleaned up; everything above it that the engine leaves open after
// a scan is closed by the cleanup, and the table shrinks back to the
// boundary.
//
// Apart from the file callbacks (which carry the suffix 1 in their names and
// texts) the table is the system I/O table.

#include <cstddef>

#include "engine/callbacks.h"

namespace nv {

const nv_callback_table_t& buffered_io_table();
extern const nv_io_hooks_t buffered_io_hooks;

// Slots in the stream table, index 0 included.
size_t buffered_stream_slots() noexcept;

}  // namespace nv
