#pragma once
// The standalone command line: the option table, its value grammars and the
// checks that fill the SEConfig.
//
// Failures: the option parser's exceptions (status 125 through main), or a
// thrown ErrorCode after an Error line (20 for relative paths, 102 for bad
// values); a missing system temporary directory is a filesystem error (25).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/program_options/options_description.hpp>

#include "frame/settings.h"
#include "log.pb.h"

namespace nv {

// The options the help lists, under the caption.
boost::program_options::options_description visible_options();

// Parses argv into settings.command_line() and, unless help, version or
// dump-app-info was given, fills settings.config().
void parse_command_line(nv_settings_t& settings, int argc, const char* const argv[]);

bool wants_help(const nv_settings_t& settings);
bool wants_version(const nv_settings_t& settings);
bool wants_app_info(const nv_settings_t& settings);
bool wants_shell_trace(const nv_settings_t& settings);

// "1w 2d 3h 4m 5.5s" -> milliseconds; nullopt when the text does not match
// or the sum does not fit 32 bits.
std::optional<uint32_t> parse_duration_ms(std::string_view text);
// Syslog[:facility] | Stderr[:word] | Auto | absolute path. Throws
// std::invalid_argument for a relative path.
Log parse_log_destination(const std::string& text);
// Default of MaxForks for n online processors.
uint32_t default_max_forks(long online_processors);

}  // namespace nv
