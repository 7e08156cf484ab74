// The forwarding table, called through its slots, with a handler that records
// every operation it is asked for.
#include "engine/forwarding_io.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "engine/callback_test_util.h"
#include "engine/engine_test_util.h"
#include "error.pb.h"
#include "scan_report.pb.h"

namespace nv::test {
namespace {

// Two routes reach the callbacks here. The slot tests index the forwarding table themselves, while
// the tests of register_scan_object and the cleanup functions pass no table and so depend on the
// selection made in SetUp. The handler and the selected table are process-wide settings, which is
// why TearDown puts both back.
class ForwardingIo : public ::testing::Test {
 protected:
  void SetUp() override {
    select_callback_table(io_mode_t::forwarding);
    set_callback_handler(&handler);
  }
  void TearDown() override {
    // The registration is a raw pointer to a fixture member. TearDown runs before the members are
    // destroyed, so clearing it here keeps the pointer from outliving the handler.
    set_callback_handler(nullptr);
    select_callback_table(io_mode_t::system);
  }

  const nv_callback_table_t& table = forwarding_io_table();
  // Unless a test changes its mode or answer, this handler returns 42 from the 32-bit operations,
  // a value distinct from both 0 and the failure result.
  recording_handler_t handler;
  fake_unit_t unit;
  // Must stay below unit: members are built in declaration order and destroyed in reverse, so the
  // scope starts after the unit exists and ends before it goes.
  scoped_unit_t scope{unit};
};

TEST_F(ForwardingIo, EachCallbackCallsItsOperationAndReturnsItsResult) {
  char buffer[16] = {};
  uint16_t date = 0, time = 0;
  uint32_t out[4] = {};
  // Each row pairs a slot call with the one operation the handler must record and the one trace
  // line the unit must receive. An empty trace means the trace is not checked for that row.
  // Arguments can change on the way: slot 18 is given the date 0x15265, and both texts expect
  // 21093 (0x5265), the low 16 bits.
  struct {
    // The wide return type lets one list hold calls to slots with different result types.
    std::function<uint64_t()> call;
    const char* operation;
    const char* trace;
  } cases[] = {
      {[&] { return call_slot<uint32_t, const char*>(table, 3, "/a"); }, "create_file(/a)",
       "NivexCreateFile2: szFile=/a -> ret=42"},
      {[&] { return call_slot<uint32_t, const char*, uint32_t>(table, 4, "/a", 2); },
       "open_file(/a,2)", "NivexOpenFile2: szFile=/a dwMode=2 -> ret=42"},
      {[&] { return call_slot<uint32_t, uint32_t, void*, uint32_t>(table, 6, 3, buffer, 16); },
       "read_file(3,ptr,16)", "NivexReadFile2: hFile=3 dwSize=16 -> ret=42"},
      {[&] { return call_slot<uint32_t, uint32_t, int32_t>(table, 10, 3, -4); },
       "seek_from_start(3,-4)", "NivexSeekFromStart2: hFile=3 lOffset=-4 -> ret=42"},
      {[&] { return call_slot<uint32_t, uint32_t, int32_t>(table, 11, 3, -4); },
       "seek_from_curr(3,-4)", "NivexSeekFromCurr2: hFile=3 -> ret=42"},
      {[&] { return call_slot<uint32_t, const char*, const char*>(table, 14, "/a", "/b"); },
       "rename_file(/a,/b)", "NivexRenameFile2: szSrcFile=/a szDestFile=/b -> ret=42"},
      {[&] {
         // The trace shows the values behind the pointers, so it has to be composed after the
         // handler has filled them in: 21093 is 0x5265, the date checked again after the loop.
         return call_slot<uint32_t, uint32_t, uint16_t*, uint16_t*>(table, 17, 3, &date, &time);
       },
       "get_file_date_time(3,ptr,ptr)",
       "NivexGetFileDateTime2: hFile=3 *(pwDate)=21093 *(pwTime)=25558 -> ret=42"},
      {[&] { return call_slot<uint32_t, uint32_t, uint32_t, uint32_t>(table, 18, 3, 0x15265, 7); },
       "set_file_date_time(3,21093,7)",
       "NivexSetFileDateTime2: hFile=3 wDate=21093 wTime=7 -> ret=42"},
      {[&] {
         return call_slot<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>(table, 21, 1,
                                                                                      2, 3, 4, 5);
       },
       "verify_sect(1,2,3,4,5)",
       "NivexVerifySectors2: dwDriveID=1 dwHead=2 dwCylinder=3 dwSector=4 dwNumber=5 -> ret=42"},
      {[&] {
         return call_slot<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, void*>(
             table, 22, 1, 2, 3, 4, 5, buffer);
       },
       "read_sect(1,2,3,4,5,ptr)",
       "NivexReadSectors2: dwDriveID=1 dwHead=2 dwCylinder=3 dwSector=4 dwNumber=5 -> ret=42"},
      {[&] {
         // Four different outputs, 1, 2, 3 and 4096, make a swapped pointer show up in the trace.
         return call_slot<uint32_t, uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*>(
             table, 24, 1, &out[0], &out[1], &out[2], &out[3]);
       },
       "get_disk_info(1,ptr,ptr,ptr,ptr)",
       "NivexGetDiskInfo2: dwDriveID=1 *(pdwHeads)=1 *(pdwCylinders)=2 *(pdwSectors)=3 "
       "*(pdwSectorSize)=4096 -> ret=42"},
      {[&] { return call_slot<uint32_t>(table, 25); }, "get_hdd_num()",
       "NivexGetHddNumber2: -> ret=42"},
      {[&] {
         // The last argument, 9, is absent from both the operation and the trace: the slot accepts
         // it but does not pass it on. The second argument of slot 32 is dropped in the same way.
         return call_slot<uint32_t, const char*, uint32_t, uint32_t>(table, 31, "EICAR", 1, 9);
       },
       "print_virus(EICAR,1)", "NivexPrintVirusName2: szName=EICAR dwType=1 -> ret=42"},
      {[&] { return call_slot<uint32_t, uint32_t, uint32_t>(table, 32, 0, 9); }, "prompt_on(0)",
       "NivexPromptOn2: dwPrompt=0 -> ret=42"},
      {[&] {
         return call_slot<uint32_t, uint32_t, void*, uint32_t, uint32_t>(table, 37, 0x1000, buffer,
                                                                         8, 2);
       },
       "read_mem(4096,ptr,8,2)", ""},
      {[&] { return call_slot<uint32_t, uint32_t, uint32_t*>(table, 39, 5, &out[0]); },
       "get_ifs(5,ptr)", "NivexGetIFSChain2: dwNumber=5 *(pdwAddrName)=1 -> ret=42"},
      {[&] { return call_slot<uint32_t, const char*, const char*>(table, 50, "k32", "f"); },
       "get_addr(k32,f)", "NivexGetAddress2: szModule=k32 szFunc=f -> ret=42"},
      {[&] { return call_slot<uint32_t, const char*, uint32_t>(table, 55, "p", 1); },
       "clean_registry(p,1)", "NivexCleanRegistry2: szProcName=p dwType=1 -> ret=42"},
      {[&] {
         return call_slot<uint32_t, uint32_t, uint32_t, uint32_t, void*>(table, 56, 1, 9, 2,
                                                                         buffer);
       },
       "read_sect_lba(1,9,2,ptr)",
       "NivexReadPhysSectorLba2: dwDriveID=1 dwSector=9 dwNumber=2 -> ret=42"},
      {[&] { return call_slot<uint32_t, uint32_t, void*>(table, 58, 2, nullptr); },
       "call_nvshield(2,null)", "NivexCallNvShield2: dwCommand=2 pBuf=0x0 -> ret=42"},
      {[&] { return call_slot<uint32_t, uint32_t, void*, uint32_t>(table, 60, 12, buffer, 8); },
       "call_nvshieldex(12,ptr,8)", ""},
      {[&] { return call_slot<uint32_t, const char*>(table, 61, "text\n"); }, "print_str(text\n)",
       "NivexPrintStr2: szStr=text\n -> ret=42"},
      {[&] { return call_slot<uint32_t>(table, 44); }, "init_proc()", "NivexInitProc2: -> ret=42"},
  };
  for (const auto& c : cases) {
    // Both records accumulate, and the checks below compare whole vectors, so each row has to
    // start empty. Comparing the whole vector also catches an operation that is called twice or an
    // extra one.
    handler.calls.clear();
    unit.traces.clear();
    EXPECT_EQ(c.call(), 42u) << c.operation;
    EXPECT_EQ(handler.calls, std::vector<std::string>{c.operation});
    if (*c.trace) {
      EXPECT_EQ(unit.traces, std::vector<std::string>{c.trace});
    }
  }
  // Errors are not cleared inside the loop, so this one check covers every row.
  EXPECT_TRUE(unit.errors.empty());
  // The handler wrote through the caller's own pointers. Only slot 17 receives date and only slot
  // 24 receives out[3], so no other row can have set them.
  EXPECT_EQ(date, 0x5265);
  EXPECT_EQ(out[3], 4096u);
}

TEST_F(ForwardingIo, MemoryAndFixedSlotsAreNotForwarded) {
  uint64_t block = call_slot<uint64_t, uint32_t>(table, 1, 64);
  ASSERT_NE(block, 0xFFFFFFFFu);
  call_slot<void, void*>(table, 2, reinterpret_cast<void*>(block));
  EXPECT_EQ((call_slot<uint32_t>(table, 0)), 0u);
  // The handler is still in its answering mode and would have returned 42, so this failure comes
  // from the slot itself.
  EXPECT_EQ((call_slot<uint32_t>(table, 62)), nivex::kFailure);
  EXPECT_TRUE(handler.calls.empty());
}

TEST_F(ForwardingIo, StandardExceptionsBecomeFailures) {
  handler.mode = recording_handler_t::mode_t::throw_standard;
  // The error text is the callback name followed by the exception's message. The failed call is
  // traced as well, with 0xFFFFFFFF printed in decimal as 4294967295.
  EXPECT_EQ((call_slot<uint32_t, const char*, uint32_t>(table, 4, "/a", 0)), nivex::kFailure);
  EXPECT_TRUE(unit.has_error("NivexOpenFile2: open_file: refused"));
  EXPECT_TRUE(unit.has_trace("NivexOpenFile2: szFile=/a dwMode=0 -> ret=4294967295"));
  // This slot returns an address, so its failure value is null and not 0xFFFFFFFF.
  EXPECT_EQ((call_slot<uint64_t, void*, uint32_t, uint32_t, uint32_t, uint32_t>(table, 64, nullptr,
                                                                                10, 1, 0, 0)),
            0u);
  EXPECT_TRUE(unit.has_error("NivexMapMemory2: map_memory: refused"));
  EXPECT_TRUE(unit.has_trace(
      "NivexMapMemory2: pAddr=0x0 dwSize=10 hFile=1 dwOffset=0 dwFlags=0 -> ret=0x0"));

  // The same call now gives 0x5000, which shows that the null above came from the exception and
  // not from the arguments.
  handler.mode = recording_handler_t::mode_t::answer;
  EXPECT_EQ((call_slot<uint64_t, void*, uint32_t, uint32_t, uint32_t, uint32_t>(table, 64, nullptr,
                                                                                10, 1, 0, 0)),
            0x5000u);
  // With no handler registered there is no exception to quote, so the callback supplies its own
  // error text.
  set_callback_handler(nullptr);
  EXPECT_EQ((call_slot<uint32_t, uint32_t>(table, 5, 1)), nivex::kFailure);
  EXPECT_TRUE(unit.has_error("NivexCloseFile2: no callback handler"));
}

TEST_F(ForwardingIo, OtherExceptionsEndTheProcess) {
  // In this style the child process runs the test binary again from the start instead of
  // continuing from a fork. The exit happens in that child, and the test run goes on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  handler.mode = recording_handler_t::mode_t::throw_other;
  // Wrapped in a lambda because the commas in the template argument list would split the macro's
  // arguments.
  auto close = [&] { call_slot<uint32_t, uint32_t>(table, 5, 1); };
  EXPECT_EXIT(close(), ::testing::ExitedWithCode(EC_UNEXPECTED_ERROR), "");
}

TEST_F(ForwardingIo, TheObjectIsSizedThroughTheHandler) {
  // The handler gives the same answer to every operation, so 7 is first the file handle and then
  // the size. The recorded calls show the handle being passed to get_file_size and close_file, and
  // the size is what is returned.
  handler.answer = 7;
  EXPECT_EQ(register_scan_object("/remote/object", false), 7u);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"open_file(/remote/object,0)",
                                                     "get_file_size(7)", "close_file(7)"}));
  handler.calls.clear();
  // When the open fails there is no handle, so neither a size query nor a close may follow.
  handler.answer = nivex::kFailure;
  try {
    register_scan_object("/remote/object", true);
    ADD_FAILURE() << "the handler cannot open it";
  } catch (ScanError e) {
    EXPECT_EQ(e, SE_READ_ERROR);
  }
  EXPECT_EQ(handler.calls, std::vector<std::string>{"open_file(/remote/object,0)"});
  // An exception inside the handler has to reach the caller as a ScanError too, not as the
  // handler's own exception type.
  handler.mode = recording_handler_t::mode_t::throw_standard;
  EXPECT_THROW(register_scan_object("/remote/object", true), ScanError);
  // Nothing to clean up: the client owns its files.
  handler.calls.clear();
  end_scan_cleanup();
  after_base_load();
  EXPECT_TRUE(handler.calls.empty());
}

TEST_F(ForwardingIo, ErrorTextsReachTheLogWithoutAUnit) {
  set_current_handler(nullptr);
  // Tracing is off so that the error text is the only line the log can hold for the exact
  // comparison below.
  set_callback_trace(false);
  handler.mode = recording_handler_t::mode_t::throw_standard;
  captured_log_t log;
  EXPECT_EQ((call_slot<uint32_t, uint32_t>(table, 9, 4)), nivex::kFailure);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Debug: NivexSeekToEnd2: seek_to_end: refused"});
}

}  // namespace
}  // namespace nv::test
