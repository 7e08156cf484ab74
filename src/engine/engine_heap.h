#pragma once
// The engine's heap callbacks. They occupy slots of the engine callback table
// in every I/O variant; the engine calls them on the thread it runs on.
//
// Nothing may be thrown into the engine: failure is the address nivex::kFailure,
// never null, with a text for the log and the scan's error line.

#include <cstdint>
#include <string>

#include "nivex/engine_abi.h"

namespace nv {

// The engine calls its host with the System V convention, also when it is a
// PE image; every function handed to the engine carries this.
#if defined(__x86_64__)
#define NV_ENGINE_ABI __attribute__((sysv_abi))
#else
#define NV_ENGINE_ABI
#endif

// The context argument is the engine's and ignored. Memory comes from the
// engine arena; it is zero-filled unless set_no_zero(true) was called.
NV_ENGINE_ABI uint64_t NivexMalloc(void* context, uint32_t dwSize) noexcept;
NV_ENGINE_ABI uint64_t NivexPageMalloc(void* context, uint32_t dwSize) noexcept;
// Refuses anything above 1 GiB.
NV_ENGINE_ABI uint64_t NivexDenialMalloc(void* context, uint32_t dwSize) noexcept;
// Null is ignored.
NV_ENGINE_ABI void NivexFree(void* context, void* pMem) noexcept;
NV_ENGINE_ABI void NivexPageFree(void* context, void* pMem) noexcept;

// Where a heap failure text goes besides the Debug log: the callback layer
// installs a function that passes it to the current scan unit's error line
// while shell tracing is on. Null (the default) sends it to the log only.
// The function must not throw.
using engine_error_line_t = void (*)(const std::string& text);
void set_heap_error_line(engine_error_line_t line) noexcept;

}  // namespace nv
