/*
 * Turns scan events into a flat list of report records. The constructor opens the record of the
 * scanned object, entering an item opens another, and the setters in between write into whichever
 * record current() picks. depth_, moved by entering and leaving containers, decides both that
 * choice and whether a clean record may go. A finished record is first dropped if clean, then
 * split if too large, before the next is appended; records() splits the last one.
 */
#include "units/parted_digest.h"

#include "nivex_version.h"

namespace nv {

nv_parted_digest_t::nv_parted_digest_t(const std::string& object,
                                       const nv_component_info_t& component, bool list_clean_items,
                                       bool trace, bool report_component_info,
                                       uint64_t largest_record)
    : nv_basic_digest_t(trace), list_clean_items_(list_clean_items), largest_record_(largest_record) {
  // The level stays unset here, and split_last relies on this record being there when it calls
  // records_.back().
  nv::PartedScanReport& first = records_.emplace_back();
  first.set_object(object);
  first.set_core_fingerprint(component.core_fingerprint.data(), component.core_fingerprint.size());
  if (report_component_info) {
    first.set_se_version(kVersion);
    first.set_core_engine_version(component.engine_version);
    first.set_virus_records(component.virus_records);
    first.set_base_stamp(component.base_stamp);
  }
}

std::vector<nv::PartedScanReport>& nv_parted_digest_t::records() {
  split_last();
  return records_;
}

// Once a container with a member at level 1 is left, depth_ is 0, so a late field must not land in
// that member; it gets a new level 0 record with no object.
nv::PartedScanReport& nv_parted_digest_t::current() {
  if (!records_.empty() && depth_ >= static_cast<int32_t>(records_.back().level()))
    return records_.back();
  return new_record();
}

nv::PartedScanReport& nv_parted_digest_t::new_record() {
  split_last();
  nv::PartedScanReport& record = records_.emplace_back();
  if (depth_ != 0) record.set_level(static_cast<uint32_t>(depth_));
  return record;
}

void nv_parted_digest_t::drop_clean_last() {
  if (records_.size() < 2) return;  // the scanned object always keeps its record
  nv::PartedScanReport& last = records_.back();
  // A last record at another level is not the item just finished: a container whose first member
  // is being entered has level 0 against depth 1 and stays.
  if (static_cast<int32_t>(last.level()) != depth_ || last.virus_size() > 0 || last.has_error())
    return;
  nv::PartedScanReport& before = records_[records_.size() - 2];
  // The record before becomes the last again, so the next split_last also measures the lines it
  // takes over here.
  for (std::string& line : *last.mutable_log()) before.add_log(std::move(line));
  records_.pop_back();
}

void nv_parted_digest_t::split_last() {
  if (largest_record_ == 0) return;
  // Each round halves the last record's log until the head fits (or keeps
  // one line); the rest becomes a new last record, which gets its own round.
  for (;;) {
    // Fetched anew in each round, because the push_back below can move the records.
    nv::PartedScanReport& last = records_.back();
    int n = last.log_size();
    if (n <= 1 || last.ByteSizeLong() <= largest_record_) return;
    n /= 2;
    nv::PartedScanReport tail;
    if (last.has_level()) tail.set_level(last.level());
    tail.mutable_log()->Swap(last.mutable_log());
    // Lines are copied, not moved, since the loop below may shorten the head and the tail must
    // still have them. If 100 lines only fit at 12, the head goes 50, 25, 12 and the tail keeps
    // 88.
    for (int i = 0; i < n; ++i) last.add_log(tail.log(i));
    while (n > 1 && last.ByteSizeLong() > largest_record_) {
      n /= 2;
      last.mutable_log()->DeleteSubrange(n, last.log_size() - n);
    }
    tail.mutable_log()->DeleteSubrange(0, n);
    records_.push_back(std::move(tail));
  }
}

void nv_parted_digest_t::do_set_size(uint64_t size) { current().set_size(size); }

void nv_parted_digest_t::do_set_sizes(uint64_t size, uint64_t compressed_size) {
  nv::PartedScanReport& record = current();
  record.set_size(size);
  record.set_compressed_size(compressed_size);
}

void nv_parted_digest_t::do_set_new_path(const char* path) { current().set_new_path(path); }

void nv_parted_digest_t::do_enter_item(const char* name) {
  if (!list_clean_items_) drop_clean_last();
  new_record().set_object(name);
}

bool nv_parted_digest_t::do_enter_container() {
  ++depth_;
  return true;
}

void nv_parted_digest_t::do_leave_container() {
  // Must come before the decrement, as drop_clean_last compares the record's level with the depth
  // being left.
  if (!list_clean_items_) drop_clean_last();
  --depth_;
}

void nv_parted_digest_t::do_restart_object(const char* object) { new_record().set_object(object); }

void nv_parted_digest_t::do_set_heuristic_analysis(bool flag) {
  current().set_heuristic_analysis(flag);
}

void nv_parted_digest_t::do_set_scan_timeout(uint32_t ms) { current().set_scan_timeout_ms(ms); }

void nv_parted_digest_t::do_set_compression_ratio(uint32_t ratio) {
  current().set_compression_ratio(ratio);
}

void nv_parted_digest_t::do_add_virus(const std::string& name, int virus_type) {
  nv::PartedScanReport::Virus* virus = current().add_virus();
  virus->set_type(static_cast<uint32_t>(virus_type));
  virus->set_name(name);
}

void nv_parted_digest_t::do_add_packer(const char* name, uint32_t code) {
  nv::PartedScanReport::Packer* packer = current().add_packer();
  packer->set_code(code);
  packer->set_name(name);
}

void nv_parted_digest_t::do_set_archive(const char* name, int archive_type, uint32_t code) {
  nv::PartedScanReport::Archive* archive = current().mutable_archive();
  archive->set_type(static_cast<ArchiveType>(archive_type));
  archive->set_code(code);
  archive->set_name(name);
}

void nv_parted_digest_t::do_store_error(int code) { current().set_error(static_cast<uint32_t>(code)); }

void nv_parted_digest_t::do_mark_cured() { current().set_cured(true); }

void nv_parted_digest_t::do_mark_deleted() {
  nv::PartedScanReport& record = current();
  record.set_cured(true);
  record.set_cured_by_deletion(true);
}

void nv_parted_digest_t::do_add_log(const std::string& line) { current().add_log(line); }

void nv_parted_digest_t::do_set_user_time(double seconds) {
  // Resetting the depth sends the time to a level 0 record, even when the scan stopped inside a
  // container.
  depth_ = 0;
  current().set_user_time(seconds);
}

void nv_parted_digest_t::do_set_system_time(double seconds) {
  depth_ = 0;
  current().set_system_time(seconds);
}

// Walks back from the newest record, taking one name per level. With /srv/f:0, a:1, m:2 and depth
// 2 it collects m, a, /srv/f and then reverses them.
std::vector<std::string> nv_parted_digest_t::do_item_path() {
  std::vector<std::string> path;
  int64_t cursor = depth_;
  for (auto at = records_.rbegin(); at != records_.rend(); ++at) {
    const int64_t level = at->level();
    if (level > cursor) continue;
    if (!at->has_object()) {
      // A split-off part has no name; the search goes on at its level for the record that has one.
      cursor = level;
      continue;
    }
    path.push_back(at->object());
    if (level == 0) break;
    cursor = level - 1;
  }
  return {path.rbegin(), path.rend()};
}

bool nv_parted_digest_t::do_is_archive() {
  for (const nv::PartedScanReport& record : records_)
    if (record.has_archive()) return true;
  return false;
}

}  // namespace nv
