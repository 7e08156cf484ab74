#pragma once
// The fatal-signal dump: on SIGILL, SIGBUS, SIGFPE, SIGSEGV, SIGSYS or SIGABRT
// a handler writes "Dump: " lines (signal, registers, 32 bytes at SP and at
// PC) to descriptor 2, then lets the signal take its default effect. The
// master collects an engine child's dump lines into the failed job's report.
//
// The handler runs on the alternate stack, uses only raw write(2) and static
// state, and exits with 108 when standard error cannot be written.

#include <csignal>
#include <cstddef>

namespace nv {

inline constexpr size_t kAltStackSize = 16384;

// sigaltstack over buffer; a failure is logged at Warning.
void install_alt_stack(void* buffer, size_t size);
// The handlers for the six fatal signals; failures are logged at Warning.
void install_fatal_handlers();
// SIG_DFL for sig; a failure is logged at Warning.
void restore_default(int sig);
// "SIGSEGV", ... or "signal <n>".
const char* signal_name(int sig, char (&buffer)[32]) noexcept;

// A SIGBUS for an address the hook takes care of (it returns true) is not
// fatal: the handler returns and the access is made again. The hook runs in
// the signal handler and may do only what is async-signal-safe. Null: none.
using bus_fault_hook_t = bool (*)(void* address) noexcept;
void set_bus_fault_hook(bus_fault_hook_t hook) noexcept;

}  // namespace nv
