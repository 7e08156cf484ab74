/*
 * Keeps the state that the callback variants share and sends host calls to the variant selected
 * last. Selecting a variant copies its hooks and returns its table; the hook wrappers then follow
 * that choice. Texts composed by cb::trace and cb::error arrive in the deliver functions, which
 * pass them to the current unit and the Debug log. Exceptions from either receiver stop here,
 * because the callers run underneath the engine.
 */
#include "engine/callbacks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/error.h"
#include "common/log.h"
#include "engine/buffered_io.h"
#include "engine/callback_report.h"
#include "engine/forwarding_io.h"
#include "engine/system_io.h"

namespace nv {

namespace {

bool g_trace = false;
nv_shell_delegate_t* g_handler = nullptr;
char g_temp_mask[temp_mask_size] = {};
nv_io_hooks_t g_hooks = system_io_hooks;

// Heap failures reach the scan unit the same way as every other error text.
void heap_error_line(const std::string& text) {
  if (g_trace && g_handler != nullptr) {
    try {
      g_handler->error_line(text);
    } catch (...) {
    }
  }
}

}  // namespace

nv_selected_table_t select_callback_table(io_mode_t io_mode) {
  const nv_callback_table_t* table = nullptr;
  const nv_io_hooks_t* hooks = nullptr;
  const char* text = nullptr;
  switch (io_mode) {
    case io_mode_t::system:
      table = &system_io_table(), hooks = &system_io_hooks, text = "Shell: using system IO";
      break;
    case io_mode_t::buffered:
      table = &buffered_io_table(), hooks = &buffered_io_hooks, text = "Shell: using buffered IO";
      break;
    case io_mode_t::forwarding:
      table = &forwarding_io_table(), hooks = &forwarding_io_hooks, text = "Shell: using callbacks";
      break;
    default:
      // Returning before the assignments below is what leaves the earlier selection intact.
      return {nullptr, 0};
  }
  NV_LOG(debug, text);
  g_hooks = *hooks;
  set_heap_error_line(&heap_error_line);
  return {table->data(), nivex::kCallbackCount};
}

void end_scan_cleanup() { g_hooks.end_scan_cleanup(); }
void after_base_load() { g_hooks.after_base_load(); }
uint64_t register_scan_object(const char* path, bool follow) {
  return g_hooks.register_scan_object(path, follow);
}

void set_current_handler(nv_shell_delegate_t* handler) noexcept { g_handler = handler; }
nv_shell_delegate_t* current_handler() noexcept { return g_handler; }

void set_callback_trace(bool flag) noexcept { g_trace = flag; }
bool callback_trace() noexcept { return g_trace; }

void set_temp_mask(const std::string& mask) {
  // The longest accepted mask has 4095 characters, leaving one byte for the terminator. An
  // embedded NUL is refused because C callers would see a shortened pattern.
  if (mask.size() >= temp_mask_size || mask.find('\0') != std::string::npos)
    throw_errno(ENAMETOOLONG, "set_temp_mask");
  std::memcpy(g_temp_mask, mask.c_str(), mask.size() + 1);
  NV_LOG(debug, "Shell: using tmp mask " + mask);
}

const char* temp_mask() noexcept { return g_temp_mask; }

namespace cb {

bool tracing() noexcept { return g_trace; }

bool errors_wanted() noexcept {
  // One reader is enough, so this can be true with tracing off; deliver_error therefore checks the
  // flag again before it calls the unit.
  return (g_trace && g_handler != nullptr) || log_enabled(log_level::debug);
}

void deliver_trace(const std::string& text) noexcept {
  // Each receiver has its own try block, so a unit that throws does not keep the text out of the
  // log.
  try {
    if (g_handler != nullptr) g_handler->trace_line(text);
  } catch (...) {
  }
  try {
    NV_LOG(debug, text);
  } catch (...) {
  }
}

void deliver_error(const std::string& text) noexcept {
  try {
    NV_LOG(debug, text);
  } catch (...) {
  }
  try {
    if (g_trace && g_handler != nullptr) g_handler->error_line(text);
  } catch (...) {
  }
}

std::string sys_text(int err) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  // The conversion to std::string copies the text before buffer goes out of scope.
  return text;
}

std::string pointer_text(const void* p) {
  // A 64-bit address needs at most 2 + 16 characters and the terminator, 19 bytes; null gives
  // "0x0".
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buffer;
}

}  // namespace cb
}  // namespace nv
