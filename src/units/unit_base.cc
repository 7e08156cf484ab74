/*
 * Runs a scan body under the client's identity and turns its outcome into entries of the job's
 * report. A derived unit passes its scan to guarded_run and calls install to receive the engine's
 * callbacks, whose texts reach the builder through error_line and trace_line. Findings and status
 * words go to the same builder through record_virus and apply_status. The disk operations are
 * defaults for a unit to override.
 */
#include "units/unit_base.h"

#include <cerrno>
#include <exception>

#include "common/error.h"
#include "common/log.h"
#include "common/scan_error.h"
#include "engine/callbacks.h"
#include "units/engine_status.h"
#include "units/virus_type.h"

namespace nv {
namespace {

// A value outside the enum has no name, so its number is logged instead.
std::string scan_error_name(ScanError error) {
  return ScanError_IsValid(error) ? ScanError_Name(error) : std::to_string(error);
}

}  // namespace

void nv_unit_base_t::error_line(const std::string& text) {
  builder_.log(nv_log_kind_t::error, text);
}

void nv_unit_base_t::trace_line(const std::string& text) {
  builder_.log(nv_log_kind_t::trace, text);
}

void nv_unit_base_t::on_rename(const char*, const char*) {}

bool nv_unit_base_t::read_sect(uint32_t, const nv_disk_geometry_t&, uint32_t, void*) {
  errno = ENOSYS;
  return false;
}

bool nv_unit_base_t::write_sect(uint32_t, const nv_disk_geometry_t&, uint32_t, const void*) {
  errno = ENOSYS;
  return false;
}

bool nv_unit_base_t::read_sect_lba(uint32_t, uint32_t, uint32_t, void*) {
  errno = ENOSYS;
  return false;
}

bool nv_unit_base_t::write_sect_lba(uint32_t, uint32_t, uint32_t, const void*) {
  errno = ENOSYS;
  return false;
}

uint64_t nv_unit_base_t::disk_capacity(uint32_t) { return 0; }

bool nv_unit_base_t::get_disk_info(uint32_t, uint32_t&, uint32_t&, uint32_t&, uint32_t&) {
  return false;
}

uint32_t nv_unit_base_t::get_hdd_num() { return 0; }

std::string nv_unit_base_t::quoted(std::string_view path) {
  std::string text = "\"";
  for (char c : path) {
    // The path a"b&c becomes "a&"b&&c", outer quotes included.
    if (c == '"' || c == '&') text.push_back('&');
    text.push_back(c);
  }
  text.push_back('"');
  return text;
}

void nv_unit_base_t::guarded_run(const char* error_prefix, const char* fatal_prefix,
                                 const std::function<void()>& body) noexcept {
  try {
    try {
      // Inside the try, so that a failure here is recorded like one of the body, which then does
      // not run.
      set_client_identity(client_);
      body();
    } catch (ScanError error) {
      builder_.set_error(error);
      NV_LOG(debug, error_prefix + scan_error_name(error));
    } catch (...) {
      std::exception_ptr failure = std::current_exception();
      builder_.fail(exception_scan_error(failure));
      NV_LOG(error, fatal_prefix + log_text(failure));
    }
  } catch (...) {
    // Recording the failure failed too (no memory): the report stays as it is.
  }
  // An exception leaving this noexcept function would end the process, so the steps that may throw
  // have their own try. The handler is cleared between them, outside both, so that a failed
  // cleanup cannot leave a pointer to this unit behind.
  try {
    end_scan_cleanup();
  } catch (...) {
  }
  set_current_handler(nullptr);
  try {
    log_refusal();
    set_client_identity(std::nullopt);
  } catch (...) {
  }
}

void nv_unit_base_t::log_refusal() noexcept {
  try {
    if (auto refusal = take_refusal()) {
      NV_LOG(notice, "Access refused to uid " + std::to_string(refusal->uid) + ": " +
                         quoted(refusal->path));
    }
  } catch (...) {
  }
}

void nv_unit_base_t::install() { set_current_handler(this); }

uint32_t nv_unit_base_t::record_virus(const char* name, int type, std::string_view unknown_text) {
  auto [result, text] = engine_.get_virus_info();
  uint32_t code = static_cast<uint32_t>(type);
  std::string found = name != nullptr ? name : "";
  // The engine's answer replaces both code and name; on kFailure the caller's values stand, with a
  // null name recorded as empty.
  if (result != nivex::kFailure) {
    code = result;
    found = std::move(text);
  }
  builder_.add_virus(found, virus_type(code, unknown_text));
  return code;
}

void nv_unit_base_t::apply_status(uint32_t status, bool not_cured_counts) {
  if (auto error = engine_status::status_error(status, not_cured_counts))
    builder_.set_error(*error);
}

void nv_unit_base_t::report_line(nv_log_kind_t kind, const char* operation,
                                 const std::string& text) {
  std::string line = std::string(operation) + ": " + text;
  NV_LOG(debug, line);
  builder_.log(kind, line);
}

}  // namespace nv
