/*
 * Scans one file through the engine, repeating the pass while the engine changes the object, and
 * walks archives recursively. run sets things up and calls scan_passes; each pass registers and
 * scans the object, and only a pass that changed nothing goes on to process_archive. Limits on
 * levels, sizes and compression are checked on the way, and a refusal becomes an error on the
 * builder's current report, so an item must be entered before its error is set. The virus, packer
 * and rename handlers update counters and the path that the pass logic reads afterwards.
 */
#include "units/file_unit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "common/log.h"
#include "engine/callbacks.h"
#include "engine/engine_memory.h"
#include "units/engine_status.h"
#include "units/virus_type.h"

namespace nv {
namespace {

namespace status = engine_status;

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Engine archive codes by kind: mail formats, and containers below 57 (57 to
// 99 are all containers); every other code is an archive.
constexpr uint32_t kMailCodes[] = {8, 42, 43, 45, 46, 52};
constexpr uint32_t kContainerCodes[] = {6,  7,  9,  10, 11, 13, 15, 18, 19, 20, 21, 22, 23, 24,
                                        27, 28, 30, 37, 38, 40, 41, 47, 48, 49, 50, 51, 53, 54};
// Beyond the container level limit, containers of these codes are scanned
// whatever their size unless the request sets another limit for the code.
constexpr uint32_t kUnlimitedCodes[] = {6,  7,  9,  10, 11, 13, 18, 19, 21, 22, 38,
                                        40, 41, 50, 66, 69, 74, 83, 84, 86, 96, 97};

bool listed(std::span<const uint32_t> codes, uint32_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Indexed by kind_t in the same order as max_level_: archive, mail, container.
constexpr ScanError kLevelLimit[] = {SE_ARCHIVE_LEVEL_LIMIT, SE_MAIL_LEVEL_LIMIT,
                                     SE_CONTAINER_LEVEL_LIMIT};

// The member name the engine wrote, never beyond its field.
std::string member_name(const nv_archive_item_t& item) {
  // A name that fills the whole field has no terminating zero, so the search is bounded by the
  // field's size.
  return std::string(item.name, strnlen(item.name, sizeof item.name));
}

nv_engine_buffer_t engine_text(const std::string& text) {
  nv_engine_buffer_t buffer(text.begin(), text.end());
  buffer.push_back('\0');
  return buffer;
}

}  // namespace

// For example, 52 is mail, 53 a listed container, 60 a container by range, and 1 an archive.
nv_file_unit_t::kind_t nv_file_unit_t::kind_of(uint32_t code) {
  if (listed(kMailCodes, code)) return mail_kind;
  if (listed(kContainerCodes, code) || (code >= 57 && code <= 99)) return container_kind;
  return archive_kind;
}

nv_file_unit_t::nv_file_unit_t(nv_engine_api_t& engine, const std::string& path,
                               nv_basic_digest_t& builder)
    : nv_unit_base_t(engine, builder), path_(path) {}

void nv_file_unit_t::configure(const se::ScanFileRequest& request) {
  cure_ = request.cure();
  heuristic_analysis_ = request.heuristic_analysis();
  packer_max_level_ = request.packer_max_level();
  max_level_ = {request.archive_max_level(), request.mail_max_level(),
                request.container_max_level()};
  max_compression_ratio_ = request.max_compression_ratio();
  shell_trace_ = request.shell_trace();
  max_size_to_extract_ = request.max_size_to_extract();
  // These two are fixed for configured scans and do not come from the request.
  require_absolute_path_ = true;
  do_not_follow_links_ = true;
}

void nv_file_unit_t::run() {
  NV_LOG(info, "Scan " + quoted(path_));
  guarded_run("Scan error: ", "Scan unrecoverable error: ", [this] {
    // A bare ScanError is thrown, before anything is installed in the engine.
    if (require_absolute_path_ && (path_.empty() || path_[0] != '/')) throw SE_PATH_NOT_ABSOLUTE;
    install();
    engine_.set_trace(shell_trace_);
    builder_.set_cure_requested(cure_);
    builder_.set_heuristic_analysis(heuristic_analysis_);
    scan_passes();
  });
}

// changed_passes counts the earlier passes that rewrote the object. Each of them is followed by a
// restart and another scan, until a pass fails, deletes the object or leaves it unchanged.
void nv_file_unit_t::scan_passes() {
  for (uint32_t changed_passes = 0;; ++changed_passes) {
    if (changed_passes > 0) builder_.restart_object(path_.c_str());
    uint32_t result = scan_object();
    record_status(result);
    // kFailure has all bits set, so without this return it would be taken for a deletion below.
    if (result == nivex::kFailure) return;
    if ((result & status::deleted) != 0) {
      builder_.mark_deleted();
      return;
    }
    if ((result & status::changed) == 0) {
      if ((result & status::archive) != 0) {
        if ((result & status::error_mask) != 0) {
          std::string text = "unexpected return " + hex(result);
          report_line(nv_log_kind_t::error, "run", text);
        }
        process_archive(object_size_);
      }
      // A cure is confirmed only by a later pass that finds nothing. The counters were reset when
      // this pass began and include what was found inside the archive just walked.
      if (changed_passes > 0 && (result & status::error_mask) == 0 && non_virus_count_ == 0 &&
          virus_count_ == 0)
        builder_.mark_cured();
      return;
    }
    // With a limit of 3, the third pass that changes the object ends the scan here instead of
    // starting a fourth.
    if (changed_passes + 1 >= max_cure_passes) throw SE_CURING_LIMIT_REACHED;
  }
}

uint32_t nv_file_unit_t::scan_object() {
  object_size_ = register_scan_object(path_.c_str(), !do_not_follow_links_);
  builder_.set_size(object_size_);
  // The counters describe a single pass; findings of an earlier one would keep the object from
  // being marked cured.
  packer_count_ = 0;
  non_virus_count_ = 0;
  virus_count_ = 0;
  // The engine gets its own copy of the name, because on_rename may assign a new value to path_.
  nv_engine_buffer_t name = engine_text(path_);
  return engine_.scan_file(cure_, heuristic_analysis_, name.data(), 0);
}

void nv_file_unit_t::record_status(uint32_t result) {
  bool not_cured_counts = (result & status::not_cured) != 0 && confirm_cure();
  // The kernel refused the client the cure's write, rename or delete: the
  // virus is curable, the client may not change the file.
  if (not_cured_counts && access_refused()) result |= status::write_error;
  apply_status(result, not_cured_counts);
}

// Walks one archive, calling itself for members that are archives. Whether or not the archive
// could be opened, the level count and the builder's container are undone at the end.
void nv_file_unit_t::process_archive(uint64_t size) {
  kind_t kind = admit_archive(size);
  nv_archive_item_block_t block = new_archive_item_block();
  nv_archive_item_t& item = *block;
  uint32_t last = 0;
  uint32_t result = engine_.open_archive(scan_allowed_);
  if (status::is_error(result)) {
    record_status(result);
  } else {
    for (;;) {
      result = engine_.get_next_file_header(&item, 0);
      if (result == nivex::kFailure) {
        last = result;
        break;
      }
      if ((result & status::error_mask) != 0) {
        // These are compared as whole values, not as bits: a member with exactly one of these two
        // states is recorded and passed over, while any other error ends the walk.
        if (result != status::incomplete && result != status::password_protected) {
          last = result;
          break;
        }
        builder_.enter_item(member_name(item).c_str());
        record_status(result);
        continue;
      }
      builder_.enter_item(member_name(item).c_str());
      if (!member_admitted(item)) continue;
      // The packer limit applies to each member separately.
      packer_count_ = 0;
      result = engine_.extract_and_test_next_file(&item, heuristic_analysis_);
      if (status::is_error(result)) {
        record_status(result);
        // Lack of memory costs only this member. Other errors end the walk; they are already
        // stored on the member, so last stays 0.
        if (result == status::no_memory) continue;
        break;
      }
      if (total_limit_reached(item)) {
        stop_ = true;
        break;
      }
      if ((result & status::archive) != 0) {
        process_archive(item.len);
        // stop_ stays set while the recursion unwinds, so the enclosing archives end their walks
        // too.
        if (stop_) break;
      }
    }
    uint32_t closed = engine_.close_archive(&item);
    if (status::is_error(closed))
      report_line(nv_log_kind_t::error, "process_archive", "close archive error " + hex(closed));
  }
  --level_[kind];
  builder_.leave_container();
  // Done after leaving the container so that the error lands on the archive's own report and not
  // on its last member. The rule has no entry for walk_end, so that bit alone stores no error.
  if (status::is_error(last)) record_status(last);
}

// Counts the archive in, opens it in the builder and then tests nesting, size and level; the first
// test that fails sets the error. Levels are counted per kind: with an archive limit of 2, a third
// nested archive is refused, but mail in between does not count.
nv_file_unit_t::kind_t nv_file_unit_t::admit_archive(uint64_t size) {
  nv_engine_buffer_t name;
  uint32_t code = engine_.last_archive_name(name);
  name.push_back('\0');
  kind_t kind = kind_of(code);
  ++level_[kind];
  scan_allowed_ = builder_.enter_container();
  builder_.set_archive(name.data(), static_cast<int>(kind) + 1, code);
  if (!scan_allowed_) {
    builder_.set_error(SE_REPORT_RECURSION_LIMIT);
    return kind;
  }
  scan_allowed_ = size <= max_archive_size_;
  if (!scan_allowed_) {
    builder_.set_error(SE_ARCHIVE_SIZE_LIMIT);
    return kind;
  }
  scan_allowed_ = level_[kind] <= max_level_[kind] ||
                  (kind == container_kind && container_admitted(code, size));
  if (!scan_allowed_) builder_.set_error(kLevelLimit[kind]);
  return kind;
}

// The request's own limit for a code comes first, then the unlimited list, then 0. Code 6 without
// a limit passes at any size, while code 15 passes only when empty.
bool nv_file_unit_t::container_admitted(uint32_t code, uint64_t size) const {
  auto limit = archive_limits_.find(code);
  uint64_t max_size = limit != archive_limits_.end()  ? limit->second
                      : listed(kUnlimitedCodes, code) ? unlimited
                                                      : 0;
  if (size <= max_size) return true;
  return (code == 47 || code == 20) && size <= exec_container_max_size_;
}

bool nv_file_unit_t::member_admitted(const nv_archive_item_t& item) {
  uint64_t len = item.len;
  uint64_t clen = item.compressed_len;
  if (len > max_size_to_extract_) {
    builder_.set_sizes(len, clen);
    builder_.set_error(SE_OBJECT_SIZE_LIMIT);
    return false;
  }
  // The test for zero protects the division below, and members packed smaller than the threshold
  // are not judged by ratio.
  if (clen != 0 && clen >= compression_ratio_threshold_ && len > clen) {
    uint64_t ratio = len / clen;
    // The ratio is rounded down: 1059 bytes from 10 give 105, which a limit of 105 still admits
    // and a limit of 104 refuses.
    if (ratio > max_compression_ratio_) {
      builder_.set_sizes(len, clen);
      builder_.remember_compression_ratio(static_cast<uint32_t>(ratio));
      builder_.set_error(SE_COMPRESSION_LIMIT);
      NV_LOG(debug, "File compression limit: " + std::to_string(ratio) + " " + std::to_string(len) +
                        "/" + std::to_string(clen));
      return false;
    }
  }
  return true;
}

bool nv_file_unit_t::total_limit_reached(const nv_archive_item_t& item) {
  builder_.set_sizes(item.len, item.compressed_len);
  total_extracted_ += item.len;
  // An empty object would make the division below fail; the walk then ends without an error.
  if (object_size_ == 0) return true;
  // Compares the sum over all nesting levels with the size of the scanned file: 600000 bytes
  // extracted from a 1000-byte file give 600.
  auto ratio = static_cast<uint32_t>(total_extracted_ / object_size_);
  if (ratio <= max_compression_ratio_) return false;
  builder_.remember_compression_ratio(ratio);
  builder_.set_error(SE_COMPRESSION_LIMIT);
  NV_LOG(debug, "Total compression limit: " + std::to_string(ratio) + " " +
                    std::to_string(total_extracted_) + "/" + std::to_string(object_size_));
  return true;
}

void nv_file_unit_t::print_virus(const char* name, int type) {
  uint32_t code = record_virus(name, type, "Unknown virus type ");
  if (is_non_virus(code))
    ++non_virus_count_;
  else
    ++virus_count_;
}

bool nv_file_unit_t::print_packer(const char* name, int code) {
  ++packer_count_;
  if (packer_count_ <= packer_max_level_) {
    builder_.add_packer(name, static_cast<uint32_t>(code));
    return true;
  }
  // The first packer over the limit is still named in the report. With a limit of 2 the third is
  // added along with the error, and a fourth only sets the error again.
  if (packer_count_ == packer_max_level_ + 1) {
    builder_.add_packer(name, static_cast<uint32_t>(code));
  } else if (shell_trace_) {
    report_line(nv_log_kind_t::trace, "PrintPackerName", "skip packer");
  }
  builder_.set_error(SE_PACKER_LEVEL_LIMIT);
  return false;
}

bool nv_file_unit_t::confirm_cure() {
  // Refuses when the pass has found only non-viruses; one real virus among them is enough to allow
  // the cure.
  return cure_ && !(non_virus_count_ > 0 && virus_count_ == 0);
}

void nv_file_unit_t::on_rename(const char* from, const char* to) {
  // Renames of other files are ignored; only one that starts from the scanned path makes the next
  // pass follow to the new name.
  if (from == nullptr || to == nullptr || path_ != from) return;
  path_ = to;
  builder_.set_new_path(to);
}

}  // namespace nv
