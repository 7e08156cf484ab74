#pragma once
// nv_basic_digest_t: the report builder a scan unit feeds. While the engine
// works, the unit turns its callbacks (a virus, a packer, an archive opened, an
// item entered or left, an error, a cure) into calls here; the job reads the
// progress for its info messages and ends the builder with finish (normal end)
// or abort (time-out), then takes the result out of the concrete builder.
//
// Two threads use a builder: the scan thread (the unit) and the job's
// event-loop thread (progress_info, finish, abort). Every public operation
// but those marked "unlocked" holds lock_ for its whole length. finish and
// abort take the lock for good: a scan thread still inside the engine after
// a time-out blocks at its next call instead of changing a report that has
// already gone; finish and abort come from the job's thread, the builder may
// be destroyed on either. The virtual do_* operations never lock and never
// call the public ones.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote_engine.pb.h"
#include "se_client_ipc.pb.h"

namespace nv {

// The kinds of a report log line.
enum class nv_log_kind_t : int {
  trace = 1,  // an engine call or callback traced; "D: "
  error = 5,  // an error text of the engine host; "E: "
};

// Most containers a report nests; enter_container refuses the next one.
inline constexpr size_t max_report_nesting = 94;

class nv_basic_digest_t {
 public:
  virtual ~nv_basic_digest_t() = default;
  nv_basic_digest_t(const nv_basic_digest_t&) = delete;
  nv_basic_digest_t& operator=(const nv_basic_digest_t&) = delete;

  // Locked forwards to the virtual operations of the same role.
  void set_size(uint64_t size);
  void set_sizes(uint64_t size, uint64_t compressed_size);
  void set_new_path(const char* path);
  void enter_item(const char* name);
  // False from the 95th nested container on; leave_container is still due.
  bool enter_container();
  void leave_container();
  void restart_object(const char* object);
  void set_heuristic_analysis(bool flag);
  void add_virus(const std::string& name, int virus_type);
  void add_packer(const char* name, uint32_t code);
  void set_archive(const char* name, int archive_type, uint32_t code);
  void mark_cured();
  void mark_deleted();
  bool is_archive();

  // The error rule: SE_COMPRESSION_LIMIT and SE_SCAN_TIMEOUT bring their
  // remembered values along, SE_CAN_NOT_BE_CURED counts only when cure was
  // requested, a later error replaces an earlier one on the same report.
  void set_error(int code);
  // set_error and marks the builder aborted: the child must end after reporting.
  void fail(int code);
  // A report log line "D: " / "E: " with the local time, on the root report.
  void log(nv_log_kind_t kind, const std::string& text);
  void set_inode_info(InodeInfo& info);
  // Take the lock for the rest of the builder's life and record the CPU
  // times; abort also applies the error rule for code and marks the builder
  // aborted. A second finish or abort does nothing.
  void finish();
  void abort(int code);
  // The names from the scanned object down to the item being scanned now.
  se::ScanFileInfo progress_info();

  // Unlocked: before the scan starts, or after finish/abort, by the owning
  // job (remember_compression_ratio also by the unit, just before set_error).
  void set_cure_requested(bool flag) { cure_requested_ = flag; }
  void remember_scan_timeout(uint32_t ms) { scan_timeout_ = ms; }
  void remember_compression_ratio(uint32_t ratio) { compression_ratio_ = ratio; }
  bool finished() const { return finished_; }
  bool aborted() const { return aborted_; }
  InodeInfo take_inode_info();
  bool has_inode_info() const;

 protected:
  // trace: finish and abort also log the CPU times into the report.
  explicit nv_basic_digest_t(bool trace);

  virtual void do_set_size(uint64_t size) = 0;
  virtual void do_set_sizes(uint64_t size, uint64_t compressed_size) = 0;
  virtual void do_set_new_path(const char* path) = 0;
  virtual void do_enter_item(const char* name) = 0;
  virtual bool do_enter_container() = 0;
  virtual void do_leave_container() = 0;
  virtual void do_restart_object(const char* object) = 0;
  virtual void do_set_heuristic_analysis(bool flag) = 0;
  virtual void do_set_scan_timeout(uint32_t ms) = 0;
  virtual void do_set_compression_ratio(uint32_t ratio) = 0;
  virtual void do_add_virus(const std::string& name, int virus_type) = 0;
  virtual void do_add_packer(const char* name, uint32_t code) = 0;
  virtual void do_set_archive(const char* name, int archive_type, uint32_t code) = 0;
  virtual void do_store_error(int code) = 0;
  virtual void do_mark_cured() = 0;
  virtual void do_mark_deleted() = 0;
  virtual void do_add_log(const std::string& line) = 0;
  virtual void do_set_user_time(double seconds) = 0;
  virtual void do_set_system_time(double seconds) = 0;
  virtual std::vector<std::string> do_item_path() = 0;
  virtual bool do_is_archive() = 0;

 private:
  // A non-recursive lock that any thread may release: the final lock is
  // taken on the job's thread, but the builder may be destroyed (and the
  // lock released) on whichever thread drops the last reference.
  class lock_t {
   public:
    void lock();
    void unlock();

   private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;  // guarded by mutex_
  };

  template <class F>
  auto locked(F&& operation) {
    std::lock_guard<lock_t> lock(lock_);
    return operation();
  }
  void apply_error_rule(int code);
  void add_log_line(nv_log_kind_t kind, const std::string& text);
  void take_final_lock();
  void record_cpu_times();

  const bool trace_;
  lock_t lock_;
  InodeInfo inode_info_;  // guarded by lock_ until finish/abort
  std::atomic<bool> cure_requested_{false};
  std::atomic<uint32_t> scan_timeout_{0};
  std::atomic<uint32_t> compression_ratio_{0};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> finished_{false};
  // Process CPU times at construction, microseconds; empty when unknown.
  std::optional<int64_t> user_start_;
  std::optional<int64_t> system_start_;
  // Declared after lock_ so that it unlocks before the lock goes.
  std::unique_lock<lock_t> final_lock_;
};

}  // namespace nv
