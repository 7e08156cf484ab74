#pragma once
// nv_digest_t: the builder of one nested ScanReport. The items of an archive
// are the children (item) of the archive's report; without list_clean_items
// a clean item, and an archive all of whose items were clean, leave nothing.
// While the engine cures an object and scans it again, the first pass's
// findings wait in a snapshot; mark_cured / mark_deleted bring them back.
//
// Locking and threads as nv_basic_digest_t. take_report is for the owning
// job, once, after finish or abort.

#include <string>
#include <vector>

#include "engine/core_fingerprint.h"
#include "scan_report.pb.h"
#include "units/basic_digest.h"

namespace nv {

class nv_digest_t : public nv_basic_digest_t {
 public:
  // object: the requested path (the root's object). report_component_info
  // adds the daemon's and the engine's versions, the record count and the
  // base stamp; the core fingerprint is always there.
  nv_digest_t(const std::string& object, bool boot, const nv_component_info_t& component,
              bool list_clean_items, bool trace, bool report_component_info);

  // Moves the root report out; the builder keeps an empty one.
  ScanReport take_report();

 private:
  void do_set_size(uint64_t size) override;
  void do_set_sizes(uint64_t size, uint64_t compressed_size) override;
  void do_set_new_path(const char* path) override;
  void do_enter_item(const char* name) override;
  bool do_enter_container() override;
  void do_leave_container() override;
  void do_restart_object(const char* object) override;
  void do_set_heuristic_analysis(bool flag) override;
  void do_set_scan_timeout(uint32_t ms) override;
  void do_set_compression_ratio(uint32_t ratio) override;
  void do_add_virus(const std::string& name, int virus_type) override;
  void do_add_packer(const char* name, uint32_t code) override;
  void do_set_archive(const char* name, int archive_type, uint32_t code) override;
  void do_store_error(int code) override;
  void do_mark_cured() override;
  void do_mark_deleted() override;
  void do_add_log(const std::string& line) override;
  void do_set_user_time(double seconds) override;
  void do_set_system_time(double seconds) override;
  std::vector<std::string> do_item_path() override;
  bool do_is_archive() override;

  // Brings back the first pass's findings with every log line and the
  // latest new path.
  void restore_first_pass();

  const bool list_clean_items_;
  ScanReport root_;
  // The reports open as containers, outermost first; they point into root_.
  std::vector<ScanReport*> stack_;
  ScanReport* current_ = &root_;
  ScanReport snapshot_;  // the first pass while the engine cures
};

}  // namespace nv
