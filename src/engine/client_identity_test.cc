// The client's file-system identity: taken by one thread around an access,
// given back afterwards, refused where it cannot be taken, and never for the
// engine's own temporary files.
#include "engine/client_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>

#include "engine/callback_test_util.h"
#include "engine/callbacks.h"

namespace nv {
namespace {

TEST(ClientIdentity, OnlyPathsInsideTheTemporaryDirectoryAreTheDaemons) {
  set_temp_mask("/var/tmp/nv/child.1/XXXXXX");
  const struct {
    const char* path;
    bool daemons;
  } rows[] = {
      {"/var/tmp/nv/child.1/a8Xk2q", true},
      {"/var/tmp/nv/child.1/sub/member", true},
      {"/var/tmp/nv/child.1/../../../../etc/shadow", false},
      {"/var/tmp/nv/child.1/sub/..", false},
      {"/var/tmp/nv/child.10/x", false},
      {"/var/tmp/nv/child.1", false},
      {"/etc/passwd", false},
      {"relative", false},
      {nullptr, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(is_daemon_path(row.path), row.daemons) << (row.path ? row.path : "null");
  set_temp_mask("");
}

class ClientIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "taking another identity needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody here";
    nobody_ = {nobody->pw_uid, nobody->pw_gid, {}};
    ::chmod(dir_.path().c_str(), 0755);
    secret_ = dir_ / "secret";
    std::ofstream(secret_) << "root only";
    ::chmod(secret_.c_str(), 0600);
  }
  void TearDown() override { set_client_identity(std::nullopt); }

  static int try_open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    return err;
  }

  test::scratch_dir_t dir_;
  std::string secret_;
  nv_client_identity_t nobody_;
};

TEST_F(ClientIdentityTest, TakenOnThisThreadOnlyAndGivenBack) {
  // A thread that exists already keeps the daemon's rights meanwhile (a
  // thread started inside the scope would inherit the client's).
  std::promise<void> go;
  std::future<int> other = std::async(std::launch::async, [&, ready = go.get_future()]() mutable {
    ready.wait();
    return try_open(secret_);
  });
  set_client_identity(nobody_);
  ASSERT_TRUE(client_confined());
  {
    nv_as_client_t as;
    ASSERT_TRUE(as.ok());
    EXPECT_EQ(try_open(secret_), EACCES);
    go.set_value();
    EXPECT_EQ(other.get(), 0);
    as.note_failure(secret_.c_str());
  }
  EXPECT_EQ(try_open(secret_), 0) << "the identity is given back";
  {
    nv_as_client_t as(false);  // an access that stays the daemon's
    EXPECT_EQ(try_open(secret_), 0);
  }
  auto refusal = take_refusal();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->uid, nobody_.uid);
  EXPECT_EQ(refusal->path, secret_);
  EXPECT_FALSE(take_refusal()) << "taken once";

  set_client_identity(nv_client_identity_t{0, 0, {}});
  EXPECT_FALSE(client_confined()) << "root clients are served as the daemon";
}

TEST_F(ClientIdentityTest, DaemonWithoutPrivilegeRefusesOtherUsers) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The daemon as nobody: it cannot become another user, and a client
    // with its own rights needs no change.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_.gid) != 0 || ::setuid(nobody_.uid) != 0)
      ::_exit(2);
    set_client_identity(nv_client_identity_t{nobody_.uid + 1, nobody_.gid, {}});
    bool refused = false;
    {
      nv_as_client_t as;
      refused = !as.ok() && errno == EACCES;
    }
    set_client_identity(nobody_);
    ::_exit(refused && !client_confined() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace nv
