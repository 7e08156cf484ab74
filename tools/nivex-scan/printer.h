#pragma once
// The answers as the user sees them: one line per finding or error (or one
// JSON object per file), the running totals, the summary and the exit status.
// The line format is documented in --help and must stay stable.
//
// Called on the client's one thread. `out` and `notes` must outlive it.

#include <cstdint>
#include <cstdio>
#include <string>

#include "scan_report.pb.h"

namespace nv {

struct nv_scan_totals_t {
  uint64_t files = 0;     // reports received
  uint64_t findings = 0;  // FOUND lines
  uint64_t errors = 0;    // ERROR lines, files not sent included
  uint64_t bytes = 0;     // sizes of the scanned files, as the daemon reports them
};

class nv_printer_t {
 public:
  nv_printer_t(FILE* out, FILE* notes, bool json, bool infected_only);

  // One file's report; shown replaces the root's absolute path in the lines.
  void report(const std::string& shown, const ScanReport& report);
  // A file that could not be sent or whose answer never came.
  void error(const std::string& shown, ScanError error);
  // A path passed over on purpose.
  void note(const std::string& shown, const std::string& why);
  void summary(double seconds);

  const nv_scan_totals_t& totals() const { return totals_; }
  // 1 when anything was found, else 2 when any error occurred, else 0.
  int exit_status() const;

 private:
  // Counts the findings and errors of the tree; prints their lines when asked.
  void lines(const std::string& chain, const ScanReport& report, bool root, bool print);

  FILE* out_;
  FILE* notes_;
  bool json_;
  bool infected_only_;
  nv_scan_totals_t totals_;
};

// Bytes of a name as they may go to a terminal: control characters (C0,
// DEL and the UTF-8 encoded C1 range) as \xNN, so that no name can move the
// cursor, start an escape sequence or forge a line of its own.
std::string shown_name(const std::string& bytes);

}  // namespace nv
