#pragma once
// One run of nivex-scan against the daemon: the file scan (the walk feeds a
// window of requests in flight on one connection, each with its own serial),
// the boot-record scan of one device, or the information print.
//
// Everything runs on the thread that calls run(), in the event loop given;
// the options, printer and progress line must outlive the scanner.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon_link.h"
#include "options.h"
#include "printer.h"
#include "progress.h"
#include "walker.h"

namespace nv {

class nv_scanner_t : private nv_daemon_delegate_t, private nv_walk_delegate_t {
 public:
  nv_scanner_t(boost::asio::io_context& io, const nv_scan_options_t& options,
               nv_printer_t& printer, nv_progress_t& progress);

  // Connects to the daemon's socket; throws system_error "connect".
  void connect();
  // Each runs its mode on the connection to its end. False when the
  // connection failed on the way (already said on stderr).
  bool run_files();
  bool run_info();
  bool run_boot(const se::ScanBootRequest& request, const std::string& shown);

 private:
  // What the scanner waits for.
  enum class phase_t {
    max_forks,  // the first INFO_NOTIFICATION, to size the window
    scanning,   // results of requests in flight
    info,       // an INFO_NOTIFICATION with the bases loaded, for --info
    boot,       // the one SCAN_BOOT_RESULT
    finished,   // nothing more; the link is closed
  };

  void on_server_message(const se::ServerMessage& message) override;
  void on_link_error(const boost::system::error_code& ec) override;
  void on_walk_error(const std::string& shown, ScanError error) override;
  void on_walk_skip(const std::string& shown, const char* why) override;

  void run_loop();
  void finish();
  // Sends requests until the window is full or nothing is left to scan.
  void fill();
  // Walks some way ahead of the requests, so that the progress line knows the
  // total; runs in slices between messages.
  void walk_ahead();
  void send(nv_walk_entry_t entry);
  void on_result(const se::ServerMessage& message);
  void show_progress();

  boost::asio::io_context& io_;
  const nv_scan_options_t& options_;
  nv_printer_t& printer_;
  nv_progress_t& progress_;
  std::shared_ptr<nv_daemon_link_t> link_;
  phase_t phase_ = phase_t::finished;
  bool lost_ = false;  // the connection ended before the work did

  std::unique_ptr<nv_walker_t> walker_;
  std::deque<nv_walk_entry_t> queue_;  // walked, not yet sent
  bool walking_posted_ = false;
  uint64_t found_ = 0;                 // files walked
  std::map<uint32_t, nv_walk_entry_t> in_flight_;
  uint32_t window_ = 0;
  uint32_t next_serial_ = 1;
  std::string current_;  // what the progress line shows as being scanned
  std::string boot_shown_;
};

}  // namespace nv
