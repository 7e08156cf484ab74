// A client may only have the daemon touch what it could touch itself: the
// daemon runs as root, and requests of an unprivileged client (here
// "nobody", from a forked client process that gave up root) are served with
// that client's rights, each compared with the same request from root.

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <variant>

#include "support/loop_disk.h"
#include "support/scan_fixture.h"

namespace nv::test {
namespace {

using request_t = std::variant<se::ScanFileRequest, se::ScanBootRequest>;

// The ids a forked client switches to. Where an optional of this type is empty, the client stays
// root.
struct user_t {
  uid_t uid;
  gid_t gid;
};

// Each client is a forked process because giving up root cannot be undone: the test process has to
// stay root to create files of either owner and to signal the engine children.
class ConfinementTest : public ScanDaemonTest {
 protected:
  void SetUp() override {
    // The base is set up before any skip, because TearDown runs even when SetUp skipped the test.
    ScanDaemonTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "confinement is shown by a root daemon; run as root";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody here";
    // getpwnam returns static storage that a later lookup may overwrite, so the ids are copied out
    // at once.
    nobody_ = {nobody->pw_uid, nobody->pw_gid};
    daemon_options options;
    // With a single engine child, stopping that one process holds up every scan, which the swapped
    // path test depends on.
    options.max_forks = "1";
    start_daemon(options);
    // Answered once the engine child exists.
    ASSERT_FALSE(scan_as(std::nullopt, file_request(file("warm-up", "clean\n"))).has_error());
  }

  // A client process of that identity (root when none) with its request
  // sent: the request is with the daemon when this returns.
  struct pending_t {
    pid_t pid;
    // Read end of the pipe that carries the serialized report. finish() closes it and reaps the
    // process, so it must be called exactly once for each pending_t.
    int report_fd;
  };
  pending_t start_scan_as(const std::optional<user_t>& user, const request_t& request) {
    // report carries the answer; sent carries no data at all, its closing is the signal.
    int report[2], sent[2];
    EXPECT_EQ(::pipe(report), 0);
    EXPECT_EQ(::pipe(sent), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ::close(sent[0]);
      // The order matters: after setuid the process may no longer change its groups, and without
      // setgroups it would keep root's supplementary groups. _exit leaves without running the exit
      // handlers and destructors copied from the test process.
      if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 ||
                   ::setuid(user->uid) != 0))
        ::_exit(3);
      // Connected after the rights were dropped, since the kernel records a Unix socket peer's
      // credentials at connect time.
      scan_client_t client(socket_path());
      const uint32_t serial = std::visit([&](const auto& r) { return client.send(r); }, request);
      ::close(sent[1]);
      scan_outcome outcome = client.wait(serial);
      // An incomplete outcome and a report without any field set both give zero bytes; the exit
      // status 5 is what tells finish() the difference.
      std::string bytes = outcome.complete ? outcome.report.SerializeAsString() : "";
      if (::write(report[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        ::_exit(4);
      ::_exit(outcome.complete ? 0 : 5);
    }
    ::close(report[1]);
    ::close(sent[1]);
    char byte;
    // No byte is ever written, so this blocks until the last write end is closed. That is why the
    // parent closes its own copy first. A client that exits early also ends the wait; finish()
    // then reports its status.
    while (::read(sent[0], &byte, 1) > 0) {
    }
    ::close(sent[0]);
    return {pid, report[0]};
  }
  // Reads to the end of the pipe before waiting for the process: a report larger than the pipe
  // holds would keep the client blocked in write, and waiting first would never return.
  nv::ScanReport finish(const pending_t& pending) {
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pending.report_fd, buffer, sizeof buffer)) > 0;)
      bytes.append(buffer, static_cast<size_t>(n));
    ::close(pending.report_fd);
    int status = 0;
    ::waitpid(pending.pid, &status, 0);
    // The number printed is the raw wait status: a client that left with _exit(3) shows as 768.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "client ended with " << status << "; log tail:\n" << tail(log_->text());
    nv::ScanReport report;
    EXPECT_TRUE(report.ParseFromString(bytes));
    return report;
  }
  nv::ScanReport scan_as(const std::optional<user_t>& user, const request_t& request) {
    return finish(start_scan_as(user, request));
  }

  // A file of that content, owner and mode.
  std::string make(const std::string& path, const std::string& content, uid_t owner, mode_t mode) {
    write_file(path, content);
    // The group follows the owner, root's for uid 0 and nobody's for anything else, so owner is
    // meant to be 0 or nobody_.uid.
    EXPECT_EQ(::chown(path.c_str(), owner, owner == 0 ? 0 : nobody_.gid), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string make_dir(const std::string& name, uid_t owner, mode_t mode) {
    const std::string path = path_of(name);
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner == 0 ? 0 : nobody_.gid), 0);
    // Sets the exact mode, which creation alone would not, as the umask takes bits away.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // The engine children of the daemon.
  std::vector<pid_t> children() const {
    std::vector<pid_t> pids;
    // Every thread has its own children file listing what that thread forked, so all tasks are
    // read. A file that cannot be opened adds nothing, and the result may be empty.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(daemon_->pid()) +
                                                   "/task")) {
      std::ifstream in((task.path() / "children").string());
      for (pid_t pid; in >> pid;) pids.push_back(pid);
    }
    return pids;
  }

  user_t nobody_{};
};

std::vector<std::string> viruses(const nv::ScanReport& report) {
  std::vector<std::string> names;
  for (const auto& v : report.virus()) names.push_back(v.name());
  return names;
}

const std::vector<std::string> kEicar{"EICAR-Test-File"};
constexpr int kNone = 0;

// Turns a missing error field into kNone, so one comparison covers both success and a given error.
int error_of(const nv::ScanReport& report) { return report.has_error() ? report.error() : kNone; }

// Each path is scanned as root first. That result proves that the file is there and its content is
// found, so a refusal for nobody can only come from its rights.
TEST_F(ConfinementTest, UnprivilegedClientLearnsNothingItCouldNotReadItself) {
  const std::string open_dir = make_dir("open", 0, 0755);
  const std::string closed_dir = make_dir("closed", 0, 0700);
  const std::string root_only = make(open_dir + "/root-only.com", eicar(), 0, 0600);
  const std::string link = open_dir + "/link-to-root-only";
  ASSERT_EQ(::symlink(root_only.c_str(), link.c_str()), 0);
  // lchown changes the link itself; chown would follow it and hand root's file to nobody.
  ASSERT_EQ(::lchown(link.c_str(), nobody_.uid, nobody_.gid), 0);
  const pid_t child = children().empty() ? 0 : children().front();

  struct row_t {
    const char* name;
    std::string path;
    std::vector<std::string> root_found;
    int root_error;  // a ScanError, or kNone
    int nobody_error;
  };
  const row_t rows[] = {
      {"world-readable clean", make(open_dir + "/clean.txt", "clean\n", 0, 0644), {}, kNone, kNone},
      {"world-readable EICAR", make(open_dir + "/eicar.com", eicar(), 0, 0644), kEicar, kNone,
       kNone},
      {"root-only EICAR", root_only, kEicar, kNone, SE_NO_ACCESS},
      {"EICAR in a root-only directory", make(closed_dir + "/eicar.com", eicar(), 0, 0644), kEicar,
       kNone, SE_NO_ACCESS},
      {"the client's link to a root-only file", link, {}, SE_FILE_NOT_REGULAR,
       SE_FILE_NOT_REGULAR},
      {"a daemon child's environment", "/proc/" + std::to_string(child) + "/environ", {}, kNone,
       SE_NO_ACCESS},
  };
  for (const auto& row : rows) {
    const nv::ScanReport as_root = scan_as(std::nullopt, file_request(row.path));
    EXPECT_EQ(viruses(as_root), row.root_found) << row.name;
    EXPECT_EQ(error_of(as_root), row.root_error) << row.name;

    const nv::ScanReport as_nobody = scan_as(nobody_, file_request(row.path));
    EXPECT_EQ(error_of(as_nobody), row.nobody_error) << row.name;
    // Besides the findings, a refusal must leave out the size and the items, since those too would
    // tell the client something about the file.
    if (row.nobody_error != kNone) {
      EXPECT_EQ(as_nobody.virus_size(), 0) << row.name;
      EXPECT_FALSE(as_nobody.has_size()) << row.name;
      EXPECT_EQ(as_nobody.item_size(), 0) << row.name;
    } else {
      EXPECT_EQ(viruses(as_nobody), row.root_found) << row.name;
    }
  }
  EXPECT_TRUE(log_->wait_for_anywhere("Access refused to uid " + std::to_string(nobody_.uid) +
                                      ": \"" + root_only + "\""));
}

// A check made only on arrival would have passed the client's own harmless file and then scanned
// root's EICAR file behind the link.
TEST_F(ConfinementTest, PathSwappedForALinkWhileWaitingIsNeverRead) {
  const std::string own_dir = make_dir("own", nobody_.uid, 0755);
  const std::string root_only = make(path_of("root-only.com"), eicar(), 0, 0600);
  const std::string path = make(own_dir + "/file.txt", "harmless\n", nobody_.uid, 0644);
  // The only child is stopped, so the request waits; meanwhile the client
  // puts a link in place of its file.
  const std::vector<pid_t> stopped = children();
  ASSERT_FALSE(stopped.empty());
  for (pid_t pid : stopped) ::kill(pid, SIGSTOP);
  // The two halves are used here because scan_as() would wait for an answer the stopped child
  // cannot give.
  const pending_t pending = start_scan_as(nobody_, file_request(path));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(root_only.c_str(), path.c_str()), 0);
  ASSERT_EQ(::lchown(path.c_str(), nobody_.uid, nobody_.gid), 0);
  for (pid_t pid : stopped) ::kill(pid, SIGCONT);
  const std::optional<nv::ScanReport> report = finish(pending);
  EXPECT_EQ(report->virus_size(), 0);
  EXPECT_EQ(report->error(), SE_FILE_NOT_REGULAR);
}

// In the first half both the file and its directory belong to root, so nobody can neither rewrite
// nor delete it.
TEST_F(ConfinementTest, CureChangesOnlyWhatTheClientMayChange) {
  const std::string open_dir = make_dir("open", 0, 0755);
  const std::string theirs = make(open_dir + "/eicar.com", eicar(), 0, 0644);
  se::ScanFileRequest cure = file_request(theirs);
  cure.set_cure(true);
  nv::ScanReport report = scan_as(nobody_, cure);
  EXPECT_EQ(viruses(report), kEicar) << "the client can read it, so it learns the finding";
  EXPECT_FALSE(report.cured());
  EXPECT_FALSE(report.cured_by_deletion());
  EXPECT_EQ(error_of(report), SE_WRITE_ERROR) << report.DebugString();
  EXPECT_EQ(read_file(theirs), eicar()) << "root's file is unchanged and still there";

  // Deleting a file takes write permission on its directory, so nobody has to own that as well.
  const std::string own_dir = make_dir("own", nobody_.uid, 0755);
  const std::string own = make(own_dir + "/eicar.com", eicar(), nobody_.uid, 0644);
  // The same request is used again, with the cure flag still set.
  cure.set_path(own);
  report = scan_as(nobody_, cure);
  EXPECT_EQ(viruses(report), kEicar);
  EXPECT_TRUE(report.cured_by_deletion()) << report.DebugString();
  EXPECT_FALSE(fs::exists(own));
}

TEST_F(ConfinementTest, BootScanOfARootOnlyDiskIsRefused) {
  std::string why_not;
  auto disk = loop_disk_t::attach(path_of("disk.img"), 4096, {}, why_not);
  if (!disk) GTEST_SKIP() << "no loop devices here: " << why_not;
  se::ScanBootRequest request;
  request.set_path(disk->device());
  nv::Disk* d = request.add_disks();
  d->set_dev_path(disk->device());
  d->set_cylinders(1);
  d->set_heads(255);
  d->set_sectors(63);
  d->set_size(disk->sectors());
  disk->write(100, "NIVEX-BOOT-MARKER");
  // Root's scan comes first to prove that the marker can be found, so the refusal below is not
  // just a missed finding.
  EXPECT_EQ(viruses(scan_as(std::nullopt, request)), std::vector<std::string>{"Nivex-Test.Boot"});
  const nv::ScanReport refused = scan_as(nobody_, request);
  EXPECT_EQ(refused.error(), SE_NO_ACCESS);
  EXPECT_EQ(refused.virus_size(), 0);
}

}  // namespace
}  // namespace nv::test
