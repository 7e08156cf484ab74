#include "common/fatal_signal.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/log.h"

namespace nv {
namespace {

// Where a dump is. A fault while reading the stack or code bytes re-enters
// the handler (SA_NODEFER); it prints "xx" for that byte and jumps back into
// the interrupted loop, so a run of unreadable bytes does not nest handlers
// on the small alternate stack.
enum dump_state : int { kIdle, kHeader, kStackBytes, kCodeBytes };

volatile sig_atomic_t g_state = kIdle;
volatile sig_atomic_t g_stack_index = 0;
volatile sig_atomic_t g_code_index = 0;
volatile int g_signal = 0;
// The thread that dumps; g_resume is a place on its stack. Another thread
// faulting meanwhile must not jump there.
std::atomic<pid_t> g_dumper{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "used in a signal handler");
sigjmp_buf g_resume;

const int kFatalSignals[] = {SIGILL, SIGBUS, SIGFPE, SIGSEGV, SIGSYS, SIGABRT};

std::atomic<bus_fault_hook_t> g_bus_fault_hook{nullptr};
static_assert(std::atomic<bus_fault_hook_t>::is_always_lock_free, "used in a signal handler");

void out(const char* text, size_t size) {
  if (!write_all(2, text, size)) _exit(108);
}

void out(const char* text) { out(text, std::strlen(text)); }

void out_hex(uint64_t value, int digits) {
  char buffer[16];
  for (int i = digits - 1; i >= 0; --i) {
    buffer[i] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  }
  out(buffer, static_cast<size_t>(digits));
}

bool restore_default_quiet(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  return sigaction(sig, &action, nullptr) == 0;
}

[[noreturn]] void die(int sig) {
  restore_default_quiet(sig);
  raise(sig);
  // A blocked or ignored default: make sure the process still ends.
  _exit(128 + sig);
}

struct register_view {
  const char* name;
  uint64_t value;
};

#if defined(__x86_64__)
void dump_registers(const ucontext_t* uc, uint64_t* sp, uint64_t* pc) {
  const greg_t* g = uc->uc_mcontext.gregs;
  const register_view regs[] = {
      {"RAX", static_cast<uint64_t>(g[REG_RAX])}, {"RBX", static_cast<uint64_t>(g[REG_RBX])},
      {"RCX", static_cast<uint64_t>(g[REG_RCX])}, {"RDX", static_cast<uint64_t>(g[REG_RDX])},
      {"RSI", static_cast<uint64_t>(g[REG_RSI])}, {"RDI", static_cast<uint64_t>(g[REG_RDI])},
      {"RBP", static_cast<uint64_t>(g[REG_RBP])}, {"R08", static_cast<uint64_t>(g[REG_R8])},
      {"R09", static_cast<uint64_t>(g[REG_R9])},  {"R10", static_cast<uint64_t>(g[REG_R10])},
      {"R11", static_cast<uint64_t>(g[REG_R11])}, {"R12", static_cast<uint64_t>(g[REG_R12])},
      {"R13", static_cast<uint64_t>(g[REG_R13])}, {"R14", static_cast<uint64_t>(g[REG_R14])},
      {"R15", static_cast<uint64_t>(g[REG_R15])},
  };
  *sp = static_cast<uint64_t>(g[REG_RSP]);
  *pc = static_cast<uint64_t>(g[REG_RIP]);
#elif defined(__aarch64__)
void dump_registers(const ucontext_t* uc, uint64_t* sp, uint64_t* pc) {
  static const char* const kNames[31] = {
      "X00", "X01", "X02", "X03", "X04", "X05", "X06", "X07", "X08", "X09", "X10",
      "X11", "X12", "X13", "X14", "X15", "X16", "X17", "X18", "X19", "X20", "X21",
      "X22", "X23", "X24", "X25", "X26", "X27", "X28", "X29", "X30"};
  register_view regs[31];
  for (int i = 0; i < 31; ++i) regs[i] = {kNames[i], uc->uc_mcontext.regs[i]};
  *sp = uc->uc_mcontext.sp;
  *pc = uc->uc_mcontext.pc;
#else
#error "register dump: unsupported processor"
#endif
  const size_t count = sizeof regs / sizeof regs[0];
  for (size_t i = 0; i < count; ++i) {
    out(i % 4 == 0 ? "Dump: " : " ");
    out(regs[i].name);
    out("=");
    out_hex(regs[i].value, 16);
    if (i % 4 == 3 || i + 1 == count) out("\n");
  }
}

// Writes bytes [*index, 32) of base in groups of two; a fault on a byte
// comes back here through g_resume with *index already moved past it.
void dump_bytes(uint64_t base, volatile sig_atomic_t* index) {
  sigsetjmp(g_resume, 1);
  while (*index < 32) {
    int i = *index;
    if (i != 0 && i % 2 == 0) out(" ");
    uint8_t byte = *reinterpret_cast<const volatile uint8_t*>(base + static_cast<uint64_t>(i));
    out_hex(byte, 2);
    *index = i + 1;
  }
}

void handler(int sig, siginfo_t* info, void* context) {
  if (sig == SIGBUS && info->si_code == BUS_ADRERR) {
    bus_fault_hook_t hook = g_bus_fault_hook.load();
    if (hook != nullptr && hook(info->si_addr)) return;
  }
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t dumper = 0;
  if (!g_dumper.compare_exchange_strong(dumper, self) && dumper != self) {
    out("Dump: internal error\n");
    die(sig);
  }
  switch (g_state) {
    case kIdle:
      break;
    case kStackBytes:
    case kCodeBytes: {
      // The loop already wrote this byte's separator.
      volatile sig_atomic_t* index = g_state == kStackBytes ? &g_stack_index : &g_code_index;
      out("xx");
      *index = *index + 1;
      siglongjmp(g_resume, 1);
    }
    default:
      out("Dump: internal error\n");
      die(sig);
  }

  g_state = kHeader;
  g_signal = sig;
  out("Dump: BEGIN\n");
  out("Dump: ");
  const char* description = strsignal(sig);
  out(description ? description : "Unknown signal");
  if (sig == SIGILL || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV) {
    out(" at ");
    out_hex(reinterpret_cast<uint64_t>(info->si_addr), 16);
  }
  out("\n");

  uint64_t sp = 0;
  uint64_t pc = 0;
  dump_registers(static_cast<const ucontext_t*>(context), &sp, &pc);

  out("Dump: SP=");
  out_hex(sp, 16);
  out(" (");
  g_state = kStackBytes;
  dump_bytes(sp, &g_stack_index);
  g_state = kHeader;
  out(")\n");

  out("Dump: PC=");
  out_hex(pc, 16);
  out(" (");
  g_state = kCodeBytes;
  dump_bytes(pc, &g_code_index);
  g_state = kHeader;
  out(")\n");

  die(g_signal);
}

}  // namespace

const char* signal_name(int sig, char (&buffer)[32]) noexcept {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGSEGV: return "SIGSEGV";
    case SIGTERM: return "SIGTERM";
    case SIGSYS: return "SIGSYS";
    default:
      std::snprintf(buffer, sizeof buffer, "signal %d", sig);
      return buffer;
  }
}

void set_bus_fault_hook(bus_fault_hook_t hook) noexcept { g_bus_fault_hook.store(hook); }

void install_alt_stack(void* buffer, size_t size) {
  stack_t stack{};
  stack.ss_sp = buffer;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    NV_LOG(warning, std::string("Cannot set alternate signal stack: ") + std::strerror(errno));
  }
}

void install_fatal_handlers() {
  for (int sig : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) != 0) {
      char buffer[32];
      NV_LOG(warning, std::string("Cannot set ") + signal_name(sig, buffer) +
                          " handler: " + std::strerror(errno));
    }
  }
}

void restore_default(int sig) {
  if (!restore_default_quiet(sig)) {
    NV_LOG(warning, std::string("Cannot set default handler: ") + std::strerror(errno));
  }
}

}  // namespace nv
