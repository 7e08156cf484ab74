/*
 * Answers the engine's callbacks by passing them on to a handler object, so that the side that
 * owns the files, disks and prompts does the work. The engine enters through the table that
 * make_table builds; each callback hands two lambdas to forward, one that calls the handler and
 * one that writes the arguments for the trace. forward turns a standard exception into the failure
 * value and reports it, and ends the process when reporting itself fails. The handler is a global
 * pointer, so it has to be set before the engine runs; without one a call fails and is reported as
 * an error.
 */
#include "engine/forwarding_io.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "engine/callback_report.h"
#include "engine/shared_callbacks.h"
#include "scan_report.pb.h"

namespace nv {
namespace {

// Not owned and not guarded by a lock: whoever sets it keeps the object alive for as long as the
// engine may call. Null makes each forwarded call fail.
nv_callback_handler_t* g_handler = nullptr;

using text_t = cb::text_t;
using handler_t = nv_callback_handler_t;

// The overload is picked by the result type of forward: numbers print as fields, addresses as
// pointers. A further result type needs an overload of its own.
void append_result(text_t& text, uint32_t result) { text.field("ret=", result); }
void append_result(text_t& text, void* result) { text.pointer("ret=", result); }

// For the trace only; the handler receives the engine's pointer as it came.
std::string_view str(const char* s) { return cb::engine_text(s); }
// Reads an out-parameter for the trace. A null pointer prints as 0, the same as a stored zero.
template <class T>
T value_at(const T* p) {
  return p != nullptr ? *p : T{};
}

// Calls the handler operation and reports. The texts are built here rather
// than through cb::trace/cb::error, because running out of memory while
// building them must end the process instead of being swallowed.
template <class R, class Op, class Fields>
R forward(const char* name, R failed, Op&& op, Fields&& fields) noexcept {
  // The nested try blocks separate two kinds of failure. A standard exception from the handler,
  // bad_alloc included, is caught by the inner one and becomes the failure value. What is thrown
  // while the texts are built, even inside the inner catch, reaches the outer one and ends the
  // process.
  R result = failed;
  try {
    try {
      // Throwing here sends a missing handler down the same path as a failing one: the error is
      // reported and the engine gets the failure value.
      if (g_handler == nullptr) throw std::runtime_error("no callback handler");
      result = op(*g_handler);
    } catch (const std::exception& e) {
      result = failed;
      // Asked first, so that no text is built when nobody wants it.
      if (cb::errors_wanted()) cb::deliver_error(cb::plain_error(name, log_text(e)));
    }
    // Runs after the handler, so out-parameters show what it stored. A failed call is traced too,
    // with the failure value after "ret=".
    if (cb::tracing()) {
      text_t text(name);
      fields(text);
      text.arrow();
      append_result(text, result);
      cb::deliver_trace(text.str());
    }
  } catch (const std::bad_alloc&) {
    // The function is noexcept and the engine's frames lie above it, so nothing may be thrown out.
    // _Exit ends the process without running destructors or exit handlers.
    log_out_of_memory();
    std::_Exit(EC_NO_MEMORY);
  } catch (...) {
    // Also reached when the handler throws something not derived from std::exception, such as a
    // bare ErrorCode: the inner catch does not match it, so it ends the process instead of failing
    // the call.
    std::_Exit(EC_UNEXPECTED_ERROR);
  }
  return result;
}

template <class Op, class Fields>
uint32_t forward(const char* name, Op&& op, Fields&& fields) noexcept {
  // Naming uint32_t fixes the result type instead of leaving it to the type of kFailure, and so
  // also picks the append_result overload that prints a number.
  return forward<uint32_t>(name, nivex::kFailure, std::forward<Op>(op),
                           std::forward<Fields>(fields));
}

// For callbacks that have no arguments to show: their trace is the name, the arrow and the result.
constexpr auto kNoFields = [](text_t&) {};

// Files.

NV_ENGINE_ABI uint32_t NivexCreateFile2(void*, const char* szFile) noexcept {
  // The pattern of the callbacks below. The first parameter is unnamed and unused, so
  // register_object can pass null for it. The lambdas may capture by reference because forward
  // runs them before it returns. The labels repeat the parameter names and are plain text, so a
  // renamed parameter needs its label changed by hand.
  return forward(
      "NivexCreateFile2", [&](handler_t& h) { return h.create_file(szFile); },
      [&](text_t& t) { t.field("szFile=", str(szFile)); });
}

// Besides the engine, register_object calls this one, with mode 0.
NV_ENGINE_ABI uint32_t NivexOpenFile2(void*, const char* szFile, uint32_t dwMode) noexcept {
  return forward(
      "NivexOpenFile2", [&](handler_t& h) { return h.open_file(szFile, dwMode); },
      [&](text_t& t) { t.field("szFile=", str(szFile)).field("dwMode=", dwMode); });
}

NV_ENGINE_ABI uint32_t NivexCloseFile2(void*, uint32_t hFile) noexcept {
  return forward(
      "NivexCloseFile2", [&](handler_t& h) { return h.close_file(hFile); },
      [&](text_t& t) { t.field("hFile=", hFile); });
}

// The trace gives the requested size but not the buffer; how the read went shows in the result.
NV_ENGINE_ABI uint32_t NivexReadFile2(void*, uint32_t hFile, void* pBuf, uint32_t dwSize) noexcept {
  return forward(
      "NivexReadFile2", [&](handler_t& h) { return h.read_file(hFile, pBuf, dwSize); },
      [&](text_t& t) { t.field("hFile=", hFile).field("dwSize=", dwSize); });
}

// As with reading, the data itself stays out of the trace.
NV_ENGINE_ABI uint32_t NivexWriteFile2(void*, uint32_t hFile, const void* pBuf,
                                       uint32_t dwSize) noexcept {
  return forward(
      "NivexWriteFile2", [&](handler_t& h) { return h.write_file(hFile, pBuf, dwSize); },
      [&](text_t& t) { t.field("hFile=", hFile).field("dwSize=", dwSize); });
}

NV_ENGINE_ABI uint32_t NivexSeekToStart2(void*, uint32_t hFile) noexcept {
  return forward(
      "NivexSeekToStart2", [&](handler_t& h) { return h.seek_to_start(hFile); },
      [&](text_t& t) { t.field("hFile=", hFile); });
}

NV_ENGINE_ABI uint32_t NivexSeekToEnd2(void*, uint32_t hFile) noexcept {
  return forward(
      "NivexSeekToEnd2", [&](handler_t& h) { return h.seek_to_end(hFile); },
      [&](text_t& t) { t.field("hFile=", hFile); });
}

// The offset is signed: an engine value of 0xFFFFFFFF arrives as -1 and goes to the handler as
// such.
NV_ENGINE_ABI uint32_t NivexSeekFromStart2(void*, uint32_t hFile, int32_t lOffset) noexcept {
  return forward(
      "NivexSeekFromStart2", [&](handler_t& h) { return h.seek_from_start(hFile, lOffset); },
      [&](text_t& t) { t.field("hFile=", hFile).field("lOffset=", lOffset); });
}

// The offset goes to the handler; the trace line names the handle alone.
NV_ENGINE_ABI uint32_t NivexSeekFromCurr2(void*, uint32_t hFile, int32_t lOffset) noexcept {
  return forward(
      "NivexSeekFromCurr2", [&](handler_t& h) { return h.seek_from_curr(hFile, lOffset); },
      [&](text_t& t) { t.field("hFile=", hFile); });
}

NV_ENGINE_ABI uint32_t NivexSeekFromEnd2(void*, uint32_t hFile, int32_t lOffset) noexcept {
  return forward(
      "NivexSeekFromEnd2", [&](handler_t& h) { return h.seek_from_end(hFile, lOffset); },
      [&](text_t& t) { t.field("hFile=", hFile); });
}

// Size and failure share one 32-bit result, so the value of kFailure cannot be told from a file of
// that size. register_object reads it as a failure.
NV_ENGINE_ABI uint32_t NivexGetFileSize2(void*, uint32_t hFile) noexcept {
  return forward(
      "NivexGetFileSize2", [&](handler_t& h) { return h.get_file_size(hFile); },
      [&](text_t& t) { t.field("hFile=", hFile); });
}

NV_ENGINE_ABI uint32_t NivexRenameFile2(void*, const char* szSrcFile,
                                        const char* szDestFile) noexcept {
  return forward(
      "NivexRenameFile2", [&](handler_t& h) { return h.rename_file(szSrcFile, szDestFile); },
      [&](text_t& t) {
        t.field("szSrcFile=", str(szSrcFile)).field("szDestFile=", str(szDestFile));
      });
}

NV_ENGINE_ABI uint32_t NivexSetFileSize2(void*, uint32_t hFile, uint32_t dwSize) noexcept {
  return forward(
      "NivexSetFileSize2", [&](handler_t& h) { return h.set_file_size(hFile, dwSize); },
      [&](text_t& t) { t.field("hFile=", hFile).field("dwSize=", dwSize); });
}

NV_ENGINE_ABI uint32_t NivexDeleteFile2(void*, const char* szFile) noexcept {
  return forward(
      "NivexDeleteFile2", [&](handler_t& h) { return h.delete_file(szFile); },
      [&](text_t& t) { t.field("szFile=", str(szFile)); });
}

NV_ENGINE_ABI uint32_t NivexGetFileDateTime2(void*, uint32_t hFile, uint16_t* pwDate,
                                             uint16_t* pwTime) noexcept {
  return forward(
      "NivexGetFileDateTime2",
      [&](handler_t& h) { return h.get_file_date_time(hFile, pwDate, pwTime); },
      [&](text_t& t) {
        // Both values are read after the handler has run, so the trace shows the date and time it
        // stored. After a failure it shows whatever the engine's variables held.
        t.field("hFile=", hFile)
            .field("*(pwDate)=", value_at(pwDate))
            .field("*(pwTime)=", value_at(pwTime));
      });
}

NV_ENGINE_ABI uint32_t NivexSetFileDateTime2(void*, uint32_t hFile, uint32_t wDate,
                                             uint32_t wTime) noexcept {
  // The engine passes 32-bit values and the upper halves are dropped before the call and the
  // trace, so both see the same number: 0x12345678 becomes 0x5678.
  auto date = static_cast<uint16_t>(wDate), time = static_cast<uint16_t>(wTime);
  return forward(
      "NivexSetFileDateTime2",
      [&](handler_t& h) { return h.set_file_date_time(hFile, date, time); },
      [&](text_t& t) { t.field("hFile=", hFile).field("wDate=", date).field("wTime=", time); });
}

NV_ENGINE_ABI uint32_t NivexGetFileAttributes2(void*, const char* szFile) noexcept {
  return forward(
      "NivexGetFileAttributes2", [&](handler_t& h) { return h.get_file_attrib(szFile); },
      [&](text_t& t) { t.field("szFile=", str(szFile)); });
}

NV_ENGINE_ABI uint32_t NivexSetFileAttributes2(void*, const char* szFile,
                                               uint32_t dwAttr) noexcept {
  return forward(
      "NivexSetFileAttributes2", [&](handler_t& h) { return h.set_file_attrib(szFile, dwAttr); },
      [&](text_t& t) { t.field("szFile=", str(szFile)).field("dwAttr=", dwAttr); });
}

// Disks.

void chs_fields(text_t& t, uint32_t drive, uint32_t head, uint32_t cylinder, uint32_t sector,
                uint32_t number) {
  // Shared by the three callbacks that address sectors by head and cylinder, so their traces line
  // up. All five values have the same type, so a swapped argument would compile unnoticed; the
  // order is drive, head, cylinder, sector, number.
  t.field("dwDriveID=", drive).field("dwHead=", head).field("dwCylinder=", cylinder);
  t.field("dwSector=", sector).field("dwNumber=", number);
}

NV_ENGINE_ABI uint32_t NivexVerifySectors2(void*, uint32_t dwDriveID, uint32_t dwHead,
                                           uint32_t dwCylinder, uint32_t dwSector,
                                           uint32_t dwNumber) noexcept {
  return forward(
      "NivexVerifySectors2",
      [&](handler_t& h) {
        // The handler takes the values in the engine's order, head before cylinder.
        return h.verify_sect(dwDriveID, dwHead, dwCylinder, dwSector, dwNumber);
      },
      [&](text_t& t) { chs_fields(t, dwDriveID, dwHead, dwCylinder, dwSector, dwNumber); });
}

// The buffer goes to the handler, while the trace shows only where the sectors are and how many.
NV_ENGINE_ABI uint32_t NivexReadSectors2(void*, uint32_t dwDriveID, uint32_t dwHead,
                                         uint32_t dwCylinder, uint32_t dwSector, uint32_t dwNumber,
                                         void* pBuf) noexcept {
  return forward(
      "NivexReadSectors2",
      [&](handler_t& h) {
        return h.read_sect(dwDriveID, dwHead, dwCylinder, dwSector, dwNumber, pBuf);
      },
      [&](text_t& t) { chs_fields(t, dwDriveID, dwHead, dwCylinder, dwSector, dwNumber); });
}

NV_ENGINE_ABI uint32_t NivexWriteSectors2(void*, uint32_t dwDriveID, uint32_t dwHead,
                                          uint32_t dwCylinder, uint32_t dwSector, uint32_t dwNumber,
                                          void* pBuf) noexcept {
  return forward(
      "NivexWriteSectors2",
      [&](handler_t& h) {
        return h.write_sect(dwDriveID, dwHead, dwCylinder, dwSector, dwNumber, pBuf);
      },
      [&](text_t& t) { chs_fields(t, dwDriveID, dwHead, dwCylinder, dwSector, dwNumber); });
}

NV_ENGINE_ABI uint32_t NivexGetDiskInfo2(void*, uint32_t dwDriveID, uint32_t* pdwHeads,
                                         uint32_t* pdwCylinders, uint32_t* pdwSectors,
                                         uint32_t* pdwSectorSize) noexcept {
  return forward(
      "NivexGetDiskInfo2",
      [&](handler_t& h) {
        return h.get_disk_info(dwDriveID, pdwHeads, pdwCylinders, pdwSectors, pdwSectorSize);
      },
      [&](text_t& t) {
        // The four results are read after the call, through value_at, because a null pointer must
        // not bring down the trace.
        t.field("dwDriveID=", dwDriveID).field("*(pdwHeads)=", value_at(pdwHeads));
        t.field("*(pdwCylinders)=", value_at(pdwCylinders))
            .field("*(pdwSectors)=", value_at(pdwSectors));
        t.field("*(pdwSectorSize)=", value_at(pdwSectorSize));
      });
}

NV_ENGINE_ABI uint32_t NivexGetHddNumber2(void*) noexcept {
  // With no arguments to pass on, the answer rests on the handler alone.
  return forward(
      "NivexGetHddNumber2", [&](handler_t& h) { return h.get_hdd_num(); }, kNoFields);
}

NV_ENGINE_ABI uint32_t NivexGetFddNumber2(void*) noexcept {
  return forward(
      "NivexGetFddNumber2", [&](handler_t& h) { return h.get_fdd_num(); }, kNoFields);
}

// The parameter is a buffer that the handler may write to. As the trace is built after the call,
// szFile shows what the buffer holds by then.
NV_ENGINE_ABI uint32_t NivexOpenTempFile2(void*, char* szFile) noexcept {
  return forward(
      "NivexOpenTempFile2", [&](handler_t& h) { return h.open_tmp_file(szFile); },
      [&](text_t& t) { t.field("szFile=", str(szFile)); });
}

// Findings, prompts and windows.

NV_ENGINE_ABI uint32_t NivexPrintPackerName2(void*, const char* szPackerName, uint32_t dwPackerType,
                                             uint32_t) noexcept {
  // The last argument has no name: the signature has to accept it, but neither the handler nor the
  // trace sees it.
  return forward(
      "NivexPrintPackerName2",
      [&](handler_t& h) { return h.print_packer(szPackerName, dwPackerType); },
      [&](text_t& t) {
        t.field("szPackerName=", str(szPackerName)).field("dwPackerType=", dwPackerType);
      });
}

// The final argument is dropped here too; name and type are all the handler gets.
NV_ENGINE_ABI uint32_t NivexPrintVirusName2(void*, const char* szName, uint32_t dwType,
                                            uint32_t) noexcept {
  return forward(
      "NivexPrintVirusName2", [&](handler_t& h) { return h.print_virus(szName, dwType); },
      [&](text_t& t) { t.field("szName=", str(szName)).field("dwType=", dwType); });
}

// Only the prompt number is passed on; the second argument is ignored.
NV_ENGINE_ABI uint32_t NivexPromptOn2(void*, uint32_t dwPrompt, uint32_t) noexcept {
  return forward(
      "NivexPromptOn2", [&](handler_t& h) { return h.prompt_on(dwPrompt); },
      [&](text_t& t) { t.field("dwPrompt=", dwPrompt); });
}

NV_ENGINE_ABI uint32_t NivexOpenModalWindow2(void*, const char* szMessage) noexcept {
  return forward(
      "NivexOpenModalWindow2", [&](handler_t& h) { return h.open_win(szMessage); },
      [&](text_t& t) { t.field("szMessage=", str(szMessage)); });
}

NV_ENGINE_ABI uint32_t NivexCloseModalWindow2(void*) noexcept {
  return forward(
      "NivexCloseModalWindow2", [&](handler_t& h) { return h.close_win(); }, kNoFields);
}

// Name, offset and segment go to the handler, the trailing argument does not.
NV_ENGINE_ABI uint32_t NivexPrintMemVirus2(void*, const char* szVirusName, uint32_t dwOffset,
                                           uint32_t dwSegment, uint32_t) noexcept {
  return forward(
      "NivexPrintMemVirus2",
      [&](handler_t& h) { return h.mem_vir(szVirusName, dwOffset, dwSegment); },
      [&](text_t& t) {
        t.field("szVirusName=", str(szVirusName))
            .field("dwOffset=", dwOffset)
            .field("dwSegment=", dwSegment);
      });
}

NV_ENGINE_ABI uint32_t NivexPrintMemPerCent2(void*) noexcept {
  return forward(
      "NivexPrintMemPerCent2", [&](handler_t& h) { return h.mem_grade(); }, kNoFields);
}

// Memory and processes.

void copy_fields(text_t& t, uint64_t source, uint64_t dest, uint32_t size, const char* number_label,
                 uint32_t number) {
  // One side of a copy is a 32-bit number from the engine and the other a pointer of this process,
  // so both come in as 64-bit values and print alike. The label differs between the memory and the
  // process callbacks.
  t.pointer("pSrc=", reinterpret_cast<const void*>(source))
      .pointer("pDest=", reinterpret_cast<const void*>(dest));
  t.field("dwSize=", size).field(number_label, number);
}

// The source is a plain number that is not dereferenced here; only the handler decides what it
// refers to. The destination is a real pointer.
NV_ENGINE_ABI uint32_t NivexReadMemory2(void*, uint32_t pSrc, void* pDest, uint32_t dwSize,
                                        uint32_t dwVMNumber) noexcept {
  return forward(
      "NivexReadMemory2", [&](handler_t& h) { return h.read_mem(pSrc, pDest, dwSize, dwVMNumber); },
      [&](text_t& t) {
        copy_fields(t, pSrc, reinterpret_cast<uint64_t>(pDest), dwSize, "dwVMNumber=", dwVMNumber);
      });
}

// The roles are reversed: the source is a pointer in this process and the destination the number.
NV_ENGINE_ABI uint32_t NivexWriteMemory2(void*, const void* pSrc, uint32_t pDest, uint32_t dwSize,
                                         uint32_t dwVMNumber) noexcept {
  return forward(
      "NivexWriteMemory2",
      [&](handler_t& h) { return h.write_mem(pSrc, pDest, dwSize, dwVMNumber); },
      [&](text_t& t) {
        copy_fields(t, reinterpret_cast<uint64_t>(pSrc), pDest, dwSize, "dwVMNumber=", dwVMNumber);
      });
}

NV_ENGINE_ABI uint32_t NivexGetIFSChain2(void*, uint32_t dwNumber, uint32_t* pdwAddrName) noexcept {
  return forward(
      "NivexGetIFSChain2", [&](handler_t& h) { return h.get_ifs(dwNumber, pdwAddrName); },
      [&](text_t& t) {
        // Shows the value behind the pointer after the call, 0 when the pointer is null.
        t.field("dwNumber=", dwNumber).field("*(pdwAddrName)=", value_at(pdwAddrName));
      });
}

NV_ENGINE_ABI uint32_t NivexQueryMemory2(void*, uint32_t pSrcAddr, uint32_t dwNumber,
                                         uint32_t* pAddrStruct, uint32_t* pLength) noexcept {
  return forward(
      "NivexQueryMemory2",
      [&](handler_t& h) { return h.query_mem(pSrcAddr, dwNumber, pAddrStruct, pLength); },
      [&](text_t& t) {
        // The 32-bit address is widened first, so that the cast to a pointer converts a value of
        // the same size.
        t.pointer("pSrcAddr=", reinterpret_cast<const void*>(uint64_t{pSrcAddr}))
            .field("dwNumber=", dwNumber);
        // Printed as an address, without reading what it points to. pLength goes to the handler
        // but not into the trace.
        t.pointer("pAddrStruct=", pAddrStruct);
      });
}

NV_ENGINE_ABI uint32_t NivexReadProcMemory2(void*, uint32_t pSrc, void* pDest, uint32_t dwSize,
                                            uint32_t dwProcNumber) noexcept {
  return forward(
      "NivexReadProcMemory2",
      [&](handler_t& h) { return h.read_proc_mem(pSrc, pDest, dwSize, dwProcNumber); },
      [&](text_t& t) {
        // Same layout as for NivexReadMemory2, but the number is labelled as a process.
        copy_fields(t, pSrc, reinterpret_cast<uint64_t>(pDest), dwSize,
                    "dwProcNumber=", dwProcNumber);
      });
}

NV_ENGINE_ABI uint32_t NivexWriteProcMemory2(void*, const void* pSrc, uint32_t pDest,
                                             uint32_t dwSize, uint32_t dwProcNumber) noexcept {
  return forward(
      "NivexWriteProcMemory2",
      [&](handler_t& h) { return h.write_proc_mem(pSrc, pDest, dwSize, dwProcNumber); },
      [&](text_t& t) {
        // The pointer is the source here, so it is the one converted to a number.
        copy_fields(t, reinterpret_cast<uint64_t>(pSrc), pDest, dwSize,
                    "dwProcNumber=", dwProcNumber);
      });
}

NV_ENGINE_ABI uint32_t NivexQueryProcMemory2(void*, uint32_t pSrcAddr, uint32_t dwProc,
                                             uint32_t* pAddrStruct, uint32_t* pLength) noexcept {
  // Differs from NivexQueryMemory2 in the handler operation and in its second value, which is
  // passed on and traced as dwProc.
  return forward(
      "NivexQueryProcMemory2",
      [&](handler_t& h) { return h.query_proc_mem(pSrcAddr, dwProc, pAddrStruct, pLength); },
      [&](text_t& t) {
        t.pointer("pSrcAddr=", reinterpret_cast<const void*>(uint64_t{pSrcAddr}))
            .field("dwProc=", dwProc);
        t.pointer("pAddrStruct=", pAddrStruct);
      });
}

NV_ENGINE_ABI uint32_t NivexInitProc2(void*) noexcept {
  return forward(
      "NivexInitProc2", [&](handler_t& h) { return h.init_proc(); }, kNoFields);
}

NV_ENGINE_ABI uint32_t NivexCloseProc2(void*) noexcept {
  return forward(
      "NivexCloseProc2", [&](handler_t& h) { return h.close_proc(); }, kNoFields);
}

// The name buffer is for the handler to fill. Its address is traced instead of its text, so the
// trace does not rely on a terminated string being there.
NV_ENGINE_ABI uint32_t NivexGetProcName2(void*, uint32_t dwProc, char* pAddrName) noexcept {
  return forward(
      "NivexGetProcName2", [&](handler_t& h) { return h.get_proc_name(dwProc, pAddrName); },
      [&](text_t& t) { t.field("dwProc=", dwProc).pointer("pAddrName=", pAddrName); });
}

// Here the name is input, so unlike in NivexGetProcName2 the text itself is traced.
NV_ENGINE_ABI uint32_t NivexPrintProcName2(void*, const char* szAddrName) noexcept {
  return forward(
      "NivexPrintProcName2", [&](handler_t& h) { return h.print_proc_name(szAddrName); },
      [&](text_t& t) { t.field("szAddrName=", str(szAddrName)); });
}

NV_ENGINE_ABI uint32_t NivexEndProcName2(void*, const char* szAddrName) noexcept {
  return forward(
      "NivexEndProcName2", [&](handler_t& h) { return h.end_proc_name(szAddrName); },
      [&](text_t& t) { t.field("szAddrName=", str(szAddrName)); });
}

NV_ENGINE_ABI uint32_t NivexTerminateProc2(void*, uint32_t dwProcess) noexcept {
  return forward(
      "NivexTerminateProc2", [&](handler_t& h) { return h.terminate_proc(dwProcess); },
      [&](text_t& t) { t.field("dwProcess=", dwProcess); });
}

// The address comes back as a 32-bit number, so a failure is kFailure here and not null, and the
// trace prints it as a number.
NV_ENGINE_ABI uint32_t NivexGetAddress2(void*, const char* szModule, const char* szFunc) noexcept {
  return forward(
      "NivexGetAddress2", [&](handler_t& h) { return h.get_addr(szModule, szFunc); },
      [&](text_t& t) { t.field("szModule=", str(szModule)).field("szFunc=", str(szFunc)); });
}

NV_ENGINE_ABI uint32_t NivexGetProcModuleBase2(void*, uint32_t dwProcess) noexcept {
  return forward(
      "NivexGetProcModuleBase2", [&](handler_t& h) { return h.get_mod_base(dwProcess); },
      [&](text_t& t) { t.field("dwProcess=", dwProcess); });
}

NV_ENGINE_ABI uint32_t NivexGetProcSystemBase2(void*) noexcept {
  return forward(
      "NivexGetProcSystemBase2", [&](handler_t& h) { return h.get_sys_base(); }, kNoFields);
}

NV_ENGINE_ABI uint32_t NivexCleanRegistry2(void*, const char* szProcName,
                                           uint32_t dwType) noexcept {
  return forward(
      "NivexCleanRegistry2", [&](handler_t& h) { return h.clean_registry(szProcName, dwType); },
      [&](text_t& t) { t.field("szProcName=", str(szProcName)).field("dwType=", dwType); });
}

NV_ENGINE_ABI uint32_t NivexReadPhysSectorLba2(void*, uint32_t dwDriveID, uint32_t dwSector,
                                               uint32_t dwNumber, void* pBuf) noexcept {
  // One sector number takes the place of head, cylinder and sector, so chs_fields does not fit and
  // the three fields are written here.
  return forward(
      "NivexReadPhysSectorLba2",
      [&](handler_t& h) { return h.read_sect_lba(dwDriveID, dwSector, dwNumber, pBuf); },
      [&](text_t& t) {
        t.field("dwDriveID=", dwDriveID).field("dwSector=", dwSector).field("dwNumber=", dwNumber);
      });
}

NV_ENGINE_ABI uint32_t NivexWritePhysSectorLba2(void*, uint32_t dwDriveID, uint32_t dwSector,
                                                uint32_t dwNumber, void* pBuf) noexcept {
  // The same fields as for reading; the data to be written is not traced.
  return forward(
      "NivexWritePhysSectorLba2",
      [&](handler_t& h) { return h.write_sect_lba(dwDriveID, dwSector, dwNumber, pBuf); },
      [&](text_t& t) {
        t.field("dwDriveID=", dwDriveID).field("dwSector=", dwSector).field("dwNumber=", dwNumber);
      });
}

// The buffer comes without a size, so the trace can give no more than its address.
NV_ENGINE_ABI uint32_t NivexCallNvShield2(void*, uint32_t dwCommand, void* pBuf) noexcept {
  return forward(
      "NivexCallNvShield2", [&](handler_t& h) { return h.call_nvshield(dwCommand, pBuf); },
      [&](text_t& t) { t.field("dwCommand=", dwCommand).pointer("pBuf=", pBuf); });
}

// The variant that carries the buffer's size, which goes to the handler and into the trace.
NV_ENGINE_ABI uint32_t NivexCallNvShieldEx2(void*, uint32_t dwCommand, void* pBuf,
                                            uint32_t dwSize) noexcept {
  return forward(
      "NivexCallNvShieldEx2",
      [&](handler_t& h) { return h.call_nvshieldex(dwCommand, pBuf, dwSize); },
      [&](text_t& t) {
        t.field("dwCommand=", dwCommand).pointer("pBuf=", pBuf).field("dwSize=", dwSize);
      });
}

NV_ENGINE_ABI uint32_t NivexPrintStr2(void*, const char* szStr) noexcept {
  return forward(
      "NivexPrintStr2", [&](handler_t& h) { return h.print_str(szStr); },
      [&](text_t& t) { t.field("szStr=", str(szStr)); });
}

NV_ENGINE_ABI uint64_t NivexMapMemory2(void*, void* pAddr, uint32_t dwSize, uint32_t hFile,
                                       uint32_t dwOffset, uint32_t dwFlags) noexcept {
  // The result is a pointer here, so the general form of forward is used with null as its failure
  // value: a failed mapping gives the engine 0, not kFailure.
  void* address = forward<void*>(
      "NivexMapMemory2", nullptr,
      [&](handler_t& h) { return h.map_memory(pAddr, dwSize, hFile, dwOffset, dwFlags); },
      [&](text_t& t) {
        t.pointer("pAddr=", pAddr).field("dwSize=", dwSize).field("hFile=", hFile);
        t.field("dwOffset=", dwOffset).field("dwFlags=", dwFlags);
      });
  // The engine receives the address as a number at its full 64-bit width, without narrowing.
  return reinterpret_cast<uint64_t>(address);
}

// Takes the file handle along with the address, and reports failure with kFailure, unlike the
// mapping call.
NV_ENGINE_ABI uint32_t NivexUnmapMemory2(void*, void* pAddr, uint32_t hFile) noexcept {
  return forward(
      "NivexUnmapMemory2", [&](handler_t& h) { return h.unmap_memory(pAddr, hFile); },
      [&](text_t& t) { t.pointer("pAddr=", pAddr).field("hFile=", hFile); });
}

// Hooks: the client owns the files, so there is nothing to clean up, and the
// object is sized through the handler.

void nothing() {}

// Finds the object's size by opening, measuring and closing it through the same callbacks the
// engine uses, so each step is traced and its errors reported in the same way. The flag is unused.
// Failure is thrown as a bare SE_READ_ERROR.
uint64_t register_object(const char* path, bool) {
  uint32_t handle = NivexOpenFile2(nullptr, path, 0);
  // Nothing is open yet, so there is no handle to close.
  if (handle == nivex::kFailure) throw SE_READ_ERROR;
  uint32_t size = NivexGetFileSize2(nullptr, handle);
  // Closed before the size is checked, so that the throw below does not leave the handle open. The
  // result of closing is ignored: the size is already known.
  NivexCloseFile2(nullptr, handle);
  if (size == nivex::kFailure) throw SE_READ_ERROR;
  // Widened from 32 bits, so the result is below 4 GiB.
  return size;
}

nv_callback_table_t make_table() {
  // Starts with empty slots, so one that neither the shared set nor the list below fills stays
  // zero.
  nv_callback_table_t table{};
  // Comes first, so that an assignment below wins if both fill the same slot.
  fill_shared_slots(table);
  // From here on one line per forwarded callback. A new callback needs its function above and its
  // line here; a function without a line is not reached by the engine through this table.
  set_callback_slot<nivex::kSlotCreateFile>(table, &NivexCreateFile2);
  set_callback_slot<nivex::kSlotOpenFile>(table, &NivexOpenFile2);
  set_callback_slot<nivex::kSlotCloseFile>(table, &NivexCloseFile2);
  set_callback_slot<nivex::kSlotReadFile>(table, &NivexReadFile2);
  set_callback_slot<nivex::kSlotWriteFile>(table, &NivexWriteFile2);
  set_callback_slot<nivex::kSlotSeekToStart>(table, &NivexSeekToStart2);
  set_callback_slot<nivex::kSlotSeekToEnd>(table, &NivexSeekToEnd2);
  set_callback_slot<nivex::kSlotSeekFromStart>(table, &NivexSeekFromStart2);
  set_callback_slot<nivex::kSlotSeekFromCurr>(table, &NivexSeekFromCurr2);
  set_callback_slot<nivex::kSlotSeekFromEnd>(table, &NivexSeekFromEnd2);
  set_callback_slot<nivex::kSlotGetFileSize>(table, &NivexGetFileSize2);
  set_callback_slot<nivex::kSlotRenameFile>(table, &NivexRenameFile2);
  set_callback_slot<nivex::kSlotSetFileSize>(table, &NivexSetFileSize2);
  set_callback_slot<nivex::kSlotDeleteFile>(table, &NivexDeleteFile2);
  set_callback_slot<nivex::kSlotGetFileDateTime>(table, &NivexGetFileDateTime2);
  set_callback_slot<nivex::kSlotSetFileDateTime>(table, &NivexSetFileDateTime2);
  set_callback_slot<nivex::kSlotGetFileAttributes>(table, &NivexGetFileAttributes2);
  set_callback_slot<nivex::kSlotSetFileAttributes>(table, &NivexSetFileAttributes2);
  set_callback_slot<nivex::kSlotVerifySectors>(table, &NivexVerifySectors2);
  set_callback_slot<nivex::kSlotReadSectors>(table, &NivexReadSectors2);
  set_callback_slot<nivex::kSlotWriteSectors>(table, &NivexWriteSectors2);
  set_callback_slot<nivex::kSlotGetDiskInfo>(table, &NivexGetDiskInfo2);
  set_callback_slot<nivex::kSlotGetHddNumber>(table, &NivexGetHddNumber2);
  set_callback_slot<nivex::kSlotGetFddNumber>(table, &NivexGetFddNumber2);
  set_callback_slot<nivex::kSlotOpenTempFile>(table, &NivexOpenTempFile2);
  set_callback_slot<nivex::kSlotPrintPackerName>(table, &NivexPrintPackerName2);
  set_callback_slot<nivex::kSlotPrintVirusName>(table, &NivexPrintVirusName2);
  set_callback_slot<nivex::kSlotPromptOn>(table, &NivexPromptOn2);
  set_callback_slot<nivex::kSlotOpenModalWindow>(table, &NivexOpenModalWindow2);
  set_callback_slot<nivex::kSlotCloseModalWindow>(table, &NivexCloseModalWindow2);
  set_callback_slot<nivex::kSlotPrintMemVirus>(table, &NivexPrintMemVirus2);
  set_callback_slot<nivex::kSlotPrintMemPerCent>(table, &NivexPrintMemPerCent2);
  // Memory and process callbacks have matching parameter lists in pairs, as with NivexReadMemory2
  // and NivexReadProcMemory2, so a mix-up between the two slots may well compile.
  set_callback_slot<nivex::kSlotReadMemory>(table, &NivexReadMemory2);
  set_callback_slot<nivex::kSlotWriteMemory>(table, &NivexWriteMemory2);
  set_callback_slot<nivex::kSlotGetIFSChain>(table, &NivexGetIFSChain2);
  set_callback_slot<nivex::kSlotQueryMemory>(table, &NivexQueryMemory2);
  set_callback_slot<nivex::kSlotReadProcMemory>(table, &NivexReadProcMemory2);
  set_callback_slot<nivex::kSlotWriteProcMemory>(table, &NivexWriteProcMemory2);
  set_callback_slot<nivex::kSlotQueryProcMemory>(table, &NivexQueryProcMemory2);
  set_callback_slot<nivex::kSlotInitProc>(table, &NivexInitProc2);
  set_callback_slot<nivex::kSlotCloseProc>(table, &NivexCloseProc2);
  set_callback_slot<nivex::kSlotGetProcName>(table, &NivexGetProcName2);
  set_callback_slot<nivex::kSlotPrintProcName>(table, &NivexPrintProcName2);
  set_callback_slot<nivex::kSlotEndProcName>(table, &NivexEndProcName2);
  set_callback_slot<nivex::kSlotTerminateProc>(table, &NivexTerminateProc2);
  set_callback_slot<nivex::kSlotGetAddress>(table, &NivexGetAddress2);
  set_callback_slot<nivex::kSlotGetProcModuleBase>(table, &NivexGetProcModuleBase2);
  set_callback_slot<nivex::kSlotGetProcSystemBase>(table, &NivexGetProcSystemBase2);
  set_callback_slot<nivex::kSlotCleanRegistry>(table, &NivexCleanRegistry2);
  // The head and cylinder forms and the LBA forms have slots of their own, so the engine can use
  // either.
  set_callback_slot<nivex::kSlotReadPhysSectorLba>(table, &NivexReadPhysSectorLba2);
  set_callback_slot<nivex::kSlotWritePhysSectorLba>(table, &NivexWritePhysSectorLba2);
  set_callback_slot<nivex::kSlotCallNvShield>(table, &NivexCallNvShield2);
  set_callback_slot<nivex::kSlotCallNvShieldEx>(table, &NivexCallNvShieldEx2);
  set_callback_slot<nivex::kSlotPrintStr>(table, &NivexPrintStr2);
  // The one callback in this list that returns 64 bits.
  set_callback_slot<nivex::kSlotMapMemory>(table, &NivexMapMemory2);
  set_callback_slot<nivex::kSlotUnmapMemory>(table, &NivexUnmapMemory2);
  return table;
}

}  // namespace

// Filled by position: the first two hooks do nothing, the third measures the object. With a
// handler unset, the third throws SE_READ_ERROR, because its open call fails.
const nv_io_hooks_t forwarding_io_hooks = {&nothing, &nothing, &register_object};

const nv_callback_table_t& forwarding_io_table() {
  // Built on the first call, once even if several threads arrive together, and kept until the
  // process ends, so callers may hold on to the reference.
  static const nv_callback_table_t table = make_table();
  return table;
}

// The table does not depend on the handler, so it can be fetched before one is set and stays valid
// when the handler changes. Passing null detaches the handler, after which calls fail with "no
// callback handler".
void set_callback_handler(nv_callback_handler_t* handler) noexcept { g_handler = handler; }
nv_callback_handler_t* callback_handler() noexcept { return g_handler; }

}  // namespace nv
