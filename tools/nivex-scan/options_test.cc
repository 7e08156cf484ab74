/*
 * Exercises parse_options from the outside: arguments go in as a user would type them, and the
 * tests read back the filled options or expect nv_usage_error_t. The parse helper supplies what
 * the program's start would, a program name and an optional socket from the environment. Between
 * them the tests cover values and units, defaults and precedence, and refused command lines.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <vector>

namespace nv {
namespace {

// The program name is added because parse_options starts reading at argv[1]. env is null unless a
// test passes one, so the real environment has no influence.
nv_scan_options_t parse(std::vector<const char*> args, const char* env = nullptr) {
  args.insert(args.begin(), "nivex-scan");
  return parse_options(static_cast<int>(args.size()), args.data(), env);
}

// Mixes "--name value" with "--name=value", and ends with "--" so that "--b" lands in the paths.
// 1.5 seconds must arrive as 1500 ms, and 2M as 2 * 2^20 = 2097152 bytes.
TEST(OptionsTest, ValuesReachTheRequestInTheirUnits) {
  const nv_scan_options_t o =
      parse({"--cure", "--no-heuristics", "--timeout", "1.5", "--max-archive-depth=3",
             "--max-packer-depth", "4", "--max-mail-depth", "5", "--max-container-depth", "6",
             "--max-ratio", "70", "--max-extract-size", "2M", "--list-clean", "--trace",
             "--priority", "LOW", "-j", "7", "--exclude", "*.iso", "--exclude=*/.git", "a", "--",
             "--b"});
  EXPECT_TRUE(o.request.cure());
  EXPECT_FALSE(o.request.heuristic_analysis());
  EXPECT_EQ(o.request.scan_timeout_ms(), 1500u);
  EXPECT_EQ(o.request.archive_max_level(), 3u);
  EXPECT_EQ(o.request.packer_max_level(), 4u);
  EXPECT_EQ(o.request.mail_max_level(), 5u);
  EXPECT_EQ(o.request.container_max_level(), 6u);
  EXPECT_EQ(o.request.max_compression_ratio(), 70u);
  EXPECT_EQ(o.request.max_size_to_extract(), 2u << 20);
  EXPECT_TRUE(o.request.list_clean_items());
  EXPECT_TRUE(o.request.shell_trace());
  EXPECT_EQ(o.priority, se::LOW);
  EXPECT_EQ(o.jobs, 7u);
  EXPECT_EQ(o.excludes, (std::vector<std::string>{"*.iso", "*/.git"}));
  EXPECT_EQ(o.paths, (std::vector<std::string>{"a", "--b"}));
}

TEST(OptionsTest, DefaultsAreTheProtocolsAndTheSocketComesFromTheEnvironment) {
  nv_scan_options_t o = parse({"a"});
  EXPECT_EQ(o.socket, default_socket());
  // An option that isn't given leaves its field unset, so the message's own default applies.
  EXPECT_FALSE(o.request.has_heuristic_analysis());
  EXPECT_EQ(o.request.max_size_to_extract(), UINT64_MAX);
  EXPECT_EQ(o.jobs, 0u);
  EXPECT_EQ(parse({"a"}, "/env.sock").socket, "/env.sock");
  EXPECT_EQ(parse({"--socket", "/opt.sock", "a"}, "/env.sock").socket, "/opt.sock");
  EXPECT_EQ(parse({"--help"}).mode, scan_mode_t::help);
  EXPECT_EQ(parse({"--boot", "/dev/sda"}).boot_device, "/dev/sda");
  EXPECT_FALSE(o.stream);
  EXPECT_EQ(o.stream_dir, "") << "the system's temporary directory, chosen when streaming";
  const nv_scan_options_t s = parse({"--stream", "--stream-dir", "/spool", "-v", "-", "a"});
  EXPECT_TRUE(s.stream);
  EXPECT_TRUE(s.verbose);
  EXPECT_EQ(s.stream_dir, "/spool");
  EXPECT_EQ(s.paths, (std::vector<std::string>{"-", "a"}));
}

TEST(OptionsTest, BadCommandLinesSayWhatIsWrongInOneLine) {
  // In {"--jobs", "a"} the path is swallowed as the value. 4294968 seconds is the first whole
  // number whose milliseconds exceed 32 bits.
  const std::vector<std::vector<const char*>> rows = {
      {},
      {"--bogus", "a"},
      {"-x", "a"},
      {"--jobs", "0", "a"},
      {"--jobs", "-1", "a"},
      {"--jobs", "a"},
      {"--priority", "urgent", "a"},
      {"--timeout", "1.2345", "a"},
      {"--timeout", "1.", "a"},
      {"--timeout", "4294968", "a"},
      {"--max-ratio", "4294967296", "a"},
      {"--max-extract-size", "16777216T", "a"},
      {"--max-extract-size", "", "a"},
      {"--cure=yes", "a"},
      {"--info", "a"},
      {"--boot", "/dev/sda", "a"},
      {"--socket", "", "a"},
      {"-"},
      {"--stream", "-", "-"},
      {"--stream", "--stream-dir=", "a"},
  };
  for (const auto& row : rows) {
    std::string joined;
    for (const char* a : row) joined += std::string(a) + " ";
    try {
      parse(row);
      // Reached only when parse accepted the line. An exception of another type isn't caught below
      // and fails the test.
      ADD_FAILURE() << "accepted: " << joined;
    } catch (const nv_usage_error_t& e) {
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace nv
