/*
 * Collects the results of a scan through public methods that pass the work to do_ hooks. Setters
 * hand their hook to locked(), while the longer methods take lock_ themselves and then call
 * private helpers that expect it to be held. finish() or abort() ends the collecting: the first of
 * them takes the lock, keeps it in final_lock_ and records the CPU time used since construction.
 * Calls that need the lock then wait until final_lock_ lets go.
 */
#include "units/basic_digest.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <exception>

#include "common/error.h"
#include "common/log.h"
#include "scan_report.pb.h"

namespace nv {
namespace {

// Whole microseconds, so that differences are exact until they are turned into seconds.
struct cpu_times_t {
  int64_t user_us;
  int64_t system_us;
};

// For example, 2 s and 500000 us give 2500000. Widening before the multiplication avoids overflow
// where time_t is narrow.
int64_t microseconds(const timeval& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000 + static_cast<int64_t>(t.tv_usec);
}

// The process's CPU times, or nothing after a Warning line.
std::optional<cpu_times_t> process_cpu_times() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0)
    return cpu_times_t{microseconds(usage.ru_utime), microseconds(usage.ru_stime)};
  // Thrown and caught on the spot to obtain the error's log text. A failed reading costs only the
  // CPU figures, not the scan.
  try {
    throw_errno("getrusage");
  } catch (const std::exception& e) {
    NV_LOG(warning, log_text(e));
  }
  return std::nullopt;
}

// "2022-Oct-24 18:38:05.123456"; the fraction only when it is not zero.
std::string local_time_text() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  tm local{};
  time_t seconds = now.tv_sec;
  // A time that cannot be converted still leaves the log line usable.
  if (::localtime_r(&seconds, &local) == nullptr) return "?";
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  // The month comes from the table and not from strftime, so the text does not depend on the
  // locale.
  int n = std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", local.tm_year + 1900,
                        kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec);
  // snprintf returns the length it wanted, so the fraction is added only if the first part fitted.
  // The padding keeps the digits in place: 1234 us becomes ".001234".
  if (now.tv_usec != 0 && n > 0 && static_cast<size_t>(n) < sizeof text)
    std::snprintf(text + n, sizeof text - n, ".%06ld", static_cast<long>(now.tv_usec));
  return text;
}

const char* kind_prefix(nv_log_kind_t kind) {
  switch (kind) {
    case nv_log_kind_t::trace:
      return "D: ";
    case nv_log_kind_t::error:
      return "E: ";
  }
  // Reached only by a value outside the two kinds above.
  return "?: ";
}

std::string seconds_text(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

}  // namespace

// Ownership is a flag, not a locked mutex: mutex_ is held just long enough to change held_. So the
// lock can be kept for long and is not tied to the thread that took it. It is not recursive; a
// holder that locks again waits for itself.
void nv_basic_digest_t::lock_t::lock() {
  std::unique_lock<std::mutex> guard(mutex_);
  released_.wait(guard, [this] { return !held_; });
  held_ = true;
}

void nv_basic_digest_t::lock_t::unlock() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ = false;
  }
  // One waiter is enough, since only one can take the lock. Notifying after mutex_ is free spares
  // it from blocking on that mutex as it wakes.
  released_.notify_one();
}

nv_basic_digest_t::nv_basic_digest_t(bool trace) : trace_(trace) {
  // Without a reading the start values stay as they were, and record_cpu_times() reports only
  // those that are set.
  if (auto times = process_cpu_times()) {
    user_start_ = times->user_us;
    system_start_ = times->system_us;
  }
}

void nv_basic_digest_t::set_size(uint64_t size) {
  locked([&] { do_set_size(size); });
}
void nv_basic_digest_t::set_sizes(uint64_t size, uint64_t compressed_size) {
  locked([&] { do_set_sizes(size, compressed_size); });
}
void nv_basic_digest_t::set_new_path(const char* path) {
  locked([&] { do_set_new_path(path); });
}
void nv_basic_digest_t::enter_item(const char* name) {
  locked([&] { do_enter_item(name); });
}
bool nv_basic_digest_t::enter_container() {
  return locked([&] { return do_enter_container(); });
}
void nv_basic_digest_t::leave_container() {
  locked([&] { do_leave_container(); });
}
void nv_basic_digest_t::restart_object(const char* object) {
  locked([&] { do_restart_object(object); });
}
void nv_basic_digest_t::set_heuristic_analysis(bool flag) {
  locked([&] { do_set_heuristic_analysis(flag); });
}
void nv_basic_digest_t::add_virus(const std::string& name, int virus_type) {
  locked([&] { do_add_virus(name, virus_type); });
}
void nv_basic_digest_t::add_packer(const char* name, uint32_t code) {
  locked([&] { do_add_packer(name, code); });
}
void nv_basic_digest_t::set_archive(const char* name, int archive_type, uint32_t code) {
  locked([&] { do_set_archive(name, archive_type, code); });
}
void nv_basic_digest_t::mark_cured() {
  locked([&] { do_mark_cured(); });
}
void nv_basic_digest_t::mark_deleted() {
  locked([&] { do_mark_deleted(); });
}
bool nv_basic_digest_t::is_archive() {
  return locked([&] { return do_is_archive(); });
}
void nv_basic_digest_t::set_error(int code) {
  locked([&] { apply_error_rule(code); });
}

// Marks the digest aborted but leaves it open, so further results can still be added; abort() also
// closes it.
void nv_basic_digest_t::fail(int code) {
  std::lock_guard<lock_t> lock(lock_);
  apply_error_rule(code);
  aborted_ = true;
}

void nv_basic_digest_t::log(nv_log_kind_t kind, const std::string& text) {
  std::lock_guard<lock_t> lock(lock_);
  add_log_line(kind, text);
}

void nv_basic_digest_t::set_inode_info(InodeInfo& info) {
  std::lock_guard<lock_t> lock(lock_);
  // The caller's message receives the previous contents in exchange, so it must not be relied on
  // afterwards.
  inode_info_.Swap(&info);
}

void nv_basic_digest_t::finish() {
  // A second call has to return here, because taking the lock again would wait for the one
  // final_lock_ already holds. The same test makes abort() after finish() do nothing, and the
  // reverse.
  if (finished_) return;
  take_final_lock();
  record_cpu_times();
}

void nv_basic_digest_t::abort(int code) {
  if (finished_) return;
  take_final_lock();
  // Called directly because the lock is now held; set_error() would try to take it again.
  apply_error_rule(code);
  aborted_ = true;
  record_cpu_times();
}

se::ScanFileInfo nv_basic_digest_t::progress_info() {
  std::lock_guard<lock_t> lock(lock_);
  se::ScanFileInfo info;
  for (auto& name : do_item_path()) info.add_object(std::move(name));
  return info;
}

InodeInfo nv_basic_digest_t::take_inode_info() {
  // Swapping with an empty message also resets the member, so a second call returns an empty one.
  // No lock is taken here, and after finish() one could not be had while final_lock_ holds it.
  InodeInfo out;
  out.Swap(&inode_info_);
  return out;
}

// Size, timestamp and attributes must all be present; a partly filled message counts as none.
bool nv_basic_digest_t::has_inode_info() const {
  return inode_info_.has_size() && inode_info_.has_timestamp() && inode_info_.has_attributes();
}

// Needs the lock held. Two codes first record the limit that was in force, and then the error
// itself is stored.
void nv_basic_digest_t::apply_error_rule(int code) {
  switch (code) {
    case SE_COMPRESSION_LIMIT:
      do_set_compression_ratio(compression_ratio_);
      break;
    case SE_SCAN_TIMEOUT:
      do_set_scan_timeout(scan_timeout_);
      break;
    case SE_CAN_NOT_BE_CURED:
      // Returns without storing anything: failing to cure is no error when no cure was asked for.
      if (!cure_requested_) return;
      break;
    default:
      break;
  }
  do_store_error(code);
}

// Needs the lock held. A line reads like "E: 2022-Oct-24 18:38:05.123456 text".
void nv_basic_digest_t::add_log_line(nv_log_kind_t kind, const std::string& text) {
  std::string line = kind_prefix(kind);
  line.append(local_time_text()).append(" ").append(text);
  do_add_log(line);
}

void nv_basic_digest_t::take_final_lock() {
  // Assigned to a member so that the lock outlives this function. The flag is set only after the
  // wait, when calls already in progress have finished.
  final_lock_ = std::unique_lock<lock_t>(lock_);
  finished_ = true;
}

// Runs with the final lock held, hence add_log_line() and not log(), which would wait for that
// lock.
void nv_basic_digest_t::record_cpu_times() {
  auto now = process_cpu_times();
  if (!now) return;
  if (user_start_) {
    // Time used by the whole process, all threads included, since construction: from 1000000 to
    // 2500000 us gives 1.5, logged as "1.500000".
    double seconds = static_cast<double>(now->user_us - *user_start_) / 1000000;
    do_set_user_time(seconds);
    if (trace_) add_log_line(nv_log_kind_t::trace, "User time: " + seconds_text(seconds));
  }
  if (system_start_) {
    double seconds = static_cast<double>(now->system_us - *system_start_) / 1000000;
    do_set_system_time(seconds);
    if (trace_) add_log_line(nv_log_kind_t::trace, "System time: " + seconds_text(seconds));
  }
}

}  // namespace nv
