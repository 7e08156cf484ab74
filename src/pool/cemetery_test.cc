#include "pool/cemetery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <vector>

#include "pool/test_daemon.h"

namespace nv {
namespace {

namespace fs = boost::filesystem;
using clock_type = std::chrono::steady_clock;

// A plain child that waits until its pipe closes, then exits; with
// ignore_term it also shrugs off SIGTERM and never exits by itself.
struct waiting_child_t {
  explicit waiting_child_t(bool ignore_term = false) {
    int fds[2], ready[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      ::close(ready[1]);
      char c;
      while (::read(fds[0], &c, 1) != 0) {
      }
      if (ignore_term) {
        for (;;) ::pause();
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    release_fd = fds[1];
    // Ready once the child closed its end.
    ::close(ready[1]);
    char c;
    while (::read(ready[0], &c, 1) > 0) {
    }
    ::close(ready[0]);
  }
  ~waiting_child_t() { release(); }
  void release() {
    if (release_fd >= 0) ::close(release_fd);
    release_fd = -1;
  }
  pid_t pid = -1;
  int release_fd = -1;
};

class CemeteryTest : public ::testing::Test {
 protected:
  CemeteryTest() {
    log_ = test::captured_log_t::install();
    daemon_.temp_dir = fs::temp_directory_path() / fs::unique_path("nv-cem-%%%%-%%%%");
    fs::create_directories(daemon_.temp_dir);
    cemetery_ = nv_cemetery_t::create(daemon_, [this](pid_t pid) {
      reaped_.push_back(pid);
      if (reaped_.size() == expected_) cemetery_->stop();
    });
  }
  ~CemeteryTest() override {
    cemetery_->stop();
    fs::remove_all(daemon_.temp_dir);
  }
  // Runs until `count` children were reaped (the cemetery then stops and
  // the loop runs out of work), failing instead of hanging.
  void run_until_reaped(size_t count) {
    expected_ = count;
    daemon_.io().run_for(std::chrono::seconds(30));
    ASSERT_EQ(reaped_.size(), count);
  }

  test::test_daemon_t daemon_;
  std::shared_ptr<test::captured_log_t> log_;
  std::shared_ptr<nv_cemetery_t> cemetery_;
  std::vector<pid_t> reaped_;
  size_t expected_ = 0;
};

TEST_F(CemeteryTest, EarlyDeathIsReapedAndItsBurialDigsNoGrave) {
  waiting_child_t child;
  const fs::path dir = daemon_.child_temp_dir(child.pid);
  fs::create_directories(dir / "left" / "behind");
  child.release();
  run_until_reaped(1);
  EXPECT_EQ(reaped_[0], child.pid);
  EXPECT_TRUE(cemetery_->is_early_death(child.pid));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(log_->has("Engine child with pid " + std::to_string(child.pid) + " terminated"));
  EXPECT_TRUE(log_->has("Cemetery: clean up after pid=" + std::to_string(child.pid)));

  cemetery_->bury(child.pid);
  EXPECT_FALSE(cemetery_->is_early_death(child.pid));
  EXPECT_EQ(cemetery_->graves(), 0u);
}

TEST_F(CemeteryTest, ChildThatExitsAfterBurialIsNotKilled) {
  waiting_child_t child;
  cemetery_->bury(child.pid);
  cemetery_->bury(child.pid);  // a second burial keeps one grave
  EXPECT_EQ(cemetery_->graves(), 1u);
  child.release();
  run_until_reaped(1);
  EXPECT_EQ(cemetery_->graves(), 0u);
  EXPECT_FALSE(cemetery_->is_early_death(child.pid));
  EXPECT_FALSE(log_->has("SIGKILL"));
}

TEST_F(CemeteryTest, ChildThatIgnoresItsBurialIsKilledAfterFiveSeconds) {
  waiting_child_t child(/*ignore_term=*/true);
  child.release();
  ::kill(child.pid, SIGTERM);
  const auto buried = clock_type::now();
  cemetery_->bury(child.pid);
  run_until_reaped(1);
  EXPECT_GE(clock_type::now() - buried, nv_cemetery_t::kKillDelay);
  EXPECT_TRUE(log_->has("SIGKILL was sent to engine child with pid " + std::to_string(child.pid)));
}

TEST_F(CemeteryTest, StopWaitsForEveryGrave) {
  waiting_child_t first, second;
  cemetery_->bury(first.pid);
  cemetery_->bury(second.pid);
  cemetery_->stop();
  // The loop has work until both are reaped, however late they exit.
  boost::asio::steady_timer later(daemon_.io(), std::chrono::milliseconds(300));
  later.async_wait([&](const boost::system::error_code&) {
    first.release();
    second.release();
  });
  daemon_.io().run_for(std::chrono::seconds(30));
  EXPECT_TRUE(daemon_.io().stopped());
  EXPECT_EQ(reaped_.size(), 2u);
  EXPECT_EQ(cemetery_->graves(), 0u);
}

// A grave dug for a pid that was reaped already (its early death consumed
// by an earlier burial) never sees a SIGCHLD: shutdown must not wait on it.
TEST_F(CemeteryTest, GraveOfAnAlreadyReapedChildDoesNotHoldShutdown) {
  waiting_child_t child;
  child.release();
  run_until_reaped(1);
  cemetery_->bury(child.pid);  // takes the early death
  cemetery_->bury(child.pid);  // a grave with nobody in it
  EXPECT_EQ(cemetery_->graves(), 1u);
  cemetery_->stop();
  daemon_.io().restart();
  daemon_.io().run_for(std::chrono::seconds(30));
  EXPECT_TRUE(daemon_.io().stopped());
  EXPECT_EQ(cemetery_->graves(), 0u);
}

TEST_F(CemeteryTest, InAForkedChildNothingIsReapedOrKilled) {
  waiting_child_t child;
  cemetery_->bury(child.pid);
  daemon_.forked()();
  // Neither the signal wait nor the grave's timer is left.
  daemon_.io().run_for(std::chrono::seconds(30));
  EXPECT_TRUE(daemon_.io().stopped());
  EXPECT_TRUE(reaped_.empty());
  EXPECT_EQ(::kill(child.pid, 0), 0);
  child.release();
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace
}  // namespace nv
