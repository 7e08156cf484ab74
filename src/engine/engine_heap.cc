/*
 * Serves the engine's heap callbacks from the engine arena. The allocators pass through allocate,
 * which turns a null result into nivex::kFailure once report_failure has told the log and, if one
 * is installed, the function in g_error_line. The free callbacks hand the pointer straight to
 * engine_free.
 */
#include "engine/engine_heap.h"

#include "common/log.h"
#include "engine/engine_memory.h"

namespace nv {
namespace {

// The limit itself is still allowed: 0x40000000 bytes go on to allocate, 0x40000001 are refused.
constexpr uint32_t kDenialLimit = 0x40000000;

engine_error_line_t g_error_line = nullptr;

void report_failure(const char* name, const char* what, uint32_t size) noexcept {
  // The text is composed only when someone reads it.
  if (!log_enabled(log_level::debug) && g_error_line == nullptr) return;
  try {
    // A refused request reads "NivexDenialMalloc: limited, dwSize=1073741825"; a failed allocation
    // has "failed, " in that place.
    std::string text = std::string(name) + ": " + what + "dwSize=" + std::to_string(size);
    NV_LOG(debug, text);
    if (g_error_line != nullptr) g_error_line(text);
  } catch (...) {
    // Out of memory while reporting: the engine still gets its failure value.
  }
}

uint64_t allocate(const char* name, uint32_t size) noexcept {
  void* p = no_zero() ? engine_malloc(size) : engine_calloc(1, size);
  if (p != nullptr) return reinterpret_cast<uint64_t>(p);
  report_failure(name, "failed, ", size);
  return nivex::kFailure;
}

}  // namespace

void set_heap_error_line(engine_error_line_t line) noexcept { g_error_line = line; }

NV_ENGINE_ABI uint64_t NivexMalloc(void*, uint32_t dwSize) noexcept {
  return allocate("NivexMalloc", dwSize);
}

NV_ENGINE_ABI uint64_t NivexPageMalloc(void*, uint32_t dwSize) noexcept {
  return allocate("NivexPageMalloc", dwSize);
}

NV_ENGINE_ABI uint64_t NivexDenialMalloc(void*, uint32_t dwSize) noexcept {
  if (dwSize > kDenialLimit) {
    report_failure("NivexDenialMalloc", "limited, ", dwSize);
    return nivex::kFailure;
  }
  return allocate("NivexDenialMalloc", dwSize);
}

NV_ENGINE_ABI void NivexFree(void*, void* pMem) noexcept { engine_free(pMem); }

NV_ENGINE_ABI void NivexPageFree(void*, void* pMem) noexcept { engine_free(pMem); }

}  // namespace nv
