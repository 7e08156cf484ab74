// The daemon's command line, tried as a new user would: through the binary.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "support/daemon_fixture.h"
#include "support/process.h"

namespace nv::test {
namespace {

namespace fs = boost::filesystem;

// What one finished daemon process leaves for the tests to compare: its end status as run()
// encodes it, and both output streams in full.
struct run_result {
  int status;
  std::string out;
  std::string err;
};

// Starts the daemon and blocks until it ends, so it suits only command lines or environments that
// make the daemon exit by itself; one that began to serve would hang the test here.
run_result run(const std::vector<std::string>& args,
               std::map<std::string, std::optional<std::string>> env = {}) {
  // emplace leaves an entry the caller supplied untouched, so BadMonitorChannelEndsWith125 can
  // pass its own value while the other tests get nullopt.
  env.emplace("COM_NIVEX_MONITOR", std::nullopt);
  process_t daemon(daemon_path(), {args, env, {}, false});
  int status = daemon.wait();
  // An exit code is at most 255, so adding 1000 to a signal number keeps a crash apart from every
  // status a test expects: an end by SIGKILL (9) reads as 1009.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status), daemon.out(),
          daemon.err()};
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each % becomes a random hex digit, as in nv-cl-1a2b-3c4d, so test processes running side by
    // side get separate directories.
    dir_ = fs::temp_directory_path() / fs::unique_path("nv-cl-%%%%-%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string socket() const { return (dir_ / "se.sock").string(); }
  fs::path dir_;
};

TEST_F(CommandLineTest, VersionAndHelp) {
  auto result = run({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "nivex-se 11.1.12.2210241838\n");
  EXPECT_EQ(result.err, "");

  // Version is tested first; neither needs a socket path.
  result = run({"-h", "-v"});
  EXPECT_EQ(result.out, "nivex-se 11.1.12.2210241838\n");

  result = run({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // rfind with position 0 can match only at the very start: it returns 0 for the right prefix and
  // npos otherwise, without searching the rest of the text.
  EXPECT_EQ(result.out.rfind("Using: nivex-se <path_to_listen_socket> [options]\n"
                             "Command line options:\n",
                             0),
            0u)
      << result.out;
  // Each fragment is searched for separately, so the spacing between an option and its
  // description, and the order of the options, may change without failing the test.
  for (const char* line :
       {"-h [ --help ]", "print help message and exit", "-v [ --version ]", "print version and exit",
        "--CoreEnginePath arg", "path to core engine", "--VirusBaseDir arg",
        "directory with virus databases", "--TempDir arg", "directory for temporary files",
        "--MaxForks arg", "limit number of scan processes", "--WatchdogInterval arg",
        "interval to check scan process", "--AbortForkOnTimeout",
        "terminate scan processes by sending them SIGABRT on", "--ShellTrace",
        "turn on shell trace during initialization", "--LogLevel arg",
        "DEBUG | INFO | NOTICE | WARNING | ERROR", "--Log arg", "log destination"}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line;
  }
  // The help must not name these two, although the daemon does accept --dump-app-info, as the next
  // test shows.
  EXPECT_EQ(result.out.find("dump-app-info"), std::string::npos);
  EXPECT_EQ(result.out.find("--_socket"), std::string::npos);
}

// The information must describe the binary behind the link, so the expected size and owner come
// from a stat of daemon_path() itself.
TEST_F(CommandLineTest, DumpAppInfoThroughSymlink) {
  const fs::path link = dir_ / "se-link";
  fs::create_symlink(daemon_path(), link);
  process_t daemon(link.string(), {{"--dump-app-info"}, {}, {}, false});
  ASSERT_EQ(WEXITSTATUS(daemon.wait()), 0);
  const std::string& json = daemon.out();
  struct stat st {};
  ASSERT_EQ(::stat(daemon_path().c_str(), &st), 0);
  // The match at position 0 also fixes the field order and the lack of whitespace; the value of
  // installTime is left open.
  EXPECT_EQ(json.rfind("{\"version\":\"11.1.12.2210241838\",\"installTime\":\"", 0), 0u) << json;
  // The target's size, not the link's; 64-bit numbers are quoted.
  EXPECT_NE(json.find("\"exeSize\":\"" + std::to_string(st.st_size) + "\""), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"exeMd5\":\""), std::string::npos);
  // The expected owner text holds only for a binary that belongs to uid 0. The closing brace in
  // the pattern also requires exeOwner to be the last field.
  if (st.st_uid == 0) {
    EXPECT_NE(json.find("\"exeOwner\":\"cm9vdA==\"}"), std::string::npos) << json;
  }
  EXPECT_EQ(json.back(), '\n');
  EXPECT_EQ(json.find(' '), std::string::npos);
}

// The status tells the kinds of failure apart. --MaxForks shows it: "-1" is refused as an argument
// and gives 125, while "0" is accepted as a number and then fails the range check with 102. Paths
// that are not absolute give 20, except for --Log, whose argument is refused with 125.
TEST_F(CommandLineTest, FailuresGiveTheirMessageAndStatus) {
  // An absolute path, so that a row fails for the option it is about and not for the socket path.
  const std::string s = "/run/nv-test.sock";
  const struct {
    std::vector<std::string> args;
    // Filled in by the last row alone, where TMPDIR names a missing directory and no --TempDir
    // overrides it.
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string message;
  } cases[] = {
      {{}, {}, 102, "Error: path to listen socket not given\n"},
      {{"relative.sock"}, {}, 20, "Error: path to listen socket is not an absolute\n"},
      {{s, "--CoreEnginePath", "engine.dll"},
       {},
       20,
       "Error: the argument for option --CoreEnginePath is not an absolute path\n"},
      {{s, "--VirusBaseDir=bases"},
       {},
       20,
       "Error: the argument for option --VirusBaseDir is not an absolute path\n"},
      {{s, "--TempDir", "tmp"}, {}, 20,
       "Error: the argument for option --TempDir is not an absolute path\n"},
      {{s, "--MaxForks", "0"}, {}, 102, "Error: the value for option --MaxForks should be > 0\n"},
      {{s, "--WatchdogInterval", "0.099"},
       {},
       102,
       "Error: the value for option --WatchdogInterval is invalid\n"},
      {{s, "--WatchdogInterval", "10ms"},
       {},
       102,
       "Error: the value for option --WatchdogInterval is invalid\n"},
      {{s, "--LogLevel", "verbose"}, {}, 125,
       "Error: the argument ('verbose') for option '--LogLevel' is invalid\n"},
      {{s, "--Log", "relative.log"}, {}, 125,
       "Error: the argument ('relative.log') for option '--Log' is invalid\n"},
      {{s, "--MaxForks", "-1"}, {}, 125,
       "Error: the argument ('-1') for option '--MaxForks' is invalid\n"},
      {{s, "--frobnicate"}, {}, 125, "Error: unrecognised option '--frobnicate'\n"},
      {{s, "/second.sock"}, {}, 125, "Error: too many positional options have been specified on the command line\n"},
      {{s, "--ShellTrace=yes"}, {}, 125, "Error: option '--ShellTrace' does not take any arguments\n"},
      {{s}, {{"TMPDIR", "/nonexistent-nivex-dir"}}, 25,
       "Error: temp_directory_path: Not a directory: \"/nonexistent-nivex-dir\"\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const run_result result = run(c.args, c.env);
    EXPECT_EQ(result.status, c.status) << joined << "\n" << result.err;
    // Compared as a whole: nothing but the error may reach stderr, not even a log line.
    EXPECT_EQ(result.err, c.message) << joined;
    EXPECT_EQ(result.out, "") << joined;
  }
}

// Without --TempDir the temporary directory is the first non-empty of TMPDIR,
// TMP, TEMP and TEMPDIR: an empty variable counts as unset.
using TempDirTest = DaemonTest;

// The daemon creates com.nivex.se.<pid> in the directory it chose, which shows which variable won.
// In the second row TEMPDIR names a missing directory, so going past TEMP would not go unnoticed.
TEST_F(TempDirTest, EmptyVariablesAreSkipped) {
  const std::string dir = dir_.string();
  const std::map<std::string, std::optional<std::string>> cases[] = {
      {{"TMPDIR", ""}, {"TMP", dir}, {"TEMP", std::nullopt}, {"TEMPDIR", std::nullopt}},
      {{"TMPDIR", ""}, {"TMP", ""}, {"TEMP", dir}, {"TEMPDIR", "/nonexistent-nivex-dir"}},
  };
  for (const auto& env : cases) {
    spawn_options o = options();
    // Relies on options() placing --TempDir and its value at indexes 1 and 2; in another order
    // this would drop the wrong arguments.
    o.args.erase(o.args.begin() + 1, o.args.begin() + 3);  // --TempDir <dir>
    for (const auto& [name, value] : env) o.env[name] = value;
    // A fatal failure inside start() returns only from start(); the wrapper ends the test before
    // daemon_ is used.
    ASSERT_NO_FATAL_FAILURE(start(o));
    EXPECT_TRUE(fs::is_directory(dir_ / ("com.nivex.se." + std::to_string(daemon_->pid()))))
        << daemon_->err();
    daemon_->kill(SIGTERM);
    EXPECT_EQ(WEXITSTATUS(daemon_->wait()), 107) << daemon_->err();
    daemon_.reset();
  }
}

// The first two values are no numbers, the third is one above the largest 32-bit int and the
// fourth lies below the smallest. Without arguments the daemon would otherwise end with 102 for
// the missing socket path, so 125 also shows that the variable is examined first.
TEST_F(CommandLineTest, BadMonitorChannelEndsWith125) {
  for (const char* value : {"", "12x", "2147483648", "-99999999999"}) {
    const run_result result = run({}, {{"COM_NIVEX_MONITOR", std::string(value)}});
    EXPECT_EQ(result.status, 125) << "'" << value << "'";
    // No log was configured: the kept start line comes out with the error.
    EXPECT_NE(result.err.find("Notice: ScanEngine 11.1.12.2210241838\n"), std::string::npos);
    EXPECT_NE(result.err.find("Error: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(std::string("'") + value + "'"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Notice: Exit with status 125 (Unexpected error)\n"),
              std::string::npos)
        << result.err;
  }
  // Minus one converts, and fails when the descriptor is adopted.
  const run_result result = run({}, {{"COM_NIVEX_MONITOR", "-1"}});
  EXPECT_EQ(result.status, 125);
  EXPECT_NE(result.err.find("Bad file descriptor"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace nv::test
