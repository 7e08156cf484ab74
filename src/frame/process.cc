/*
 * Ends the process with a logged status and routes stray failures into the log. The normal exit
 * and the terminate handler both make sure that a log exists before they write, but only the
 * normal exit runs static destructors and exit handlers, since the terminate handler uses _exit.
 */
#include "frame/process.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>

#include "common/error.h"
#include "common/log.h"

namespace nv {
namespace {

void ensure_log() {
  if (!log_installed()) {
    set_log_threshold(log_level::notice);
    install_log(make_default_log());
  }
}

}  // namespace

void exit_with_status(int status) {
  ensure_log();
  NV_LOG(notice,
         "Exit with status " + std::to_string(status) + " (" + error_display_name(status) + ")");
  std::exit(status);
}

void terminate_handler() noexcept {
  // The function is noexcept, so an exception from logging must be caught here or it would call
  // terminate again.
  try {
    ensure_log();
    std::exception_ptr current = std::current_exception();
    if (current) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        log(log_level::error, log_text(e));
        _exit(exception_error_code(e));
      } catch (...) {
      }
    }
    log(log_level::error, "Unexpected exception");
    _exit(EC_UNEXPECTED_ERROR);
  } catch (...) {
    // Logging itself ran out of memory.
    log_out_of_memory();
    _exit(EC_NO_MEMORY);
  }
}

void protobuf_log_handler(google::protobuf::LogLevel level, const char*, int,
                          const std::string& message) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      NV_LOG(info, message);
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      // Every large report would say this; the link enforces its own limit.
      if (message.rfind("Reading dangerously large protocol message.", 0) == 0) return;
      NV_LOG(warning, message);
      break;
    // Takes protobuf's error and fatal levels alike.
    default:
      NV_LOG(error, message);
      break;
  }
}

}  // namespace nv
