/*
 * Builds a tree of ScanReport messages from the calls made while an object is scanned. Findings,
 * sizes and errors go to current_; entering an item moves it to a child of the innermost report on
 * stack_, and leaving the container moves it back up. Log lines, the new path and the CPU times go
 * to the root at whatever depth they arrive. Enter and leave calls for containers must pair up,
 * even when entering returns false, because the report is pushed either way. A repeated pass
 * starts with do_restart_object, and take_report empties the tree.
 */
#include "units/digest.h"

#include "nivex_version.h"

namespace nv {
namespace {

// Sizes, packers and archive data do not count here: a report earns its place through a virus, an
// error or a child that was kept.
bool is_clean(const ScanReport& report) {
  return report.virus_size() == 0 && !report.has_error() && report.item_size() == 0;
}

const std::string& shown_name(const ScanReport& report) {
  return report.has_new_path() ? report.new_path() : report.object();
}

// What a later pass takes over from the first: the object's identity.
void copy_identity(const ScanReport& from, ScanReport& to) {
  to.set_object(from.object());
  to.set_core_fingerprint(from.core_fingerprint());
  if (from.has_boot()) to.set_boot(from.boot());
  if (from.has_heuristic_analysis()) to.set_heuristic_analysis(from.heuristic_analysis());
  if (from.has_new_path()) to.set_new_path(from.new_path());
  // The component information belongs to the scan, not to a pass: a scan
  // that ends on a later pass (curing limit) must still carry it.
  if (from.has_se_version()) to.set_se_version(from.se_version());
  if (from.has_core_engine_version()) to.set_core_engine_version(from.core_engine_version());
  if (from.has_virus_records()) to.set_virus_records(from.virus_records());
  if (from.has_base_stamp()) to.set_base_stamp(from.base_stamp());
}

}  // namespace

nv_digest_t::nv_digest_t(const std::string& object, bool boot, const nv_component_info_t& component,
                         bool list_clean_items, bool trace, bool report_component_info)
    : nv_basic_digest_t(trace), list_clean_items_(list_clean_items) {
  root_.set_object(object);
  root_.set_core_fingerprint(component.core_fingerprint.data(), component.core_fingerprint.size());
  if (report_component_info) {
    root_.set_se_version(kVersion);
    root_.set_core_engine_version(component.engine_version);
    root_.set_virus_records(component.virus_records);
    root_.set_base_stamp(component.base_stamp);
  }
  // Set only when true, so that a file's report lacks the field altogether.
  if (boot) root_.set_boot(true);
}

ScanReport nv_digest_t::take_report() {
  ScanReport out;
  out.Swap(&root_);
  // After the swap the children belong to out, so no pointer to them may stay behind in the
  // builder.
  stack_.clear();
  current_ = &root_;
  return out;
}

void nv_digest_t::do_set_size(uint64_t size) { current_->set_size(size); }

void nv_digest_t::do_set_sizes(uint64_t size, uint64_t compressed_size) {
  current_->set_size(size);
  current_->set_compressed_size(compressed_size);
}

void nv_digest_t::do_set_new_path(const char* path) { root_.set_new_path(path); }

void nv_digest_t::do_enter_item(const char* name) {
  ScanReport* top = stack_.empty() ? &root_ : stack_.back();
  // current_ equals top right after the container was opened, when there is no previous sibling
  // whose place could be reused.
  if (list_clean_items_ || current_ == top || !is_clean(*current_)) {
    current_ = top->add_item();
  } else {
    // current_ is the previous sibling, which stayed clean: reuse its place.
    current_->Clear();
  }
  current_->set_object(name);
}

bool nv_digest_t::do_enter_container() {
  stack_.push_back(current_);
  return stack_.size() <= max_report_nesting;
}

void nv_digest_t::do_leave_container() {
  if (stack_.empty()) return;
  ScanReport* top = stack_.back();
  // The last member has no successor to take over its place, so a clean one is removed here. The
  // address comparison makes sure that the child removed is current_ itself.
  if (!list_clean_items_ && current_ != top && is_clean(*current_) && top->item_size() > 0 &&
      &top->item(top->item_size() - 1) == current_)
    top->mutable_item()->RemoveLast();
  stack_.pop_back();
  current_ = top;
}

void nv_digest_t::do_restart_object(const char*) {
  // The first restart moves the whole report into the snapshot. Later restarts keep those findings
  // and refresh only the new path and the log, dropping what the pass in between found.
  if (!snapshot_.has_object()) {
    snapshot_.Swap(current_);
  } else {
    if (current_->has_new_path()) snapshot_.set_new_path(current_->new_path());
    snapshot_.mutable_log()->Swap(current_->mutable_log());
    current_->Clear();
  }
  copy_identity(snapshot_, *current_);
  // The log moves back to the live report, so the next pass appends to the lines of the earlier
  // ones.
  current_->mutable_log()->Swap(snapshot_.mutable_log());
}

void nv_digest_t::restore_first_pass() {
  // Without a restart there is no snapshot, and current_ already holds the findings.
  if (!snapshot_.has_object()) return;
  if (current_->has_new_path()) snapshot_.set_new_path(current_->new_path());
  snapshot_.mutable_log()->Swap(current_->mutable_log());
  current_->Clear();
  current_->Swap(&snapshot_);
}

void nv_digest_t::do_set_heuristic_analysis(bool flag) { current_->set_heuristic_analysis(flag); }

void nv_digest_t::do_set_scan_timeout(uint32_t ms) { current_->set_scan_timeout_ms(ms); }

void nv_digest_t::do_set_compression_ratio(uint32_t ratio) {
  current_->set_compression_ratio(ratio);
}

void nv_digest_t::do_add_virus(const std::string& name, int virus_type) {
  Virus* virus = current_->add_virus();
  virus->set_type(static_cast<VirusType>(virus_type));
  virus->set_name(name);
}

void nv_digest_t::do_add_packer(const char* name, uint32_t code) {
  // The two lists run in parallel: a packer's name and code share one index.
  current_->add_packer(name);
  current_->add_packer_type(code);
}

void nv_digest_t::do_set_archive(const char* name, int archive_type, uint32_t code) {
  Archive* archive = current_->mutable_archive();
  archive->set_type(static_cast<ArchiveType>(archive_type));
  archive->set_name(name);
  current_->set_archive_type(code);
}

void nv_digest_t::do_store_error(int code) { current_->set_error(static_cast<ScanError>(code)); }

void nv_digest_t::do_mark_cured() {
  restore_first_pass();
  current_->set_cured(true);
}

void nv_digest_t::do_mark_deleted() {
  restore_first_pass();
  current_->set_cured(true);
  current_->set_cured_by_deletion(true);
  // Must follow the restore, which carries the latest new path over.
  current_->clear_new_path();
}

void nv_digest_t::do_add_log(const std::string& line) { root_.add_log(line); }

void nv_digest_t::do_set_user_time(double seconds) { root_.set_user_time(seconds); }

void nv_digest_t::do_set_system_time(double seconds) { root_.set_system_time(seconds); }

std::vector<std::string> nv_digest_t::do_item_path() {
  std::vector<std::string> path;
  for (const ScanReport* report : stack_) path.push_back(shown_name(*report));
  if (stack_.empty() || current_ != stack_.back()) path.push_back(shown_name(*current_));
  return path;
}

bool nv_digest_t::do_is_archive() { return root_.has_archive(); }

}  // namespace nv
