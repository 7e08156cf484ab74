/*
 * Turns the command line into one nv_scan_options_t, or throws nv_usage_error_t at the first thing
 * it can't accept. parse_options walks the arguments from left to right, looks each option up in a
 * static table and runs that row's function, which stores a flag, a parsed value or a request
 * field. Rows are applied in argument order, so a later option overwrites an earlier one, except
 * that exclusions accumulate. Checks that involve several settings, such as mode against paths,
 * wait until the whole line has been read. The usage text is written by hand, so a changed option
 * must be edited there as well as in the table.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <string_view>

namespace nv {
namespace {

// One option: its long name, whether it takes a value, and what it does.
struct option_row_t {
  const char* name;
  // 0 when the option has only a long name; find_short skips such rows.
  char short_name;
  // Decides whether parse_options may consume the next argument as the value, and whether an
  // attached value is refused.
  bool takes_value;
  // Gets an empty string when takes_value is false. It may throw nv_usage_error_t, which ends the
  // parse.
  std::function<void(nv_scan_options_t&, const std::string&)> apply;
};

// Being [[noreturn]], it can end a path that has no result to return, as in parse_priority. The
// message gives the long option name even when the user typed the short one.
[[noreturn]] void bad_value(const std::string& name, const std::string& value,
                            const char* expected) {
  throw nv_usage_error_t("invalid value '" + value + "' for --" + name + ": " + expected);
}

// Decimal digits only, within max.
uint64_t parse_count(const std::string& name, const std::string& value, uint64_t max) {
  uint64_t n = 0;
  const char* end = value.data() + value.size();
  auto [at, ec] = std::from_chars(value.data(), end, n);
  // For an unsigned target from_chars accepts no sign or leading space, so "-1" fails outright. It
  // stops quietly at the first non-digit, hence the comparison with end: "12x" leaves at on the x.
  // A number too big for 64 bits comes back as an error code; smaller ones are held to max.
  if (value.empty() || ec != std::errc() || at != end || n > max)
    bad_value(name, value, ("a whole number up to " + std::to_string(max)).c_str());
  return n;
}

// Bytes, with an optional binary suffix K, M, G or T.
uint64_t parse_size(const std::string& name, const std::string& value) {
  // The suffix is cut from a copy so that the error message can still quote the value as typed.
  std::string digits = value;
  int shift = 0;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      case 'T': case 't': shift = 40; break;
      default: break;
    }
    // A suffix alone, such as "K", leaves an empty string, which is refused below.
    if (shift) digits.pop_back();
  }
  // The largest count that survives the shift without losing high bits. For T it is 2^24 - 1 =
  // 16777215, so "16777216T", exactly 2^64 bytes, is refused instead of wrapping to 0.
  const uint64_t max = std::numeric_limits<uint64_t>::max() >> shift;
  uint64_t n = 0;
  const char* end = digits.data() + digits.size();
  auto [at, ec] = std::from_chars(digits.data(), end, n);
  if (digits.empty() || ec != std::errc() || at != end || n > max)
    bad_value(name, value, "a size in bytes, optionally with K, M, G or T");
  return n << shift;
}

// Seconds with up to three decimals, as milliseconds that fit the request.
uint32_t parse_seconds(const std::string& name, const std::string& value) {
  const size_t dot = value.find('.');
  // Without a dot the length is npos, which takes the whole string.
  const std::string whole = value.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : value.substr(dot + 1);
  const char* expected = "seconds, up to three decimals";
  // A dot needs digits on both sides, so ".5" and "1." are refused. The length must be checked
  // before the resize below, which would silently cut off a fourth decimal.
  if (whole.empty() || fraction.size() > 3 || (dot != std::string::npos && fraction.empty()))
    bad_value(name, value, expected);
  const uint64_t max = std::numeric_limits<uint32_t>::max();
  uint64_t ms = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') bad_value(name, value, expected);
    ms = ms * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so ms is at most 4294967295 before the next multiplication and
    // can't overflow 64 bits however long the input is.
    if (ms > max) bad_value(name, value, expected);
  }
  // Pads on the right so that the digits count thousandths: "5" becomes "500", and a missing
  // fraction becomes "000".
  fraction.resize(3, '0');
  uint64_t part = 0;
  for (char c : fraction) {
    if (c < '0' || c > '9') bad_value(name, value, expected);
    part = part * 10 + static_cast<uint64_t>(c - '0');
  }
  // "1.5" gives 1 * 1000 + 500 = 1500.
  ms = ms * 1000 + part;
  // The check in the loop bounded whole seconds, not milliseconds: 4294968 passes it but becomes
  // 4294968000, above the 32-bit limit. The largest accepted value is 4294967.295.
  if (ms > max) bad_value(name, value, expected);
  return static_cast<uint32_t>(ms);
}

// The limit given to parse_count makes the narrowing cast lossless.
uint32_t parse_u32(const std::string& name, const std::string& value) {
  return static_cast<uint32_t>(parse_count(name, value, std::numeric_limits<uint32_t>::max()));
}

// Ignores ASCII case, so "LOW" and "low" are the same. Folding by hand keeps the result
// independent of the locale.
se::Priority parse_priority(const std::string& value) {
  std::string lower;
  for (char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "high") return se::HIGH;
  if (lower == "medium") return se::MEDIUM;
  if (lower == "low") return se::LOW;
  bad_value("priority", value, "high, medium or low");
}

using o = nv_scan_options_t;
using text = const std::string&;

// Built on the first call and unchanged afterwards, which is why find_long and find_short can hand
// out pointers into it. The functions capture nothing and write only to the options object they
// are given.
const std::vector<option_row_t>& option_table() {
  static const std::vector<option_row_t> rows = {
      {"help", 'h', false, [](o& x, text) { x.mode = scan_mode_t::help; }},
      {"version", 'V', false, [](o& x, text) { x.mode = scan_mode_t::version; }},
      {"socket", 0, true, [](o& x, text v) { x.socket = v; }},
      {"info", 0, false, [](o& x, text) { x.mode = scan_mode_t::info; }},
      {"boot", 0, true,
       [](o& x, text v) {
         // A later --info changes the mode back but leaves the device filled in, so the mode
         // decides what runs.
         x.mode = scan_mode_t::boot;
         x.boot_device = v;
       }},
      {"exclude", 0, true, [](o& x, text v) { x.excludes.push_back(v); }},
      {"follow", 0, false, [](o& x, text) { x.follow = true; }},
      {"jobs", 'j', true,
       [](o& x, text v) {
         // The cap keeps the cast lossless. 0 is refused because in nv_scan_options_t it means
         // that no count was given.
         x.jobs = static_cast<uint32_t>(parse_count("jobs", v, 4096));
         if (x.jobs == 0) bad_value("jobs", v, "at least 1");
       }},
      {"cure", 0, false, [](o& x, text) { x.request.set_cure(true); }},
      {"no-heuristics", 0, false, [](o& x, text) { x.request.set_heuristic_analysis(false); }},
      {"priority", 0, true, [](o& x, text v) { x.priority = parse_priority(v); }},
      {"timeout", 0, true,
       [](o& x, text v) { x.request.set_scan_timeout_ms(parse_seconds("timeout", v)); }},
      {"max-archive-depth", 0, true,
       [](o& x, text v) { x.request.set_archive_max_level(parse_u32("max-archive-depth", v)); }},
      {"max-packer-depth", 0, true,
       [](o& x, text v) { x.request.set_packer_max_level(parse_u32("max-packer-depth", v)); }},
      {"max-mail-depth", 0, true,
       [](o& x, text v) { x.request.set_mail_max_level(parse_u32("max-mail-depth", v)); }},
      {"max-container-depth", 0, true,
       [](o& x, text v) {
         x.request.set_container_max_level(parse_u32("max-container-depth", v));
       }},
      {"max-ratio", 0, true,
       [](o& x, text v) { x.request.set_max_compression_ratio(parse_u32("max-ratio", v)); }},
      {"max-extract-size", 0, true,
       [](o& x, text v) { x.request.set_max_size_to_extract(parse_size("max-extract-size", v)); }},
      {"list-clean", 0, false, [](o& x, text) { x.request.set_list_clean_items(true); }},
      {"trace", 0, false, [](o& x, text) { x.request.set_shell_trace(true); }},
      {"infected", 'i', false, [](o& x, text) { x.infected_only = true; }},
      {"no-summary", 0, false, [](o& x, text) { x.summary = false; }},
      {"json", 0, false, [](o& x, text) { x.json = true; }},
      {"no-progress", 0, false, [](o& x, text) { x.progress = false; }},
      {"stream", 0, false, [](o& x, text) { x.stream = true; }},
      {"stream-dir", 0, true,
       [](o& x, text v) {
         // An empty stream_dir stands for the default directory, so an explicit empty value is
         // refused instead of being mistaken for it.
         if (v.empty()) bad_value("stream-dir", v, "a directory");
         x.stream_dir = v;
       }},
      {"verbose", 'v', false, [](o& x, text) { x.verbose = true; }},
  };
  return rows;
}

// Takes the name without its dashes and wants an exact match; abbreviations are not recognised.
// Returns null for an unknown name.
const option_row_t* find_long(std::string_view name) {
  for (const auto& row : option_table())
    if (name == row.name) return &row;
  return nullptr;
}

const option_row_t* find_short(char name) {
  for (const auto& row : option_table())
    if (row.short_name != 0 && row.short_name == name) return &row;
  return nullptr;
}

}  // namespace

// Fixed at compile time by the NIVEX_DEFAULT_SOCKET macro.
const char* default_socket() { return NIVEX_DEFAULT_SOCKET; }

// Starts from the defaults in nv_scan_options_t, applies the arguments from argv[1] on, then
// checks the combination. Arguments are copied into strings, so the result doesn't depend on argv
// staying alive.
nv_scan_options_t parse_options(int argc, const char* const argv[], const char* env_socket) {
  nv_scan_options_t options;
  // Only a starting value: --socket overwrites it in the loop. An empty environment variable
  // counts as unset.
  options.socket = env_socket && *env_socket ? env_socket : default_socket();
  bool only_paths = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and an empty argument are paths, not options. Paths and options may be mixed
    // until "--", after which even "--b" is a path.
    if (only_paths || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      options.paths.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_paths = true;
      continue;
    }
    const option_row_t* row = nullptr;
    std::string value;
    bool has_value = false;
    // Used only in the unknown option message, which leaves out any attached value.
    std::string shown = arg;
    if (arg[1] == '-') {
      // The first '=' splits, so "--exclude=a=b" carries the value "a=b".
      const size_t equals = arg.find('=');
      shown = arg.substr(0, equals);
      // For "--jobs=7" equals is 6, and 6 - 2 = 4 characters from position 2 give "jobs".
      row = find_long(std::string_view(arg).substr(2, equals == std::string::npos ? arg.npos : equals - 2));
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
        has_value = true;
      }
    } else {
      shown = arg.substr(0, 2);
      row = find_short(arg[1]);
      // Whatever follows the letter is its value, so "-j7" gives "7". Flags can't be bundled for
      // the same reason: "-iv" reads as -i with the value "v" and is refused below.
      if (arg.size() > 2) {
        value = arg.substr(2);
        has_value = true;
      }
    }
    if (!row) throw nv_usage_error_t("unknown option " + shown);
    // Tests has_value and not the text, so "--stream-dir=" counts as given and the row itself
    // judges the empty value.
    if (row->takes_value && !has_value) {
      if (i + 1 >= argc) throw nv_usage_error_t("option --" + std::string(row->name) + " needs a value");
      // The next argument is taken whatever it looks like: "--jobs -1" sends "-1" to parse_count.
      // Advancing i keeps the loop from reading it again.
      value = argv[++i];
    } else if (!row->takes_value && has_value) {
      throw nv_usage_error_t("option --" + std::string(row->name) + " takes no value");
    }
    row->apply(options, value);
  }
  // Returning before the checks below lets --help work without a path. Bad options on the same
  // line have already thrown by now.
  if (options.mode == scan_mode_t::help || options.mode == scan_mode_t::version) return options;
  if (options.socket.empty()) throw nv_usage_error_t("the socket path is empty");
  switch (options.mode) {
    case scan_mode_t::files:
      if (options.paths.empty()) throw nv_usage_error_t("no PATH to scan (see --help)");
      // Compares the exact string, so a "-" given after "--" also means standard input.
      if (std::count(options.paths.begin(), options.paths.end(), "-") > 0 && !options.stream)
        throw nv_usage_error_t("'-' (standard input) is scanned with --stream only");
      if (std::count(options.paths.begin(), options.paths.end(), "-") > 1)
        throw nv_usage_error_t("'-' (standard input) can be named once only");
      break;
    case scan_mode_t::boot:
    case scan_mode_t::info:
      if (!options.paths.empty())
        throw nv_usage_error_t("--boot and --info take no PATH: '" + options.paths.front() + "'");
      break;
    // These modes returned above; they are named so that the switch covers each enumerator.
    case scan_mode_t::help:
    case scan_mode_t::version:
      break;
  }
  return options;
}

// The first literal is wrapped in std::string because two character pointers can't be added. The
// defaults quoted for depths and ratio are plain text: parse_options leaves those request fields
// unset, so the text must be kept in step with the protocol by hand.
std::string usage_text() {
  return std::string(
             "Usage: nivex-scan [options] PATH...\n"
             "       nivex-scan --stream [options] PATH...|-\n"
             "       nivex-scan --boot DEVICE [options]\n"
             "       nivex-scan --info\n"
             "Scans files and directories through the nivex-se daemon. Directories are\n"
             "walked here; every regular file is sent to the daemon by its absolute path.\n"
             "\n"
             "Connection:\n"
             "  --socket PATH            the daemon's socket (else $NIVEX_SOCKET, else\n"
             "                           ") +
         default_socket() +
         ")\n"
         "  -j, --jobs N             requests in flight (default: twice the daemon's\n"
         "                           max_forks)\n"
         "  --priority LEVEL         high, medium (default) or low\n"
         "What to scan:\n"
         "  --exclude GLOB           skip files and directories matching GLOB (repeatable);\n"
         "                           a GLOB with '/' is matched against the absolute path,\n"
         "                           else against the name\n"
         "  --follow                 follow symbolic links met while walking (links named\n"
         "                           on the command line are always followed); other\n"
         "                           special files are skipped with a note on stderr\n"
         "  --boot DEVICE            scan the boot records of a block device (disks and\n"
         "                           partitions are described from /sys/block); one\n"
         "                           line for the device, no summary\n"
         "  --info                   print engine version, API version, virus bases,\n"
         "                           fingerprints and max_forks, then exit\n"
         "  --stream                 send the files' bytes instead of their paths: the\n"
         "                           daemon scans a sparse placeholder and asks for each\n"
         "                           range it reads, which is copied from the file once;\n"
         "                           files the daemon may not open are scanned too; '-'\n"
         "                           scans standard input; one file at a time\n"
         "  --stream-dir DIR         where the placeholders go; the daemon must reach it\n"
         "                           (default $TMPDIR, else /tmp)\n"
         "How to scan:\n"
         "  --cure                   let the engine cure or delete infected objects (with\n"
         "                           --stream its writes are copied back to the file)\n"
         "  --no-heuristics          turn the heuristic analyser off\n"
         "  --timeout SECONDS        time limit per file (0: none)\n"
         "  --max-archive-depth N    nesting limits (default 8 each)\n"
         "  --max-packer-depth N\n"
         "  --max-mail-depth N\n"
         "  --max-container-depth N\n"
         "  --max-ratio N            compression ratio limit (default 500)\n"
         "  --max-extract-size SIZE  largest object to extract, bytes or K/M/G/T\n"
         "  --list-clean             keep clean nested objects in --json reports\n"
         "  --trace                  put the engine's call trace into the --json report\n"
         "Output:\n"
         "  -i, --infected           print no OK lines (with --json: no clean files)\n"
         "  --no-summary             print no summary\n"
         "  --json                   one JSON object per file instead of lines\n"
         "  --no-progress            no progress line (it is shown only when standard\n"
         "                           error is a terminal and more than one file is scanned)\n"
         "  -v, --verbose            with --stream: one line per range fetched and the\n"
         "                           bytes fetched per file, on standard error\n"
         "  -h, --help               this text\n"
         "  -V, --version            the version\n"
         "\n"
         "Output lines, one per finding, on standard output:\n"
         "  PATH: NAME FOUND              a threat in the file\n"
         "  PATH//MEMBER//INNER: NAME FOUND   a threat in a nested object\n"
         "  PATH: NAME FOUND (cured)      cured; '(deleted)' when deleted as the cure\n"
         "  PATH: TEXT ERROR              not (completely) scanned, TEXT says why\n"
         "  PATH: OK                      clean and completely scanned\n"
         "Control characters in names are shown as \\xNN. The summary follows a line\n"
         "'----------- SCAN SUMMARY -----------' with 'Scanned files:', 'Findings:',\n"
         "'Errors:', 'Scanned bytes:' and 'Time:' lines (on standard error with --json).\n"
         "--json prints {\"path\": PATH, \"report\": REPORT} per file, REPORT being the\n"
         "daemon's nested scan report with enumerations by name, or {\"path\": PATH,\n"
         "\"error\": TEXT} for a file that could not be sent.\n"
         "\n"
         "Exit status: 0 nothing found; 1 something found; 2 nothing found but an error\n"
         "kept a file from a complete scan, or the scan could not run at all.\n";
}

}  // namespace nv
