#include "engine/shared_callbacks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>

#include "common/error.h"
#include "common/log.h"
#include "engine/callback_report.h"
#include "engine/engine_heap.h"

namespace nv {
namespace {

// The gate version the host claims and the buffers of the two gate commands.
constexpr uint32_t kGateApiVersion = 103;
constexpr uint32_t kGateGetApiVersion = 2;
constexpr uint32_t kGateDiskCapacity = 12;
constexpr uint32_t kGateDefaultSize = 0x10000;

// Runs op on the current scan unit. False when there is none, or when it
// throws; the exception's text then becomes an error text (an exception
// must not unwind through the engine).
template <class Op>
bool ask(const char* name, Op&& op) noexcept {
  nv_shell_delegate_t* handler = current_handler();
  if (handler == nullptr) return false;
  try {
    op(*handler);
    return true;
  } catch (const std::exception& e) {
    cb::error([&] { return cb::plain_error(name, log_text(e)); });
  } catch (...) {
    cb::error([&] { return cb::plain_error(name, "Unexpected exception"); });
  }
  return false;
}

uint32_t not_implemented(const char* name) noexcept {
  cb::error([&] { return cb::plain_error(name, "not implemented"); });
  return nivex::kFailure;
}

// The parameters are those the engine passes (the forwarding variant's), so
// that each function matches its slot; all are ignored.
#define NV_NOT_IMPLEMENTED(fn, ...)                                      \
  NV_ENGINE_ABI uint32_t fn(void* __VA_OPT__(, ) __VA_ARGS__) noexcept { \
    return not_implemented(#fn);                                         \
  }

NV_NOT_IMPLEMENTED(NivexVerifySectors, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
NV_NOT_IMPLEMENTED(NivexGetFddNumber)
NV_NOT_IMPLEMENTED(NivexOpenModalWindow, const char*)
NV_NOT_IMPLEMENTED(NivexCloseModalWindow)
NV_NOT_IMPLEMENTED(NivexPrintMemVirus, const char*, uint32_t, uint32_t, uint32_t)
NV_NOT_IMPLEMENTED(NivexPrintMemPerCent)
NV_NOT_IMPLEMENTED(NivexReadMemory, uint32_t, void*, uint32_t, uint32_t)
NV_NOT_IMPLEMENTED(NivexWriteMemory, const void*, uint32_t, uint32_t, uint32_t)
NV_NOT_IMPLEMENTED(NivexGetIFSChain, uint32_t, uint32_t*)
NV_NOT_IMPLEMENTED(NivexQueryMemory, uint32_t, uint32_t, uint32_t*, uint32_t*)
NV_NOT_IMPLEMENTED(NivexReadProcMemory, uint32_t, void*, uint32_t, uint32_t)
NV_NOT_IMPLEMENTED(NivexWriteProcMemory, const void*, uint32_t, uint32_t, uint32_t)
NV_NOT_IMPLEMENTED(NivexQueryProcMemory, uint32_t, uint32_t, uint32_t*, uint32_t*)
NV_NOT_IMPLEMENTED(NivexInitProc)
NV_NOT_IMPLEMENTED(NivexCloseProc)
NV_NOT_IMPLEMENTED(NivexGetProcName, uint32_t, char*)
NV_NOT_IMPLEMENTED(NivexPrintProcName, const char*)
NV_NOT_IMPLEMENTED(NivexEndProcName, const char*)
NV_NOT_IMPLEMENTED(NivexTerminateProc, uint32_t)
NV_NOT_IMPLEMENTED(NivexGetAddress, const char*, const char*)
NV_NOT_IMPLEMENTED(NivexGetProcModuleBase, uint32_t)
NV_NOT_IMPLEMENTED(NivexGetProcSystemBase)
NV_NOT_IMPLEMENTED(NivexCleanRegistry, const char*, uint32_t)

#undef NV_NOT_IMPLEMENTED

NV_ENGINE_ABI uint32_t NivexSetFileDateTime(void*, uint32_t hFile, uint32_t wDate,
                                            uint32_t wTime) noexcept {
  const char* name = "NivexSetFileDateTime";
  not_implemented(name);
  cb::trace([&] {
    return cb::text_t(name)
        .field("hFile=", hFile)
        .field("wDate=", wDate)
        .field("wTime=", wTime)
        .str();
  });
  return nivex::kFailure;
}

NV_ENGINE_ABI uint32_t NivexSetFileAttributes(void*, const char* szFile, uint32_t dwAttr) noexcept {
  const char* name = "NivexSetFileAttributes";
  not_implemented(name);
  cb::trace([&] {
    return cb::text_t(name)
        .field("szFile=", cb::engine_text(szFile))
        .field("dwAttr=", dwAttr)
        .arrow()
        .field("ret=", nivex::kFailure)
        .str();
  });
  return nivex::kFailure;
}

// Reporting.

NV_ENGINE_ABI uint32_t NivexPrintPackerName(void*, const char* szPackerName, uint32_t dwPackerType,
                                            uint32_t) noexcept {
  const char* name = "NivexPrintPackerName";
  bool confirm = false;
  ask(name, [&](nv_shell_delegate_t& h) {
    confirm = h.print_packer(szPackerName, static_cast<int>(dwPackerType));
  });
  cb::trace([&] {
    return cb::text_t(name)
        .field("szPackerName=", cb::engine_text(szPackerName))
        .field("dwPackerType=", dwPackerType)
        .arrow()
        .field("confirm=", confirm ? 1 : 0)
        .str();
  });
  return confirm ? 1 : 0;
}

NV_ENGINE_ABI uint32_t NivexPrintVirusName(void*, const char* szName, uint32_t dwType,
                                           uint32_t) noexcept {
  const char* name = "NivexPrintVirusName";
  bool reported = true;
  if (current_handler() != nullptr)
    reported =
        ask(name, [&](nv_shell_delegate_t& h) { h.print_virus(szName, static_cast<int>(dwType)); });
  cb::trace([&] {
    return cb::text_t(name)
        .field("szName=", cb::engine_text(szName))
        .field("dwType=", dwType)
        .str();
  });
  return reported ? 0 : nivex::kFailure;
}

struct prompt_t {
  uint32_t code;
  const char* name;
  uint32_t answer;
};
constexpr prompt_t kPrompts[] = {
    {1, "DELETE", 0},          {2, "ORG_BOOT_ABSENT", 1},
    {3, "CANT_CURE_BOOT", 1},  {4, "DEEP_ARCHIVE_SCAN", 1},
    {5, "DEEP_MAIL_SCAN", 1},  {6, "PROMPT_DEEP_CONTAINER_SCAN", 1},
    {56, "DEEP_SCAN_FLAG", 0}, {57, "DISABLE_DEEP_SCAN", 0},
    {58, "DEEP_SCAN_LOG", 0},
};

NV_ENGINE_ABI uint32_t NivexPromptOn(void*, uint32_t dwPrompt, uint32_t) noexcept {
  const char* name = "NivexPromptOn";
  const char* prompt = "UNKNOWN";
  uint32_t answer = 0;
  if (dwPrompt == 0) {
    prompt = "CURE";
    bool cure = false;
    ask(name, [&](nv_shell_delegate_t& h) { cure = h.confirm_cure(); });
    answer = cure ? 1 : 0;
  } else {
    auto it = std::find_if(std::begin(kPrompts), std::end(kPrompts),
                           [&](const prompt_t& p) { return p.code == dwPrompt; });
    if (it != std::end(kPrompts)) {
      prompt = it->name;
      answer = it->answer;
    } else {
      cb::error([&] { return cb::plain_error(name, "unknown code " + std::to_string(dwPrompt)); });
    }
  }
  cb::trace([&] {
    return cb::text_t(name)
        .field("dwPrompt=", dwPrompt)
        .raw(std::string(" (") + prompt + ")")
        .arrow()
        .field("confirm=", answer)
        .str();
  });
  return answer;
}

// Engine output is for the report's log whatever the trace flag says.
NV_ENGINE_ABI uint32_t NivexPrintStr(void*, const char* szStr) noexcept {
  std::string_view text = cb::engine_text(szStr);
  nv_shell_delegate_t* handler = current_handler();
  if (handler == nullptr && !log_enabled(log_level::debug)) return 0;
  for (;;) {
    size_t end = text.find('\n');
    try {
      std::string line = "NivexPrintStr: ";
      line.append(text.substr(0, end));
      NV_LOG(debug, line);
      if (handler != nullptr) handler->trace_line(line);
    } catch (...) {
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}

// Disk access through the scan unit.

cb::text_t chs_text(const char* name, uint32_t drive, uint32_t head, uint32_t cylinder,
                    uint32_t sector, uint32_t number) {
  cb::text_t text(name);
  text.field("dwDriveID=", drive)
      .field("dwHead=", head)
      .field("dwCylinder=", cylinder)
      .field("dwSector=", sector)
      .field("dwNumber=", number);
  return text;
}

cb::text_t lba_text(const char* name, uint32_t drive, uint32_t sector, uint32_t number) {
  cb::text_t text(name);
  text.field("dwDriveID=", drive).field("dwSector=", sector).field("dwNumber=", number);
  return text;
}

// Result of a disk request: 0 with a trace, or -1 with an error text.
template <class Text>
uint32_t disk_result(bool ok, Text&& text) noexcept {
  if (ok) {
    cb::trace([&] { return text().arrow().field("ret=", 0).str(); });
    return 0;
  }
  int err = errno;
  cb::error([&] { return text().raw(": ").raw(cb::sys_text(err)).str(); });
  return nivex::kFailure;
}

// Without a unit nobody can reach a disk.
template <class Op>
bool ask_disk(const char* name, Op&& op) noexcept {
  bool ok = false;
  if (current_handler() == nullptr) {
    errno = ENOSYS;
    return false;
  }
  ask(name, [&](nv_shell_delegate_t& h) { ok = op(h); });
  return ok;
}

NV_ENGINE_ABI uint32_t NivexReadSectors(void*, uint32_t dwDriveID, uint32_t dwHead,
                                        uint32_t dwCylinder, uint32_t dwSector, uint32_t dwNumber,
                                        void* pBuf) noexcept {
  const char* name = "NivexReadSectors";
  bool ok = ask_disk(name, [&](nv_shell_delegate_t& h) {
    return h.read_sect(dwDriveID, {dwCylinder, dwHead, dwSector}, dwNumber, pBuf);
  });
  return disk_result(
      ok, [&] { return chs_text(name, dwDriveID, dwHead, dwCylinder, dwSector, dwNumber); });
}

NV_ENGINE_ABI uint32_t NivexWriteSectors(void*, uint32_t dwDriveID, uint32_t dwHead,
                                         uint32_t dwCylinder, uint32_t dwSector, uint32_t dwNumber,
                                         void* pBuf) noexcept {
  const char* name = "NivexWriteSectors";
  bool ok = ask_disk(name, [&](nv_shell_delegate_t& h) {
    return h.write_sect(dwDriveID, {dwCylinder, dwHead, dwSector}, dwNumber, pBuf);
  });
  return disk_result(
      ok, [&] { return chs_text(name, dwDriveID, dwHead, dwCylinder, dwSector, dwNumber); });
}

NV_ENGINE_ABI uint32_t NivexReadPhysSectorLba(void*, uint32_t dwDriveID, uint32_t dwSector,
                                              uint32_t dwNumber, void* pBuf) noexcept {
  const char* name = "NivexReadPhysSectorLba";
  bool ok = ask_disk(name, [&](nv_shell_delegate_t& h) {
    return h.read_sect_lba(dwDriveID, dwSector, dwNumber, pBuf);
  });
  return disk_result(ok, [&] { return lba_text(name, dwDriveID, dwSector, dwNumber); });
}

NV_ENGINE_ABI uint32_t NivexWritePhysSectorLba(void*, uint32_t dwDriveID, uint32_t dwSector,
                                               uint32_t dwNumber, void* pBuf) noexcept {
  const char* name = "NivexWritePhysSectorLba";
  bool ok = ask_disk(name, [&](nv_shell_delegate_t& h) {
    return h.write_sect_lba(dwDriveID, dwSector, dwNumber, pBuf);
  });
  return disk_result(ok, [&] { return lba_text(name, dwDriveID, dwSector, dwNumber); });
}

NV_ENGINE_ABI uint32_t NivexGetDiskInfo(void*, uint32_t dwDriveID, uint32_t* pdwHeads,
                                        uint32_t* pdwCylinders, uint32_t* pdwSectors,
                                        uint32_t* pdwSectorSize) noexcept {
  const char* name = "NivexGetDiskInfo";
  uint32_t heads = 0, cylinders = 0, sectors = 0, sector_size = 0;
  bool ok = ask_disk(name, [&](nv_shell_delegate_t& h) {
    return h.get_disk_info(dwDriveID, heads, cylinders, sectors, sector_size);
  });
  if (!ok) {
    cb::error([&] {
      return cb::plain_error(name, "dwDriveID=" + std::to_string(dwDriveID) + ": failed");
    });
    return nivex::kFailure;
  }
  if (pdwHeads != nullptr) *pdwHeads = heads;
  if (pdwCylinders != nullptr) *pdwCylinders = cylinders;
  if (pdwSectors != nullptr) *pdwSectors = sectors;
  if (pdwSectorSize != nullptr) *pdwSectorSize = sector_size;
  cb::trace([&] {
    return cb::text_t(name)
        .field("dwDriveID=", dwDriveID)
        .arrow()
        .field("*pdwHeads=", heads)
        .field("*pdwCylinders=", cylinders)
        .field("*pdwSectors=", sectors)
        .field("*pdwSectorSize=", sector_size)
        .str();
  });
  return 0;
}

NV_ENGINE_ABI uint32_t NivexGetHddNumber(void*) noexcept {
  const char* name = "NivexGetHddNumber";
  uint32_t count = 0;
  ask(name, [&](nv_shell_delegate_t& h) { count = h.get_hdd_num(); });
  cb::trace([&] { return cb::text_t(name).arrow().field("hdd_num=", count).str(); });
  return count;
}

// The disk gate.

NV_ENGINE_ABI uint32_t NivexCallNvShieldEx(void*, uint32_t dwCommand, void* pBuf,
                                           uint32_t dwSize) noexcept {
  const char* name = "NivexCallNvShieldEx";
  cb::trace([&] {
    return cb::text_t(name)
        .field("dwCommand=", dwCommand)
        .pointer("pBuf=", pBuf)
        .field("dwSize=", dwSize)
        .str();
  });
  auto fail = [&](const char* what, uint32_t value) {
    cb::error([&] { return cb::plain_error(name, what + std::to_string(value)); });
    return nivex::kFailure;
  };
  auto* buffer = static_cast<unsigned char*>(pBuf);
  if (dwCommand == kGateGetApiVersion) {
    if (dwSize < 4 || buffer == nullptr)
      return fail("NVSHGATE_GET_APIVER: invalid buffer size: ", dwSize);
    std::memcpy(buffer, &kGateApiVersion, 4);
    cb::trace([&] { return cb::text_t(name).arrow().field("api_ver=", kGateApiVersion).str(); });
    return 0;
  }
  if (dwCommand == kGateDiskCapacity) {
    if (dwSize < 8 || buffer == nullptr)
      return fail("NVSHIELD_GATE_DISK_CAPACITY: invalid buffer size: ", dwSize);
    uint32_t disk = 0;
    std::memcpy(&disk, buffer, 4);
    uint64_t capacity = 0;
    ask(name, [&](nv_shell_delegate_t& h) { capacity = h.disk_capacity(disk); });
    // The engine has 32 bits for it; a larger disk reads as the largest it can hold.
    auto count = static_cast<uint32_t>(std::min<uint64_t>(capacity, 0xFFFFFFFF));
    std::memcpy(buffer + 4, &count, 4);
    if (count == 0) return fail("NVSHIELD_GATE_DISK_CAPACITY: failed for disk: ", disk);
    cb::trace([&] {
      return cb::text_t(name)
          .arrow()
          .field("capacity->secCounts=", count)
          .raw(" for ")
          .raw("capacity->nDisk=" + std::to_string(disk))
          .str();
    });
    return 0;
  }
  return fail("command is not implemented: ", dwCommand);
}

NV_ENGINE_ABI uint32_t NivexCallNvShield(void* context, uint32_t dwCommand, void* pBuf) noexcept {
  cb::trace(
      [] { return cb::text_t("NivexCallNvShield").raw("redirect to NivexCallNvShieldEx").str(); });
  return NivexCallNvShieldEx(context, dwCommand, pBuf, kGateDefaultSize);
}

}  // namespace

NV_ENGINE_ABI uint32_t NivexSlotZero(void*) noexcept { return 0; }
NV_ENGINE_ABI uint32_t NivexReserved(void*, uint64_t, uint64_t) noexcept { return 0; }
NV_ENGINE_ABI uint32_t NivexPrintDump(void*, uint64_t, uint64_t) noexcept {
  return not_implemented("NivexPrintDump");
}

NV_ENGINE_ABI uint64_t NivexGetMultiScanStorage(void*) noexcept {
  cb::trace([] { return cb::text_t("NivexGetMultiScanStorage").raw("not implemented").str(); });
  return 0;
}

void fill_shared_slots(nv_callback_table_t& table) {
  set_callback_slot<nivex::kSlotZero>(table, &NivexSlotZero);
  set_callback_slot<nivex::kSlotMalloc>(table, &NivexMalloc);
  set_callback_slot<nivex::kSlotFree>(table, &NivexFree);
  set_callback_slot<nivex::kSlotSetFileDateTime>(table, &NivexSetFileDateTime);
  set_callback_slot<nivex::kSlotSetFileAttributes>(table, &NivexSetFileAttributes);
  set_callback_slot<nivex::kSlotVerifySectors>(table, &NivexVerifySectors);
  set_callback_slot<nivex::kSlotReadSectors>(table, &NivexReadSectors);
  set_callback_slot<nivex::kSlotWriteSectors>(table, &NivexWriteSectors);
  set_callback_slot<nivex::kSlotGetDiskInfo>(table, &NivexGetDiskInfo);
  set_callback_slot<nivex::kSlotGetHddNumber>(table, &NivexGetHddNumber);
  set_callback_slot<nivex::kSlotGetFddNumber>(table, &NivexGetFddNumber);
  set_callback_slot<nivex::kSlotReserved>(table, &NivexReserved);
  set_callback_slot<nivex::kSlotPrintPackerName>(table, &NivexPrintPackerName);
  set_callback_slot<nivex::kSlotPrintVirusName>(table, &NivexPrintVirusName);
  set_callback_slot<nivex::kSlotPromptOn>(table, &NivexPromptOn);
  set_callback_slot<nivex::kSlotOpenModalWindow>(table, &NivexOpenModalWindow);
  set_callback_slot<nivex::kSlotCloseModalWindow>(table, &NivexCloseModalWindow);
  set_callback_slot<nivex::kSlotPrintMemVirus>(table, &NivexPrintMemVirus);
  set_callback_slot<nivex::kSlotPrintMemPerCent>(table, &NivexPrintMemPerCent);
  set_callback_slot<nivex::kSlotReadMemory>(table, &NivexReadMemory);
  set_callback_slot<nivex::kSlotWriteMemory>(table, &NivexWriteMemory);
  set_callback_slot<nivex::kSlotGetIFSChain>(table, &NivexGetIFSChain);
  set_callback_slot<nivex::kSlotQueryMemory>(table, &NivexQueryMemory);
  set_callback_slot<nivex::kSlotReadProcMemory>(table, &NivexReadProcMemory);
  set_callback_slot<nivex::kSlotWriteProcMemory>(table, &NivexWriteProcMemory);
  set_callback_slot<nivex::kSlotQueryProcMemory>(table, &NivexQueryProcMemory);
  set_callback_slot<nivex::kSlotInitProc>(table, &NivexInitProc);
  set_callback_slot<nivex::kSlotCloseProc>(table, &NivexCloseProc);
  set_callback_slot<nivex::kSlotGetProcName>(table, &NivexGetProcName);
  set_callback_slot<nivex::kSlotPrintProcName>(table, &NivexPrintProcName);
  set_callback_slot<nivex::kSlotEndProcName>(table, &NivexEndProcName);
  set_callback_slot<nivex::kSlotTerminateProc>(table, &NivexTerminateProc);
  set_callback_slot<nivex::kSlotGetAddress>(table, &NivexGetAddress);
  set_callback_slot<nivex::kSlotPageMalloc>(table, &NivexPageMalloc);
  set_callback_slot<nivex::kSlotPageFree>(table, &NivexPageFree);
  set_callback_slot<nivex::kSlotGetProcModuleBase>(table, &NivexGetProcModuleBase);
  set_callback_slot<nivex::kSlotGetProcSystemBase>(table, &NivexGetProcSystemBase);
  set_callback_slot<nivex::kSlotCleanRegistry>(table, &NivexCleanRegistry);
  set_callback_slot<nivex::kSlotReadPhysSectorLba>(table, &NivexReadPhysSectorLba);
  set_callback_slot<nivex::kSlotWritePhysSectorLba>(table, &NivexWritePhysSectorLba);
  set_callback_slot<nivex::kSlotCallNvShield>(table, &NivexCallNvShield);
  set_callback_slot<nivex::kSlotDenialMalloc>(table, &NivexDenialMalloc);
  set_callback_slot<nivex::kSlotCallNvShieldEx>(table, &NivexCallNvShieldEx);
  set_callback_slot<nivex::kSlotPrintStr>(table, &NivexPrintStr);
  set_callback_slot<nivex::kSlotPrintDump>(table, &NivexPrintDump);
  set_callback_slot<nivex::kSlotGetMultiScanStorage>(table, &NivexGetMultiScanStorage);
}

}  // namespace nv
