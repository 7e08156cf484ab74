/*
 * Runs a four-state machine that opens the engine, feeds it virus bases and publishes the outcome.
 * Setting a base directory switches the state to loading and starts a thread on full_load or
 * reload, which posts its result code to the event loop. There complete_base_load joins the
 * thread, applies what was held back, and either starts another round or refreshes the stamps and
 * emits info_changed_. The state keeps the two threads apart: during loading the setters hold
 * their changes back and fill_app_info leaves the base list alone. An engine must be open before a
 * base directory has any effect.
 */
#include "engine/kernel.h"

#include <pthread.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <utility>

#include "common/error.h"
#include "common/log.h"
#include "engine/callbacks.h"
#include "engine/engine_memory.h"
#include "engine/vdb_fingerprint.h"

namespace nv {
namespace {

namespace fs = boost::filesystem;

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Wraps a code in a std::exception, so that a throw inside full_load or reload reaches the handler
// that logs exception text; a bare ErrorCode is caught by a separate handler there.
boost::system::system_error failure(ErrorCode code) {
  return boost::system::system_error(make_error_code(code));
}
boost::system::system_error failure(engine_errc code) {
  return boost::system::system_error(make_error_code(code));
}

template <size_t N>
std::string hex_text(const std::array<unsigned char, N>& bytes, const char* digits) {
  // The digit string decides the letter case and must hold 16 characters. With lower-case digits
  // the byte 0xAF gives digits[10] and digits[15], that is "af".
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

struct load_error_t {
  const char* name;
  ErrorCode result;
};

// The engine's load error codes; anything past the table is unexpected.
load_error_t load_error(uint32_t code) {
  // The row number is the engine's code, so the order must not change: code 2 finds ERR_CORRUPTED
  // and EC_BASE_CORRUPTED. Code 7 is the first one past the end.
  static const load_error_t table[] = {
      {"ALL_OK", EC_OK},
      {"ERR_NOMEM", EC_NO_MEMORY},
      {"ERR_CORRUPTED", EC_BASE_CORRUPTED},
      {"ERR_IO", EC_IO_ERROR},
      {"UNEXPECTED", EC_UNEXPECTED_ERROR},
      {"ERR_OLDVER", EC_OLD_BASE_VERSION},
      {"EMPTY_BASE", EC_EMPTY_BASE},
  };
  if (code < std::size(table)) return table[code];
  return {"UNEXPECTED", EC_UNEXPECTED_ERROR};
}

// "  name.vdb 07.00 <md5> 2024/01/31 12:00,       5 records"
std::string base_line(const nv_base_record_t& base) {
  char head[64 + 4096];
  const std::string name = fs::path(base.path).filename().string();
  // The version is one number whose last two decimal digits are the minor part: 705 prints as
  // 07.05. A file name too long for the buffer is cut by snprintf.
  std::snprintf(head, sizeof head, "%12s %02u.%02u", name.c_str(), base.version / 100u,
                base.version % 100u);
  const time_t stamp = static_cast<time_t>(base.timestamp);
  struct tm local {};
  // Stays an empty string when the timestamp cannot be converted to local time, so the line is
  // still printed, without a date.
  char date[32] = "";
  if (::localtime_r(&stamp, &local) != nullptr)
    std::strftime(date, sizeof date, "%Y/%m/%d %H:%M", &local);
  char tail[64];
  std::snprintf(tail, sizeof tail, "%s, %7u record%s", date, base.virus_records,
                base.virus_records == 1 ? "" : "s");
  return std::string(head) + " " + hex_text(base.md5, "0123456789abcdef") + " " + tail;
}

// The header of path, or false after a Warning: such a file is skipped.
bool read_header(const std::string& path, nv_base_record_t& record) {
  try {
    record = read_base_file(path);
    return true;
  } catch (const std::exception& e) {
    NV_LOG(warning, "Virus base: " + quoted(path) + ": " + log_text(e));
  }
  return false;
}

}  // namespace

nv_kernel_t::nv_kernel_t(boost::asio::io_context& io) : io_(io) {}

nv_kernel_t::~nv_kernel_t() {
  // The thread's procedure uses the members of this object, so it has to end before they are
  // destroyed. A Boost interrupt only acts at interruption points; code that reaches none runs to
  // its end while join waits.
  if (loading_thread_.joinable()) {
    try {
      loading_thread_.interrupt();
      loading_thread_.join();
    } catch (const std::exception& e) {
      NV_LOG(debug, std::string("Core engine: destructor: ") + log_text(e));
    }
  }
  // Comes after the join, because a running load may still use the directory. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  if (!temp_dir_.empty()) {
    boost::system::error_code ignored;
    fs::remove_all(temp_dir_, ignored);
  }
}

// The loading thread reads the trace flag and the temporary-file mask while
// it runs the engine, so a reconfiguration during a load keeps both for its
// end, as it keeps a new engine or base directory.
void nv_kernel_t::set_shell_trace(bool flag) {
  if (state_ == state_t::loading)
    pending_trace_ = flag;
  else
    api_.set_trace(flag);
}

void nv_kernel_t::set_temp_dir(const fs::path& path) {
  boost::system::error_code ec;
  // Done at once even during a load, so that a bad path is reported to the caller of this request
  // and not later, when the load completes.
  fs::create_directories(path, ec);
  if (ec) {
    NV_LOG(error, "Tmp directory creation: " + quoted(path.string()) + ": " + ec.message());
    throw EC_BAD_CONFIG;
  }
  if (state_ == state_t::loading)
    pending_temp_dir_ = path;
  else
    use_temp_dir(path);
}

void nv_kernel_t::use_temp_dir(const fs::path& path) {
  // The six X characters are the template that mkostemp in open_temp_file replaces: the directory
  // /var/x gives the mask /var/x/XXXXXX.
  set_temp_mask((path / "XXXXXX").string());
  temp_dir_ = path;
}

void nv_kernel_t::clean_temp_dir() {
  if (temp_dir_.empty()) return;
  boost::system::error_code ec;
  for (fs::directory_iterator it(temp_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    // Sub-directories too: the next scan starts in an empty directory.
    boost::system::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

void nv_kernel_t::load_engine() {
  NV_LOG(debug, "Core engine load " + quoted(engine_path_));
  try {
    struct stat st {};
    if (::stat(engine_path_.c_str(), &st) != 0) throw_errno("stat");
    // Taken before the engine is opened. If the file is replaced between the two steps, the stored
    // identity is the old one, and the next set_core_engine sees a change and loads again instead
    // of keeping a stale engine.
    engine_identity_ = file_identity(st);
    api_.open_engine(engine_path_, io_mode_);
    const uint32_t number = api_.get_engine_version();
    const uint32_t api = api_.get_api_version();
    std::string version = api_.loader_version();
    // The API version packs the major number in the upper 16 bits and the minor in the lower 16:
    // 0x00030001 prints as 3.1.
    NV_LOG(notice, "Core engine " + version + " (" + std::to_string(number) + ") API " +
                       std::to_string(api >> 16) + "." + std::to_string(api & 0xFFFF) +
                       ", shell API 2.2");
    {
      // On a reload this runs on the loading thread while fill_app_info may be copying the string
      // on the event-loop thread.
      std::lock_guard lock(info_mutex_);
      component_.engine_version = std::move(version);
    }
    // Checked after the notice, so the log shows which version was refused. The exception is
    // caught just below and leaves this method as EC_NO_CORE_ENGINE, like any other failure here.
    if (api != nivex::kApiVersion) throw failure(engine_errc::api_version_mismatch);
    set_no_zero(api_.get_ext_info_nozero_memory() == 1);
    return;
  } catch (const fs::filesystem_error& e) {
    // A filesystem_error carries its paths in its own text, so the engine path is added only in
    // the general handler below.
    NV_LOG(error, std::string("Core engine: ") + log_text(e));
  } catch (const std::exception& e) {
    NV_LOG(error, std::string("Core engine: ") + log_text(e) + ": " + quoted(engine_path_));
  }
  throw EC_NO_CORE_ENGINE;
}

void nv_kernel_t::unload_engine() {
  NV_LOG(debug, "Core engine unload");
  api_.unload_engine();
}

void nv_kernel_t::unload_bases() {
  NV_LOG(debug, "Virus base unload");
  // The records are dropped only once the engine has confirmed the unload; on failure bases_ still
  // describes what the engine holds.
  if (api_.unload_bases() == nivex::kFailure) throw failure(engine_errc::cannot_unload_bases);
  bases_.clear();
}

void nv_kernel_t::end_base_load() {
  NV_LOG(debug, "End virus database load");
  api_.end_load_bases();
}

void nv_kernel_t::set_core_engine(const std::string& path, io_mode_t io_mode) {
  switch (state_) {
    case state_t::loading:
      // A later request during the same load overwrites an earlier one, so only the last engine
      // asked for is opened.
      pending_engine_.emplace(path, io_mode);
      return;
    case state_t::engine_only:
    case state_t::ready:
      // Same I/O mode and unchanged file: the loaded bases stay and nothing is done. A new mode
      // alone forces a reload, since the mode is handed over when the engine is opened.
      if (io_mode == io_mode_ && !file_changed(engine_identity_, path)) return;
      unload_bases();
      unload_engine();
      // Set before load_engine runs, so that an exception from it leaves no_engine and not a state
      // that promises a loaded engine.
      state_ = state_t::no_engine;
      break;
    case state_t::no_engine:
      break;
  }
  engine_path_ = path;
  io_mode_ = io_mode;
  load_engine();
  state_ = state_t::engine_only;
}

void nv_kernel_t::set_virus_base_dir(const std::string& dir) {
  switch (state_) {
    case state_t::engine_only:
      execute_base_load(dir, &nv_kernel_t::full_load);
      return;
    case state_t::ready:
      execute_base_load(dir, &nv_kernel_t::reload);
      return;
    case state_t::loading:
      pending_base_dir_ = dir;
      return;
    case state_t::no_engine:
      // Without an engine the request is dropped, not stored; the caller has to repeat it after
      // set_core_engine has succeeded.
      return;
  }
}

void nv_kernel_t::execute_base_load(const std::string& dir, procedure_t procedure) {
  // Has to precede the start of the thread: from here on requests are queued, and full_load or
  // reload may change bases_ without a lock.
  state_ = state_t::loading;
  base_dir_ = dir;
  load_start_ = std::chrono::steady_clock::now();
  // The daemon's signals are the event loop's: one that came to the loading
  // thread after the loop stopped taking them would end the process. The
  // thread starts with the mask of its creator, so it is blocked here, before
  // the thread exists; blocking it in the thread would leave a window.
  sigset_t daemon_signals, before;
  sigemptyset(&daemon_signals);
  for (int sig : {SIGHUP, SIGUSR1, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&daemon_signals, sig);
  pthread_sigmask(SIG_BLOCK, &daemon_signals, &before);
  try {
    // The previous thread was joined in complete_base_load, so no running thread is replaced here.
    // The procedures return a code instead of throwing, because an exception leaving a thread
    // function would end the process.
    loading_thread_ = boost::thread([this, procedure] {
      const uint32_t code = (this->*procedure)();
      // The event loop outlives this object's handlers: the destructor joins
      // this thread, and an unrun handler is destroyed with the loop.
      boost::asio::post(io_, [this, code] { complete_base_load(code); });
    });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void nv_kernel_t::complete_base_load(uint32_t code) {
  // Posting this handler was the thread's last act, so the wait is short. After it the engine and
  // the base list belong to the event-loop thread again.
  loading_thread_.join();
  // The loading thread is gone: what waited for it takes effect.
  if (pending_trace_) api_.set_trace(*std::exchange(pending_trace_, std::nullopt));
  if (pending_temp_dir_) use_temp_dir(*std::exchange(pending_temp_dir_, std::nullopt));
  if (code != 0) throw static_cast<ErrorCode>(code);
  after_base_load();
  state_ = state_t::ready;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - load_start_);
  NV_LOG(debug, "Virus base load time: " + std::to_string(elapsed.count()) + " ms");
  if (pending_engine_) {
    // Copied before the reset, which destroys the stored pair. The state is already ready at this
    // point, otherwise set_core_engine would just queue the request again.
    const auto [path, mode] = *pending_engine_;
    pending_engine_.reset();
    set_core_engine(path, mode);
    // A replaced engine has no bases, so the current directory is loaded again unless another one
    // is waiting. If the engine turned out unchanged, the state is still ready and this becomes a
    // reload.
    if (!pending_base_dir_) pending_base_dir_ = base_dir_;
  }
  if (pending_base_dir_) {
    const std::string dir = *pending_base_dir_;
    pending_base_dir_.reset();
    set_virus_base_dir(dir);
    // Another load has started, so its own completion computes the fingerprint and emits the
    // signal; listeners are not told about the intermediate set.
    return;
  }
  const md5_digest_t fingerprint = core_fingerprint(component_.engine_version, bases_);
  if (fingerprint != component_.core_fingerprint) {
    component_.core_fingerprint = fingerprint;
    NV_LOG(debug, "Core fingerprint: " + hex_text(fingerprint, "0123456789ABCDEF"));
  }
  uint64_t stamp = 0;
  // The newest base dates the whole set: timestamps 100, 300 and 200 give 300. Bases that failed
  // to load count too.
  for (const nv_base_record_t& base : bases_) stamp = std::max(stamp, base.timestamp);
  component_.base_stamp = stamp;
  info_changed_();
}

std::vector<std::string> nv_kernel_t::list_bases() const {
  std::vector<std::string> files;
  // The throwing form is used on purpose of the callers: an unreadable directory becomes an
  // exception that full_load and reload turn into a code. Entries come in no particular order, the
  // extension match is case-sensitive, and a link to a regular file is accepted.
  for (fs::directory_iterator it(base_dir_), end; it != end; ++it) {
    if (it->path().extension() == ".vdb" && fs::is_regular_file(it->status()))
      files.push_back(it->path().string());
  }
  return files;
}

void nv_kernel_t::load_one(nv_base_record_t& record) {
  // The engine takes a mutable, zero-terminated path, so it gets its own copy and the terminator
  // is added by hand.
  nv_engine_buffer_t path(record.path.begin(), record.path.end());
  path.push_back('\0');
  const uint32_t result = api_.load_base(path.data());
  // The result is a record count when positive. Read as signed, 0xFFFFFFFF is -1, so it counts as
  // a failure together with 0 instead of as four billion records.
  if (static_cast<int32_t>(result) < 1) {
    const uint32_t code = api_.get_ext_info_lasterror();
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    NV_LOG(error, "Virus base " + quoted(record.path) +
                      ": load result=" + std::to_string(static_cast<int32_t>(result)) + " code=0x" +
                      hex + " " + load_error(code).name);
    // A failed base stays in the list with zero records, so it adds nothing to the total but its
    // error is still reported to clients.
    record.virus_records = 0;
    record.load_error = code;
    return;
  }
  record.virus_records = result;
  record.load_error = 0;
  NV_LOG(notice, base_line(record));
}

void nv_kernel_t::load_all(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    nv_base_record_t record;
    if (!read_header(file, record)) continue;
    load_one(record);
    bases_.push_back(std::move(record));
    // Each base must have the version of the first one; with 700, 700, 701 the third throws. The
    // check follows the push, so bases_ then still lists what was handed to the engine.
    if (bases_.back().version != bases_.front().version) throw failure(EC_INVALID_BASE_SET);
  }
  // Closes the sequence of load_base calls once, after the last file. It is skipped when no header
  // could be read and the engine was given nothing.
  if (!bases_.empty()) end_base_load();
}

void nv_kernel_t::read_fingerprint() {
  vdb_fingerprint_ = read_vdb_fingerprint(base_dir_);
  if (vdb_fingerprint_) {
    NV_LOG(debug, "VDB fingerprint: " + std::to_string(*vdb_fingerprint_));
  }
}

uint64_t nv_kernel_t::total_records() const {
  uint64_t total = 0;
  for (const nv_base_record_t& base : bases_) total += base.virus_records;
  return total;
}

uint32_t nv_kernel_t::full_load() {
  try {
    NV_LOG(notice, "Loading bases from " + base_dir_);
    load_all(list_bases());
    read_fingerprint();
    const uint64_t total = total_records();
    component_.virus_records = total;
    // An empty directory, and one where every base failed, both end here; one base with records is
    // enough to go on.
    if (total == 0) throw failure(EC_NO_VIRUS_BASES);
    size_t loaded = 0;
    for (const nv_base_record_t& base : bases_) loaded += base.load_error == 0 ? 1 : 0;
    NV_LOG(notice, "Using " + std::to_string(total) + " virus records in " +
                       std::to_string(loaded) + " loaded bases");
    return 0;
  } catch (ErrorCode code) {
    NV_LOG(error, "Virus bases load: " + error_display_name(code));
    return code;
  } catch (const std::exception& e) {
    NV_LOG(error, std::string("Virus bases load: ") + log_text(e));
    return exception_error_code(e);
  }
}

uint32_t nv_kernel_t::reload() {
  try {
    NV_LOG(debug, "Virus base reload " + quoted(base_dir_));
    // Listed before anything is unloaded, so an unreadable directory fails the reload with the old
    // bases still in the engine.
    const std::vector<std::string> files = list_bases();
    if (!incremental_update(files)) {
      NV_LOG(debug, "Incremental update not allowed, perform full reload");
      unload_bases();
      // The engine can be replaced only after its bases are gone. load_engine reopens the same
      // path in the same I/O mode and may throw a bare ErrorCode, which the first handler below
      // returns.
      if (api_.needs_engine_reload() == 1) {
        unload_engine();
        load_engine();
      }
      load_all(files);
    }
    read_fingerprint();
    const uint64_t total = total_records();
    component_.virus_records = total;
    if (total == 0) throw failure(EC_NO_VIRUS_BASES);
    NV_LOG(notice, "After reload " + std::to_string(total) + " virus records");
    return 0;
  } catch (ErrorCode code) {
    NV_LOG(error, "Virus bases reload: " + error_display_name(code));
    return code;
  } catch (const std::exception& e) {
    NV_LOG(error, std::string("Virus bases reload: ") + log_text(e));
    return exception_error_code(e);
  }
}

bool nv_kernel_t::incremental_update(const std::vector<std::string>& files) {
  // Holds the loaded bases not yet matched to a file. With a, b loaded and b, c on disk, b is
  // struck off, c is queued and a is left over, which calls for a full reload. Bases that failed
  // last time are not entered, so they are tried again as new files.
  std::map<std::string, size_t> loaded;
  for (size_t i = 0; i < bases_.size(); ++i) {
    if (bases_[i].load_error == 0) loaded.emplace(bases_[i].path, i);
  }
  std::vector<nv_base_record_t> kept;
  std::vector<nv_base_record_t> queued;
  for (const std::string& file : files) {
    const auto known = loaded.find(file);
    if (known != loaded.end() && !file_changed(bases_[known->second].identity, file)) {
      kept.push_back(bases_[known->second]);
      loaded.erase(known);
      continue;
    }
    nv_base_record_t record;
    if (read_header(file, record)) {
      // No base list has been changed and nothing unloaded yet, so returning false leaves the full
      // reload an intact starting point. A base of another version cannot join the set already
      // loaded.
      if (record.full_reload || bases_.empty() || record.version != bases_.front().version)
        return false;
      queued.push_back(std::move(record));
    } else if (known != loaded.end()) {
      // A loaded base became unreadable: the engine cannot drop one base, so
      // only a full reload makes its signatures go with it.
      return false;
    }
    if (known != loaded.end()) loaded.erase(known);
  }
  // What remains was loaded but has vanished from the directory.
  if (!loaded.empty()) return false;
  if (queued.empty()) return true;
  if (api_.needs_engine_reload() == 1) return false;
  // From here on the update is committed. The old record of a changed file is not among the kept
  // ones, so the record queued for it takes its place without a duplicate.
  bases_ = std::move(kept);
  for (nv_base_record_t& record : queued) {
    load_one(record);
    bases_.push_back(std::move(record));
  }
  end_base_load();
  return true;
}

void nv_kernel_t::fill_app_info(SEAppInfo& info) const {
  // The message may be a reused one, so the fields are emptied first; otherwise an early return
  // below would leave the previous engine's data in it.
  info.clear_core_engine_version();
  info.clear_virus_base();
  info.clear_base_stamp();
  info.clear_core_fingerprint();
  info.clear_api_version();
  info.clear_vdb_fingerprint();
  if (state_ == state_t::no_engine) return;
  {
    std::lock_guard lock(info_mutex_);
    info.set_core_engine_version(component_.engine_version);
  }
  // Outside ready the base list is empty or in use by the loading thread, so only the engine
  // version is given. This is also why the loop below needs no lock.
  if (state_ != state_t::ready) return;
  for (const nv_base_record_t& base : bases_) {
    SEVirusBase* out = info.add_virus_base();
    out->set_path(base.path);
    out->set_virus_records(base.virus_records);
    out->set_version(base.version);
    out->set_order(base.order);
    out->set_type(base.type);
    out->set_timestamp(base.timestamp);
    out->set_md5(base.md5.data(), base.md5.size());
    out->set_sha1(base.sha1.data(), base.sha1.size());
    out->set_load_result(load_error(base.load_error).result);
  }
  if (component_.base_stamp != 0) info.set_base_stamp(component_.base_stamp);
  info.set_core_fingerprint(component_.core_fingerprint.data(), component_.core_fingerprint.size());
  info.set_api_version(nivex::kApiVersion);
  if (vdb_fingerprint_) info.set_vdb_fingerprint(*vdb_fingerprint_);
}

}  // namespace nv
