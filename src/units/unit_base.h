#pragma once
// nv_unit_base_t: what the file unit and the boot unit share. Both are the
// callback layer's current handler while the engine scans, write into the
// job's report builder, turn engine status words into scan errors by one
// rule, and end every run the same way: a ScanError is recorded, any other
// failure aborts the builder, and the callback layer is always cleaned up.
//
// Lives on the scan thread: run and every slot operation are called there.
// The engine API wrapper and the builder must outlive the unit.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/client_identity.h"
#include "engine/engine_api.h"
#include "engine/shell_delegate.h"
#include "units/basic_digest.h"

namespace nv {

class nv_unit_base_t : public nv_shell_delegate_t {
 public:
  nv_unit_base_t(const nv_unit_base_t&) = delete;
  nv_unit_base_t& operator=(const nv_unit_base_t&) = delete;

  // Error and trace texts of the engine host go to the report's log.
  void error_line(const std::string& text) final;
  void trace_line(const std::string& text) final;
  void on_rename(const char* from, const char* to) override;

  // A unit without disks: sector access fails with ENOSYS, queries answer 0.
  bool read_sect(uint32_t drive, const nv_disk_geometry_t& at, uint32_t count,
                 void* buffer) override;
  bool write_sect(uint32_t drive, const nv_disk_geometry_t& at, uint32_t count,
                  const void* data) override;
  bool read_sect_lba(uint32_t drive, uint32_t sector, uint32_t count, void* buffer) override;
  bool write_sect_lba(uint32_t drive, uint32_t sector, uint32_t count, const void* data) override;
  uint64_t disk_capacity(uint32_t drive) override;
  bool get_disk_info(uint32_t drive, uint32_t& heads, uint32_t& cylinders, uint32_t& sectors,
                     uint32_t& sector_size) override;
  uint32_t get_hdd_num() override;

  // The client whose rights decide every access to what it named; none: the
  // daemon's own (a client of uid 0, or a job without a client).
  void set_client(std::optional<nv_client_identity_t> client) { client_ = std::move(client); }

  // A path for a log line: in double quotes, with '"' and '&' escaped by '&'.
  static std::string quoted(std::string_view path);

  // Logs the job's first refused access, if there was one, once at Notice.
  // A line that cannot be made is dropped: it must not change the scan.
  static void log_refusal() noexcept;

 protected:
  nv_unit_base_t(nv_engine_api_t& engine, nv_basic_digest_t& builder)
      : engine_(engine), builder_(builder) {}
  ~nv_unit_base_t() override = default;

  // Runs body with the client's identity set. A ScanError it throws is recorded with set_error and logged
  // at Debug as error_prefix and the error's name; anything else fails the
  // builder (aborted: the child ends after reporting) with an Error line of
  // fatal_prefix and the exception's text. Afterwards, always, the callback
  // layer forgets the files the engine left open, this unit and the client,
  // and an access refused to the client is logged at Notice.
  void guarded_run(const char* error_prefix, const char* fatal_prefix,
                   const std::function<void()>& body) noexcept;
  // Makes this unit the callback layer's current handler; guarded_run ends it.
  void install();

  // Adds the finding the engine printed, by what get_virus_info says about
  // it when it answers; returns the engine's type code of what was added.
  uint32_t record_virus(const char* name, int type, std::string_view unknown_text);
  // The status-to-error rule; the error goes to the current report.
  void apply_status(uint32_t status, bool not_cured_counts);
  // "<operation>: <text>" at Debug and into the report's log.
  void report_line(nv_log_kind_t kind, const char* operation, const std::string& text);

  nv_engine_api_t& engine_;
  nv_basic_digest_t& builder_;
  std::optional<nv_client_identity_t> client_;
};

}  // namespace nv
