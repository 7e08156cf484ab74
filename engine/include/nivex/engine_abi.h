// The binary interface between the daemon and a core engine image: entry point,
// dispatcher codes, callback slots, status bits and the blocks passed by address.
// Freestanding: included by the engine images (no C library) and by host-side tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The PE image is built by a Windows compiler but called by a System V host.
#if defined(_WIN32)
#define NIVEX_ABI __attribute__((sysv_abi))
#else
#define NIVEX_ABI
#endif

namespace nivex {

inline constexpr uint32_t kApiVersion = 0x20002;  // major 2, minor 2
inline constexpr uint32_t kCallbackCount = 90;    // what the host passes to NIVEX_InitDll
inline constexpr uint32_t kCallbackSlots = 68;
inline constexpr uint32_t kFailure = 0xFFFFFFFFu;

// Operation codes of the dispatcher.
enum DispatchCode : uint32_t {
  kLoadBase = 0,
  kEndLoadBases = 1,
  kUnloadBases = 2,
  kUnloadEngine = 3,
  kScanFile = 4,
  kScanBoot = 5,
  kUnknownVirusType = 7,
  kGetEngineVersion = 8,
  kLastArchiveName = 11,
  kOpenArchive = 12,
  kGetNextFileHeader = 13,
  kExtractAndTestNextFile = 14,
  kCloseArchive = 15,
  kScanMemory = 16,
  kGetApiVersion = 17,
  kGetVirusInfo = 18,
  kGetExtInfo = 19,
  kScanBootLba = 21,
};

// Items of kGetExtInfo.
inline constexpr uint32_t kExtInfoLastError = 1;
inline constexpr uint32_t kExtInfoNoZeroMemory = 9;

// Load errors reported through kExtInfoLastError after a failed load_base.
enum LoadError : uint32_t {
  kLoadOk = 0,
  kLoadNoMemory = 1,
  kLoadCorrupted = 2,
  kLoadIoError = 3,
  kLoadUnexpected = 4,
  kLoadOldVersion = 5,
  kLoadEmptyBase = 6,
};

// Status word of scan_file, scan_boot*, and the archive operations.
enum Status : uint32_t {
  kStatusChanged = 0x8,
  kStatusNotCured = 0x10,
  kStatusReadError = 0x20,
  kStatusWriteError = 0x40,
  kStatusUnpackError = 0x80,
  kStatusPassword = 0x100,
  kStatusDeleted = 0x200,
  kStatusArchive = 0x1000,
  kStatusArchiveCrc = 0x2000,
  kStatusArchiveHeader = 0x4000,
  kStatusWalkEnd = 0x8000,
  kStatusArchiveNoMemory = 0x10000,
  kStatusArchiveIncomplete = 0x20000,
  kStatusUnpackFailure = 0x40000,
};
inline constexpr uint32_t kStatusErrorMask = 0x7E1E0;

// Engine virus type codes as the host maps them.
enum VirusType : uint32_t {
  kKnownVirus = 1,
  kVirusModification = 2,
  kUnknownVirus = 4,
  kAdware = 5,
  kDialer = 6,
  kJoke = 7,
  kRiskware = 8,
  kHacktool = 9,
};

// Answers of NivexPromptOn.
inline constexpr uint32_t kPromptCure = 0;

// The callback table, one row per slot: name, index, and how many arguments
// the host declares for it after the context value the engine passes first.
// Slots 29, 66 and 67 stay empty. The counts are part of the table the host
// hands over; the host checks each function against its row when it fills
// the table.
#define NIVEX_CALLBACK_SLOTS(X)      \
  X(kSlotZero, 0, 0)                 \
  X(kSlotMalloc, 1, 1)               \
  X(kSlotFree, 2, 1)                 \
  X(kSlotCreateFile, 3, 1)           \
  X(kSlotOpenFile, 4, 2)             \
  X(kSlotCloseFile, 5, 1)            \
  X(kSlotReadFile, 6, 3)             \
  X(kSlotWriteFile, 7, 3)            \
  X(kSlotSeekToStart, 8, 1)          \
  X(kSlotSeekToEnd, 9, 1)            \
  X(kSlotSeekFromStart, 10, 2)       \
  X(kSlotSeekFromCurr, 11, 2)        \
  X(kSlotSeekFromEnd, 12, 2)         \
  X(kSlotGetFileSize, 13, 1)         \
  X(kSlotRenameFile, 14, 2)          \
  X(kSlotSetFileSize, 15, 2)         \
  X(kSlotDeleteFile, 16, 1)          \
  X(kSlotGetFileDateTime, 17, 3)     \
  X(kSlotSetFileDateTime, 18, 3)     \
  X(kSlotGetFileAttributes, 19, 1)   \
  X(kSlotSetFileAttributes, 20, 2)   \
  X(kSlotVerifySectors, 21, 5)       \
  X(kSlotReadSectors, 22, 6)         \
  X(kSlotWriteSectors, 23, 6)        \
  X(kSlotGetDiskInfo, 24, 5)         \
  X(kSlotGetHddNumber, 25, 0)        \
  X(kSlotGetFddNumber, 26, 0)        \
  X(kSlotOpenTempFile, 27, 1)        \
  X(kSlotReserved, 28, 2)            \
  X(kSlotEmpty29, 29, 0)             \
  X(kSlotPrintPackerName, 30, 3)     \
  X(kSlotPrintVirusName, 31, 3)      \
  X(kSlotPromptOn, 32, 2)            \
  X(kSlotOpenModalWindow, 33, 1)     \
  X(kSlotCloseModalWindow, 34, 0)    \
  X(kSlotPrintMemVirus, 35, 4)       \
  X(kSlotPrintMemPerCent, 36, 0)     \
  X(kSlotReadMemory, 37, 4)          \
  X(kSlotWriteMemory, 38, 4)         \
  X(kSlotGetIFSChain, 39, 2)         \
  X(kSlotQueryMemory, 40, 4)         \
  X(kSlotReadProcMemory, 41, 4)      \
  X(kSlotWriteProcMemory, 42, 4)     \
  X(kSlotQueryProcMemory, 43, 4)     \
  X(kSlotInitProc, 44, 0)            \
  X(kSlotCloseProc, 45, 0)           \
  X(kSlotGetProcName, 46, 2)         \
  X(kSlotPrintProcName, 47, 1)       \
  X(kSlotEndProcName, 48, 1)         \
  X(kSlotTerminateProc, 49, 1)       \
  X(kSlotGetAddress, 50, 2)          \
  X(kSlotPageMalloc, 51, 1)          \
  X(kSlotPageFree, 52, 1)            \
  X(kSlotGetProcModuleBase, 53, 1)   \
  X(kSlotGetProcSystemBase, 54, 0)   \
  X(kSlotCleanRegistry, 55, 2)       \
  X(kSlotReadPhysSectorLba, 56, 4)   \
  X(kSlotWritePhysSectorLba, 57, 4)  \
  X(kSlotCallNvShield, 58, 2)        \
  X(kSlotDenialMalloc, 59, 1)        \
  X(kSlotCallNvShieldEx, 60, 3)      \
  X(kSlotPrintStr, 61, 1)            \
  X(kSlotPrintDump, 62, 2)           \
  X(kSlotGetMultiScanStorage, 63, 0) \
  X(kSlotMapMemory, 64, 5)           \
  X(kSlotUnmapMemory, 65, 2)         \
  X(kSlotEmpty66, 66, 0)             \
  X(kSlotEmpty67, 67, 0)

enum Slot : uint32_t {
#define NIVEX_SLOT_ENUM(name, index, args) name = index,
  NIVEX_CALLBACK_SLOTS(NIVEX_SLOT_ENUM)
#undef NIVEX_SLOT_ENUM
};

constexpr uint32_t slot_arg_count(Slot slot) {
  switch (slot) {
#define NIVEX_SLOT_ARGS(name, index, args) \
  case name:                               \
    return args;
    NIVEX_CALLBACK_SLOTS(NIVEX_SLOT_ARGS)
#undef NIVEX_SLOT_ARGS
  }
  return 0;
}
static_assert(kSlotEmpty67 + 1 == kCallbackSlots, "one row per slot");

// Modes of NivexOpenFile.
inline constexpr uint32_t kOpenRead = 0;
inline constexpr uint32_t kOpenWrite = 1;
inline constexpr uint32_t kOpenReadWrite = 2;

// One entry of the callback table: address and argument count.
struct CallbackEntry {
  uint64_t address;
  uint64_t arg_count;
};
static_assert(sizeof(CallbackEntry) == 16);

// Environment block passed to NIVEX_InitDll.
struct EnvironmentBlock {
  uint32_t host_system;
  uint32_t shell_version;
  uint32_t os_type;
};
static_assert(sizeof(EnvironmentBlock) == 12);

// Archive item block filled by get_next_file_header / extract_and_test_next_file.
inline constexpr size_t kItemNameSize = 4097;
struct ArchiveItem {
  uint32_t len;
  uint32_t compressed_len;
  char name[kItemNameSize];
  char file[kItemNameSize];
  char padding[2];
};
static_assert(sizeof(ArchiveItem) == 8204);
static_assert(offsetof(ArchiveItem, file) == 4105);

inline constexpr size_t kArchiveNameBufferSize = 33;
inline constexpr size_t kVirusInfoBufferSize = 513;

// dispatcher(context, code, up to eleven further arguments). 32-bit arguments
// travel in 64-bit slots; only their low halves are meaningful.
using Dispatcher = uint32_t(NIVEX_ABI*)(uint64_t context, uint32_t code, uint64_t a0, uint64_t a1,
                                        uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                                        uint64_t a6, uint64_t a7, uint64_t a8, uint64_t a9,
                                        uint64_t a10);
using InitDll = Dispatcher(NIVEX_ABI*)(const CallbackEntry* table, uint32_t count,
                                       const EnvironmentBlock* environment, uint32_t reserved);

}  // namespace nivex
