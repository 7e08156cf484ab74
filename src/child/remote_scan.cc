/*
 * Carries out an engine call sent by a remote client, whose answers to the engine's callbacks come
 * back through the master. The scanner thread runs the engine and blocks on changed_ whenever it
 * needs the client; on_master_message fills one of two slots, a callback result or a nested call,
 * under mutex_ and wakes it. Everything sent to the master is posted to the daemon's io context,
 * so messages leave in the order the scanner thread produced them. Sparse file scans are handed to
 * a sub-job that sends its own results.
 */
#include "child/remote_scan.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "child/sparse_scan_parted.h"
#include "common/error.h"
#include "common/log.h"
#include "engine/callbacks.h"
#include "engine/engine_memory.h"
#include "engine/kernel.h"
#include "units/engine_status.h"
#include "units/unit_base.h"

namespace nv {
namespace {

// The engine reads this much boot data from a scan_boot buffer.
constexpr size_t kBootBufferSize = 65536;
// The engine's archive item block: two text areas, of which the client sees
// and gives at most this much.
constexpr size_t kItemText = 4096;

// Rebuilds the engine's block from the copy the client sent back, as the client holds the item
// between calls. Text beyond 4096 bytes is cut: a 5000-byte name loses its last 904 bytes.
nv_archive_item_block_t block_from(const nv::ArcFileInfo& info) {
  nv_archive_item_block_t block = new_archive_item_block();
  block->len = info.len();
  block->compressed_len = info.compressed_len();
  std::memcpy(block->name, info.name().data(), std::min(info.name().size(), kItemText));
  std::memcpy(block->file, info.file().data(), std::min(info.file().size(), kItemText));
  return block;
}

// The name ends at its first zero byte, or at the end of its area if there is none. The file area
// is sent as 4096 bytes whatever it holds, zeros included.
void info_from(const nv_archive_item_t& block, nv::ArcFileInfo& info) {
  info.set_len(block.len);
  info.set_compressed_len(block.compressed_len);
  info.set_name(std::string(block.name, strnlen(block.name, sizeof block.name)));
  info.set_file(std::string(block.file, kItemText));
}

// Copies text into engine-allocated memory, zero-filled up to at_least: 512 bytes with at_least
// 65536 give a 65536-byte buffer whose last 65024 bytes are zero. Longer text is kept whole.
template <class T>
std::vector<uint8_t, engine_allocator<uint8_t>> engine_bytes(const T& text, size_t at_least = 0) {
  std::vector<uint8_t, engine_allocator<uint8_t>> buffer(std::max(text.size(), at_least), 0);
  std::memcpy(buffer.data(), text.data(), text.size());
  return buffer;
}

}  // namespace

// Gives the text for the log. Drive 128, head 0, cylinder 0, sector 1, type 2 gives "boot 128 0 0
// 1 2 (remote)"; the LBA form adds the low and then the high offset before the suffix. Calls that
// scan nothing give an empty string, which run takes as a sign to log no scan line.
std::string nv_remote_scan_t::object_name(const nv::Call& call) {
  auto boot = [](const auto& b) {
    return "boot " + std::to_string(b.drive()) + " " + std::to_string(b.head()) + " " +
           std::to_string(b.cylinder()) + " " + std::to_string(b.sector()) + " " +
           std::to_string(b.boot_type());
  };
  switch (call.call_case()) {
    case nv::Call::kScanFile:
      return call.scan_file().path() + " (remote)";
    case nv::Call::kScanBoot:
      return boot(call.scan_boot()) + " (remote)";
    case nv::Call::kScanBootLba:
      return boot(call.scan_boot_lba()) + " " + std::to_string(call.scan_boot_lba().lbaoffset_low()) +
             " " + std::to_string(call.scan_boot_lba().lbaoffset_high()) + " (remote)";
    case nv::Call::kScanMemory:
      return "memory (remote)";
    case nv::Call::kScanSparseFile:
      return call.scan_sparse_file().id() + " (" + call.scan_sparse_file().orig_path() + ")";
    case nv::Call::kScanSparseFileParted:
      return call.scan_sparse_file_parted().id() + " (" +
             call.scan_sparse_file_parted().orig_path() + ")";
    default:
      return {};
  }
}

nv_remote_scan_t::nv_remote_scan_t(nv_daemon_t& daemon, nv_fork_server_t& server,
                                   const se::MasterMessage& message)
    : daemon_(daemon),
      server_(server),
      call_(message.call()),
      environment_(message.environment()),
      supported_(message.callbacks()),
      object_name_(object_name(message.call())),
      info_timer_(daemon.io()) {
  // Options are set only where a sparse sub-job is created, so an interval taken from them implies
  // that sparse_ exists; send_info relies on this when it uses the sub-job's builder. No
  // shared_ptr owns this object during construction, so shared_from_this cannot be used here and
  // the timer has to wait for run.
  const nv::ScanOptions* options = nullptr;
  if (call_.has_scan_sparse_file()) {
    sparse_ = nv_sparse_scan_t::create(daemon, server, *this, call_.scan_sparse_file(),
                                       environment_, supported_);
    options = &call_.scan_sparse_file().scan_options();
  } else if (call_.has_scan_sparse_file_parted()) {
    sparse_ = nv_sparse_scan_parted_t::create(daemon, server, *this,
                                              call_.scan_sparse_file_parted(), environment_,
                                              supported_);
    options = &call_.scan_sparse_file_parted().scan_options();
  }
  if (sparse_) sparse_->set_client(client_of(message));
  if (options != nullptr && options->has_info_interval_ms())
    info_interval_ = options->info_interval_ms();
}

void nv_remote_scan_t::run() {
  NV_LOG(debug, "Remote scan: run");
  nv_kernel_t& kernel = daemon_.kernel();
  kernel.engine().set_trace(daemon_.shell_trace());
  kernel.engine().init_engine(io_mode_t::forwarding);
  if (call_.has_scan_file()) {
    NV_LOG(info, "ScanFile " + nv_unit_base_t::quoted(call_.scan_file().path()));
  } else if (!object_name_.empty() && !sparse_) {
    NV_LOG(info, "Scan " + object_name_);
  }
  // Posted rather than called, because the timer belongs to the io context and this is the scanner
  // thread.
  if (info_interval_ > 0)
    boost::asio::post(daemon_.io(), [self = shared_from_this()] { self->arm_info(); });
  if (sparse_) {
    // The sub-job sends its own results.
    sparse_->run();
    return;
  }
  nv::CallResult result;
  {
    // The shell is confined to this block, so it is destroyed before the final result is posted
    // and the server is told that the job has finished.
    nv_remote_shell_t shell(*this, supported_);
    uint32_t drive = call_.has_scan_boot()       ? call_.scan_boot().drive()
                     : call_.has_scan_boot_lba() ? call_.scan_boot_lba().drive()
                                                 : 0;
    if (call_.has_scan_boot() || call_.has_scan_boot_lba()) {
      // The sector size of the drive comes from the client; whether it
      // answers does not matter here.
      uint32_t heads = 0, cylinders = 0, sectors = 0, sector_size = 0;
      try {
        shell.get_disk_info(drive, &heads, &cylinders, &sectors, &sector_size);
      } catch (const std::exception& e) {
        NV_LOG(debug, std::string("Remote scan: disk information: ") + e.what());
      }
    }
    result = execute_top_level();
    // The walk starts only if the engine reports an archive. kFailure is excluded separately, so a
    // failed scan starts no walk whatever bits that value has.
    if (call_.has_scan_file() && (result.return_value() & engine_status::archive) != 0 &&
        result.return_value() != nivex::kFailure) {
      // The client walks the archive with nested calls until it closes the
      // last level it opened.
      walk_over_ = false;
      do {
        // Each turn sends the previous result and then waits for the next call. The result of the
        // close that ends the walk is not sent here: it leaves the loop and goes out below as the
        // final one.
        send_result(result, false);
        result = execute_nested();
      } while (!walk_over_);
    }
    end_scan_cleanup();
  }
  send_result(result, true);
}

nv::CallResult nv_remote_scan_t::execute_top_level() {
  nv_engine_api_t& engine = daemon_.kernel().engine();
  nv::CallResult result;
  // Stays kFailure for a call that cannot start a job, so the client still gets a final answer.
  uint32_t rc = nivex::kFailure;
  switch (call_.call_case()) {
    case nv::Call::kScanFile: {
      const nv::ScanFile& c = call_.scan_file();
      // The added zero byte counts in the string's size, so it is copied and the engine sees a
      // terminated path.
      auto path = engine_bytes(c.path() + '\0');
      rc = engine.scan_file(c.cure(), c.heuristic_analysis(), reinterpret_cast<char*>(path.data()),
                            c.size());
      break;
    }
    case nv::Call::kScanBoot: {
      const nv::ScanBoot& c = call_.scan_boot();
      // The engine gets a bare pointer without a length, so a shorter buffer from the client is
      // padded to the full size the engine reads.
      auto buffer = engine_bytes(c.boot_buffer(), kBootBufferSize);
      rc = engine.scan_boot(c.cure(), c.heuristic_analysis(), buffer.data(), c.drive(), c.head(),
                            c.cylinder(), c.sector(), c.boot_type());
      break;
    }
    case nv::Call::kScanBootLba: {
      const nv::ScanBootLba& c = call_.scan_boot_lba();
      auto buffer = engine_bytes(c.boot_buffer());
      rc = engine.scan_boot_lba(c.cure(), c.heuristic_analysis(), buffer, c.drive(), c.head(),
                                c.cylinder(), c.sector(), c.boot_type(), c.lbaoffset_low(),
                                c.lbaoffset_high());
      break;
    }
    case nv::Call::kGetEngineVersion:
      rc = engine.get_engine_version();
      break;
    case nv::Call::kGetApiVersion:
      rc = engine.get_api_version();
      break;
    case nv::Call::kScanMemory:
      rc = engine.scan_memory(
          reinterpret_cast<const void*>(static_cast<uintptr_t>(call_.scan_memory().memory_address())));
      break;
    default:
      // Not a call that starts a job: the engine is not asked.
      NV_LOG(warning, "Remote scan: call " + std::to_string(call_.call_case()) + " not supported");
      break;
  }
  result.set_return_value(rc);
  return result;
}

// Takes the next nested call, waiting if none has arrived. The slot is emptied before the call
// runs so that the master can deliver another one, and the lock is released first because the
// engine may call back into send_callback, which takes the same mutex.
nv::CallResult nv_remote_scan_t::execute_nested() {
  nv::Call call;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return pending_call_.has_value(); });
    call = std::move(*pending_call_);
    pending_call_.reset();
  }
  return execute(call);
}

nv::CallResult nv_remote_scan_t::execute(const nv::Call& call) {
  nv_engine_api_t& engine = daemon_.kernel().engine();
  nv::CallResult result;
  switch (call.call_case()) {
    case nv::Call::kUnknownVirusType:
      result.set_return_value(engine.unknown_virus_type());
      break;
    case nv::Call::kGetEngineVersion:
      result.set_return_value(engine.get_engine_version());
      break;
    case nv::Call::kGetApiVersion:
      result.set_return_value(engine.get_api_version());
      break;
    case nv::Call::kLastArchiveName: {
      nv_engine_buffer_t buffer;
      result.set_return_value(engine.last_archive_name(buffer));
      // The length is bounded by the buffer, so a name that fills it without a terminator is still
      // read within its limits.
      result.mutable_last_archive_name()->set_archiver_name(
          std::string(buffer.data(), strnlen(buffer.data(), buffer.size())));
      break;
    }
    case nv::Call::kOpenArchive:
      result.set_return_value(engine.open_archive(call.open_archive().scan_archive()));
      ++open_archives_;
      break;
    case nv::Call::kGetNextFileHeader: {
      // The block is copied into the result whatever the engine returned; the client has to look
      // at the return value before using it.
      nv_archive_item_block_t block = new_archive_item_block();
      result.set_return_value(engine.get_next_file_header(block.get(), call.get_next_file_header().size()));
      info_from(*block, *result.mutable_get_next_file_header()->mutable_archive_info());
      break;
    }
    case nv::Call::kExtractAndTestNextFile: {
      const nv::ExtractAndTestNextFile& c = call.extract_and_test_next_file();
      nv_archive_item_block_t block = block_from(c.archive_info());
      result.set_return_value(engine.extract_and_test_next_file(block.get(), c.heuristic_analysis()));
      info_from(*block, *result.mutable_extract_and_test_next_file()->mutable_archive_info());
      break;
    }
    case nv::Call::kCloseArchive: {
      nv_archive_item_block_t block = block_from(call.close_archive().archive_info());
      result.set_return_value(engine.close_archive(block.get()));
      // Tests the count before lowering it, so only the outermost close ends the walk. With two
      // levels open, the first close sees 2 and leaves 1; the second sees 1, leaves 0 and sets
      // walk_over_.
      if (open_archives_-- == 1) walk_over_ = true;
      break;
    }
    default: {
      auto [rc, name] = engine.get_virus_info();
      result.set_return_value(rc);
      result.mutable_get_virus_info()->set_virus_name(name);
      break;
    }
  }
  return result;
}

// Called on the scanner thread while the engine waits for the client. Until the answer comes, the
// client may send nested calls, which are run here and answered as non-final results. Such a call
// can trigger a further callback and so a second send_callback on the same stack; answers carry no
// match to their request here, so the innermost one takes the first to arrive.
nv::CallbackResult nv_remote_scan_t::send_callback(const nv::Callback& callback) {
  se::ForkMessage message;
  message.set_tag(se::ForkMessage::CALLBACK_REQUEST);
  *message.mutable_callback() = callback;
  boost::asio::post(daemon_.io(), [self = shared_from_this(), message = std::move(message)] {
    self->server_.send_to_master(message);
  });
  std::unique_lock<std::mutex> lock(mutex_);
  while (!callback_result_) {
    if (pending_call_) {
      // Must be unlocked, since execute_nested locks the mutex itself and on_master_message needs
      // it to deliver answers while the engine runs.
      lock.unlock();
      send_result(execute_nested(), false);
      lock.lock();
    } else {
      changed_.wait(lock);
    }
  }
  nv::CallbackResult result = std::move(*callback_result_);
  // Emptied so that the next callback waits for its own answer and on_master_message accepts it.
  callback_result_.reset();
  return result;
}

// Each slot holds one message. A second one arriving before the scanner thread has taken the first
// throws instead of overwriting it. A message without usable content still wakes the waiter, which
// finds its slot empty and waits again.
void nv_remote_scan_t::on_master_message(const se::MasterMessage& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (message.tag() == se::MasterMessage::CALLBACK_RESULT) {
    if (callback_result_) throw boost::system::system_error(make_error_code(EC_UNEXPECTED_MESSAGE));
    // A result without a value leaves the slot empty.
    if (message.has_callback_result() && message.callback_result().has_return_value())
      callback_result_ = message.callback_result();
  } else {
    if (pending_call_) throw boost::system::system_error(make_error_code(EC_UNEXPECTED_MESSAGE));
    if (message.call().call_case() != nv::Call::CALL_NOT_SET) pending_call_ = message.call();
  }
  changed_.notify_all();
}

void nv_remote_scan_t::send_result(const nv::CallResult& result, bool final) {
  // The result is captured by value because the caller's copy may be gone when the handler runs.
  // For the final one, the send comes before job_finished, so the client's answer is handed over
  // before the server moves on.
  boost::asio::post(daemon_.io(), [self = shared_from_this(), result, final] {
    NV_LOG(debug, std::string("Remote scan: ") + (final ? "final" : "reporting"));
    se::ForkMessage message;
    message.set_tag(se::ForkMessage::CALL_RESULT);
    *message.mutable_call_result() = result;
    if (final) message.set_final(true);
    self->server_.send_to_master(message);
    if (final) self->server_.job_finished();
  });
}

void nv_remote_scan_t::arm_info() {
  info_timer_.expires_after(std::chrono::milliseconds(info_interval_));
  info_timer_.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->send_info(ec); });
}

void nv_remote_scan_t::send_info(const boost::system::error_code& ec) {
  // Returning without re-arming ends the chain of progress messages, either on a timer error or
  // once the sub-job's report is finished.
  if (ec || sparse_->builder().finished()) return;
  se::ForkMessage message;
  message.set_tag(se::ForkMessage::SCAN_FILE_INFO);
  *message.mutable_scan_info() = sparse_->builder().progress_info();
  server_.send_to_master(message);
  arm_info();
}

}  // namespace nv
