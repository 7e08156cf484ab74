/*
 * Pins down how error codes, exceptions and log text convert into one another, with literal
 * numbers and strings as the expected results. The category messages come first, because the later
 * conversions build on them. Then codes are mapped to ErrorCode, exceptions are mapped to codes,
 * and the last tests check the text picked for logs, both for live exceptions and for stored ones.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <boost/filesystem/exception.hpp>
#include <new>

namespace nv {
namespace {

using boost::system::error_code;
using boost::system::system_category;

TEST(ErrorCategories, Messages) {
  EXPECT_STREQ(error_code_category().name(), "nv.Error");
  EXPECT_STREQ(engine_category().name(), "nv");
  EXPECT_EQ(make_error_code(EC_BAD_MESSAGE_SIZE).message(), "Invalid IPC message size");
  // A number without a name still gives a readable message, made of the category name and the
  // decimal value. The two categories differ in that prefix, "nv.Error" against "nv".
  EXPECT_EQ(error_code(999, error_code_category()).message(), "nv.Error 999");
  EXPECT_EQ(make_error_code(engine_errc::api_version_mismatch).message(),
            "Engine API version mismatch");
  EXPECT_EQ(make_error_code(engine_errc::unexpected).message(), "Unexpected error");
  EXPECT_EQ(error_code(999, engine_category()).message(), "nv error 999");
  EXPECT_EQ(error_code(-1, engine_category()).message(), "nv error -1");
}

TEST(ErrorCategories, FramingErrorText) {
  const auto error = make_system_error(EC_BAD_MESSAGE_SIZE, "async_send_message");
  EXPECT_STREQ(error.what(), "async_send_message: Invalid IPC message size");
}

TEST(ErrorDisplayName, DefinedAndUnknownNumbers) {
  EXPECT_EQ(error_display_name(107), "Process terminated by signal");
  EXPECT_EQ(error_display_name(0), "Success");
  EXPECT_EQ(error_display_name(999), "999");
  EXPECT_TRUE(is_defined_error_code(108));
  // The defined numbers have gaps: 108 is an ErrorCode but 46 is not, so a plain range check would
  // not pass here.
  EXPECT_FALSE(is_defined_error_code(46));
}

TEST(ErrorMapping, CodeToErrorCode) {
  // System values are Linux errno numbers. EPERM (1) and EACCES (13) share one ErrorCode, and 13
  // is given in the generic category to show that the mapping does not depend on the system
  // category. EIO (5) has no counterpart and ends as EC_UNEXPECTED_ERROR.
  const struct {
    error_code code;
    ErrorCode expected;
  } cases[] = {
      {error_code(2, system_category()), EC_NO_SUCH_ENTRY},
      {error_code(98, system_category()), EC_NAME_ALREADY_IN_USE},
      {error_code(5, system_category()), EC_UNEXPECTED_ERROR},
      {error_code(1, system_category()), EC_PERMISSION_DENIED},
      {error_code(13, boost::system::generic_category()), EC_PERMISSION_DENIED},
      {error_code(12, system_category()), EC_NO_MEMORY},
      {error_code(18, system_category()), EC_CROSS_DEVICE_LINK},
      {error_code(0, system_category()), EC_OK},
      {make_error_code(EC_BAD_MESSAGE_SIZE), EC_BAD_MESSAGE_SIZE},
      {make_error_code(EC_RESERVED_2), EC_RESERVED_2},
      // An undefined nv.Error number falls through to the errno conditions.
      {error_code(46, error_code_category()), EC_UNEXPECTED_ERROR},
      {make_error_code(engine_errc::dll_bad_format), EC_UNEXPECTED_ERROR},
  };
  for (const auto& c : cases) {
    // The category and value are streamed so that a failure tells which row broke.
    EXPECT_EQ(to_error_code(c.code), c.expected) << c.code.category().name() << ":" << c.code.value();
  }
}

TEST(ErrorMapping, ExceptionToCode) {
  EXPECT_EQ(exception_error_code(std::bad_alloc()), EC_NO_MEMORY);
  EXPECT_EQ(exception_error_code(std::runtime_error("x")), EC_UNEXPECTED_ERROR);
  EXPECT_EQ(exception_error_code(cf_proto_exception_t("x", EC_NOT_A_REGULAR_FILE)),
            EC_NOT_A_REGULAR_FILE);
  // exception_error keeps the engine code as it is; going on to to_error_code would flatten it to
  // EC_UNEXPECTED_ERROR, as the dll_bad_format row above shows.
  EXPECT_EQ(exception_error(cf_exception_t("x", make_error_code(engine_errc::init_error))),
            make_error_code(engine_errc::init_error));
  EXPECT_EQ(exception_error_code(boost::system::system_error(error_code(20, system_category()))),
            EC_NOT_A_DIRECTORY);

  EXPECT_EQ(exception_error(std::exception_ptr()), error_code());
  // An int is not a std::exception, yet it must still yield a code instead of escaping.
  EXPECT_EQ(exception_error_code(std::make_exception_ptr(42)), EC_UNEXPECTED_ERROR);
  EXPECT_EQ(exception_error_code(std::make_exception_ptr(std::bad_alloc())), EC_NO_MEMORY);
}

TEST(ErrorLogText, StripsBoostPrefixes) {
  const boost::filesystem::filesystem_error fs("boost::filesystem::status: failed", "/x",
                                               error_code(2, system_category()));
  std::string what = fs.what();
  // If the library did not put the given text first, the comparison below would prove nothing, so
  // the test stops here.
  ASSERT_EQ(what.rfind("boost::filesystem::status", 0), 0u) << what;
  EXPECT_EQ(std::string(log_text(fs)), what.substr(std::string("boost::filesystem::").size()));

  const boost::filesystem::filesystem_error dir(
      "boost::filesystem::directory_iterator::construct", "/x", error_code(2, system_category()));
  const std::string rest =
      std::string(dir.what()).substr(std::string("boost::filesystem::directory_iterator::").size());
  // The directory_iterator prefix is replaced, not just cut. substr(10) drops "construct:", nine
  // letters and the colon, and leaves " No such file..." to follow "opendir:".
  EXPECT_EQ(std::string(log_text(dir)), "opendir:" + rest.substr(10));

  EXPECT_STREQ(log_text(std::runtime_error("boost::asio: x")), "asio: x");
  // A prefix inside the text stays; stripping applies at the start.
  EXPECT_STREQ(log_text(std::runtime_error("a boost::x::y")), "a boost::x::y");
  EXPECT_STREQ(log_text(std::runtime_error("plain")), "plain");
  EXPECT_STREQ(log_text(std::bad_alloc()), "Not enough memory");
}

TEST(ErrorLogText, StoredExceptions) {
  EXPECT_EQ(log_text(std::make_exception_ptr(EC_BAD_CONFIG)), "ErrorCode: Invalid configuration");
  EXPECT_EQ(log_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(log_text(std::make_exception_ptr(3.5)), "Unexpected exception");
  EXPECT_EQ(log_text(std::exception_ptr()), "Success");
}

}  // namespace
}  // namespace nv
