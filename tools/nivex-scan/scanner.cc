/*
 * Runs one job against the daemon over an asynchronous link: a file scan, a boot-record scan or an
 * information print. Each run_ method sets phase_, sends its first message and enters the event
 * loop; the replies then drive everything, and phase_ decides which of them count. In a file scan,
 * entries go from the walker to queue_, from there to in_flight_ under a serial, and leave when
 * the result with that serial arrives, which makes room for the next request. connect() must come
 * first, because the run_ methods send on link_.
 */
#include "scanner.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "common/error.h"
#include "info.h"

namespace nv {
namespace {

// How far the walk may run ahead of the requests (entries held in memory).
constexpr size_t kWalkAhead = 100000;
// Entries walked per slice between messages.
constexpr int kWalkSlice = 256;
// Period of SCAN_FILE_INFO while the progress line is shown.
constexpr uint32_t kInfoIntervalMs = 500;

}  // namespace

nv_scanner_t::nv_scanner_t(boost::asio::io_context& io, const nv_scan_options_t& options,
                           nv_printer_t& printer, nv_progress_t& progress)
    : io_(io), options_(options), printer_(printer), progress_(progress) {}

void nv_scanner_t::connect() {
  link_ = nv_daemon_link_t::connect(io_, options_.socket, *this);
}

void nv_scanner_t::run_loop() {
  io_.run();
  progress_.clear();
}

void nv_scanner_t::finish() {
  phase_ = phase_t::finished;
  if (link_) link_->close();
}

bool nv_scanner_t::run_files() {
  walker_ = std::make_unique<nv_walker_t>(options_.paths, options_.excludes, options_.follow,
                                          static_cast<nv_walk_delegate_t&>(*this));
  window_ = options_.jobs;
  // Without a number of jobs from the options, the daemon is asked for its pool size first. Until
  // that answer comes, walk_ahead() only queues entries and nothing is sent.
  if (window_ == 0) {
    phase_ = phase_t::max_forks;
    se::ClientMessage subscribe;
    subscribe.set_tag(se::ClientMessage::SUBSCRIBE_INFO);
    link_->send(subscribe);
  } else {
    phase_ = phase_t::scanning;
    fill();
  }
  walk_ahead();
  run_loop();
  return !lost_;
}

bool nv_scanner_t::run_info() {
  phase_ = phase_t::info;
  se::ClientMessage subscribe;
  subscribe.set_tag(se::ClientMessage::SUBSCRIBE_INFO);
  link_->send(subscribe);
  run_loop();
  return !lost_;
}

bool nv_scanner_t::run_boot(const se::ScanBootRequest& request, const std::string& shown) {
  phase_ = phase_t::boot;
  boot_shown_ = shown;
  se::ClientMessage message;
  message.set_tag(se::ClientMessage::SCAN_BOOT_REQUEST);
  // The serial is used without being advanced, so on_server_message() can compare the answer with
  // next_serial_ itself.
  message.set_serial(next_serial_);
  message.set_priority(options_.priority);
  *message.mutable_scan_boot_request() = request;
  link_->send(message);
  run_loop();
  return !lost_;
}

void nv_scanner_t::on_server_message(const se::ServerMessage& message) {
  switch (message.tag()) {
    case se::ServerMessage::INFO_NOTIFICATION:
      if (phase_ == phase_t::max_forks) {
        // The daemon's pool size; twice that keeps every child busy while
        // results travel back and the next requests travel out.
        const uint32_t forks = message.info().has_max_forks() ? message.info().max_forks() : 2;
        // A pool of 8 gives a window of 16, and the cap of 2048 limits it to 4096. A pool size of
        // 0 still gives 1, because fill() would never send anything with an empty window.
        window_ = std::max<uint32_t>(1, std::min<uint32_t>(forks, 2048) * 2);
        se::ClientMessage unsubscribe;
        unsubscribe.set_tag(se::ClientMessage::UNSUBSCRIBE_INFO);
        link_->send(unsubscribe);
        phase_ = phase_t::scanning;
        fill();
      } else if (phase_ == phase_t::info && message.info().has_core_fingerprint()) {
        // Until the bases are loaded the information holds the engine only.
        progress_.clear();
        print_info(stdout, message.info(), options_.json);
        finish();
      }
      return;
    case se::ServerMessage::SCAN_FILE_INFO: {
      auto found = in_flight_.find(message.serial());
      // Information about a file whose result is already in finds no entry here and is dropped, so
      // the line does not go back to a finished file.
      if (found == in_flight_.end() || message.scan_info().object_size() == 0) return;
      current_ = found->second.shown;
      // The first object is left out because the name shown to the user stands for it. With the
      // objects /data/a.zip and b.txt and the shown name a.zip, the line reads a.zip//b.txt.
      for (int i = 1; i < message.scan_info().object_size(); ++i)
        current_ += "//" + message.scan_info().object(i);
      show_progress();
      return;
    }
    case se::ServerMessage::SCAN_FILE_RESULT:
      on_result(message);
      return;
    case se::ServerMessage::SCAN_BOOT_RESULT:
      if (phase_ != phase_t::boot || message.serial() != next_serial_) return;
      printer_.report(boot_shown_, message.scan_report());
      finish();
      return;
    case se::ServerMessage::REMOTE_ENGINE_MESSAGE:
      return;  // never asked for
  }
}

void nv_scanner_t::on_link_error(const boost::system::error_code& ec) {
  if (phase_ == phase_t::finished) return;
  progress_.clear();
  std::fflush(stdout);
  const bool closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  std::fprintf(stderr, "nivex-scan: %s\n",
               closed ? "the daemon closed the connection"
                      : ("connection to the daemon failed: " + ec.message()).c_str());
  // Whatever was sent but not answered, or not yet sent, was not scanned;
  // the exit status says so without a line for each.
  lost_ = true;
  phase_ = phase_t::finished;
}

void nv_scanner_t::on_walk_error(const std::string& shown, ScanError error) {
  progress_.clear();
  printer_.error(shown, error);
}

void nv_scanner_t::on_walk_skip(const std::string& shown, const char* why) {
  progress_.clear();
  printer_.note(shown, why);
}

void nv_scanner_t::walk_ahead() {
  walking_posted_ = false;
  if (phase_ == phase_t::finished) return;
  // The slice is bounded so that replies are handled between slices, and the queue is bounded so
  // that a huge tree does not fill the memory. A step of the walker may yield no entry although
  // the walk is not done, which is why done() is asked separately.
  for (int i = 0; i < kWalkSlice && !walker_->done() && queue_.size() < kWalkAhead; ++i) {
    if (auto entry = walker_->next()) {
      ++found_;
      queue_.push_back(std::move(*entry));
    }
  }
  if (phase_ == phase_t::scanning) fill();
  if (!walker_->done() && queue_.size() < kWalkAhead && phase_ != phase_t::finished) {
    walking_posted_ = true;
    boost::asio::post(io_, [this] { walk_ahead(); });
  }
}

void nv_scanner_t::fill() {
  while (phase_ == phase_t::scanning && in_flight_.size() < window_) {
    // The queue can be empty while the walk still has entries, so one is taken directly to keep
    // the window full.
    if (queue_.empty()) {
      std::optional<nv_walk_entry_t> entry = walker_->next();
      if (!entry) break;
      ++found_;
      queue_.push_back(std::move(*entry));
    }
    nv_walk_entry_t entry = std::move(queue_.front());
    queue_.pop_front();
    send(std::move(entry));
  }
  // All four conditions are needed: an empty queue alone may mean that the walk has not found the
  // next file yet, and requests in flight still owe their results. When there is nothing to scan
  // at all, the run ends here too.
  if (phase_ == phase_t::scanning && in_flight_.empty() && queue_.empty() && walker_->done()) {
    finish();
    return;
  }
  if (!walking_posted_ && !walker_->done() && queue_.size() < kWalkAhead) {
    walking_posted_ = true;
    boost::asio::post(io_, [this] { walk_ahead(); });
  }
  show_progress();
}

void nv_scanner_t::send(nv_walk_entry_t entry) {
  se::ClientMessage message;
  message.set_tag(se::ClientMessage::SCAN_FILE_REQUEST);
  // Serials only tell apart the requests in flight; after 2^32 files they
  // wrap, and 0 is left out so that no serial looks unset.
  if (next_serial_ == 0) next_serial_ = 1;
  const uint32_t serial = next_serial_++;
  message.set_serial(serial);
  message.set_priority(options_.priority);
  se::ScanFileRequest* request = message.mutable_scan_file_request();
  *request = options_.request;
  request->set_path(entry.absolute);
  // The daemon is asked for interim messages only when there is a line to show them on.
  if (progress_.possible()) request->set_info_interval_ms(kInfoIntervalMs);
  current_ = entry.shown;
  // The entry is moved away here, so its path and shown name must be read before this line.
  in_flight_.emplace(serial, std::move(entry));
  link_->send(message);
}

void nv_scanner_t::on_result(const se::ServerMessage& message) {
  auto found = in_flight_.find(message.serial());
  if (found == in_flight_.end()) return;
  progress_.clear();
  // The name is read from the map entry, so the report is printed before the erase; fill() comes
  // last because it needs the freed place in the window.
  printer_.report(found->second.shown, message.scan_report());
  in_flight_.erase(found);
  fill();
}

void nv_scanner_t::show_progress() {
  if (phase_ == phase_t::finished) return;
  // Before run_files() creates the walker the total is not known either, so that counts as
  // walking.
  const bool walking = !walker_ || !walker_->done();
  progress_.update(printer_.totals().files, found_, walking, printer_.totals().bytes, current_);
}

}  // namespace nv
