// The image's entry point and its dispatcher: the whole API the host sees.
#include "archive.h"
#include "boot.h"
#include "engine.h"
#include "nivex/engine_abi.h"
#include "scan.h"

#if defined(_WIN32)
#define NIVEX_EXPORT __declspec(dllexport)
#else
#define NIVEX_EXPORT __attribute__((visibility("default")))
#endif

namespace nivex {
namespace {

// The host passes pointers as 64-bit integers; going through uintptr_t first brings the value to
// the width of a pointer.
template <typename T>
T* ptr(uint64_t v) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(v));
}
// Drops the high half, so a 32-bit value that arrives sign-extended comes out the same as one that
// is zero-extended.
uint32_t u32(uint64_t v) { return static_cast<uint32_t>(v); }

uint32_t ext_info(uint32_t item) {
  switch (item) {
    case kExtInfoLastError:
      return g_engine.last_load_error;
    case kExtInfoNoZeroMemory:
      return 1;  // every buffer we rely on being zero is cleared by us
    default:
      return kFailure;
  }
}

// All operations share these eleven argument slots, and a case reads just the ones it needs; the
// unnamed first argument is ignored.
uint32_t NIVEX_ABI dispatch(uint64_t, uint32_t code, uint64_t a0, uint64_t a1, uint64_t a2,
                            uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                            uint64_t a8, uint64_t a9, uint64_t a10) {
  switch (code) {
    case kLoadBase:
      // A null path answers 0 here, where the other null checks below answer kFailure.
      return a0 ? load_base(ptr<const char>(a0)) : 0;
    case kEndLoadBases:
      return end_load_bases();
    case kUnloadBases:
      return unload_bases();
    case kUnloadEngine:
      // Archive state is dropped before the bases, and the result reported is that of unload_bases
      // alone.
      archive_reset();
      return unload_bases();
    case kScanFile:
      return a2 ? scan_file(u32(a0), u32(a1), ptr<const char>(a2)) : kFailure;
    case kScanBoot:
      return scan_boot(u32(a0), u32(a1), ptr<const uint8_t>(a2), u32(a3), u32(a4), u32(a5),
                       u32(a6));
    case kUnknownVirusType:
      return kUnknownVirus;
    case kGetEngineVersion:
      return engine_version_number();
    case kLastArchiveName:
      return a0 ? archive_last_name(ptr<char>(a0)) : kFailure;
    case kOpenArchive:
      return archive_open(u32(a0));
    case kGetNextFileHeader:
      return a0 ? archive_next_header(ptr<ArchiveItem>(a0)) : kFailure;
    case kExtractAndTestNextFile:
      return a0 ? archive_extract(ptr<ArchiveItem>(a0), u32(a1)) : kFailure;
    case kCloseArchive:
      return archive_close(ptr<ArchiveItem>(a0));
    case kScanMemory:
      return 0;  // no process memory to scan on this platform
    case kGetApiVersion:
      return kApiVersion;
    case kGetVirusInfo:
      return a0 ? get_virus_info(ptr<char>(a0)) : kFailure;
    case kGetExtInfo:
      return ext_info(u32(a0));
    case kScanBootLba:
      // The call skips a8, so the last two arguments come from slots numbered one higher than
      // their place suggests.
      return scan_boot_lba(u32(a0), u32(a1), ptr<const uint8_t>(a2), u32(a3), u32(a4), u32(a5),
                           u32(a6), u32(a7), u32(a9), u32(a10));
    default:
      (void)a8;  // boot type: every boot record is scanned alike
      return kFailure;
  }
}

}  // namespace
}  // namespace nivex

extern "C" {

// Version 1.00, build 1: the host formats engine_version as v/100 "." v%100.
NIVEX_EXPORT extern const uint32_t engine_version = 100;
// A const at namespace scope has internal linkage by default; without extern the host could not
// find the symbol.
NIVEX_EXPORT extern const char engine_build[] = "1";

NIVEX_EXPORT nivex::Dispatcher NIVEX_ABI NIVEX_InitDll(const nivex::CallbackEntry* table,
                                                       uint32_t count,
                                                       const nivex::EnvironmentBlock*, uint32_t) {
  // A short table is refused before anything is installed, so an earlier table stays in force. A
  // longer one is accepted, and host_install copies just the slots the engine knows.
  if (!table || count < nivex::kCallbackSlots) return nullptr;
  // The table is refreshed on each call, unlike the processor facts, which are kept after the
  // first.
  nivex::host_install(table, count);
  if (!nivex::g_engine.cpu_probed) {
    nivex::g_engine.cpu = nivex::probe_cpu();
    nivex::g_engine.cpu_probed = true;
  }
  return &nivex::dispatch;
}

}  // extern "C"

namespace nivex {
// Stands after the extern "C" block because it reads engine_version, which is defined there.
uint32_t engine_version_number() { return engine_version; }
}  // namespace nivex
