/*
 * Runs nv_printer_t against temporary files and compares the exact text it writes, along with the
 * exit status. Reports are built by hand with make and add_virus, passed through report, error and
 * summary, and read back through captured_t. The last test calls shown_name directly with control
 * characters and with ordinary UTF-8 text that has to pass unchanged.
 */
#include "printer.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace nv {
namespace {

// What the printer wrote, as text.
struct captured_t {
  // tmpfile gives each capture its own file, which disappears when it is closed.
  FILE* file = std::tmpfile();
  ~captured_t() { std::fclose(file); }
  std::string text() {
    // Flushing comes first so that buffered output is in the file before it is read from the
    // start.
    std::fflush(file);
    std::rewind(file);
    std::string out;
    // c is an int so that EOF stays distinct from a byte of value 0xFF.
    for (int c; (c = std::fgetc(file)) != EOF;) out += static_cast<char>(c);
    return out;
  }
};

// The object is an absolute path, while the tests pass a shorter name to report; the expected
// lines show that the shorter one is printed for the root.
ScanReport make(const std::string& object) {
  ScanReport r;
  r.set_object(object);
  return r;
}

void add_virus(ScanReport& r, const std::string& name) {
  Virus* v = r.add_virus();
  v->set_type(SE_KNOWN_VIRUS);
  v->set_name(name);
}

TEST(PrinterTest, LinesOfReportTreesAndTheExitStatus) {
  ScanReport clean = make("/abs/clean");
  clean.set_size(10);

  // Holds a finding two levels down and an error one level down, so the expected lines check both
  // the "//" chains and that the finding decides the exit status.
  ScanReport nested = make("/abs/a.zip");
  nested.set_size(100);
  ScanReport* dir = nested.add_item();
  dir->set_object("dir/b.tar");
  ScanReport* inner = dir->add_item();
  inner->set_object("x.com");
  add_virus(*inner, "EICAR-Test-File");
  ScanReport* locked = nested.add_item();
  locked->set_object("secret.doc");
  locked->set_error(SE_PASSWORD_PROTECTED);

  ScanReport cured = make("/abs/c");
  add_virus(cured, "Nivex-Test.Zero");
  cured.set_cured(true);
  ScanReport deleted = make("/abs/d");
  add_virus(deleted, "EICAR-Test-File");
  deleted.set_cured(true);
  // Both flags are set, and "(deleted)" is expected to win over "(cured)".
  deleted.set_cured_by_deletion(true);
  ScanReport missing = make("/abs/gone");
  missing.set_error(SE_FILE_NOT_FOUND);

  struct row_t {
    const char* name;
    std::vector<std::pair<std::string, ScanReport>> reports;
    bool infected_only;
    std::string lines;
    int status;
  };
  const row_t rows[] = {
      {"clean", {{"clean", clean}}, false, "clean: OK\n", 0},
      {"clean, infected only", {{"clean", clean}}, true, "", 0},
      {"nested finding and an item's error",
       {{"a.zip", nested}, {"clean", clean}},
       false,
       "a.zip//dir/b.tar//x.com: EICAR-Test-File FOUND\n"
       "a.zip//secret.doc: Password protected ERROR\nclean: OK\n",
       1},
      {"cures", {{"c", cured}, {"d", deleted}}, true,
       "c: Nivex-Test.Zero FOUND (cured)\nd: EICAR-Test-File FOUND (deleted)\n", 1},
      {"not found is an error, never clean", {{"gone", missing}}, true,
       "gone: File not found ERROR\n", 2},
  };
  for (const auto& row : rows) {
    // A fresh printer for each row keeps totals from carrying over. The files are declared first
    // so that they outlive the printer.
    captured_t out, notes;
    nv_printer_t printer(out.file, notes.file, false, row.infected_only);
    for (const auto& [shown, report] : row.reports) printer.report(shown, report);
    EXPECT_EQ(out.text(), row.lines) << row.name;
    EXPECT_EQ(printer.exit_status(), row.status) << row.name;
  }
}

// One report and one error give "Scanned files: 1" and "Errors: 1", because an unsent file isn't
// counted as scanned. The exit status is 1 since the finding outranks the error.
TEST(PrinterTest, JsonCountsAsTextDoesAndSummaryGoesToNotes) {
  ScanReport r = make("/abs/e");
  r.set_size(68);
  add_virus(r, "EICAR-Test-File");
  captured_t out, notes;
  nv_printer_t printer(out.file, notes.file, true, false);
  printer.report("e", r);
  printer.error("gone", SE_FILE_NOT_FOUND);
  printer.summary(1.25);
  EXPECT_EQ(out.text(),
            "{\"path\":\"e\",\"report\":{\"object\":\"/abs/e\",\"size\":68,\"virus\":[{\"type\":"
            "\"Known virus\",\"name\":\"EICAR-Test-File\"}]}}\n"
            "{\"path\":\"gone\",\"error\":\"File not found\"}\n");
  EXPECT_EQ(notes.text(),
            "----------- SCAN SUMMARY -----------\nScanned files: 1\nFindings: 1\nErrors: 1\n"
            "Scanned bytes: 68\nTime: 1.250 s\n");
  EXPECT_EQ(printer.exit_status(), 1);

  captured_t only;
  nv_printer_t infected(only.file, notes.file, true, true);
  infected.report("clean", make("/abs/clean"));
  EXPECT_EQ(only.text(), "") << "--infected leaves clean files out of JSON too";
}

TEST(PrinterTest, NamesCannotForgeLinesOrDriveTheTerminal) {
  EXPECT_EQ(shown_name("a\nb: OK"), "a\\x0Ab: OK");
  EXPECT_EQ(shown_name("\x1b[2J"), "\\x1B[2J");
  // The literal is split because a hex escape runs on through further hex digits and would swallow
  // the "1".
  EXPECT_EQ(shown_name("\xc2\x9b" "1m"), "\\xC2\\x9B1m");
  // 0xC2 0xA0 lies just above the escaped range, which ends at 0xC2 0x9F.
  EXPECT_EQ(shown_name("caf\xc3\xa9 \xc2\xa0"), "caf\xc3\xa9 \xc2\xa0");
}

}  // namespace
}  // namespace nv
