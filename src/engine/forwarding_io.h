#pragma once
// The forwarding callback table (I/O mode 2, remote-engine sessions): every
// file, disk, reporting and process callback calls the operation of the same
// role on the registered nv_callback_handler_t. The memory slots, slot 0,
// slot 28, NivexPrintDump and NivexGetMultiScanStorage are those of the
// system table.
//
// A handler operation that throws a std::exception gives the engine the
// failure result (0xFFFFFFFF, null for NivexMapMemory2) and an error text.
// Two failures end the process at once instead, since nothing may unwind
// through the engine: running out of memory while reporting (status
// EC_NO_MEMORY) and an exception that is not a std::exception (status
// EC_UNEXPECTED_ERROR).

#include "engine/callback_handler.h"
#include "engine/callbacks.h"

namespace nv {

const nv_callback_table_t& forwarding_io_table();
extern const nv_io_hooks_t forwarding_io_hooks;

// The handler the forwarding callbacks use; null when none. The remote shell
// registers itself for its lifetime. Without a handler every forwarding
// callback fails.
void set_callback_handler(nv_callback_handler_t* handler) noexcept;
nv_callback_handler_t* callback_handler() noexcept;

}  // namespace nv
