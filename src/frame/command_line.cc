/*
 * Turns the program's arguments into the SEConfig held by nv_settings_t. Boost.Program_options
 * first stores the parsed values in the settings' own variables_map, running the validate
 * overloads on the way; parse_command_line then checks them, fills in defaults and copies the
 * results to the config. Bad option syntax or values surface as the parser's exceptions, while
 * failures found afterwards are mostly logged and thrown as an ErrorCode. The wants_ functions
 * read the same map, so they mean something only after parsing.
 */
#include "frame/command_line.h"

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/xpressive/xpressive_static.hpp>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "common/error.h"
#include "common/lex.h"
#include "common/log.h"

namespace po = boost::program_options;

namespace nv {
namespace {

const char kCaption[] = "Using: nivex-se <path_to_listen_socket> [options]\nCommand line options";
const char kDefaultEngine[] = "/var/opt/nivexware/lib/nivex32.dll";
const char kDefaultBases[] = "/var/opt/nivexware/bases";
constexpr uint32_t kDefaultWatchdogMs = 1500;
constexpr uint32_t kMinWatchdogMs = 100;

// Option value types with their own validation; a rejected value is the
// parser's invalid-value error.
struct log_level_value {
  LogLevel level;
};
struct log_value {
  Log log;
};
struct count_value {
  uint32_t count;
};

// Program_options finds these overloads through the type of the unused pointer, and the int
// parameter makes them a better match than the library's generic version. That is why each option
// has its own wrapper struct.
void validate(boost::any& v, const std::vector<std::string>& values, log_level_value*, int) {
  // Throws when the option is given a second time.
  po::validators::check_first_occurrence(v);
  const std::string& text = po::validators::get_single_string(values);
  auto level = parse_display_name<LogLevel>(text);
  if (!level) throw po::invalid_option_value(text);
  v = log_level_value{*level};
}

// The last Log given counts, so no first-occurrence check here.
void validate(boost::any& v, const std::vector<std::string>& values, log_value*, int) {
  const std::string& text = po::validators::get_single_string(values);
  try {
    v = log_value{parse_log_destination(text)};
  } catch (const std::exception&) {
    throw po::invalid_option_value(text);
  }
}

// Plain decimal digits only: lexical_cast would wrap "-1" to 4294967295.
void validate(boost::any& v, const std::vector<std::string>& values, count_value*, int) {
  po::validators::check_first_occurrence(v);
  const std::string& text = po::validators::get_single_string(values);
  // The order matters: by the time stoull runs, the text is one to ten digits, which cannot
  // overflow 64 bits. 4294967295 passes and 4294967296 does not; 0 passes here and is left to the
  // caller.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 10 || std::stoull(text) > std::numeric_limits<uint32_t>::max()) {
    throw po::invalid_option_value(text);
  }
  v = count_value{static_cast<uint32_t>(std::stoull(text))};
}

// Kept apart from visible_options so that its list does not show them; the parser gets both sets.
// "_socket" exists to give the positional argument a name.
po::options_description hidden_options() {
  po::options_description hidden;
  hidden.add_options()
      ("dump-app-info", "print the executable record and exit")
      ("_socket", po::value<std::string>());
  return hidden;
}

// The first non-empty of the variables Boost's temp_directory_path reads,
// else /tmp. Boost takes the first one set, so that TMPDIR= would stop the
// start; a value that is no directory fails as Boost's does.
boost::filesystem::path default_temp_dir() {
  boost::filesystem::path path = "/tmp";
  // With TMPDIR empty and TMP=/scratch the result is /scratch. The search ends at the first
  // non-empty value, even if that turns out not to be a directory.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      path = value;
      break;
    }
  }
  boost::system::error_code ec;
  // The error_code overload returns false for a missing path instead of throwing, so a missing
  // path and a plain file end in the same ENOTDIR error.
  if (!boost::filesystem::is_directory(path, ec))
    throw boost::filesystem::filesystem_error("temp_directory_path", path, errno_code(ENOTDIR));
  return path;
}

// Logs before throwing, because the thrown status carries no text. Callers need a handler for
// ErrorCode itself.
[[noreturn]] void fail(const std::string& message, ErrorCode status) {
  NV_LOG(error, message);
  throw status;
}

std::string absolute_path_option(const po::variables_map& vm, const char* name,
                                 const std::string& fallback) {
  // The fallback is returned unchecked, so it has to be a usable path already. An option given
  // with an empty value has no root directory and fails below.
  if (!vm.count(name)) return fallback;
  const std::string& path = vm[name].as<std::string>();
  if (!boost::filesystem::path(path).has_root_directory()) {
    fail(std::string("the argument for option --") + name + " is not an absolute path",
         EC_NOT_ABSOLUTE_PATH);
  }
  return path;
}

Log default_log() {
  Log log;
  log.set_type(Log::STDERR);
  log.set_show_timestamp(false);
  return log;
}

}  // namespace

po::options_description visible_options() {
  po::options_description options(kCaption, 80, 40);
  options.add_options()
      ("help,h", "print help message and exit")
      ("version,v", "print version and exit")
      ("CoreEnginePath", po::value<std::string>(), "path to core engine")
      ("VirusBaseDir", po::value<std::string>(), "directory with virus databases")
      ("TempDir", po::value<std::string>(), "directory for temporary files")
      ("MaxForks", po::value<count_value>(), "limit number of scan processes")
      ("WatchdogInterval", po::value<std::string>(), "interval to check scan process")
      ("AbortForkOnTimeout", "terminate scan processes by sending them SIGABRT on timeout")
      ("ShellTrace", "turn on shell trace during initialization")
      ("LogLevel", po::value<log_level_value>(), "DEBUG | INFO | NOTICE | WARNING | ERROR")
      ("Log", po::value<log_value>(), "log destination");
  return options;
}

std::optional<uint32_t> parse_duration_ms(std::string_view text) {
  using namespace boost::xpressive;
  // Units in this order, each optional; a bare number is seconds.
  static const cregex kDuration = icase(
      bos >> !((s1 = +_d) >> 'w' >> *_s) >> !((s2 = +_d) >> 'd' >> *_s) >>
      !((s3 = +_d) >> 'h' >> *_s) >> !((s4 = +_d) >> 'm' >> *_s) >>
      !((s5 = +_d) >> !('.' >> (s6 = repeat<1, 3>(_d))) >> !as_xpr('s') >> *_s) >> eos);
  // The regex works on a null-terminated string, which a string_view does not promise. The
  // submatches point into this copy, so it must live as long as match is used.
  const std::string copy(text);
  cmatch match;
  // Every part of the pattern is optional, so empty text would match; it is refused first. "1h
  // 30.5" matches as one hour, 30 seconds and a fraction, and gives 3600000 + 30000 + 500 =
  // 3630500.
  if (copy.empty() || !regex_match(copy.c_str(), match, kDuration)) return std::nullopt;
  static const uint64_t kUnits[] = {604800000, 86400000, 3600000, 60000, 1000};
  uint64_t total = 0;
  for (int i = 0; i < 5; ++i) {
    if (!match[i + 1].matched) continue;
    const std::string digits = match[i + 1].str();
    // With at most ten digits per part, the sum of all five stays near 6.9e18, below the 64-bit
    // limit, so the range check at the end sees a true total and not a wrapped one.
    if (digits.size() > 10) return std::nullopt;
    total += std::stoull(digits) * kUnits[i];
  }
  if (match[6].matched) {
    // The scale depends on the number of digits: ".5" is 5 * 100 = 500 ms, ".05" is 50 ms and
    // ".005" is 5 ms. The pattern allows one to three digits, which keeps the index in range.
    static const uint64_t kFraction[] = {100, 10, 1};
    const std::string fraction = match[6].str();
    total += std::stoull(fraction) * kFraction[fraction.size() - 1];
  }
  // The limit is a little over 49 days: "7w" is 4233600000 and fits, "8w" does not.
  if (total > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(total);
}

Log parse_log_destination(const std::string& text) {
  using namespace boost::xpressive;
  // The whole text must match, so "syslog:" with nothing after the colon falls through to the file
  // branch and is refused there as a path that is not absolute.
  static const cregex kSyslog = icase(bos >> "syslog" >> !(':' >> (s1 = +_w)) >> eos);
  static const cregex kStderr = icase(bos >> "stderr" >> !(':' >> (s1 = +_w)) >> eos);
  static const cregex kAuto = icase(bos >> "auto" >> eos);
  cmatch match;
  Log log;
  if (regex_match(text.c_str(), match, kSyslog)) {
    log.set_type(Log::SYSLOG);
    // Set before the suffix is looked at, so an unknown facility name costs only a warning and the
    // log stays on DAEMON.
    log.set_facility(Log::DAEMON);
    if (match[1].matched) {
      auto facility = parse_display_name<Log::LogFacility>(match[1].str());
      if (facility) {
        log.set_facility(*facility);
      } else {
        NV_LOG(warning, "Bad syslog facility value: '" + match[1].str() + "'");
      }
    }
  } else if (regex_match(text.c_str(), match, kStderr)) {
    log.set_type(Log::STDERR);
    static const cregex kShowTimestamp = icase(bos >> "showtimestamp" >> eos);
    // A suffix other than "showtimestamp" is accepted without a message and leaves the time stamps
    // off.
    log.set_show_timestamp(match[1].matched && regex_match(match[1].str().c_str(), kShowTimestamp));
  } else if (regex_match(text.c_str(), kAuto)) {
    log.set_type(Log::AUTO);
  } else {
    if (!boost::filesystem::path(text).has_root_directory()) {
      throw std::invalid_argument("log file path is not absolute");
    }
    log.set_type(Log::FILE);
    log.set_path(text);
  }
  return log;
}

uint32_t default_max_forks(long online_processors) {
  // sysconf returns -1 when it cannot tell, which is treated as no processors. 4 processors give 8
  // and 255 give 510, while 0, 1 and anything above 255 give 4.
  if (online_processors < 0) online_processors = 0;
  return online_processors >= 2 && online_processors <= 255
             ? static_cast<uint32_t>(2 * online_processors)
             : 4;
}

void parse_command_line(nv_settings_t& settings, int argc, const char* const argv[]) {
  po::options_description all;
  all.add(visible_options()).add(hidden_options());
  po::positional_options_description positional;
  // Only one positional argument is allowed; a second one is a parser error.
  positional.add("_socket", 1);

  // A reference into settings, not a local map: the wants_ functions read these entries later.
  po::variables_map& vm = settings.command_line();
  // Long option names match in any letter case, so --maxforks works. The typed validators run
  // inside store, so bad values throw before any config field is set.
  po::store(po::command_line_parser(argc, argv)
                .options(all)
                .positional(positional)
                .style(po::command_line_style::default_style |
                       po::command_line_style::long_case_insensitive)
                .run(),
            vm);
  po::notify(vm);
  // Comes before the socket check, so that these options work without a socket path. The config is
  // left as it was.
  if (wants_version(settings) || wants_help(settings) || wants_app_info(settings)) return;

  SEConfig& config = settings.config();
  if (!vm.count("_socket")) fail("path to listen socket not given", EC_BAD_CONFIG);
  const std::string& socket = vm["_socket"].as<std::string>();
  if (!boost::filesystem::path(socket).has_root_directory()) {
    fail("path to listen socket is not an absolute", EC_NOT_ABSOLUTE_PATH);
  }
  config.set_actual_socket(socket);
  config.set_core_engine_path(absolute_path_option(vm, "CoreEnginePath", kDefaultEngine));
  config.set_virus_base_dir(absolute_path_option(vm, "VirusBaseDir", kDefaultBases));
  // default_temp_dir is called only when needed: passed as the fallback argument, it would run
  // every time and could throw over a bad TMPDIR even with --TempDir given.
  config.set_temp_dir(vm.count("TempDir") ? absolute_path_option(vm, "TempDir", "")
                                          : default_temp_dir().string());

  if (vm.count("MaxForks")) {
    uint32_t count = vm["MaxForks"].as<count_value>().count;
    // The validator lets 0 through because it is a well-formed number; the lower bound is enforced
    // here.
    if (count == 0) fail("the value for option --MaxForks should be > 0", EC_BAD_CONFIG);
    config.set_max_forks(count);
  } else {
    config.set_max_forks(default_max_forks(::sysconf(_SC_NPROCESSORS_ONLN)));
  }

  uint32_t watchdog = kDefaultWatchdogMs;
  if (vm.count("WatchdogInterval")) {
    auto parsed = parse_duration_ms(vm["WatchdogInterval"].as<std::string>());
    // "0.1" is exactly the 100 ms minimum and passes, "0.09" does not. A bare "100" means 100
    // seconds, not milliseconds.
    if (!parsed || *parsed < kMinWatchdogMs) {
      fail("the value for option --WatchdogInterval is invalid", EC_BAD_CONFIG);
    }
    watchdog = *parsed;
  }
  config.set_watchdog_interval(watchdog);
  config.set_abort_fork_on_timeout(vm.count("AbortForkOnTimeout") > 0);

  Log log = vm.count("Log") ? vm["Log"].as<log_value>().log : default_log();
  // AUTO is resolved here, so the config receives a concrete destination: the same stderr log
  // without time stamps that is used when --Log is absent.
  if (log.type() == Log::AUTO) log = default_log();
  *config.mutable_actual_log() = log;
  config.set_log_level(vm.count("LogLevel") ? vm["LogLevel"].as<log_level_value>().level
                                            : LOG_LEVEL_NOTICE);
}

bool wants_help(const nv_settings_t& settings) { return settings.command_line().count("help"); }
bool wants_version(const nv_settings_t& settings) {
  return settings.command_line().count("version");
}
bool wants_app_info(const nv_settings_t& settings) {
  return settings.command_line().count("dump-app-info");
}
bool wants_shell_trace(const nv_settings_t& settings) {
  return settings.command_line().count("ShellTrace");
}

}  // namespace nv
