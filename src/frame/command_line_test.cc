/*
 * Checks the option value grammars one by one, then whole command lines, then the temporary
 * directory paths built from the settings. The value tests call the parsers directly and compare
 * the result, nullopt or the exception. The command-line tests run parse_command_line on a fresh
 * nv_settings_t, so no option carries over from one case to the next, and read back the resulting
 * SEConfig, in places also whether a field is present at all.
 */
#include "frame/command_line.h"

#include <gtest/gtest.h>

#include <boost/program_options/errors.hpp>

#include "common/log.h"

namespace nv {
namespace {

// Units run from largest to smallest with an optional space between them, and a bare number means
// seconds. The sum 1w 1d 1h 1m 1.001S is 604800000 + 86400000 + 3600000 + 60000 + 1001 = 694861001
// ms. Units out of order, a fourth decimal and a leading space give nullopt, and so does 8000w,
// whose 4838400000000 ms exceeds the 32-bit limit of 4294967295.
TEST(WatchdogInterval, Grammar) {
  const struct {
    const char* text;
    std::optional<uint32_t> ms;
  } cases[] = {
      {"90", 90000},          {"1.5s", 1500},        {"1m30s", 90000},
      {"0.1", 100},           {"0.099", 99},         {"2", 2000},
      {"1h", 3600000},        {"1H", 3600000},       {"1w 1d 1h 1m 1.001S", 694861001},
      {"1d2h", 93600000},     {"3.05", 3050},        {"10ms", std::nullopt},
      {"", std::nullopt},     {"1s 2m", std::nullopt}, {"1.1234", std::nullopt},
      {"-1", std::nullopt},   {" 1", std::nullopt},  {"8000w", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration_ms(c.text), c.ms) << c.text;
}

TEST(LogDestination, Forms) {
  Log log = parse_log_destination("syslog:local3");
  EXPECT_EQ(log.type(), Log::SYSLOG);
  EXPECT_EQ(log.facility(), Log::LOCAL3);
  EXPECT_EQ(parse_log_destination("SYSLOG").facility(), Log::DAEMON);
  EXPECT_EQ(parse_log_destination("Syslog:Mail").facility(), Log::MAIL);

  log = parse_log_destination("stderr:showtimestamp");
  EXPECT_EQ(log.type(), Log::STDERR);
  EXPECT_TRUE(log.show_timestamp());
  EXPECT_FALSE(parse_log_destination("Stderr:x").show_timestamp());
  EXPECT_FALSE(parse_log_destination("stderr").show_timestamp());
  EXPECT_EQ(parse_log_destination("AUTO").type(), Log::AUTO);

  log = parse_log_destination("/var/log/se.log");
  EXPECT_EQ(log.type(), Log::FILE);
  EXPECT_EQ(log.path(), "/var/log/se.log");
  // A keyword form must match the whole text; anything else is a file.
  EXPECT_EQ(parse_log_destination("/syslog").type(), Log::FILE);
  EXPECT_THROW(parse_log_destination("syslog:"), std::invalid_argument);
  EXPECT_THROW(parse_log_destination("se.log"), std::invalid_argument);
}

TEST(LogDestination, UnknownFacilityWarnsAndUsesDaemon) {
  // Installed before the capture starts, so that messages kept until the first log exists are
  // flushed outside the text compared below.
  install_log(make_default_log());
  testing::internal::CaptureStderr();
  const Log log = parse_log_destination("Syslog:foo");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.facility(), Log::DAEMON);
  EXPECT_EQ(err, "Warning: Bad syslog facility value: 'foo'\n");
}

// Two forks per processor with a floor of four: 8 gives 16, 2 gives 4. Counts of -1 and 300 both
// fall back to 4 instead of scaling.
TEST(MaxForks, Default) {
  EXPECT_EQ(default_max_forks(1), 4u);
  EXPECT_EQ(default_max_forks(300), 4u);
  EXPECT_EQ(default_max_forks(-1), 4u);
  EXPECT_EQ(default_max_forks(2), 4u);
  EXPECT_EQ(default_max_forks(8), 16u);
  EXPECT_EQ(default_max_forks(255), 510u);
}

SEConfig parse(std::vector<const char*> args) {
  // argv[0] is the program name, so the options proper start at index 1.
  args.insert(args.begin(), "nivex-se");
  nv_settings_t settings;
  parse_command_line(settings, static_cast<int>(args.size()), args.data());
  return settings.config();
}

TEST(CommandLine, FillsConfigWithDefaults) {
  const SEConfig config = parse({"/run/se.sock", "--TempDir", "/tmp"});
  EXPECT_EQ(config.actual_socket(), "/run/se.sock");
  EXPECT_EQ(config.core_engine_path(), "/var/opt/nivexware/lib/nivex32.dll");
  EXPECT_EQ(config.virus_base_dir(), "/var/opt/nivexware/bases");
  EXPECT_EQ(config.temp_dir(), "/tmp");
  EXPECT_EQ(config.watchdog_interval(), 1500u);
  // Presence is checked apart from the value: this switch is stored as false when not given, while
  // buffered_io stays unset.
  EXPECT_TRUE(config.has_abort_fork_on_timeout());
  EXPECT_FALSE(config.abort_fork_on_timeout());
  EXPECT_EQ(config.actual_log().type(), Log::STDERR);
  EXPECT_FALSE(config.actual_log().show_timestamp());
  EXPECT_EQ(config.log_level(), LOG_LEVEL_NOTICE);
  EXPECT_FALSE(config.has_buffered_io());
  EXPECT_GT(config.max_forks(), 0u);
}

// The two log options differ in case and value, so STDERR below shows that the later one was used;
// the first would have given SYSLOG.
TEST(CommandLine, CaseInsensitiveLongNamesAndLastLogWins) {
  const SEConfig config =
      parse({"/run/se.sock", "--maxforks", "3", "--loglevel=debug", "--ABORTFORKONTIMEOUT",
             "--Log", "syslog", "--log", "auto", "--watchdog", "2"});
  EXPECT_EQ(config.max_forks(), 3u);
  EXPECT_EQ(config.log_level(), LOG_LEVEL_DEBUG);
  EXPECT_TRUE(config.abort_fork_on_timeout());
  // auto is stored as the default destination.
  EXPECT_EQ(config.actual_log().type(), Log::STDERR);
  EXPECT_EQ(config.watchdog_interval(), 2000u);
}

TEST(CommandLine, HelpNeedsNoSocket) {
  nv_settings_t settings;
  const char* args[] = {"nivex-se", "--help"};
  parse_command_line(settings, 2, args);
  EXPECT_TRUE(wants_help(settings));
  EXPECT_FALSE(settings.config().has_actual_socket());
}

TEST(Settings, TempDirectories) {
  nv_settings_t settings;
  settings.config().set_temp_dir("/var/tmp");
  const std::string master = "/var/tmp/com.nivex.se." + std::to_string(settings.master_pid());
  EXPECT_EQ(settings.master_temp_dir().string(), master);
  EXPECT_EQ(settings.child_temp_dir(4242).string(), master + "/4242");
}

}  // namespace
}  // namespace nv
