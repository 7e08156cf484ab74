/*
 * Writes scan results as text lines or JSON objects and keeps the totals behind the summary and
 * the exit status. report counts one file and hands its tree to lines, which recurses through
 * nested objects, counting and optionally printing; comparing the totals before and after then
 * tells whether the file was clean. error adds to the same totals, while note leaves them alone.
 * summary and exit_status only read them, so they belong after the last file.
 */
#include "printer.h"

#include "common/lex.h"
#include "json.h"

namespace nv {

std::string shown_name(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up, which would break the
    // comparisons and the shift.
    const auto c = static_cast<unsigned char>(bytes[i]);
    // 0 past the end, which fails the range test below and avoids reading beyond the string.
    const auto next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      escape(c);
      escape(next);
      // The second byte of the pair has been written already.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

nv_printer_t::nv_printer_t(FILE* out, FILE* notes, bool json, bool infected_only)
    : out_(out), notes_(notes), json_(json), infected_only_(infected_only) {}

void nv_printer_t::report(const std::string& shown, const ScanReport& report) {
  ++totals_.files;
  // Only the root's size is added; sizes of nested objects are not.
  totals_.bytes += report.size();
  const nv_scan_totals_t before = totals_;
  // Counted the same either way; JSON prints the whole report instead.
  lines(shown_name(shown), report, true, !json_);
  const bool clean = totals_.findings == before.findings && totals_.errors == before.errors;
  // Nothing was written for this file, so there is nothing to flush.
  if (clean && infected_only_) return;
  if (json_) {
    std::fprintf(out_, "{\"path\":%s,\"report\":%s}\n", json_string(shown).c_str(),
                 to_json(report).c_str());
  } else if (clean) {
    std::fprintf(out_, "%s: OK\n", shown_name(shown).c_str());
  }
  std::fflush(out_);
}

void nv_printer_t::lines(const std::string& chain, const ScanReport& report, bool root,
                         bool print) {
  const std::string name = root ? chain : chain + "//" + shown_name(report.object());
  // Deletion is tested first because a report can carry both flags, and the more specific word
  // should win.
  const char* cure = report.cured_by_deletion() ? " (deleted)" : report.cured() ? " (cured)" : "";
  for (const auto& virus : report.virus()) {
    ++totals_.findings;
    if (print) std::fprintf(out_, "%s: %s FOUND%s\n", name.c_str(), shown_name(virus.name()).c_str(), cure);
  }
  if (report.has_error()) {
    ++totals_.errors;
    if (print) std::fprintf(out_, "%s: %s ERROR\n", name.c_str(), display_name(report.error()).c_str());
  }
  // name is already escaped, and each level appends only its own part, giving chains such as
  // "a.zip//dir/b.tar//x.com".
  for (const auto& item : report.item()) lines(name, item, false, print);
}

// Adds an error but not a file, since no report was received.
void nv_printer_t::error(const std::string& shown, ScanError error) {
  ++totals_.errors;
  if (json_) {
    std::fprintf(out_, "{\"path\":%s,\"error\":%s}\n", json_string(shown).c_str(),
                 json_string(display_name(error)).c_str());
  } else {
    std::fprintf(out_, "%s: %s ERROR\n", shown_name(shown).c_str(), display_name(error).c_str());
  }
  std::fflush(out_);
}

void nv_printer_t::note(const std::string& shown, const std::string& why) {
  // Keeps results and notes in order when both streams end up on the same terminal.
  std::fflush(out_);
  std::fprintf(notes_, "nivex-scan: %s: skipped, %s\n", shown_name(shown).c_str(), why.c_str());
}

void nv_printer_t::summary(double seconds) {
  // With JSON the summary moves to notes, so that out holds nothing but JSON objects.
  FILE* to = json_ ? notes_ : out_;
  std::fprintf(to,
               "----------- SCAN SUMMARY -----------\n"
               "Scanned files: %llu\nFindings: %llu\nErrors: %llu\nScanned bytes: %llu\n"
               "Time: %.3f s\n",
               static_cast<unsigned long long>(totals_.files),
               static_cast<unsigned long long>(totals_.findings),
               static_cast<unsigned long long>(totals_.errors),
               static_cast<unsigned long long>(totals_.bytes), seconds);
  std::fflush(to);
}

int nv_printer_t::exit_status() const {
  // Findings outrank errors: one of each gives 1.
  if (totals_.findings > 0) return 1;
  return totals_.errors > 0 ? 2 : 0;
}

}  // namespace nv
