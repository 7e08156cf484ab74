#pragma once
// nv_file_unit_t: scans one file by path. run drives the engine (scan_file,
// then the walk of every archive, mail or container it finds, member by
// member and recursively), scans the object again as long as the engine
// says that curing changed it, and enforces the request's limits: packers,
// archive, mail and container nesting, archive and member sizes, per-member
// and total compression ratios, and the number of cure passes. Errors of the
// scanned object never leave run; they become the error of the report item
// where they occurred.
//
// The job creates the unit with the engine API wrapper, the path and its
// report builder, sets what its request asks for, then calls run once on the
// scan thread; the slot operations are called by the callback layer on that
// thread while run is inside the engine. engine and builder must outlive the
// unit.

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "engine/engine_api.h"
#include "se_client_ipc.pb.h"
#include "units/unit_base.h"

namespace nv {

class nv_file_unit_t : public nv_unit_base_t {
 public:
  static constexpr uint64_t unlimited = std::numeric_limits<uint64_t>::max();
  // Passes that may answer "changed" before the unit gives up.
  static constexpr uint32_t max_cure_passes = 500;

  nv_file_unit_t(nv_engine_api_t& engine, const std::string& path, nv_basic_digest_t& builder);

  // The settings of a client's file scan request, as the regular scan job
  // uses them: its cure, heuristics, nesting limits, ratio, trace and
  // extraction size; the path must be absolute and links are not followed.
  void configure(const se::ScanFileRequest& request);

  void set_cure(bool flag) { cure_ = flag; }
  void set_heuristic_analysis(bool flag) { heuristic_analysis_ = flag; }
  void set_packer_max_level(uint32_t level) { packer_max_level_ = level; }
  void set_archive_max_level(uint32_t level) { max_level_[archive_kind] = level; }
  void set_mail_max_level(uint32_t level) { max_level_[mail_kind] = level; }
  void set_container_max_level(uint32_t level) { max_level_[container_kind] = level; }
  void set_max_compression_ratio(uint32_t ratio) { max_compression_ratio_ = ratio; }
  void set_shell_trace(bool flag) { shell_trace_ = flag; }
  // Containers of engine codes 47 and 20 up to this size are scanned beyond
  // the container level limit.
  void set_exec_container_max_size(uint64_t size) { exec_container_max_size_ = size; }
  void set_max_archive_size(uint64_t size) { max_archive_size_ = size; }
  // Members packed smaller than this skip the per-member ratio check.
  void set_compression_ratio_threshold(uint64_t size) { compression_ratio_threshold_ = size; }
  void set_max_size_to_extract(uint64_t size) { max_size_to_extract_ = size; }
  // Containers of this engine code up to max_size are scanned beyond the
  // container level limit.
  void set_archive_limit(uint32_t code, uint64_t max_size) { archive_limits_[code] = max_size; }
  void set_require_absolute_path(bool flag) { require_absolute_path_ = flag; }
  void set_do_not_follow_links(bool flag) { do_not_follow_links_ = flag; }

  // Scans the object; never throws. Call once.
  void run();

  // The path as it stands now (a cure may have renamed the object).
  const std::string& path() const { return path_; }

  void print_virus(const char* name, int type) override;
  bool print_packer(const char* name, int code) override;
  bool confirm_cure() override;
  void on_rename(const char* from, const char* to) override;

 private:
  // Nesting kinds in ArchiveType order; they index the level arrays.
  enum kind_t : size_t {
    archive_kind = 0,    // SE_ARCHIVE: every code not listed as mail or container
    mail_kind = 1,       // SE_MAIL
    container_kind = 2,  // SE_CONTAINER
  };
  static kind_t kind_of(uint32_t code);

  void scan_passes();
  // Registers the object for this pass and scans it. The one place where the
  // scanned object is reached: the callback layer checks on every later open
  // that the name still leads to the file registered here.
  uint32_t scan_object();
  void process_archive(uint64_t size);
  // Admits the archive the engine found last; returns its kind.
  kind_t admit_archive(uint64_t size);
  bool container_admitted(uint32_t code, uint64_t size) const;
  // Member limits before extraction: false skips the member.
  bool member_admitted(const nv_archive_item_t& item);
  // After extraction: true when the total ratio limit ends the walk.
  bool total_limit_reached(const nv_archive_item_t& item);
  // The status-to-error rule, SE_CAN_NOT_BE_CURED when the cure was confirmed.
  void record_status(uint32_t status);

  // Copied into the engine arena for each pass, on the scan thread: the
  // arena is only ever used by the thread that drives the engine.
  std::string path_;
  bool cure_ = false;
  bool heuristic_analysis_ = true;
  uint32_t packer_max_level_ = 8;
  std::array<uint32_t, 3> max_level_{8, 8, 8};
  uint32_t max_compression_ratio_ = 500;
  bool shell_trace_ = false;
  uint64_t exec_container_max_size_ = 0;
  uint64_t max_archive_size_ = unlimited;
  uint64_t compression_ratio_threshold_ = 0;
  uint64_t max_size_to_extract_ = unlimited;
  std::unordered_map<uint32_t, uint64_t> archive_limits_;
  bool require_absolute_path_ = false;
  bool do_not_follow_links_ = false;

  bool scan_allowed_ = false;
  std::array<uint32_t, 3> level_{0, 0, 0};
  uint32_t packer_count_ = 0;
  uint64_t object_size_ = 0;
  uint64_t total_extracted_ = 0;
  bool stop_ = false;
  int32_t non_virus_count_ = 0;
  int32_t virus_count_ = 0;
};

}  // namespace nv
