#pragma once
// The callbacks that the system and buffered tables share: the memory slots,
// reporting, prompts, disk access through the scan unit, the disk gate and
// the slots the host does not implement. The forwarding table keeps only the
// memory slots, slot 0, slot 28, NivexPrintDump and NivexGetMultiScanStorage
// of them.

#include <cstdint>

#include "engine/callbacks.h"

namespace nv {

// Fills slots 0-2, 18, 20-26, 28 and 30-63 with the shared callbacks; the
// file slots are left to the variant.
void fill_shared_slots(nv_callback_table_t& table);

// Puts fn into slot with the slot's argument count.
template <class F>
void set_callback_slot(nv_callback_table_t& table, size_t slot, F* fn) {
  table[slot] = {reinterpret_cast<uint64_t>(fn), callback_arg_counts[slot]};
}

// Slot 0, slot 28 and the slots every variant keeps.
NV_ENGINE_ABI uint32_t NivexSlotZero(void* context) noexcept;
NV_ENGINE_ABI uint32_t NivexReserved(void* context) noexcept;
NV_ENGINE_ABI uint32_t NivexPrintDump(void* context) noexcept;
NV_ENGINE_ABI uint64_t NivexGetMultiScanStorage(void* context) noexcept;

}  // namespace nv
