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

// Callback table slots (the engine calls each with a context value first).
enum Slot : uint32_t {
  kSlotMalloc = 1,
  kSlotFree = 2,
  kSlotCreateFile = 3,
  kSlotOpenFile = 4,
  kSlotCloseFile = 5,
  kSlotReadFile = 6,
  kSlotWriteFile = 7,
  kSlotSeekToStart = 8,
  kSlotSeekToEnd = 9,
  kSlotSeekFromStart = 10,
  kSlotSeekFromCurr = 11,
  kSlotSeekFromEnd = 12,
  kSlotGetFileSize = 13,
  kSlotRenameFile = 14,
  kSlotSetFileSize = 15,
  kSlotDeleteFile = 16,
  kSlotGetFileDateTime = 17,
  kSlotReadSectors = 22,
  kSlotWriteSectors = 23,
  kSlotGetDiskInfo = 24,
  kSlotGetHddNumber = 25,
  kSlotOpenTempFile = 27,
  kSlotPrintPackerName = 30,
  kSlotPrintVirusName = 31,
  kSlotPromptOn = 32,
  kSlotPageMalloc = 51,
  kSlotPageFree = 52,
  kSlotReadPhysSectorLba = 56,
  kSlotWritePhysSectorLba = 57,
  kSlotDenialMalloc = 59,
  kSlotPrintStr = 61,
  kSlotMapMemory = 64,
  kSlotUnmapMemory = 65,
};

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
