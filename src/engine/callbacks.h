#pragma once
// The callback table: the engine does no I/O of its own and reaches files,
// disks, memory and the scan unit only through the host functions listed in
// this table, which the engine API wrapper hands to "NIVEX_InitDll".
//
// Three variants exist, one per I/O mode (io_mode.h), chosen per engine
// initialisation. They share the slot layout, the memory, reporting,
// prompt and disk callbacks and the state below.
//
// All state here is process-wide and unlocked: the engine is only ever
// driven from one thread at a time, and its callbacks run on that thread.
// Nothing is ever thrown into the engine: a callback reports failure by
// returning nivex::kFailure (null for addresses) and producing an error text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/engine_heap.h"
#include "engine/io_mode.h"
#include "engine/shell_delegate.h"

namespace nv {

// One table entry: the callback's address and its argument count (without
// the engine's leading context argument). Empty slots are {0, 0}.
using nv_callback_entry_t = nivex::CallbackEntry;
using nv_callback_table_t = std::array<nv_callback_entry_t, nivex::kCallbackSlots>;

// The host-side functions of a variant, installed together with its table.
struct nv_io_hooks_t {
  // After each scan: close what the engine forgot to close.
  void (*end_scan_cleanup)();
  // Once the bases are loaded: what the engine holds open now is its own.
  void (*after_base_load)();
  // Before each scan: remember the object and return its size. Throws a
  // bare ScanError.
  uint64_t (*register_scan_object)(const char* path, bool follow);
};

struct nv_selected_table_t {
  const nv_callback_entry_t* table;
  uint32_t count;
};

// Installs the hooks of io_mode's variant, logs the choice at Debug and
// returns its table with the count nivex::kCallbackCount. A value outside io_mode_t returns
// {null, 0} and changes nothing.
nv_selected_table_t select_callback_table(io_mode_t io_mode);

// The hooks of the variant selected last (system I/O before any selection).
void end_scan_cleanup();
void after_base_load();
uint64_t register_scan_object(const char* path, bool follow);

// The scan unit that receives findings, prompts, disk requests, trace and
// error lines; null outside a scan. The pointer must stay valid until it is
// replaced.
void set_current_handler(nv_shell_delegate_t* handler) noexcept;
nv_shell_delegate_t* current_handler() noexcept;

// Whether callbacks build trace texts; set with the engine-call trace flag.
void set_callback_trace(bool flag) noexcept;
bool callback_trace() noexcept;

// The pattern NivexOpenTempFile hands to mkstemp: a path ending in
// "XXXXXX". Throws a system error ENAMETOOLONG "set_temp_mask" when it does
// not fit the engine's 4096-byte name buffer.
inline constexpr size_t temp_mask_size = 4096;
void set_temp_mask(const std::string& mask);
const char* temp_mask() noexcept;

}  // namespace nv
