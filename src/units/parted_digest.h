#pragma once
// nv_parted_digest_t: the builder of a parted sparse scan's report, a flat
// list of PartedScanReport records, one per object in the order the scan met
// them, each with its nesting level (absent at the top). Without
// list_clean_items a clean record is dropped when the scan moves on, its log
// lines going to the record before it. A record whose encoded size exceeds
// the largest record size is split on its log lines into consecutive records
// at the same level, so that the list can be sent in bounded messages.
//
// Locking and threads as nv_basic_digest_t. records is for the owning job,
// after finish or abort.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core_fingerprint.h"
#include "remote_engine.pb.h"
#include "units/basic_digest.h"

namespace nv {

class nv_parted_digest_t : public nv_basic_digest_t {
 public:
  // largest_record: encoded size above which a record is split; 0 never.
  nv_parted_digest_t(const std::string& object, const nv_component_info_t& component,
                     bool list_clean_items, bool trace, bool report_component_info,
                     uint64_t largest_record);

  // The list, the last record split first when needed.
  std::vector<nv::PartedScanReport>& records();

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

  // The record the field operations write into: the last one while the
  // scan is still at or below its level, otherwise a new one.
  nv::PartedScanReport& current();
  nv::PartedScanReport& new_record();
  void drop_clean_last();
  void split_last();

  const bool list_clean_items_;
  const uint64_t largest_record_;
  std::vector<nv::PartedScanReport> records_;
  int32_t depth_ = 0;
};

}  // namespace nv
