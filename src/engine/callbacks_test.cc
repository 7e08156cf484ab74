// The table layout shared by the three variants and the callbacks they share:
// reporting, prompts, disk access, the disk gate, the unimplemented slots.
#include "engine/callbacks.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <cstring>

#include "engine/buffered_io.h"
#include "engine/callback_test_util.h"
#include "engine/engine_heap.h"
#include "engine/engine_test_util.h"
#include "engine/forwarding_io.h"
#include "engine/system_io.h"

namespace nv::test {
namespace {

// The behaviour tests below call slots through the system variant. The buffered variant holds the
// same addresses outside its file slots, and no file slot is called here, so the results hold for
// it as well; the forwarding variant has functions of its own in many of these slots.
const nv_callback_table_t& system_table() { return system_io_table(); }

// Each variant must hand back its own table, 90 slots long, and name itself in one Debug line. A
// fresh log per case keeps the line of an earlier selection from satisfying a later check.
TEST(CallbackTable, SelectionLogsTheVariantAndReturnsItsTable) {
  struct {
    io_mode_t mode;
    const nv_callback_table_t* table;
    const char* line;
  } cases[] = {
      {io_mode_t::system, &system_io_table(), "Shell: using system IO"},
      {io_mode_t::buffered, &buffered_io_table(), "Shell: using buffered IO"},
      {io_mode_t::forwarding, &forwarding_io_table(), "Shell: using callbacks"},
  };
  for (const auto& c : cases) {
    captured_log_t log;
    nv_selected_table_t selected = select_callback_table(c.mode);
    EXPECT_EQ(selected.table, c.table->data()) << static_cast<int>(c.mode);
    EXPECT_EQ(selected.count, 90u);
    EXPECT_TRUE(log.has(log_level::debug, c.line)) << static_cast<int>(c.mode);
  }
  captured_log_t log;
  // A mode outside the three variants gives a null table with count 0 and logs nothing. The new
  // log above is needed for that last check, since it must hold no line from the loop.
  nv_selected_table_t none = select_callback_table(static_cast<io_mode_t>(3));
  EXPECT_EQ(none.table, nullptr);
  EXPECT_EQ(none.count, 0u);
  EXPECT_TRUE(log.lines().empty());
  // Ends the test with a valid variant as the last one selected, not the value 3.
  select_callback_table(io_mode_t::system);
}

// The argument counts are checked against the interface when the tables are
// compiled; what remains is that every variant fills every slot it should.
TEST(CallbackTable, OnlyTheEmptySlotsAreEmpty) {
  for (const nv_callback_table_t* table :
       {&system_io_table(), &buffered_io_table(), &forwarding_io_table()}) {
    for (size_t slot = 0; slot < nivex::kCallbackSlots; ++slot) {
      // Comparing against the flag checks both directions: a missing function in a normal slot
      // fails, and so does a function in one of the three empty slots.
      bool empty =
          slot == nivex::kSlotEmpty29 || slot == nivex::kSlotEmpty66 || slot == nivex::kSlotEmpty67;
      EXPECT_EQ((*table)[slot].address == 0, empty) << slot;
    }
  }
}

TEST(CallbackTable, VariantsShareTheMemoryAndFixedSlots) {
  const auto& sys = system_io_table();
  const auto& buf = buffered_io_table();
  const auto& fwd = forwarding_io_table();
  // These slots must hold the very same function in all three tables, so a change to one of them
  // reaches every variant.
  for (size_t slot : {0, 1, 2, 28, 51, 52, 59, 62, 63}) {
    EXPECT_EQ(buf[slot].address, sys[slot].address) << slot;
    EXPECT_EQ(fwd[slot].address, sys[slot].address) << slot;
  }
  EXPECT_EQ(sys[1].address, reinterpret_cast<uint64_t>(&NivexMalloc));
  EXPECT_EQ(sys[59].address, reinterpret_cast<uint64_t>(&NivexDenialMalloc));
  // The buffered table differs from the system one in its file slots only.
  for (size_t slot = 0; slot < nivex::kCallbackSlots; ++slot) {
    // The slots 3 to 17 and 19, 27, 64 and 65 are the ones the buffered variant replaces. The
    // equality below fails both when one of them still has the system function and when any other
    // slot differs.
    bool file = (slot >= 3 && slot <= 17) || slot == 19 || slot == 27 || slot == 64 || slot == 65;
    EXPECT_EQ(buf[slot].address != sys[slot].address, file) << slot;
  }
  // The forwarding table forwards everything else that is filled.
  for (size_t slot = 3; slot <= 65; ++slot) {
    // The slots compared as equal above, plus 29, which is empty in both tables and would
    // therefore compare equal. Slots beyond 65 are not looked at by this loop.
    bool own = slot == 28 || slot == 29 || slot == 51 || slot == 52 || slot == 59 || slot == 62 ||
               slot == 63;
    if (!own) {
      EXPECT_NE(fwd[slot].address, sys[slot].address) << slot;
    }
  }
}

// In contrast to the unimplemented slots further down, these succeed with 0. Their "not
// implemented" text arrives as a trace, and the unit's error list must stay empty.
TEST(CallbackTable, FixedSlotsAnswerZero) {
  fake_unit_t unit;
  scoped_unit_t scope(unit);
  EXPECT_EQ((call_slot<uint32_t>(system_table(), 0)), 0u);
  // The inner parentheses are required: without them the preprocessor would split the macro's
  // arguments at the commas between the template arguments.
  EXPECT_EQ((call_slot<uint32_t, uint64_t, uint64_t>(system_table(), 28, 1, 2)), 0u);
  EXPECT_EQ((call_slot<uint64_t>(system_table(), 63)), 0u);
  EXPECT_TRUE(unit.has_trace("NivexGetMultiScanStorage: not implemented"));
  EXPECT_TRUE(unit.errors.empty());
}

// Each of these slots must answer kFailure and report its own name, which also proves that the
// function sits in the slot the engine expects. All are called with the same two dummy arguments.
TEST(SharedCallbacks, UnimplementedSlotsFailWithNotImplemented) {
  struct {
    size_t slot;
    const char* name;
  } cases[] = {
      {21, "NivexVerifySectors"},     {26, "NivexGetFddNumber"},   {33, "NivexOpenModalWindow"},
      {34, "NivexCloseModalWindow"},  {35, "NivexPrintMemVirus"},  {36, "NivexPrintMemPerCent"},
      {37, "NivexReadMemory"},        {38, "NivexWriteMemory"},    {39, "NivexGetIFSChain"},
      {40, "NivexQueryMemory"},       {41, "NivexReadProcMemory"}, {42, "NivexWriteProcMemory"},
      {43, "NivexQueryProcMemory"},   {44, "NivexInitProc"},       {45, "NivexCloseProc"},
      {46, "NivexGetProcName"},       {47, "NivexPrintProcName"},  {48, "NivexEndProcName"},
      {49, "NivexTerminateProc"},     {50, "NivexGetAddress"},     {53, "NivexGetProcModuleBase"},
      {54, "NivexGetProcSystemBase"}, {55, "NivexCleanRegistry"},  {62, "NivexPrintDump"},
  };
  for (const auto& c : cases) {
    // A new unit per case lets the error list be compared as a whole: exactly one line, with
    // nothing carried over from the slot before.
    fake_unit_t unit;
    scoped_unit_t scope(unit);
    EXPECT_EQ((call_slot<uint32_t, uint64_t, uint64_t>(system_table(), c.slot, 1, 2)),
              nivex::kFailure)
        << c.name;
    EXPECT_EQ(unit.errors, std::vector<std::string>{std::string(c.name) + ": not implemented"});
  }
  fake_unit_t unit;
  scoped_unit_t scope(unit);
  // Slots 18 and 20 fail like the rest but also trace their arguments, in decimal: 0x5265 appears
  // as 21093 and 0x63D6 as 25558.
  EXPECT_EQ(
      (call_slot<uint32_t, uint32_t, uint32_t, uint32_t>(system_table(), 18, 3, 0x5265, 0x63D6)),
      nivex::kFailure);
  EXPECT_TRUE(unit.has_error("NivexSetFileDateTime: not implemented"));
  EXPECT_TRUE(unit.has_trace("NivexSetFileDateTime: hFile=3 wDate=21093 wTime=25558"));
  EXPECT_EQ((call_slot<uint32_t, const char*, uint32_t>(system_table(), 20, "/x", 7)),
            nivex::kFailure);
  // The failure value is printed as an unsigned number, so 0xFFFFFFFF reads 4294967295.
  EXPECT_TRUE(unit.has_trace("NivexSetFileAttributes: szFile=/x dwAttr=7 -> ret=4294967295"));
}

TEST(SharedCallbacks, TextsAreOnlyDeliveredWhereSomeoneReadsThem) {
  fake_unit_t unit;
  {
    // A unit without tracing hears nothing.
    scoped_unit_t scope(unit, false);
    // One call of each kind: slot 62 would report an error and slot 32 a trace if the unit were
    // tracing, so both lists staying empty covers both paths.
    call_slot<uint32_t>(system_table(), 62);
    call_slot<uint32_t, uint32_t, uint32_t>(system_table(), 32, 4, 0);
  }
  EXPECT_TRUE(unit.errors.empty());
  EXPECT_TRUE(unit.traces.empty());
  // Without a unit, error texts still reach the Debug log.
  captured_log_t log;
  // The scope above has ended, so no unit is current for this call.
  call_slot<uint32_t>(system_table(), 62);
  EXPECT_TRUE(log.has(log_level::debug, "NivexPrintDump: not implemented"));
}

// The text is cut at each newline and every piece is sent as a line of its own, empty pieces
// included. N newlines therefore give N + 1 lines: "abc\n" gives "abc" and an empty line, and an
// empty text still gives one line.
TEST(SharedCallbacks, PrintStrSplitsLinesWhateverTheTraceFlag) {
  struct {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"abc\n", {"NivexPrintStr: abc", "NivexPrintStr: "}},
      {"abc", {"NivexPrintStr: abc"}},
      {"a\n\nb", {"NivexPrintStr: a", "NivexPrintStr: ", "NivexPrintStr: b"}},
      {"", {"NivexPrintStr: "}},
  };
  for (const auto& c : cases) {
    fake_unit_t unit;
    {
      // Tracing is off here and the lines must arrive all the same, unlike the traces and errors
      // of the test before.
      scoped_unit_t scope(unit, false);
      EXPECT_EQ((call_slot<uint32_t, const char*>(system_table(), 61, c.text)), 0u);
    }
    EXPECT_EQ(unit.traces, c.lines) << c.text;
  }
  captured_log_t log;
  // With no unit set the same lines go to the Debug log. The whole list is compared, so the split
  // must be identical there.
  call_slot<uint32_t, const char*>(system_table(), 61, "abc\n");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Debug: NivexPrintStr: abc", "Debug: NivexPrintStr: "}));
}

// Only prompt 0 follows the unit's cure answer, which is why it appears with both values. In the
// other rows cure is set to the opposite of the expected answer, so a callback that passed it
// through by mistake would fail.
TEST(SharedCallbacks, PromptsAreAnsweredFromTheTable) {
  struct {
    uint32_t prompt;
    bool cure;
    uint32_t answer;
    const char* trace;
  } cases[] = {
      {0, true, 1, "NivexPromptOn: dwPrompt=0 (CURE) -> confirm=1"},
      {0, false, 0, "NivexPromptOn: dwPrompt=0 (CURE) -> confirm=0"},
      {1, true, 0, "NivexPromptOn: dwPrompt=1 (DELETE) -> confirm=0"},
      {2, false, 1, "NivexPromptOn: dwPrompt=2 (ORG_BOOT_ABSENT) -> confirm=1"},
      {3, false, 1, "NivexPromptOn: dwPrompt=3 (CANT_CURE_BOOT) -> confirm=1"},
      {4, false, 1, "NivexPromptOn: dwPrompt=4 (DEEP_ARCHIVE_SCAN) -> confirm=1"},
      {5, false, 1, "NivexPromptOn: dwPrompt=5 (DEEP_MAIL_SCAN) -> confirm=1"},
      {6, false, 1, "NivexPromptOn: dwPrompt=6 (PROMPT_DEEP_CONTAINER_SCAN) -> confirm=1"},
      {56, true, 0, "NivexPromptOn: dwPrompt=56 (DEEP_SCAN_FLAG) -> confirm=0"},
      {57, true, 0, "NivexPromptOn: dwPrompt=57 (DISABLE_DEEP_SCAN) -> confirm=0"},
      {58, true, 0, "NivexPromptOn: dwPrompt=58 (DEEP_SCAN_LOG) -> confirm=0"},
      {7, true, 0, "NivexPromptOn: dwPrompt=7 (UNKNOWN) -> confirm=0"},
  };
  for (const auto& c : cases) {
    fake_unit_t unit;
    unit.cure_answer = c.cure;
    scoped_unit_t scope(unit);
    EXPECT_EQ((call_slot<uint32_t, uint32_t, uint32_t>(system_table(), 32, c.prompt, 0)), c.answer);
    EXPECT_EQ(unit.traces, std::vector<std::string>{c.trace});
    // Code 7 stands for the unknown ones: it is answered 0 like a refusal, and it is the only row
    // that also adds an error to its trace.
    EXPECT_EQ(unit.errors.size(), c.prompt == 7 ? 1u : 0u);
  }
  fake_unit_t unit;
  scoped_unit_t scope(unit);
  // The error text carries the code itself, checked here with a second unknown value.
  call_slot<uint32_t, uint32_t, uint32_t>(system_table(), 32, 99, 0);
  EXPECT_TRUE(unit.has_error("NivexPromptOn: unknown code 99"));
}

// A virus name is answered with 0, while a packer name is answered with the unit's own decision: 0
// for UPX while packer_answer is false, 1 for FSG once it is true. The unit records name and type;
// the last argument, 77, appears in neither the records nor the expected traces.
TEST(SharedCallbacks, FindingsGoToTheUnit) {
  fake_unit_t unit;
  unit.packer_answer = false;
  scoped_unit_t scope(unit);
  EXPECT_EQ(
      (call_slot<uint32_t, const char*, uint32_t, uint32_t>(system_table(), 31, "EICAR", 1, 77)),
      0u);
  EXPECT_EQ(
      (call_slot<uint32_t, const char*, uint32_t, uint32_t>(system_table(), 30, "UPX", 3, 77)), 0u);
  unit.packer_answer = true;
  EXPECT_EQ((call_slot<uint32_t, const char*, uint32_t, uint32_t>(system_table(), 30, "FSG", 4, 0)),
            1u);
  EXPECT_EQ(unit.viruses, (std::vector<std::pair<std::string, int>>{{"EICAR", 1}}));
  EXPECT_EQ(unit.packers, (std::vector<std::pair<std::string, int>>{{"UPX", 3}, {"FSG", 4}}));
  EXPECT_TRUE(unit.has_trace("NivexPrintVirusName: szName=EICAR dwType=1"));
  EXPECT_TRUE(unit.has_trace("NivexPrintPackerName: szPackerName=UPX dwPackerType=3 -> confirm=0"));
}

TEST(SharedCallbacks, DiskRequestsAskTheUnit) {
  fake_unit_t unit;
  scoped_unit_t scope(unit);
  char sector[512] = {};
  EXPECT_EQ((call_slot<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, void*>(
                system_table(), 22, 0x80, 1, 2, 3, 1, sector)),
            0u);
  // The slot takes the head before the cylinder, but the unit is asked with the cylinder first:
  // head 1 and cylinder 2 arrive as 2, 1. Different values are used so that a swap shows. The
  // drive 0x80 is traced as 128.
  EXPECT_EQ(unit.chs, (std::vector<std::vector<uint32_t>>{{0x80, 2, 1, 3, 1}}));
  EXPECT_TRUE(unit.has_trace(
      "NivexReadSectors: dwDriveID=128 dwHead=1 dwCylinder=2 dwSector=3 dwNumber=1 -> ret=0"));
  EXPECT_EQ((call_slot<uint32_t, uint32_t, uint32_t, uint32_t, void*>(system_table(), 56, 0x80, 9,
                                                                      1, sector)),
            0u);
  EXPECT_TRUE(
      unit.has_trace("NivexReadPhysSectorLba: dwDriveID=128 dwSector=9 dwNumber=1 -> ret=0"));

  unit.disk_answer = false;
  // Set by hand so that the reason in the expected error text is known; the report ends with the
  // text of this errno.
  errno = EIO;
  EXPECT_EQ((call_slot<uint32_t, uint32_t, uint32_t, uint32_t, void*>(system_table(), 57, 0x80, 9,
                                                                      1, sector)),
            nivex::kFailure);
  EXPECT_TRUE(unit.has_error("NivexWritePhysSectorLba: dwDriveID=128 dwSector=9 dwNumber=1: " +
                             std::string(std::strerror(EIO))));

  // The four outputs are heads, cylinders, sectors and sector size, in that order. A refused
  // request is reported with a plain "failed" instead of an errno text.
  uint32_t geometry[4] = {};
  EXPECT_EQ((call_slot<uint32_t, uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*>(
                system_table(), 24, 0x81, &geometry[0], &geometry[1], &geometry[2], &geometry[3])),
            nivex::kFailure);
  EXPECT_TRUE(unit.has_error("NivexGetDiskInfo: dwDriveID=129: failed"));
  unit.disk_answer = true;
  EXPECT_EQ((call_slot<uint32_t, uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*>(
                system_table(), 24, 0x81, &geometry[0], &geometry[1], &geometry[2], &geometry[3])),
            0u);
  EXPECT_EQ(geometry[3], 512u);
  EXPECT_TRUE(
      unit.has_trace("NivexGetDiskInfo: dwDriveID=129 -> *pdwHeads=16 *pdwCylinders=1024 "
                     "*pdwSectors=63 *pdwSectorSize=512"));
  EXPECT_EQ((call_slot<uint32_t>(system_table(), 25)), 2u);
  EXPECT_TRUE(unit.has_trace("NivexGetHddNumber: -> hdd_num=2"));
}

// Command 2 writes a version into the first word and needs 4 bytes. Command 12 reads a disk number
// from the first word, writes the capacity into the second and needs 8 bytes. One byte less is
// refused in both cases, and a capacity of 0 counts as a failure.
TEST(SharedCallbacks, GateReportsItsVersionAndDiskCapacity) {
  struct {
    uint32_t command;
    uint32_t size;
    uint64_t capacity;
    uint32_t result;
    const char* text;  // trace or error line
  } cases[] = {
      {2, 4, 0, 0, "NivexCallNvShieldEx: -> api_ver=103"},
      {2, 3, 0, nivex::kFailure,
       "NivexCallNvShieldEx: NVSHGATE_GET_APIVER: invalid buffer size: 3"},
      {12, 8, 5000, 0, "NivexCallNvShieldEx: -> capacity->secCounts=5000 for capacity->nDisk=1"},
      {12, 8, 0, nivex::kFailure,
       "NivexCallNvShieldEx: NVSHIELD_GATE_DISK_CAPACITY: failed for disk: 1"},
      {12, 7, 5000, nivex::kFailure,
       "NivexCallNvShieldEx: NVSHIELD_GATE_DISK_CAPACITY: invalid buffer size: 7"},
      {5, 8, 0, nivex::kFailure, "NivexCallNvShieldEx: command is not implemented: 5"},
  };
  for (const auto& c : cases) {
    fake_unit_t unit;
    unit.capacity = c.capacity;
    scoped_unit_t scope(unit);
    // The 1 is the disk number asked for by command 12; command 2 overwrites it with 103.
    uint32_t buffer[2] = {1, 0};
    EXPECT_EQ((call_slot<uint32_t, uint32_t, void*, uint32_t>(system_table(), 60, c.command, buffer,
                                                              c.size)),
              c.result)
        << c.text;
    EXPECT_TRUE(unit.has_trace(c.text) || unit.has_error(c.text)) << c.text;
    // The buffer's address differs from run to run, so the line is matched only up to "pBuf=0x".
    // It must appear once for failed commands too.
    EXPECT_EQ(unit.traces_with("NivexCallNvShieldEx: dwCommand=" + std::to_string(c.command) +
                               " pBuf=0x"),
              1u);
    if (c.result == 0) {
      EXPECT_EQ(buffer[c.command == 2 ? 0 : 1], c.command == 2 ? 103u : c.capacity);
    }
  }
  fake_unit_t unit;
  unit.capacity = 77;
  scoped_unit_t scope(unit);
  uint32_t buffer[2] = {3, 0};
  // Slot 58 has no size argument. It passes the call on to the function of slot 60 with a size of
  // 65536, which also shows that a size above the required 8 is accepted.
  EXPECT_EQ((call_slot<uint32_t, uint32_t, void*>(system_table(), 58, 12, buffer)), 0u);
  EXPECT_EQ(buffer[1], 77u);
  EXPECT_EQ(unit.capacity_asked, std::vector<uint32_t>{3});
  EXPECT_TRUE(unit.has_trace("NivexCallNvShield: redirect to NivexCallNvShieldEx"));
  EXPECT_EQ(unit.traces_with("dwSize=65536"), 1u);
}

TEST(SharedCallbacks, HeapFailuresReachTheTracedUnit) {
  select_callback_table(io_mode_t::system);
  fake_unit_t unit;
  scoped_unit_t scope(unit);
  // The request is 1 GiB plus one byte, 1073741825 in decimal. Failure is answered with 0xFFFFFFFF
  // and not with null, and the upper half of the 64-bit result must be zero.
  EXPECT_EQ((call_slot<uint64_t, uint32_t>(system_table(), 59, 0x40000001)), 0xFFFFFFFFu);
  EXPECT_TRUE(unit.has_error("NivexDenialMalloc: limited, dwSize=1073741825"));
}

TEST(CallbackState, TempMaskMustFitTheEngineBuffer) {
  captured_log_t log;
  set_temp_mask("/tmp/x/XXXXXX");
  EXPECT_STREQ(temp_mask(), "/tmp/x/XXXXXX");
  EXPECT_TRUE(log.has(log_level::debug, "Shell: using tmp mask /tmp/x/XXXXXX"));
  // 4096 characters and the terminating zero need 4097 bytes, one too many. The refused call must
  // leave the earlier mask in place.
  EXPECT_THROW(set_temp_mask(std::string(4096, 'a')), boost::system::system_error);
  EXPECT_STREQ(temp_mask(), "/tmp/x/XXXXXX");
  // The longest mask that fits: 4095 characters and the terminator fill 4096 bytes.
  set_temp_mask(std::string(4095, 'a'));
  EXPECT_EQ(std::strlen(temp_mask()), 4095u);
}

}  // namespace
}  // namespace nv::test
