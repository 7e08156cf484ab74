// The engine and its virus bases as the running daemon loads, reloads and
// describes them: log lines, exit statuses and the application information a
// subscribed client receives.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/file_util.h"
#include "support/client.h"
#include "support/files.h"
#include "support/process.h"

namespace nv::test {
namespace {

namespace fs = boost::filesystem;

// 2023/11/14 22:13 UTC
constexpr uint32_t kStamp = 1700000000;

// The macro has to expand to a string literal, as it is joined to "/" at compile time.
std::string key_path(const std::string& name) { return std::string(NV_TEST_KEYS_DIR "/") + name; }

// The tests choose between two engine formats because reloads differ: with the ELF engine an added
// base makes the daemon load the engine again, with the PE engine it can be loaded alone.
std::string elf_engine() { return build_path("engine/libnivexengine.so"); }
std::string pe_engine() { return build_path("engine/nivex64.dll"); }

// A tool ended by a signal gives -1, which no exit code can equal; its stderr goes to *err for the
// failure message.
int run_tool(const std::string& tool, const std::vector<std::string>& args, std::string* err) {
  process_t p(build_path(tool), {args, {}, {}, false});
  int status = p.wait();
  *err = p.err();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds a scratch directory and one daemon at a time. A test fills bases_, then calls spawn() or
// start(), perhaps hup(), and either ends the daemon through exit_status() or leaves that to
// TearDown. The members are public because the case tables hold lambdas that reach them through a
// KernelTest&, which protected access from a derived test class would not allow.
class KernelTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("nv-k-%%%%-%%%%");
    bases_ = dir_ / "bases";
    // spawn() passes this as --TempDir, so a test that wants another directory changes it before
    // spawning.
    temp_dir_ = dir_;
    fs::create_directories(bases_);
  }
  void TearDown() override {
    // Runs after a failed assertion too. A daemon nobody has waited for gets SIGTERM and must
    // still end with 107, so every test that leaves it running also checks an orderly shutdown.
    if (daemon_ && !stopped_) {
      daemon_->kill(SIGTERM);
      EXPECT_EQ(WEXITSTATUS(daemon_->wait()), 107) << daemon_->err();
    }
    fs::remove_all(dir_);
  }
  std::string socket_path() const { return (dir_ / "se.sock").string(); }

  // A base of records distinct marker patterns, compiled by nivex-vdb.
  fs::path compile_base(const std::string& name, int version, int records,
                        std::vector<std::string> options = {}) {
    // The source stays outside bases_, so the daemon's listing of that directory does not meet it.
    const fs::path source = dir_ / (name + ".sig");
    std::string text;
    for (int i = 0; i < records; ++i) {
      std::string marker = "KERNEL-TEST-" + name + "-" + std::to_string(i);
      std::string hex;
      // unsigned char keeps both halves within 0 to 15, the range of the digit table: 'K' is 0x4b
      // and becomes "4b".
      for (unsigned char c : marker) {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
      }
      // For the base "one" the first line reads Kernel.Test.one.0 pattern=4b45524e and so on, the
      // hex of KERNEL-TEST-one-0.
      text += "Kernel.Test." + name + "." + std::to_string(i) + " pattern=" + hex + "\n";
    }
    write_file(source, text);
    const fs::path out = bases_ / (name + ".vdb");
    // The version is a plain number that the log shows with two decimals: 100 appears as 01.00 and
    // 701 would be 07.01. The fixed time makes the logged date predictable.
    std::vector<std::string> args = {"compile",
                                     "-o",
                                     out.string(),
                                     "--version",
                                     std::to_string(version),
                                     "--time",
                                     std::to_string(kStamp)};
    // Extra options go before the source path, which stays the last argument.
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(source.string());
    std::string err;
    // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(run_tool("tools/nivex-vdb", args, &err), 0) << err;
    return out;
  }
  // Gives 18 records, 13 from nivex-test.vdb and 5 from imported.vdb, the numbers the reload tests
  // count from. copy_file throws if the target exists, so bases_ must not hold these files yet.
  void copy_bundled_bases() {
    for (const char* name : {"nivex-test.vdb", "imported.vdb"})
      fs::copy_file(build_path(std::string("bases/") + name), bases_ / name);
  }
  // Writes the text and has the tool sign it in place, so the file can be read back and altered
  // afterwards. A failed ASSERT here returns to the caller, which goes on.
  void sign_fingerprint(const std::string& text) {
    const fs::path file = bases_ / "fingerprint";
    write_file(file, text);
    std::string err;
    ASSERT_EQ(run_tool("tools/nv-sign-fingerprint",
                       {"--key", key_path("fingerprint_test.key"), file.string()}, &err),
              0)
        << err;
  }

  void spawn(const std::string& engine, std::vector<std::string> extra = {},
             std::map<std::string, std::optional<std::string>> env = {}) {
    spawn_options o;
    // The Debug level is needed, not just helpful: start() and hup() wait for lines logged at that
    // level.
    o.args = {socket_path(),      "--TempDir", temp_dir_.string(), "--LogLevel",   "Debug",
              "--CoreEnginePath", engine,      "--VirusBaseDir",   bases_.string()};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.env = std::move(env);
    // Plain assignments override whatever the caller put in env, while the emplace for the
    // fingerprint key keeps a caller's entry. TZ fixes the time zone in which the log prints base
    // dates.
    o.env["COM_NIVEX_MONITOR"] = std::nullopt;
    o.env["COM_NIVEX_ADD_LOG_PIPE"] = std::nullopt;
    o.env["TZ"] = "UTC";
    o.env.emplace("NIVEX_FINGERPRINT_KEY", key_path("fingerprint_test.pub"));
    daemon_ = std::make_unique<process_t>(daemon_path(), o);
  }
  // Started and done loading: the load's completion has notified subscribers.
  void start(const std::string& engine, std::vector<std::string> extra = {}) {
    spawn(engine, std::move(extra));
    ASSERT_TRUE(daemon_->wait_for_stderr("Debug: Virus base load time: ")) << daemon_->err();
  }
  int exit_status() {
    // Tells TearDown that this daemon has been waited for. A test that starts another one
    // afterwards has to set it back to false.
    stopped_ = true;
    const int status = daemon_->wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }
  // A change time in the current second does not identify a file (it could
  // still change unnoticed within that second), so a daemon started now would
  // see the bases as changed at the next reload. Wait for the clock to pass.
  void settle_bases(const std::vector<fs::path>& dirs) {
    // Whole seconds: if the newest change fell in second 500, the loop at the end waits until the
    // clock shows 501. With no files newest stays 0 and there is no wait.
    std::time_t newest = 0;
    for (const fs::path& dir : dirs)
      for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0) newest = std::max(newest, st.st_ctime);
      }
    while (std::time(nullptr) <= newest) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What the daemon logged from the SIGHUP to the end of the reload.
  std::string hup() {
    // Noted before the signal, so the returned text leaves out what the start and earlier reloads
    // logged. The checks that a line is absent depend on this.
    const size_t from = daemon_->err().size();
    daemon_->kill(SIGHUP);
    EXPECT_TRUE(daemon_->wait_for_stderr("Notice: After reload ")) << daemon_->err();
    EXPECT_TRUE(daemon_->wait_for_stderr("Debug: Virus base load time: ")) << daemon_->err();
    return daemon_->err().substr(from);
  }
  // The reply to the subscription carries the current information. The client stays subscribed, so
  // a later receive() yields the notification of a reload. Without a reply the failure is recorded
  // and an empty SEAppInfo returned, so nothing is dereferenced.
  SEAppInfo subscribe(client_t& client) {
    client.send(subscribe_info());
    auto reply = client.receive();
    EXPECT_TRUE(reply);
    return reply ? reply->info() : SEAppInfo();
  }

  fs::path dir_;
  fs::path bases_;
  fs::path temp_dir_;
  std::unique_ptr<process_t> daemon_;
  bool stopped_ = false;
};

// Gives the 16 raw bytes, not hex, which is the form the md5 and core_fingerprint fields are
// compared in.
std::string md5_of(const std::string& bytes) {
  unsigned char out[16];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Checks one load from both sides: first what the log says, then what a subscriber is told, with
// digests computed anew from the files.
TEST_F(KernelTest, StartLoadsBasesAndDescribesThemToSubscribers) {
  copy_bundled_bases();
  compile_base("stamped", 100, 2);
  sign_fingerprint("[fingerprint]\r\nvdb fingerprint=1234567890123\r\n");
  start(elf_engine());
  const std::string& err = daemon_->err();
  EXPECT_NE(err.find("Notice: Core engine 1.00.1 (100) API 2.2, shell API 2.2\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Notice: Loading bases from " + bases_.string() + "\n"), std::string::npos);
  const md5_digest_t stamped_md5 = file_md5((bases_ / "stamped.vdb").string());
  std::string stamped_hex;
  // The log prints the digest as lowercase hex, so the raw bytes are converted before the
  // comparison.
  for (unsigned char b : stamped_md5) {
    static const char* digits = "0123456789abcdef";
    stamped_hex += digits[b >> 4];
    stamped_hex += digits[b & 15];
  }
  // File names are right-aligned to 12 columns: stamped.vdb has 11 characters and gets one extra
  // space, imported.vdb has 12 and gets none.
  EXPECT_NE(err.find("Notice:  stamped.vdb 01.00 " + stamped_hex +
                     " 2023/11/14 22:13,       2 records\n"),
            std::string::npos)
      << err;
  // The date of this base is left open, but the lookahead (?!1970/) refuses the year that a time
  // stamp of zero would print.
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex("Notice: imported.vdb 01.00 [0-9a-f]{32} (?!1970/)[0-9]{4}/[0-9]{2}/[0-9]{2} "
                 "[0-9]{2}:[0-9]{2},       5 records\n")))
      << err;
  EXPECT_NE(err.find("Debug: VDB fingerprint: 1234567890123\n"), std::string::npos) << err;
  // The 20 records are 13 and 5 from the bundled bases and 2 from stamped.
  EXPECT_NE(err.find("Notice: Using 20 virus records in 3 loaded bases\n"), std::string::npos)
      << err;

  client_t client(socket_path());
  const SEAppInfo info = subscribe(client);
  EXPECT_EQ(info.core_engine_version(), "1.00.1");
  // The major number sits in the upper 16 bits and the minor in the lower, so 0x20002 is the 2.2
  // of the log line.
  EXPECT_EQ(info.api_version(), 0x20002u);
  // The newest base's date: the stamped one, or a bundled base dated by its sources.
  EXPECT_GE(info.base_stamp(), kStamp);
  EXPECT_EQ(info.vdb_fingerprint(), 1234567890123u);
  ASSERT_EQ(info.virus_base_size(), 3);
  std::vector<std::string> digests;
  // Each digest is checked against the file at the path reported with it, so the order in which
  // the bases are listed does not matter. For SHA-1 only the length is checked.
  for (const SEVirusBase& base : info.virus_base()) {
    const std::string bytes = read_file(base.path());
    EXPECT_EQ(base.md5(), md5_of(bytes)) << base.path();
    EXPECT_EQ(base.sha1().size(), 20u);
    EXPECT_EQ(base.load_result(), EC_OK);
    EXPECT_EQ(base.version(), 100u);
    digests.push_back(base.md5());
  }
  // The engine version and the sorted digests of the bases make the core
  // fingerprint, whatever the listing order.
  std::sort(digests.begin(), digests.end());
  // The version text comes first, followed by the raw digests without separators: 6 characters and
  // 3 times 16 bytes, 54 in all.
  std::string joined = "1.00.1";
  for (const auto& d : digests) joined += d;
  EXPECT_EQ(info.core_fingerprint(), md5_of(joined));

  // Every completed reload notifies the subscribers again.
  EXPECT_NE(hup().find("Notice: After reload 20 virus records\n"), std::string::npos);
  auto again = client.receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tag(), se::ServerMessage::INFO_NOTIFICATION);
  // The files did not change, so the reload must arrive at the same fingerprint.
  EXPECT_EQ(again->info().core_fingerprint(), info.core_fingerprint());
  EXPECT_EQ(again->info().virus_base_size(), 3);
}

// The line break in each pattern keeps "1 record" from matching "1 records". The singular belongs
// to the lines for single bases: the summary after a reload does say "1 virus records", as the
// last test expects.
TEST_F(KernelTest, RecordCountsAreSingularOnlyForOne) {
  compile_base("one", 700, 1);
  compile_base("two", 700, 2);
  start(pe_engine());
  const std::string& err = daemon_->err();
  EXPECT_TRUE(std::regex_search(err, std::regex("Notice:      one.vdb 07.00 [0-9a-f]{32} "
                                                "2023/11/14 22:13,       1 record\n")))
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex("Notice:      two.vdb 07.00 [0-9a-f]{32} "
                                                "2023/11/14 22:13,       2 records\n")))
      << err;
}

// Failures while the daemon starts, told apart by status: 105 when the engine cannot be used, 106
// when no base could be loaded, 44 when the bases do not go together.
TEST_F(KernelTest, FailuresEndTheDaemonWithTheirStatus) {
  struct failure_case {
    const char* name;
    std::function<void(KernelTest&)> prepare;
    // An empty string stands for engine.so in the scratch directory, the file that prepare writes
    // in that row.
    std::string engine;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    // Searched for anywhere in stderr; rows whose message goes on with varying text give just its
    // beginning.
    std::string line;
  };
  const failure_case cases[] = {
      {"missing engine",
       [](KernelTest&) {},
       "/nonexistent/engine.so",
       {},
       105,
       "Error: Core engine: stat: No such file or directory: \"/nonexistent/engine.so\"\n"},
      {"not an engine",
       [](KernelTest& t) { write_file(t.dir_ / "engine.so", "neither PE nor ELF"); },
       "",
       {},
       105,
       "Error: Core engine: "},
      {"other API version",
       [](KernelTest& t) { t.copy_bundled_bases(); },
       build_path("engine/libnivexscripted.so"),
       {{"NIVEX_SCRIPTED_INIT", "api 20003"}},
       105,
       "Error: Core engine: Engine API version mismatch: \""},
      {"no bases",
       [](KernelTest&) {},
       elf_engine(),
       {},
       106,
       "Error: Virus bases load: No virus databases\n"},
      {"only names the listing refuses",
       [](KernelTest& t) {
         // Neither entry counts as a base, the one for its upper-case extension and the other for
         // being a directory, so the outcome is that of an empty directory.
         t.compile_base("upper", 100, 1);
         fs::rename(t.bases_ / "upper.vdb", t.bases_ / "upper.VDB");
         fs::create_directory(t.bases_ / "x.vdb");
       },
       elf_engine(),
       {},
       106,
       "Error: Virus bases load: No virus databases\n"},
      {"a foreign file",
       [](KernelTest& t) { write_file(t.bases_ / "foreign.vdb", std::string(200, 'Q')); },
       elf_engine(),
       {},
       106,
       "Warning: Virus base: \""},
      {"mixed versions",
       [](KernelTest& t) {
         // Each base is valid by itself; it is loading 7.00 and 7.01 together that fails.
         t.compile_base("seven", 700, 1);
         t.compile_base("seven-one", 701, 1);
       },
       pe_engine(),
       {},
       44,
       "Error: Virus bases load: Non-supported virus database combination\n"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty base directory, so files of the previous one cannot change
    // its result.
    fs::remove_all(bases_);
    fs::create_directories(bases_);
    c.prepare(*this);
    const std::string engine = c.engine.empty() ? (dir_ / "engine.so").string() : c.engine;
    // spawn() instead of start(), which would wait for a finished load that is not expected here.
    // Every round ends in exit_status(), so stopped_ can stay true.
    spawn(engine, {}, c.env);
    EXPECT_EQ(exit_status(), c.status) << daemon_->err();
    EXPECT_NE(daemon_->err().find(c.line), std::string::npos) << daemon_->err();
  }
}

TEST_F(KernelTest, TempDirThatCannotBeCreatedIsBadConfig) {
  write_file(dir_ / "file", "");
  copy_bundled_bases();
  // A regular file stands where the directory should be, so it cannot be created. The bases and
  // the engine are good, which leaves this as the sole reason to fail.
  temp_dir_ = dir_ / "file";
  spawn(elf_engine());
  EXPECT_EQ(exit_status(), 102) << daemon_->err();
  EXPECT_NE(daemon_->err().find("Error: Tmp directory creation: \"" + (dir_ / "file").string()),
            std::string::npos)
      << daemon_->err();
}

// What a SIGHUP reloads after a change in the base directory or the engine.
TEST_F(KernelTest, ReloadLoadsWhatChanged) {
  // present and absent are searched for in the log of the one reload, not in that of the start.
  struct reload_case {
    const char* name;
    bool pe;
    std::function<void(KernelTest&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The daemon logs this when it cannot just add what is new and loads all bases again, so each
  // row lists it as either present or absent.
  const std::string refused = "Incremental update not allowed, perform full reload";
  // With the PE engine an added base is loaded alone, so imported.vdb must not show up; a deleted
  // base, or one compiled with --full-reload, forces the full way. The fragment "records\nNotice"
  // in the first row would be the line of a loaded base followed by another notice, so its absence
  // shows that no base was read again.
  const reload_case cases[] = {
      {"nothing changed",
       false,
       [](KernelTest&) {},
       {"Notice: After reload 18 virus records\n"},
       {refused, "Core engine", "records\nNotice"}},
      {"new base, PE engine",
       true,
       [](KernelTest& t) { t.compile_base("added", 100, 2); },
       {"added.vdb 01.00", "Notice: After reload 20 virus records\n"},
       {refused, "imported.vdb", "Core engine"}},
      {"new base, ELF engine",
       false,
       [](KernelTest& t) { t.compile_base("added", 100, 2); },
       {refused, "Debug: Core engine unload\n", "Core engine load", "imported.vdb 01.00",
        "added.vdb 01.00", "Notice: After reload 20 virus records\n"},
       {}},
      {"new base asking for a full reload",
       true,
       [](KernelTest& t) { t.compile_base("added", 100, 2, {"--full-reload"}); },
       {refused, "imported.vdb 01.00", "added.vdb 01.00"},
       {"Core engine"}},
      {"base deleted",
       true,
       [](KernelTest& t) { fs::remove(t.bases_ / "imported.vdb"); },
       {refused, "Debug: Virus base unload\n", "Notice: After reload 13 virus records\n"},
       {"imported.vdb"}},
  };
  // One directory per case, all settled at once.
  std::vector<fs::path> dirs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    bases_ = dir_ / ("bases" + std::to_string(i));
    fs::create_directories(bases_);
    copy_bundled_bases();
    dirs.push_back(bases_);
  }
  settle_bases(dirs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const reload_case& c = cases[i];
    SCOPED_TRACE(c.name);
    // spawn() and the change functions both work on bases_, so it has to point at this case's
    // directory before either runs.
    bases_ = dirs[i];
    start(c.pe ? pe_engine() : elf_engine());
    // Made after start() has seen the load finish, so the daemon holds the old state and the
    // SIGHUP is what brings in the new one.
    c.change(*this);
    const std::string log = hup();
    for (const std::string& text : c.present)
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    for (const std::string& text : c.absent)
      EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
    daemon_->kill(SIGTERM);
    EXPECT_EQ(exit_status(), 107);
    // The next round starts a new daemon, which TearDown must end if an assertion stops the test
    // early.
    stopped_ = false;
  }
}

// Bases changed under a running daemon with a PE engine (reloaded one base at
// a time): one rewritten in place, one cut short, one added, a SIGHUP each.
// The daemon survives every reload and reports what the files hold now.
TEST_F(KernelTest, ReloadsFollowBasesChangedInPlace) {
  copy_bundled_bases();  // 13 + 5 records
  compile_base("kept", 100, 3);
  // Compiled just for its bytes, which the first case writes over nivex-test.vdb. The file is
  // removed before the start, so the daemon begins with 13 + 5 + 3 = 21 records in three bases.
  const std::string other = read_file(compile_base("other", 100, 40));
  fs::remove(bases_ / "other.vdb");
  settle_bases({bases_});
  start(pe_engine());
  ASSERT_NE(daemon_->err().find("Notice: Using 21 virus records in 3 loaded bases\n"),
            std::string::npos)
      << daemon_->err();
  client_t client(socket_path());
  subscribe(client);
  const std::string refused = "Incremental update not allowed, perform full reload";
  struct reload_case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    // Records expected over all bases after this step. The steps build on each other: 21 - 13 + 40
    // = 48, then 48 - 5 = 43, then 43 + 2 = 45.
    uint64_t total;
  };
  // The order of the rows must stay, as all of them run against the same daemon and directory.
  // Cutting imported.vdb to 10 bytes leaves no usable base, so the daemon warns about it, drops
  // its 5 records and reloads in full.
  const reload_case cases[] = {
      {"rewritten in place",
       [&] { write_file(bases_ / "nivex-test.vdb", other); },
       {"nivex-test.vdb 01.00", "Notice: After reload 48 virus records\n"},
       {refused},
       48},
      {"cut short",
       [&] { fs::resize_file(bases_ / "imported.vdb", 10); },
       {"Warning: Virus base: \"" + (bases_ / "imported.vdb").string() + "\": ", refused,
        "Notice: After reload 43 virus records\n"},
       {},
       43},
      {"added",
       [&] { compile_base("added", 100, 2); },
       {"added.vdb 01.00", "Notice: After reload 45 virus records\n"},
       {refused},
       45},
  };
  for (const reload_case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const std::string log = hup();
    for (const std::string& text : c.present)
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    for (const std::string& text : c.absent)
      EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
    // One notification is taken for each reload; leaving one unread would make the next round
    // compare old numbers.
    auto notice = client.receive();
    ASSERT_TRUE(notice);
    uint64_t total = 0;
    // The sum of what the client is told about each base must agree with the total in the log.
    for (const SEVirusBase& base : notice->info().virus_base()) total += base.virus_records();
    EXPECT_EQ(total, c.total);
  }
}

// A FIFO named "fingerprint" neither blocks the base load nor the shutdown.
TEST_F(KernelTest, FingerprintThatIsNoFileIsRefusedAtOnce) {
  // Opening a FIFO for reading normally blocks until a writer opens it, and here there is none. If
  // the load does finish, the shutdown is covered by TearDown, which expects 107 after SIGTERM.
  copy_bundled_bases();
  const fs::path fifo = bases_ / "fingerprint";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  spawn(elf_engine());
  if (!daemon_->wait_for_stderr("Debug: Virus base load time: ", std::chrono::seconds(20))) {
    // A daemon stuck in the load might not act on SIGTERM, so it is killed outright. exit_status()
    // then reaps it and keeps TearDown from expecting 107.
    daemon_->kill(SIGKILL);
    exit_status();
    FAIL() << "the base load waited on the FIFO\n" << daemon_->err();
  }
  const std::string& err = daemon_->err();
  const size_t line = err.find("Error: ");
  ASSERT_NE(line, std::string::npos) << err;
  // The search begins at the error, so the path must be named there or later, not just in some
  // earlier line.
  EXPECT_NE(err.find(fifo.string() + "\"\n", line), std::string::npos) << err;
  EXPECT_EQ(err.find("VDB fingerprint"), std::string::npos) << err;
}

TEST_F(KernelTest, ReplacedEngineIsLoadedAgainWithItsBases) {
  copy_bundled_bases();
  const fs::path engine = dir_ / "engine.so";
  fs::copy_file(elf_engine(), engine);
  start(engine.string());
  // A new file under the same name: another inode, whatever the clock says.
  fs::copy_file(elf_engine(), dir_ / "engine.new");
  // The rename puts a new file under the name in one step and leaves the old one as it was for the
  // running daemon; copying over it would have altered the file the daemon has loaded.
  fs::rename(dir_ / "engine.new", engine);
  const size_t from = daemon_->err().size();
  daemon_->kill(SIGHUP);
  // hup() is not used because it waits for "After reload", while here the expected end is the
  // summary line of a first load.
  ASSERT_TRUE(daemon_->wait_for_stderr("Notice: Using 18 virus records in 2 loaded bases"));
  const std::string log = daemon_->err().substr(from);
  // Checks that these lines are there, not in which order they come.
  for (const char* text : {"Debug: Virus base unload\n", "Debug: Core engine unload\n",
                           "Debug: Core engine load \"", "Notice: Loading bases from "}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

// None of these problems may keep the daemon from serving: both bases are loaded, and the client's
// information just lacks the fingerprint.
TEST_F(KernelTest, FingerprintProblemsOnlyDropTheFingerprint) {
  struct fingerprint_case {
    const char* name;
    std::function<void(KernelTest&)> prepare;
    // The message up to its opening quote; the loop appends the path of the fingerprint file and
    // the closing quote.
    std::string line;
  };
  const fingerprint_case cases[] = {
      {"missing", [](KernelTest&) {}, "Debug: open: No such file or directory: \""},
      {"tampered",
       [](KernelTest& t) {
         // The number is changed after signing and the file stays well formed, so nothing but the
         // signature can give the change away.
         t.sign_fingerprint("[fingerprint]\r\nvdb fingerprint=1\r\n");
         std::string text = read_file(t.bases_ / "fingerprint");
         text.replace(text.find("=1"), 2, "=2");
         write_file(t.bases_ / "fingerprint", text);
       },
       "Error: Bad signature: \""},
      {"signed without a number",
       [](KernelTest& t) { t.sign_fingerprint("[fingerprint]\nvdb fingerprint=12ab\n"); },
       "Error: Fingerprint not found or bad: \""},
      // The line break the signer puts before "[Signature]" is not signed,
      // so it must be exactly that: here it would have made 42 into 420.
      {"line break before the signature changed",
       [](KernelTest& t) {
         // The text ends without a line break, so the one before "[Signature]" is the signer's
         // own.
         t.sign_fingerprint("[fingerprint]\r\nvdb fingerprint=42");
         std::string text = read_file(t.bases_ / "fingerprint");
         text.replace(text.find("\r\n[Signature]"), 2, "0\n");
         write_file(t.bases_ / "fingerprint", text);
       },
       "Error: Bad signature: \""},
  };
  for (const fingerprint_case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bases_);
    fs::create_directories(bases_);
    // Comes after the directory was emptied, because copy_file does not overwrite.
    copy_bundled_bases();
    c.prepare(*this);
    start(elf_engine());
    const std::string& err = daemon_->err();
    EXPECT_NE(err.find(c.line + (bases_ / "fingerprint").string() + "\"\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("VDB fingerprint"), std::string::npos) << err;
    client_t client(socket_path());
    const SEAppInfo info = subscribe(client);
    // Asks whether the field is set, since reading an unset number would just give 0.
    EXPECT_FALSE(info.has_vdb_fingerprint());
    EXPECT_EQ(info.virus_base_size(), 2);
    daemon_->kill(SIGTERM);
    EXPECT_EQ(exit_status(), 107);
    stopped_ = false;
  }
}

// What nv-sign-fingerprint writes, the daemon verifies, whatever the line
// endings of the file it was given and whether it was signed before.
TEST_F(KernelTest, SignedFingerprintsVerifyWithEitherLineEnding) {
  // The rows "signed before" carry a signature that does not fit the text, so the tool has to
  // replace it rather than keep it or add a second one.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"CRLF", "[fingerprint]\r\nvdb fingerprint=123\r\n"},
      {"LF", "[fingerprint]\nvdb fingerprint=123\n"},
      {"LF, no final line break", "[fingerprint]\nvdb fingerprint=123"},
      {"LF, signed before", "[fingerprint]\nvdb fingerprint=123\n[Signature]\nSignature=AAAA\n"},
      {"CRLF, signed before",
       "[fingerprint]\r\nvdb fingerprint=123\r\n[Signature]\r\nSignature=AAAA\r\n"},
  };
  copy_bundled_bases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_fingerprint(c.text);
    // Equal bytes after the second signing mean that the old signature section is taken off first,
    // that no line break is added each time, and that the same text gives the same signature.
    const std::string once = read_file(bases_ / "fingerprint");
    sign_fingerprint(once);  // signing again changes nothing
    EXPECT_EQ(read_file(bases_ / "fingerprint"), once);
    start(elf_engine());
    // Every row carries the number 123, so the line endings must make no difference to the value
    // read.
    EXPECT_NE(daemon_->err().find("Debug: VDB fingerprint: 123\n"), std::string::npos)
        << daemon_->err();
    daemon_->kill(SIGTERM);
    EXPECT_EQ(exit_status(), 107);
    stopped_ = false;
  }
}

// A SIGHUP while the bases load is kept and replayed by the load's end.
TEST_F(KernelTest, RequestDuringLoadIsReplayedAfterIt) {
  const fs::path base = compile_base("slow", 100, 1);
  // The script lines put in front of the base make the scripted engine pause while loading it,
  // which leaves time for the signal. The old content is read before write_file opens the file.
  write_file(base, "NIVEX-SCRIPT\nsleep 1000\n" + read_file(base));
  // Not start(), which would return only after the load and so too late for the signal.
  spawn(build_path("engine/libnivexscripted.so"));
  ASSERT_TRUE(daemon_->wait_for_stderr("Notice: Loading bases from ")) << daemon_->err();
  daemon_->kill(SIGHUP);
  ASSERT_TRUE(daemon_->wait_for_stderr("Notice: SIGHUP received")) << daemon_->err();
  ASSERT_TRUE(daemon_->wait_for_stderr("Notice: After reload 1 virus records")) << daemon_->err();
  const std::string& err = daemon_->err();
  // On a slow machine the load can end before the signal is logged. Nothing was kept for replay
  // then, so the test is skipped instead of failing.
  if (err.find("Notice: SIGHUP received") > err.find("Notice: Using 1 virus records"))
    GTEST_SKIP() << "the load ended before the signal arrived";
  // One load, then the replayed reload; the signal itself started nothing.
  EXPECT_LT(err.find("Debug: Virus base load time"), err.find("Debug: Virus base reload"));
  // The first and the last occurrence are at the same place, so the line was logged exactly once
  // and the replayed request did not begin a second full load.
  EXPECT_EQ(err.find("Notice: Loading bases from "), err.rfind("Notice: Loading bases from "));
}

}  // namespace
}  // namespace nv::test
