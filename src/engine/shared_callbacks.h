#pragma once
// The callbacks that the system and buffered tables share: the memory slots,
// reporting, prompts, disk access through the scan unit, the disk gate and
// the slots the host does not implement. The forwarding table keeps only the
// memory slots, slot 0, slot 28, NivexPrintDump and NivexGetMultiScanStorage
// of them.

#include <cstdint>
#include <type_traits>

#include "engine/callbacks.h"

namespace nv {

// Fills slots 0-2, 18, 20-26, 28 and 30-63 with the shared callbacks; the
// file slots are left to the variant.
void fill_shared_slots(nv_callback_table_t& table);

// How many arguments a callback takes after the engine's context argument.
template <class F>
struct callback_arity;
template <class R, class... A>
struct callback_arity<R(void*, A...) noexcept> : std::integral_constant<uint32_t, sizeof...(A)> {};

// Puts fn into slot S with the slot's argument count. A function whose
// parameter count differs from its slot's row in the binary interface, or
// that can throw, does not compile.
template <nivex::Slot S, class F>
void set_callback_slot(nv_callback_table_t& table, F* fn) {
  static_assert(callback_arity<F>::value == nivex::slot_arg_count(S),
                "the callback's parameter count differs from its slot's");
  table[S] = {reinterpret_cast<uint64_t>(fn), nivex::slot_arg_count(S)};
}

// Slot 0, slot 28 and the slots every variant keeps.
NV_ENGINE_ABI uint32_t NivexSlotZero(void* context) noexcept;
// The engine passes two arguments to each of these; both are ignored.
NV_ENGINE_ABI uint32_t NivexReserved(void* context, uint64_t, uint64_t) noexcept;
NV_ENGINE_ABI uint32_t NivexPrintDump(void* context, uint64_t, uint64_t) noexcept;
NV_ENGINE_ABI uint64_t NivexGetMultiScanStorage(void* context) noexcept;

}  // namespace nv
