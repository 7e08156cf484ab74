// nivex-scan: the command-line client of the nivex-se daemon. See --help.
#include <unistd.h>

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/error.h"
#include "disks.h"
#include "nivex_version.h"
#include "options.h"
#include "printer.h"
#include "progress.h"
#include "scanner.h"
#include "streamer.h"

namespace {

// Returned for usage errors, a failed connection, an incomplete run and exceptions that reach
// main.
constexpr int kStatusError = 2;

// The boot-record request for --boot, with the machine's disks.
se::ScanBootRequest boot_request(const nv::nv_scan_options_t& options) {
  // Read once and used twice: to resolve the device's path and to describe the disks in the
  // request.
  const std::vector<nv::Disk> disks = nv::system_disks();
  se::ScanBootRequest request;
  request.set_path(nv::boot_target(options.boot_device, disks));
  for (const auto& disk : disks) *request.add_disks() = disk;
  request.set_scan_timeout_ms(options.request.scan_timeout_ms());
  request.set_cure(options.request.cure());
  request.set_heuristic_analysis(options.request.heuristic_analysis());
  request.set_shell_trace(options.request.shell_trace());
  return request;
}

// --stream: the files' bytes go to the daemon through sparse scans. *signal
// is set when SIGINT or SIGTERM ended the run (the placeholder is gone).
int run_stream(const nv::nv_scan_options_t& options, int* signal) {
  boost::asio::io_context io;
  nv::nv_printer_t printer(stdout, stderr, options.json, options.infected_only);
  nv::nv_progress_t progress(STDERR_FILENO, options.progress);
  // Declared after the objects it is given, so it is destroyed before them.
  nv::nv_streamer_t streamer(io, options, printer, progress);
  // Started before prepare, so the summary's time covers preparation and connecting too.
  const auto start = std::chrono::steady_clock::now();
  // Outside the try block: what it throws reaches main's handler and is not reported as a failed
  // connection.
  streamer.prepare();
  try {
    streamer.connect();
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "nivex-scan: cannot connect to %s: %s (is nivex-se running?)\n",
                 options.socket.c_str(), e.code().message().c_str());
    return kStatusError;
  }
  const bool complete = streamer.run();
  *signal = streamer.interrupted();
  // No summary after an interrupt. main raises the signal again, so this status counts only if the
  // process survives that.
  if (*signal != 0) return kStatusError;
  if (options.summary)
    printer.summary(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  const int status = printer.exit_status();
  // Status 1 stands even when the run was cut short; an incomplete run that would otherwise give 0
  // gives 2.
  return complete || status == 1 ? status : kStatusError;
}

int run(const nv::nv_scan_options_t& options) {
  boost::asio::io_context io;
  nv::nv_printer_t printer(stdout, stderr, options.json, options.infected_only);
  // The info and boot modes get a disabled progress display, whatever the option says.
  nv::nv_progress_t progress(STDERR_FILENO,
                             options.progress && options.mode == nv::scan_mode_t::files);
  nv::nv_scanner_t scanner(io, options, printer, progress);
  const auto start = std::chrono::steady_clock::now();
  // Covers connecting only; later exceptions go to main's handler.
  try {
    scanner.connect();
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "nivex-scan: cannot connect to %s: %s (is nivex-se running?)\n",
                 options.socket.c_str(), e.code().message().c_str());
    return kStatusError;
  }
  // info and boot return from inside the switch and so print no summary. main has already answered
  // help and version; their cases keep the switch complete.
  switch (options.mode) {
    case nv::scan_mode_t::info:
      return scanner.run_info() ? 0 : kStatusError;
    case nv::scan_mode_t::boot:
      // The printer's status counts only if the scan ran to its end; otherwise the result is 2.
      return scanner.run_boot(boot_request(options), options.boot_device) ? printer.exit_status()
                                                                          : kStatusError;
    case nv::scan_mode_t::files:
      break;
    case nv::scan_mode_t::help:
    case nv::scan_mode_t::version:
      return 0;
  }
  const bool complete = scanner.run_files();
  if (options.summary)
    printer.summary(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  const int status = printer.exit_status();
  // A lost connection left files unscanned: never 0.
  return complete || status == 1 ? status : kStatusError;
}

}  // namespace

int main(int argc, char** argv) {
  nv::nv_scan_options_t options;
  try {
    // getenv gives null when the variable is unset, and parse_options receives it as it is.
    options = nv::parse_options(argc, argv, std::getenv("NIVEX_SOCKET"));
  } catch (const nv::nv_usage_error_t& e) {
    std::fprintf(stderr, "nivex-scan: %s\n", e.what());
    return kStatusError;
  }
  switch (options.mode) {
    case nv::scan_mode_t::help:
      std::fputs(nv::usage_text().c_str(), stdout);
      return 0;
    case nv::scan_mode_t::version:
      std::printf("nivex-scan %s\n", nv::kVersion);
      return 0;
    default:
      break;
  }
  try {
    // Streaming applies to file scans only; in info or boot mode the option has no effect here.
    if (options.stream && options.mode == nv::scan_mode_t::files) {
      int signal = 0;
      // run_stream must have returned before the signal is raised: its destructors have then run,
      // which death by a signal would skip.
      const int status = run_stream(options, &signal);
      if (signal != 0) {
        // Ended as the signal would have ended it, now that nothing is left
        // behind: the caller sees the interrupt.
        std::fflush(stdout);
        // With a handler still installed, raise would call it and the process would not die.
        // stdout is flushed above because such a death discards buffered output.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
      }
      return status;
    }
    return run(options);
  } catch (const std::exception& e) {
    // Puts results already printed ahead of the error text when both streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "nivex-scan: %s\n", nv::log_text(e));
    return kStatusError;
  }
}
