/*
 * Turns failures of different origin into error codes and log texts. Two categories give names to
 * the program's own codes and the engine's, and the make_ and throw_ helpers wrap codes of these
 * and of the system. In the other direction, exception_error reduces an exception to a code,
 * to_error_code reduces that code to an ErrorCode, and log_text picks the wording for the log.
 */
#include "common/error.h"

#include <boost/xpressive/xpressive_static.hpp>
#include <cerrno>
#include <new>

#include "common/lex.h"

namespace nv {
namespace {

class error_code_category_impl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "nv.Error"; }
  std::string message(int value) const override {
    if (is_defined_error_code(value)) return error_display_name(value);
    return "nv.Error " + std::to_string(value);
  }
};

// The engine loader's and engine calls' codes.
class nv_error_impl_t : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "nv"; }
  std::string message(int value) const override {
    static const char* const kMessages[] = {
        "No error",
        "Engine DLL read error",
        "Engine DLL bad format",
        "Engine init proc not found",
        "Engine init error",
        "Engine API version mismatch",
        "Engine DLL unload error",
        "Scanner not ready",
        "Cannot unload bases",
        "Bad signature",
        "Fingerprint not found or bad",
        "Unexpected error",
    };
    // The value is the index into the table, so the order of the messages must follow the
    // engine_errc values.
    if (value >= 0 && value < static_cast<int>(std::size(kMessages))) return kMessages[value];
    return "nv error " + std::to_string(value);
  }
};

}  // namespace

// Categories are compared by address, so each must exist once in the process; the local static
// ensures that and is initialised on first use, whatever the start-up order of other statics.
const boost::system::error_category& error_code_category() noexcept {
  static const error_code_category_impl category;
  return category;
}

const boost::system::error_category& engine_category() noexcept {
  static const nv_error_impl_t category;
  return category;
}

boost::system::error_code make_error_code(ErrorCode code) noexcept {
  return {static_cast<int>(code), error_code_category()};
}

boost::system::error_code make_error_code(engine_errc code) noexcept {
  return {static_cast<int>(code), engine_category()};
}

boost::system::system_error make_system_error(ErrorCode code, const char* op) {
  return boost::system::system_error(make_error_code(code), op);
}

boost::system::system_error make_system_error(engine_errc code, const char* op) {
  return boost::system::system_error(make_error_code(code), op);
}

// errno is read here, as the argument, before another call can change it.
void throw_errno(const char* op) { throw_errno(errno, op); }

boost::system::error_code errno_code(int err) noexcept {
  return boost::system::error_code(err, boost::system::system_category());
}

void throw_errno(int err, const char* op) {
  throw boost::system::system_error(errno_code(err), op);
}

bool is_defined_error_code(int code) noexcept { return ErrorCode_IsValid(code); }

std::string error_display_name(int code) { return display_name(ErrorCode_descriptor(), code); }

// The program's own defined codes pass through unchanged. Others are compared as portable
// conditions: ENOENT from throw_errno has the system category, yet equals
// no_such_file_or_directory and gives EC_NO_SUCH_ENTRY. Engine codes have no generic equivalent,
// so they match no row and end as EC_UNEXPECTED_ERROR.
ErrorCode to_error_code(const boost::system::error_code& ec) noexcept {
  if (ec.category() == error_code_category() && is_defined_error_code(ec.value())) {
    return static_cast<ErrorCode>(ec.value());
  }
  namespace errc = boost::system::errc;
  struct row {
    int value;
    ErrorCode code;
  };
  static const row kConditions[] = {
      {0, EC_OK},
      {errc::permission_denied, EC_PERMISSION_DENIED},
      {errc::operation_not_permitted, EC_PERMISSION_DENIED},
      {errc::no_such_file_or_directory, EC_NO_SUCH_ENTRY},
      {errc::not_a_directory, EC_NOT_A_DIRECTORY},
      {errc::read_only_file_system, EC_READ_ONLY_FS},
      {errc::invalid_argument, EC_INVALID_ARGUMENT},
      {errc::file_exists, EC_FILE_EXISTS},
      {errc::address_in_use, EC_NAME_ALREADY_IN_USE},
      {errc::cross_device_link, EC_CROSS_DEVICE_LINK},
      {errc::not_enough_memory, EC_NO_MEMORY},
  };
  for (const row& r : kConditions) {
    if (ec == boost::system::error_condition(r.value, boost::system::generic_category())) {
      return r.code;
    }
  }
  return EC_UNEXPECTED_ERROR;
}

// The first matching type wins. Boost filesystem errors derive from system_error, so they keep
// their original code.
boost::system::error_code exception_error(const std::exception& e) noexcept {
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code();
  if (auto* pe = dynamic_cast<const cf_proto_exception_t*>(&e)) return make_error_code(pe->code());
  if (auto* ce = dynamic_cast<const cf_exception_t*>(&e)) return ce->code();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return make_error_code(EC_NO_MEMORY);
  return make_error_code(EC_UNEXPECTED_ERROR);
}

boost::system::error_code exception_error(const std::exception_ptr& e) noexcept {
  // No exception means success, the default error_code.
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return exception_error(ex);
  } catch (...) {
    return make_error_code(EC_UNEXPECTED_ERROR);
  }
}

// The result points into e.what() or into a buffer of this thread, so it must be used before e is
// destroyed and before the next call on the same thread.
const char* log_text(const std::exception& e) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "Not enough memory";
  const char* text = e.what();
  try {
    using namespace boost::xpressive;
    // Compiled once; boost:: followed by the longest run of "word::" groups.
    static const cregex kPrefix = bos >> "boost::" >> *(+_w >> "::");
    cmatch match;
    if (!regex_search(text, match, kPrefix)) return text;
    // For "boost::filesystem::rename: x" the match is "boost::filesystem::", which leaves "rename:
    // x".
    const char* rest = text + match.length(0);
    if (match.str(0) == "boost::filesystem::directory_iterator::" &&
        std::string_view(rest).starts_with("construct:")) {
      thread_local std::string buffer;
      buffer = "opendir:";
      // 10 is the length of "construct:", so its trailing text follows "opendir:" directly. The
      // buffer is thread_local because the returned pointer must outlive this call.
      buffer += rest + 10;
      return buffer.c_str();
    }
    return rest;
  } catch (...) {
    // Matching and string building can throw, which would terminate the process in a noexcept
    // function; the unshortened text is returned instead.
    return text;
  }
}

std::string log_text(const std::exception_ptr& e) {
  if (!e) return error_display_name(EC_OK);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return log_text(ex);
  } catch (ErrorCode code) {
    // A bare ErrorCode can be thrown too; it is no std::exception, so it needs a handler of its
    // own to keep its name in the log.
    return "ErrorCode: " + error_display_name(code);
  } catch (...) {
    return "Unexpected exception";
  }
}

}  // namespace nv
