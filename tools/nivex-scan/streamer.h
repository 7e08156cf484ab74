#pragma once
// nivex-scan --stream: each file is scanned through a sparse scan in a
// remote-engine session instead of by its path. The daemon scans a
// placeholder that this client creates (a file of the object's size made of
// holes) and asks, region by region, for the bytes the engine reads; they are
// copied from the file into the placeholder then, once each. So a file that
// only this client can open is scanned too, and only what the engine reads
// is copied. The engine's writes while curing come back as region updates
// and go to the file only with --cure.
//
// One session, one file at a time. The placeholder exists only while its
// scan runs: it is removed when the result arrives, on errors, and on
// SIGINT or SIGTERM, after which run() returns and interrupted() names the
// signal.
//
// Everything runs on the thread that calls run(), in the event loop given;
// the options, printer and progress line must outlive the streamer.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon_link.h"
#include "options.h"
#include "printer.h"
#include "progress.h"
#include "remote_engine.pb.h"
#include "walker.h"

namespace nv {

class nv_streamer_t : private nv_daemon_delegate_t, private nv_walk_delegate_t {
 public:
  nv_streamer_t(boost::asio::io_context& io, const nv_scan_options_t& options,
                nv_printer_t& printer, nv_progress_t& progress);
  ~nv_streamer_t() override;

  // Spools standard input when '-' is among the paths (before any signal is
  // caught, so that a Ctrl-C then still ends the program at once). Throws
  // system_error.
  void prepare();
  // Connects to the daemon's socket; throws system_error "connect".
  void connect();
  // Streams every file to its end. False when the connection failed on the
  // way (already said on stderr) or a signal cut the run short.
  bool run();
  // The signal that ended the run, or 0.
  int interrupted() const { return signal_; }

 private:
  struct object_t;

  void on_server_message(const se::ServerMessage& message) override;
  void on_link_error(const boost::system::error_code& ec) override;
  void on_walk_error(const std::string& shown, ScanError error) override;
  void on_walk_skip(const std::string& shown, const char* why) override;

  std::optional<nv_walk_entry_t> next_entry();
  // Starts the next file's scan, or ends the run when none is left.
  void next();
  // Opens the file and its placeholder and sends the call; false (the
  // error printed) when the file could not be opened.
  bool start(const nv_walk_entry_t& entry);
  void start_session();
  void send_shell(nv::ShellToEngine& message);
  nv::CallbackResult serve(const nv::Callback& callback);
  nv::CallbackResult fault(const nv::RegionFault& fault);
  nv::CallbackResult update(const nv::RegionUpdate& update);
  void end_file(const ScanReport* report, const nv::InodeInfo* inode, ScanError error);
  void on_signal(const boost::system::error_code& ec, int signal);
  void finish();
  void say(const std::string& text);

  boost::asio::io_context& io_;
  const nv_scan_options_t& options_;
  nv_printer_t& printer_;
  nv_progress_t& progress_;
  std::string dir_;  // absolute: the daemon does not share our directory
  std::shared_ptr<nv_daemon_link_t> link_;
  std::optional<boost::asio::signal_set> signals_;
  bool finished_ = false;
  bool lost_ = false;
  int signal_ = 0;

  uint32_t session_ = 0;  // 0: none open
  uint32_t last_session_ = 0;
  size_t next_root_ = 0;
  std::unique_ptr<nv_walker_t> walker_;
  int stdin_fd_ = -1;  // the spool of standard input
  uint64_t found_ = 0;
  std::unique_ptr<object_t> object_;  // the file being scanned
};

}  // namespace nv
