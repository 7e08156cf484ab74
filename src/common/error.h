#pragma once
// The daemon's one error vocabulary and the conversions between error codes,
// exceptions, scan errors and log text.
//
// Failures are thrown: a bare nv::ErrorCode for start-up and configuration, a
// boost::system::system_error (code + operation text) for I/O and protocol,
// cf_exception_t / cf_proto_exception_t from framework code. Everything here is
// reentrant; the categories are process-wide constants.

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <stdexcept>
#include <string>

#include "error.pb.h"

namespace nv {

// Codes of the engine category (name "nv"): the engine loader and engine calls.
enum class engine_errc : int {
  ok = 0,
  dll_read_error = 1,
  dll_bad_format = 2,
  init_proc_not_found = 3,
  init_error = 4,
  api_version_mismatch = 5,
  dll_unload_error = 6,
  scanner_not_ready = 7,
  cannot_unload_bases = 8,
  bad_signature = 9,
  fingerprint_bad = 10,
  unexpected = 11,
};

// Category "nv.Error": message of n is the display name of ErrorCode n.
const boost::system::error_category& error_code_category() noexcept;
// Category "nv" (nv_error_impl_t): messages of engine_errc.
const boost::system::error_category& engine_category() noexcept;

boost::system::error_code make_error_code(ErrorCode code) noexcept;
boost::system::error_code make_error_code(engine_errc code) noexcept;

// A system_error "<op>: <message>" for ErrorCode / engine codes.
boost::system::system_error make_system_error(ErrorCode code, const char* op);
boost::system::system_error make_system_error(engine_errc code, const char* op);

// errno becomes an error code here and nowhere else. The one-argument
// throw_errno reads errno itself.
boost::system::error_code errno_code(int err) noexcept;
[[noreturn]] void throw_errno(const char* op);
[[noreturn]] void throw_errno(int err, const char* op);

// Display name of the ErrorCode with that number, or the decimal number.
std::string error_display_name(int code);
bool is_defined_error_code(int code) noexcept;

// Framework exception: a text and an error code of any category.
class cf_exception_t : public std::runtime_error {
 public:
  cf_exception_t(const std::string& what, boost::system::error_code code)
      : std::runtime_error(what), code_(code) {}
  const boost::system::error_code& code() const noexcept { return code_; }

 private:
  boost::system::error_code code_;
};

// Framework exception carrying an ErrorCode (file digests).
class cf_proto_exception_t : public std::runtime_error {
 public:
  cf_proto_exception_t(const std::string& what, ErrorCode code)
      : std::runtime_error(what), code_(code) {}
  ErrorCode code() const noexcept { return code_; }

 private:
  ErrorCode code_;
};

// Error code -> ErrorCode: a defined nv.Error value keeps its number, errno
// conditions map to their ErrorCode, anything else is EC_UNEXPECTED_ERROR.
ErrorCode to_error_code(const boost::system::error_code& ec) noexcept;

// Exception -> error code. A stored exception: none -> success.
boost::system::error_code exception_error(const std::exception& e) noexcept;
boost::system::error_code exception_error(const std::exception_ptr& e) noexcept;
inline ErrorCode exception_error_code(const std::exception& e) noexcept {
  return to_error_code(exception_error(e));
}
inline ErrorCode exception_error_code(const std::exception_ptr& e) noexcept {
  return to_error_code(exception_error(e));
}

// Text for logging an exception: what() without boost's namespace prefixes,
// "Not enough memory" for bad_alloc. The pointer stays valid until the next
// call on the same thread or for as long as the exception lives.
const char* log_text(const std::exception& e) noexcept;
// A stored exception; a thrown ErrorCode reads "ErrorCode: <display name>".
std::string log_text(const std::exception_ptr& e);

}  // namespace nv
