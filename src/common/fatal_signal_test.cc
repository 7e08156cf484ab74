/*
 * Crashes forked children on purpose and checks what the fatal-signal handler prints and how each
 * child ends. crash_in_child returns the wait status together with the captured standard error,
 * and dump_pattern describes a whole dump as a regular expression for the tests to match against.
 * The handlers are installed after the fork, in the child, so the test runner keeps its own signal
 * handling.
 */
#include "common/fatal_signal.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

namespace nv {
namespace {

char g_test_alt_stack[kAltStackSize];

struct crash_result {
  int status;
  std::string err;
};

// Runs body in a child with the dump handlers installed and its standard
// error on a pipe.
crash_result crash_in_child(const std::function<void()>& body, bool close_stderr = false) {
  int err[2];
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(err[0]);
    if (close_stderr) {
      ::close(2);
    } else {
      ::dup2(err[1], 2);
    }
    ::close(err[1]);
    // The handlers run with SA_ONSTACK, so the alternate stack is set up before a signal can need
    // it.
    install_alt_stack(g_test_alt_stack, sizeof g_test_alt_stack);
    install_fatal_handlers();
    body();
    // Reached when body did not crash; the parent then sees a normal exit, and the child does not
    // go on to run the remaining tests.
    _exit(0);
  }
  ::close(err[1]);
  crash_result result{};
  char buffer[4096];
  ssize_t n;
  // Reading ends when the last write end closes, which is why the parent closed its own copy.
  // Draining the pipe before waitpid keeps a child from blocking on a full pipe while the parent
  // waits for it.
  while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) {
    result.err.append(buffer, static_cast<size_t>(n));
  }
  ::close(err[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

const std::string kHex16 = "[0-9A-F]{16}";
// 32 bytes in groups of two make 16 groups of four characters, one plus fifteen more. The x stands
// for an unreadable byte.
const std::string kBytes = "\\([0-9A-Fx]{4}( [0-9A-Fx]{4}){15}\\)";

std::string register_lines() {
  const char* names[] = {"RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "RBP", "R08",
                         "R09", "R10", "R11", "R12", "R13", "R14", "R15"};
  std::string pattern;
  // Four registers go on a line, so 15 names give lines of 4, 4, 4 and 3; the second newline
  // condition closes the short last line.
  for (size_t i = 0; i < std::size(names); ++i) {
    pattern += (i % 4 == 0 ? "Dump: " : " ") + std::string(names[i]) + "=" + kHex16;
    if (i % 4 == 3 || i + 1 == std::size(names)) pattern += "\n";
  }
  return pattern;
}

std::string dump_pattern(const std::string& description) {
  return "Dump: BEGIN\nDump: " + description + "\n" + register_lines() + "Dump: SP=" + kHex16 +
         " " + kBytes + "\nDump: PC=" + kHex16 + " " + kBytes + "\n";
}

// ThreadSanitizer puts its own handler in front of every fatal signal and
// exits by itself; AddressSanitizer does so for faults.
#if defined(__SANITIZE_THREAD__)
#define NV_SKIP_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer takes fatal signals itself"
#else
#define NV_SKIP_UNDER_TSAN() static_cast<void>(0)
#endif

TEST(FatalSignalDump, SegfaultShowsAddressRegistersAndBytes) {
  NV_SKIP_UNDER_TSAN();
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reports the fault itself";
#endif
  auto result = crash_in_child([] {
    volatile uintptr_t address = 16;  // hidden from the optimiser's bounds checks
    *reinterpret_cast<volatile int*>(address) = 1;
  });
  ASSERT_TRUE(WIFSIGNALED(result.status));
  EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
  // Address 16 prints as hexadecimal 10, padded to 16 digits.
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex(dump_pattern(std::string(strsignal(SIGSEGV)) + " at 0000000000000010"))))
      << result.err;
  // The code bytes were all readable.
  EXPECT_EQ(result.err.find('x'), std::string::npos);
}

TEST(FatalSignalDump, AbortAndBusHaveTheirShapes) {
  NV_SKIP_UNDER_TSAN();
  auto result = crash_in_child([] { ::abort(); });
  EXPECT_EQ(WTERMSIG(result.status), SIGABRT);
  // SIGABRT has no fault address, so the description has no " at " part.
  EXPECT_TRUE(std::regex_match(result.err, std::regex(dump_pattern(strsignal(SIGABRT)))))
      << result.err;

  // A raised SIGBUS does not carry BUS_ADRERR, so the handler skips the bus-fault hook and dumps.
  // The address is not that of a real access, and any 16 digits are accepted.
  result = crash_in_child([] { ::raise(SIGBUS); });
  EXPECT_EQ(WTERMSIG(result.status), SIGBUS);
  EXPECT_TRUE(std::regex_match(result.err,
                               std::regex(dump_pattern(std::string(strsignal(SIGBUS)) + " at " +
                                                       kHex16))))
      << result.err;
}

#if defined(__x86_64__)
// The stack pointer 8 bytes below an unreadable page: the first four bytes
// print, the rest are "xx", and the dump still ends with the code line.
TEST(FatalSignalDump, UnreadableStackBytesPrintAsXx) {
  NV_SKIP_UNDER_TSAN();
  auto result = crash_in_child([] {
    const long page = ::sysconf(_SC_PAGESIZE);
    char* area = static_cast<char*>(
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ::mprotect(area + page, page, PROT_NONE);
    // Of the 32 bytes dumped from here, 4 are readable and 28 lie in the protected page: two
    // groups of zeros, then 14 of "xxxx".
    char* sp = area + page - 4;
    // Both instructions share one asm statement so that no compiled code touches the stack between
    // them. The handler can still run because it uses the alternate stack.
    asm volatile("mov %0, %%rsp\n\tmovq $0, 16" : : "r"(sp) : "memory");
  });
  EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
  EXPECT_TRUE(std::regex_search(
      result.err, std::regex("Dump: SP=" + kHex16 + " \\(0000 0000 xxxx( xxxx){13}\\)\nDump: PC=" +
                             kHex16 + " \\([0-9A-F]{4}( [0-9A-F]{4}){15}\\)\n$")))
      << result.err;
}
#endif

TEST(FatalSignalDump, ClosedStderrExitsWith108) {
  auto result = crash_in_child([] { ::raise(SIGSEGV); }, /*close_stderr=*/true);
  ASSERT_TRUE(WIFEXITED(result.status));
  // The first failed write ends the process with _exit(108), before the signal gets its default
  // effect.
  EXPECT_EQ(WEXITSTATUS(result.status), 108);
}

TEST(FatalSignalNames, KnownAndOther) {
  char buffer[32];
  EXPECT_STREQ(signal_name(SIGSEGV, buffer), "SIGSEGV");
  EXPECT_STREQ(signal_name(SIGSYS, buffer), "SIGSYS");
  // SIGABRT is handled but has no case in signal_name, so it takes the numeric form written into
  // buffer.
  EXPECT_STREQ(signal_name(SIGABRT, buffer), "signal 6");
}

}  // namespace
}  // namespace nv
