// nivex-scan --stream through the running daemon: files reach the engine as
// sparse scans whose placeholder the client fills range by range, so that a
// client may have scanned what the daemon cannot open; the placeholder never
// outlives the run, not even a Ctrl-C; standard input streams too; and cures
// reach the file only when asked for.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>

#include "support/scan_fixture.h"

namespace nv::test {
namespace {

// Runs the command-line client as a separate process against a running daemon and judges it by its
// exit status, its output and the files left on disk. Commands mostly go through a shell helper
// that sets the working directory and collects the result; another hides files from the daemon in
// a mount of the client's own. The fixture provides a spool directory for placeholders, and the
// tests check that it is empty once the client has ended. From the expected results, the client
// exits with 0 when nothing is found, 1 when something is, and 2 when there are just errors.
constexpr uid_t kNobody = 65534;

// A run ended by a signal keeps status at -1 and has signal set; one that outlasted the wait keeps
// -1 and 0.
struct run_t {
  int status = -1;  // exit status; -1 when it did not exit by itself in time
  int signal = 0;   // the signal that ended it
  std::string out, err;
};

std::string client_path() { return build_path("tools/nivex-scan/nivex-scan"); }

// A shell command line (sh -c script, with "$@" = args) to the end.
run_t shell(const std::string& script, std::vector<std::string> args, const std::string& cwd) {
  spawn_options o;
  // With sh -c the first argument after the script becomes $0, here the directory, and the args
  // follow as $1 and up. The && keeps the script from running in the wrong place if cd fails; as a
  // pipe binds tighter than &&, the cd also holds for a whole pipeline.
  o.args = {"-c", "cd \"$0\" && " + script, cwd};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env["NIVEX_SOCKET"] = std::nullopt;
  process_t p("/bin/sh", o);
  const auto status = p.wait_for(std::chrono::seconds(120));
  run_t r;
  // Each macro is asked before its value is taken, as the exit code and the signal number are
  // meaningful only for their own kind of ending.
  if (status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
  if (status && WIFSIGNALED(*status)) r.signal = WTERMSIG(*status);
  r.out = p.out();
  r.err = p.err();
  return r;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline does not add an empty line: "b\na\n" gives the two lines a and b. Sorting
  // frees the comparisons from the order in which results are printed.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The --verbose lines of each file: its ranges and its total.
struct fetched_t {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // offset, size
  std::string total;                                  // the line's text after the name
};

std::map<std::string, fetched_t> fetched(const std::string& err) {
  std::map<std::string, fetched_t> files;
  // Both patterns must match the whole line, so "w: fetched 0+4" is a range with offset 0 and size
  // 4, while "w: fetched 4 of 9 bytes in 1 ranges" is a total. Lines that fit neither are passed
  // over.
  static const std::regex range("^nivex-scan: (.*): fetched ([0-9]+)\\+([0-9]+)$");
  static const std::regex total("^nivex-scan: (.*): (fetched [0-9]+ of [0-9]+ bytes in .*)$");
  std::istringstream in(err);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    // m points into line, so its parts have to be used before the next getline changes it.
    if (std::regex_match(line, m, range)) {
      files[m[1]].ranges.emplace_back(std::stoull(m[2]), std::stoull(m[3]));
    } else if (std::regex_match(line, m, total)) {
      files[m[1]].total = m[2];
    }
  }
  return files;
}

class ScanStreamTest : public ScanDaemonTest {
 protected:
  void SetUp() override {
    ScanDaemonTest::SetUp();
    // Placeholders go here; an unprivileged client must be able to make them.
    spool_ = (dir_ / "spool").string();
    fs::create_directories(spool_);
    // This comes to mode 0755: other users can pass through to the spool directory but cannot
    // create anything beside it.
    fs::permissions(
        dir_, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
    // Mode 1777, as is usual for /tmp: anyone may create files, but the sticky bit keeps users
    // from deleting those of others.
    fs::permissions(spool_, fs::all_all | fs::sticky_bit);
  }
  // The client with args, run in the test directory.
  run_t client(const std::vector<std::string>& args) {
    std::vector<std::string> all = {client_path(), "--socket", socket_path()};
    all.insert(all.end(), args.begin(), args.end());
    // exec replaces the shell with the client, so the status and signal seen are the client's own.
    // File names in args are relative to the test directory.
    return shell("exec \"$@\"", all, dir_.string());
  }
  std::vector<std::string> spooled() const {
    std::vector<std::string> names;
    // The iterator leaves out just the entries . and .., so a placeholder with a leading dot would
    // be counted too.
    for (const auto& e : fs::directory_iterator(spool_))
      names.push_back(e.path().filename().string());
    return names;
  }
  std::string spool_;
};

// Copies the files of from into a file system that only the client's mount
// namespace sees, mounted on to, and runs the client there as nobody; the
// daemon's namespace has an empty directory at to.
run_t run_hidden(const std::string& from, const std::string& to,
                 const std::vector<std::string>& args, const std::string& cwd) {
  // In the inner shell to becomes $0 and from becomes $1; after the shift, "$@" starts with the
  // client's path.
  std::vector<std::string> all = {to, from, client_path()};
  all.insert(all.end(), args.begin(), args.end());
  // The inner script is in single quotes, so its variables are expanded by the inner shell and not
  // the outer one. Mounting and chown need root, hence setpriv comes last. Private propagation
  // keeps the mount from reaching the daemon's namespace, and cd after mounting makes relative
  // names resolve inside the new file system.
  return shell(
      "exec unshare --mount --propagation private -- sh -c '"
      "mount -t tmpfs nivex-hidden \"$0\" && cp \"$1\"/* \"$0\"/ && "
      "chown -R 65534:65534 \"$0\" && chmod 0700 \"$0\" && cd \"$0\" && shift && "
      "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"' \"$@\"",
      all, cwd);
}

TEST_F(ScanStreamTest, AnUnprivilegedClientGetsWhatRootGetsByPathForAFileTheDaemonCannotOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to become nobody";
  // Even root may be denied a mount namespace, for instance in a container, so a harmless command
  // tries it out first.
  if (shell("exec unshare --mount true", {}, "/").status != 0)
    GTEST_SKIP() << "no mount namespaces here";
  start_daemon();
  fs::create_directories(dir_ / "ref");
  fs::create_directories(dir_ / "hidden");
  file("ref/clean.txt", "nothing to see here\n");
  file("ref/eicar.com", eicar());
  file("ref/eicar.zip", make_zip({zip_member("docs/eicar.com", eicar())}));
  const std::vector<std::string> names = {"clean.txt", "eicar.com", "eicar.zip"};

  std::vector<std::string> by_path_args = {client_path(), "--socket", socket_path(),
                                           "--no-summary"};
  by_path_args.insert(by_path_args.end(), names.begin(), names.end());
  const run_t root = shell("exec \"$@\"", by_path_args, path_of("ref"));
  // ASSERT, because this output is the yardstick for the streamed run further down.
  ASSERT_EQ(root.status, 1) << root.out << root.err;
  ASSERT_EQ(sorted_lines(root.out),
            (std::vector<std::string>{"clean.txt: OK", "eicar.com: EICAR-Test-File FOUND",
                                      "eicar.zip//docs/eicar.com: EICAR-Test-File FOUND"}));

  // The daemon cannot open them by path for this client...
  std::vector<std::string> args = {"--socket", socket_path(), "--no-summary"};
  std::vector<std::string> plain = args;
  plain.insert(plain.end(), names.begin(), names.end());
  // The daemon looks into the empty directory beneath the mount, so the files are missing for it
  // rather than forbidden.
  const run_t refused = run_hidden(path_of("ref"), path_of("hidden"), plain, dir_.string());
  EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
  EXPECT_EQ(sorted_lines(refused.out),
            (std::vector<std::string>{"clean.txt: File not found ERROR",
                                      "eicar.com: File not found ERROR",
                                      "eicar.zip: File not found ERROR"}));
  // ...but streamed, they read as root's scan by path.
  std::vector<std::string> streamed_args = args;
  streamed_args.insert(streamed_args.end(), {"--stream", "--stream-dir", spool_});
  streamed_args.insert(streamed_args.end(), names.begin(), names.end());
  const run_t streamed =
      run_hidden(path_of("ref"), path_of("hidden"), streamed_args, dir_.string());
  EXPECT_EQ(streamed.status, 1) << streamed.out << streamed.err;
  // Sorted on both sides, so the result must match line for line but not in order.
  EXPECT_EQ(sorted_lines(streamed.out), sorted_lines(root.out)) << streamed.err;
  EXPECT_EQ(streamed.err, "");
  EXPECT_EQ(spooled(), std::vector<std::string>{}) << "no placeholder is left behind";
}

TEST_F(ScanStreamTest, VerboseShowsEveryRangeFetchedOnceAndDirectoriesAreWalked) {
  start_daemon();
  fs::create_directories(dir_ / "tree/sub");
  std::string big(3 << 20, '\0');
  // A fixed pattern that depends on the position and is the same in each run: byte 0 is 0, byte 1
  // is (2654435761 >> 13) & 255 = 187.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  file("tree/big.bin", big);
  file("tree/sub/eicar.zip",
       make_zip({zip_member("docs/eicar.com", eicar()), zip_member("big.bin", big)}));
  file("tree/sub/eicar.com", eicar());

  const run_t r = client({"--stream", "--stream-dir", spool_, "--verbose", "--no-summary", "tree"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(
      sorted_lines(r.out),
      (std::vector<std::string>{"tree/big.bin: OK", "tree/sub/eicar.com: EICAR-Test-File FOUND",
                                "tree/sub/eicar.zip//docs/eicar.com: EICAR-Test-File FOUND"}));
  const auto files = fetched(r.err);
  ASSERT_EQ(files.size(), 3u) << r.err;
  for (const auto& [name, f] : files) {
    // The client prints names as it reached them from the test directory, so path_of() leads back
    // to the file.
    const uint64_t size = fs::file_size(path_of(name));
    // A copy, since f is const and the ranges arrive in the order of the engine's reads.
    auto ranges = f.ranges;
    ASSERT_FALSE(ranges.empty()) << name;
    std::sort(ranges.begin(), ranges.end());
    uint64_t sum = 0, end = 0;
    for (const auto& [offset, length] : ranges) {
      // After sorting, a range may not start before the end of the one before it. With 0+100 and
      // 100+50 the end is 150; a further 120+10 would start too early and fail. Gaps are allowed,
      // as the engine need not read the whole file.
      EXPECT_GE(offset, end) << name << ": a range fetched twice\n" << r.err;
      EXPECT_GT(length, 0u) << name;
      end = offset + length;
      sum += length;
    }
    EXPECT_LE(end, size) << name;
    // The client's own total must agree with the sum and the number of the ranges it printed.
    EXPECT_EQ(f.total, "fetched " + std::to_string(sum) + " of " + std::to_string(size) +
                           " bytes in " + std::to_string(f.ranges.size()) + " ranges")
        << name;
  }
  EXPECT_EQ(spooled(), std::vector<std::string>{});
}

TEST_F(ScanStreamTest, AnInterruptRemovesThePlaceholderAndEndsAsTheSignalWould) {
  daemon_options options;
  options.engine = engine_kind::scripted;
  start_daemon(options);
  const std::string slow = file("slow", engine_script("sleep 60000"));
  for (int signal : {SIGINT, SIGTERM}) {
    spawn_options o;
    o.args = {"--socket", socket_path(), "--stream", "--stream-dir", spool_, "--verbose", slow};
    // Started directly and not through a shell, so that the signal sent below goes to the client
    // itself.
    process_t p(client_path(), o);
    // The engine has read its script from the placeholder and sleeps.
    ASSERT_TRUE(p.wait_for_stderr(slow + ": fetched ")) << p.err() << tail(log_->text());
    EXPECT_EQ(spooled().size(), 1u);
    p.kill(signal);
    const auto status = p.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    // The client must end by the signal itself and not with an exit code, so that its parent can
    // tell it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status << p.err();
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(spooled(), std::vector<std::string>{}) << strsignal(signal);
  }
}

TEST_F(ScanStreamTest, ATimeOutIsTheFilesErrorAndTheNextFileGetsANewSession) {
  daemon_options options;
  options.engine = engine_kind::scripted;
  start_daemon(options);
  file("slow", engine_script("sleep 60000"));
  file("quick", engine_script("virus Quick 1"));
  // The alarm that brings the time-out's report also ends the session.
  const run_t r = client(
      {"--stream", "--stream-dir", spool_, "--timeout", "2", "--no-summary", "slow", "quick"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Compared unsorted: the files are reported in the order of the command line. The finding in the
  // second file makes the status 1 despite the error in the first.
  EXPECT_EQ(r.out, "slow: Scan timeout expired ERROR\nquick: Quick FOUND\n") << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(spooled(), std::vector<std::string>{});
}

TEST_F(ScanStreamTest, StandardInputIsSpooledAndStreamed) {
  start_daemon();
  const std::string zip = file("eicar.zip", make_zip({zip_member("docs/eicar.com", eicar())}));
  // The lone dash stands for standard input and also serves as the object's name in the output.
  const std::vector<std::string> args = {client_path(),  "--socket", socket_path(),  "--stream",
                                         "--stream-dir", spool_,     "--no-summary", "-"};
  // A pipe is spooled first; a redirected file is read where it is.
  const run_t piped = shell("cat eicar.zip | exec \"$@\"", args, dir_.string());
  EXPECT_EQ(piped.status, 1) << piped.out << piped.err;
  EXPECT_EQ(piped.out, "-//docs/eicar.com: EICAR-Test-File FOUND\n") << piped.err;
  const run_t redirected = shell("exec \"$@\" < eicar.zip", args, dir_.string());
  EXPECT_EQ(redirected.status, 1) << redirected.err;
  EXPECT_EQ(redirected.out, piped.out);
  const run_t clean = shell("echo clean | exec \"$@\"", args, dir_.string());
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, "-: OK\n");
  EXPECT_EQ(spooled(), std::vector<std::string>{});
}

TEST_F(ScanStreamTest, CuresReachTheFileOnlyWithCure) {
  start_daemon();
  const std::string infected = "head " + kZeroCureMarker + " tail";
  std::string cured = infected;
  // "head " has five characters, so the marker starts at index 5; the cured file keeps its length.
  std::fill_n(cured.begin() + 5, kZeroCureMarker.size(), '\0');
  struct case_t {
    std::vector<std::string> args;
    std::string line;
    std::string after;
  };
  const case_t cases[] = {
      {{"--stream"}, "x: Nivex-Test.Zero FOUND\n", infected},
      {{"--stream", "--cure"}, "x: Nivex-Test.Zero FOUND (cured)\n", cured},
      // A cure by path, for comparison.
      {{"--cure"}, "x: Nivex-Test.Zero FOUND (cured)\n", cured},
  };
  for (const case_t& c : cases) {
    // Written anew for each case, since a cure before it has changed the contents.
    file("x", infected);
    std::vector<std::string> args = {"--stream-dir", spool_, "--no-summary"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("x");
    const run_t r = client(args);
    // A cured file still counts as a finding in the exit status.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, c.line) << c.args.back();
    EXPECT_EQ(read_file(path_of("x")), c.after) << c.args.back();
  }
  EXPECT_EQ(spooled(), std::vector<std::string>{});
}

TEST_F(ScanStreamTest, EngineWritesReachTheFileOnlyWithCure) {
  daemon_options options;
  options.engine = engine_kind::scripted;
  start_daemon(options);
  // The path is worked out before the file exists, because the script that becomes its contents
  // has to name it.
  const std::string path = path_of("w");
  // Whatever the options say, this engine writes into the object.
  const std::string script = engine_script("callback 4 s:" + path + " 2\ncallback 7 $0 s:XXXX 4\n");
  struct case_t {
    bool cure;
    std::string said;
    std::string after;
  };
  const case_t cases[] = {
      {false, ": not written 0+4\n", script},
      {true, ": wrote 0+4\n", "XXXX" + script.substr(4)},
  };
  for (const case_t& c : cases) {
    file("w", script);
    std::vector<std::string> args = {"--stream",  "--stream-dir", spool_,
                                     "--verbose", "--no-summary", "w"};
    if (c.cure) args.insert(args.begin(), "--cure");
    const run_t r = client(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Searched for and not compared whole, as --verbose prints the fetched ranges to the same
    // stream.
    EXPECT_NE(r.err.find("nivex-scan: w" + c.said), std::string::npos) << r.err;
    EXPECT_EQ(read_file(path), c.after) << c.cure;
  }
  EXPECT_EQ(spooled(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nv::test
