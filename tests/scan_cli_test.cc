// nivex-scan, the command-line client, tried as a user would: the installed
// binary against the running daemon, its output lines, JSON, exit statuses,
// the progress line on a pseudo-terminal, and boot records of a loop disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "support/loop_disk.h"
#include "support/scan_fixture.h"

namespace nv::test {
namespace {

// Runs the client binary as a separate process and judges it by what a user sees: exit status,
// standard output and standard error. The tests expect status 0 for clean files, 1 once there is a
// finding, even beside errors, and 2 for errors alone. Most of them start a daemon, put files into
// the test directory and run the client there, so that relative paths print as typed. The progress
// line needs a terminal, so that test forks the client itself and reads the other end of a
// pseudo-terminal.
struct cli_result_t {
  int status = -1;  // exit status, -1 when it did not exit in time
  std::string out, err;
  // getline drops the line ends, and a newline at the very end adds no empty last element.
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
  }
};

std::string client_path() { return build_path("tools/nivex-scan/nivex-scan"); }

cli_result_t run_client(std::vector<std::string> args, const std::string& cwd = "") {
  spawn_options o;
  // The shell gets the directory as $0 and the client with its arguments as "$@", so nothing needs
  // quoting. exec puts the client in the shell's place, which makes the exit status the client's
  // own.
  if (!cwd.empty()) {
    // Relative paths are the user's: the client runs in the given directory.
    o.args = {"-c", "cd \"$0\" && exec \"$@\"", cwd, client_path()};
    o.args.insert(o.args.end(), args.begin(), args.end());
  } else {
    o.args = std::move(args);
  }
  // Without this, a socket named in the tester's environment could reach the runs that give no
  // --socket.
  o.env["NIVEX_SOCKET"] = std::nullopt;
  process_t client(cwd.empty() ? client_path() : "/bin/sh", o);
  const auto status = client.wait_for(std::chrono::seconds(120));
  cli_result_t r;
  // A timeout and a death by signal both give -1, which no test expects, so neither can pass for a
  // result.
  r.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  r.out = client.out();
  r.err = client.err();
  return r;
}

// With several jobs the scans end in no fixed order, so results are compared sorted.
std::vector<std::string> sorted_lines(const cli_result_t& r) {
  std::vector<std::string> lines = r.lines();
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A line count of text.
size_t line_count(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

class ScanCliTest : public ScanDaemonTest {
 protected:
  // The samples of the README: a clean file, EICAR, EICAR in a ZIP, and a
  // FIFO that is skipped with a note.
  void make_samples() {
    // This helper returns void because ASSERT_EQ needs that; a failed assertion leaves only the
    // helper, not the test that called it.
    fs::create_directories(dir_ / "samples");
    file("samples/clean.txt", "nothing to see here\n");
    file("samples/eicar.com", eicar());
    file("samples/eicar.zip", make_zip({zip_member("docs/eicar.com", eicar())}));
    // Opening a FIFO for reading blocks until someone writes to it, so a client that did not skip
    // it could hang.
    ASSERT_EQ(::mkfifo(path_of("samples/fifo").c_str(), 0600), 0);
  }
  cli_result_t scan(std::vector<std::string> args) {
    // The socket option goes in front, so the arguments of a test keep their order behind it.
    args.insert(args.begin(), {"--socket", socket_path()});
    return run_client(std::move(args), dir_.string());
  }
};

TEST_F(ScanCliTest, SamplesGiveTheirLinesSummaryAndStatusOne) {
  daemon_options options;
  // Permissions mean nothing to root: a root test runs the daemon as nobody,
  // so that a file closed to it is refused while this client still walks to
  // it. Anyone else is refused a file of mode 000 anyway, even their own.
  if (::geteuid() == 0) options.user = 65534;
  start_daemon(options);
  make_samples();
  file("samples/locked.bin", "x");
  fs::permissions(path_of("samples/locked.bin"), fs::no_perms);

  const cli_result_t r = scan({"samples"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::vector<std::string> expected = {
      "samples/clean.txt: OK",
      "samples/eicar.com: EICAR-Test-File FOUND",
      "samples/eicar.zip//docs/eicar.com: EICAR-Test-File FOUND",
  };
  std::vector<std::string> lines = r.lines();
  for (const auto& line : expected)
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << r.out;
  // Either wording is accepted for the refused file; what counts is that it gets an error line and
  // is not reported as OK.
  const bool refused = r.out.find("samples/locked.bin: Permission denied ERROR\n") != std::string::npos ||
                       r.out.find("samples/locked.bin: Read error ERROR\n") != std::string::npos;
  EXPECT_TRUE(refused) << r.out;
  // The four files are clean.txt, eicar.com, eicar.zip and locked.bin. The FIFO is not counted,
  // and the finding inside the ZIP counts as one.
  EXPECT_NE(r.out.find("Scanned files: 4\nFindings: 2\nErrors: 1"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "nivex-scan: samples/fifo: skipped, not a regular file\n")
      << "one note, and no progress line off a terminal";

  // Only findings; an error still counts, findings first.
  const cli_result_t infected = scan({"--infected", "--no-summary", "--jobs", "1", "samples"});
  EXPECT_EQ(infected.status, 1);
  EXPECT_EQ(infected.out.find(": OK"), std::string::npos) << infected.out;
  // Three lines remain: two findings and the error of locked.bin. The option hides clean files but
  // not errors.
  EXPECT_EQ(line_count(infected.out), 3u) << infected.out;
}

TEST_F(ScanCliTest, CleanFilesExitZeroAndMissingOnesTwoWithOneLineEach) {
  start_daemon();
  file("a.txt", "clean");
  file("b.txt", "clean too");
  // One path is relative and one absolute, and each is printed as it was given. The absolute one
  // comes first in the sorted list because '/' sorts before 'a'.
  const cli_result_t clean = scan({"--no-summary", "a.txt", path_of("b.txt")});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  // Results come in the order the scans end.
  EXPECT_EQ(sorted_lines(clean), (std::vector<std::string>{path_of("b.txt") + ": OK", "a.txt: OK"}));

  const cli_result_t missing = scan({"--no-summary", "--jobs", "1", "a.txt", "no-such-file"});
  // No finding outranks the error here, so the status is 2, although a.txt was scanned and is
  // clean.
  EXPECT_EQ(missing.status, 2) << missing.out << missing.err;
  EXPECT_EQ(sorted_lines(missing),
            (std::vector<std::string>{"a.txt: OK", "no-such-file: File not found ERROR"}));
  // A file that cannot be scanned is a result and goes to standard output with the others.
  EXPECT_EQ(missing.err, "");
}

TEST_F(ScanCliTest, JsonParsesAndHoldsTheNestedItems) {
  start_daemon();
  make_samples();
  const cli_result_t r = scan({"--json", "--list-clean", "samples"});
  EXPECT_EQ(r.status, 1) << r.err;
  // The output is saved outside samples and only after the scan, so it is not among the scanned
  // files.
  const std::string json = file("out.jsonl", r.out);
  // Checked by a JSON parser that is not ours.
  spawn_options o;
  // Each line is parsed as a JSON document of its own. The get() defaults allow a report to leave
  // out empty lists, and sorting removes the effect of the order in which scans end.
  o.args = {"python3", "-c",
            "import json, sys\n"
            "out = []\n"
            "for line in open(sys.argv[1]):\n"
            "  o = json.loads(line)\n"
            "  r = o['report']\n"
            "  names = [i['object'] for i in r.get('item', [])]\n"
            "  inner = [v['name'] + '/' + v['type'] for i in r.get('item', []) for v in i.get('virus', [])]\n"
            "  out.append(' '.join(map(str, [o['path'], r['object'], names, inner,\n"
            "                                [v['type'] for v in r.get('virus', [])]])))\n"
            "print('\\n'.join(sorted(out)))\n",
            json};
  process_t python("/usr/bin/env", o);
  // This only checks that Python ended. A parse error shows up as a mismatch in the output below,
  // with Python's message beside it.
  ASSERT_TRUE(python.wait_for(std::chrono::seconds(60)));
  // path is the name as typed and object the absolute one. The finding in the ZIP belongs to its
  // item, so the virus list of the archive's own report stays empty.
  EXPECT_EQ(python.out(),
            "samples/clean.txt " + path_of("samples/clean.txt") + " [] [] []\n"
            "samples/eicar.com " + path_of("samples/eicar.com") + " [] [] ['Known virus']\n"
            "samples/eicar.zip " + path_of("samples/eicar.zip") +
            " ['docs/eicar.com'] ['EICAR-Test-File/Known virus'] []\n")
      << python.err() << r.out;
  // Keeping the summary off standard output leaves nothing there but JSON.
  EXPECT_NE(r.err.find("Scanned files: 3\n"), std::string::npos) << "the summary is on stderr";
}

TEST_F(ScanCliTest, InfoNamesEngineBasesAndPool) {
  start_daemon();
  const cli_result_t r = scan({"--info"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Values that vary are matched by label only. The two fixed ones include the newline, so "Max
  // forks: 2" cannot match 20.
  for (const char* line : {"Engine version: ", "API version: 0x20002\n", "Max forks: 2\n",
                           "Core fingerprint: ", "nivex-test.vdb: ", "imported.vdb: "})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  const cli_result_t json = scan({"--info", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out.front(), '{');
  EXPECT_NE(json.out.find("\"max_forks\":2"), std::string::npos) << json.out;
}

TEST_F(ScanCliTest, NoDaemonAndBadCommandLinesGiveOneLineAndStatusTwo) {
  // No daemon is started and run_client is called directly, because scan() would add a --socket of
  // its own. Only the first row is a valid command line; it fails at connecting.
  const std::vector<std::vector<std::string>> rows = {
      {"--socket", path_of("nobody-listens.sock"), "x"},
      {"--jobs", "many", "x"},
      {"--priority", "urgent", "x"},
      {"--timeout", "-1", "x"},
      {"--no-such-option", "x"},
      {"--boot"},
      {},
  };
  for (const auto& row : rows) {
    const cli_result_t r = run_client(row);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    // rfind with position 0 tests for a prefix: the single line must begin with the program's
    // name.
    EXPECT_EQ(r.err.rfind("nivex-scan: ", 0), 0u) << r.err;
  }
  EXPECT_NE(run_client(rows[0]).err.find("cannot connect to " + path_of("nobody-listens.sock")),
            std::string::npos);
}

TEST_F(ScanCliTest, DaemonStoppingMidScanIsAnErrorNeverClean) {
  daemon_options options;
  options.engine = engine_kind::scripted;
  start_daemon(options);
  file("clean.txt", "clean");
  const std::string slow = file("slow", engine_script("sleep 60000"));
  spawn_options o;
  // One job at a time means clean.txt is finished before the slow file is sent, so its OK line is
  // certain to be there.
  o.args = {"--socket", socket_path(), "--no-summary", "--jobs", "1", path_of("clean.txt"), slow};
  process_t client(client_path(), o);
  // The signal must come while the slow scan is running, and the log line shows that it has begun.
  ASSERT_TRUE(log_->wait_for("Scan \"" + slow + "\"")) << tail(log_->text());
  daemon_->kill(SIGTERM);
  const auto daemon_status = daemon_->wait_for(std::chrono::seconds(30));
  EXPECT_TRUE(daemon_status && WIFEXITED(*daemon_status) && WEXITSTATUS(*daemon_status) == 107);
  daemon_.reset();
  const auto status = client.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2) << client.out() << client.err();
  // The finished file keeps its line, while the interrupted one gets none, so it can never be
  // taken for clean.
  EXPECT_EQ(client.out(), path_of("clean.txt") + ": OK\n");
  EXPECT_EQ(client.err(), "nivex-scan: the daemon closed the connection\n");
}

// The client with standard error on a pseudo-terminal; its standard output
// goes to a pipe. Returns everything the terminal got.
std::string terminal_err(const std::vector<std::string>& args, const std::string& cwd, int& status) {
  int master = -1, slave = -1;
  // The error text is returned as if it were terminal output, so the checks fail and show it;
  // status is left as the caller set it.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Standard output goes to /dev/null, so the text read from the terminal is what the client
    // wrote to standard error.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(slave, 2);
    ::close(master);
    // _exit is used rather than exit, so the forked copy of the test program does not flush its
    // buffers or run its exit handlers a second time.
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>("nivex-scan")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string program = client_path();
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  ::close(slave);
  // The parent has closed its own slave end by now. If it were still open, the terminal would
  // always have a writer and the read loop would not see the end.
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The short timeout brings the loop round to the deadline check even when the client writes
    // nothing.
    if (::poll(&p, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the last writer closed the terminal
      text.append(buffer, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(master);
  // Reached after the end of output as well as after the kill, so the child is reaped either way;
  // a killed one gives -1.
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return text;
}

TEST_F(ScanCliTest, ProgressLineOnlyOnATerminalAndOnlyForMoreThanOneFile) {
  start_daemon();
  fs::create_directories(dir_ / "many");
  for (int i = 0; i < 20; ++i) file("many/f" + std::to_string(i), "clean " + std::to_string(i));
  int status = -1;
  const std::string many = terminal_err({"--socket", socket_path(), "many"}, dir_.string(), status);
  EXPECT_EQ(status, 0) << many;
  // The sequence returns to the start of the line and erases to its end, which is how the line is
  // redrawn in place.
  EXPECT_NE(many.find("\r\033[K"), std::string::npos) << many;
  EXPECT_NE(many.find("/20 files, "), std::string::npos) << many;
  // The last four characters must be that sequence: carriage return, escape, '[' and 'K'.
  EXPECT_TRUE(many.size() >= 4 && many.substr(many.size() - 4) == "\r\033[K")
      << "the line is cleared at the end: " << many;

  // This run has a terminal too, so the single file is the only reason for the missing progress
  // line.
  const std::string one = terminal_err({"--socket", socket_path(), "many/f1"}, dir_.string(), status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(one.find("files, "), std::string::npos) << one;
  const std::string off =
      terminal_err({"--socket", socket_path(), "--no-progress", "many"}, dir_.string(), status);
  EXPECT_EQ(off.find("files, "), std::string::npos) << off;
}

TEST_F(ScanCliTest, BootRecordsOfALoopDiskDescribedFromSysfs) {
  std::string why_not;
  const auto disk = loop_disk_t::attach(path_of("disk.img"), 8192, {{2048, 4096}}, why_not);
  // Attaching a loop device takes rights and kernel support that a test machine may lack, so the
  // test is skipped there rather than failed.
  if (!disk) GTEST_SKIP() << "no loop devices here: " << why_not;
  start_daemon();
  const cli_result_t clean = scan({"--json", "--trace", "--boot", disk->partition(1)});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("\"boot\":true"), std::string::npos) << clean.out;
  // The engine got the partition at its place on the disk.
  EXPECT_NE(clean.out.find("lba_low=2048"), std::string::npos) << clean.out;

  // The marker is written through the whole disk: the partition starts at sector 2048, byte
  // 1048576, and the marker lies 100 bytes into its first sector.
  disk->write(2048 * 512 + 100, "NIVEX-BOOT-MARKER");
  const cli_result_t infected = scan({"--boot", disk->partition(1)});
  EXPECT_EQ(infected.status, 1) << infected.out << infected.err;
  EXPECT_EQ(infected.out, disk->partition(1) + ": Nivex-Test.Boot FOUND\n");

  const cli_result_t whole = scan({"--boot", disk->device()});
  EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
  // The disk's own first sector has no marker, so it is OK although its partition is infected:
  // only the record of the named device is judged.
  EXPECT_EQ(whole.out, disk->device() + ": OK\n");
}

}  // namespace
}  // namespace nv::test
