/*
 * Each test joins the trigger to a real socket pair and runs the loop until no work is left. That
 * point is reached only when both the pending read and the timer wait have completed, so the tests
 * also check that the trigger winds down. Times are checked as lower bounds, which a slow machine
 * cannot break.
 */
#include "pool/watchdog_trigger.h"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

namespace nv {
namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

class trigger_t : public nv_watchdog_trigger_t, public std::enable_shared_from_this<trigger_t> {
 public:
  using nv_watchdog_trigger_t::nv_watchdog_trigger_t;
  int alarms = 0;
  clock_type::time_point alarmed_at;

 protected:
  void alarm() override {
    ++alarms;
    alarmed_at = clock_type::now();
    // Closing the socket ends the pending read. Without this the read would keep the loop busy
    // until run() fails.
    stop();
  }
  std::shared_ptr<nv_watchdog_trigger_t> shared_self() override { return shared_from_this(); }
};

class TriggerTest : public ::testing::Test {
 protected:
  TriggerTest() : child_end_(io_) {
    auto master_end = std::make_shared<nv_watchdog_trigger_t::socket_t>(io_);
    boost::asio::local::connect_pair(*master_end, child_end_);
    master_end_ = master_end;
  }
  // Runs the loop until it has no work, failing instead of hanging.
  void run() {
    // Returns early when the work runs out; only a loop still waiting after the full time is left
    // unstopped.
    io_.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(io_.stopped()) << "the loop still had work after 20 s";
  }
  void beat() {
    const char w = 'W';
    boost::asio::write(child_end_, boost::asio::buffer(&w, 1));
  }

  boost::asio::io_context io_;
  std::shared_ptr<nv_watchdog_trigger_t::socket_t> master_end_;
  nv_watchdog_trigger_t::socket_t child_end_;
};

TEST_F(TriggerTest, AlarmsOnceAfterTwiceTheIntervalOfSilence) {
  auto trigger = std::make_shared<trigger_t>(50);
  const auto started = clock_type::now();
  trigger->start(master_end_);
  run();
  EXPECT_EQ(trigger->alarms, 1);
  // Twice the 50 ms interval; the start time was taken before arming, so the difference cannot be
  // shorter.
  EXPECT_GE(trigger->alarmed_at - started, milliseconds(100));
}

TEST_F(TriggerTest, EachByteRestartsTheWait) {
  auto trigger = std::make_shared<trigger_t>(300);
  trigger->start(master_end_);
  // Twenty bytes of any value at a fifth of the interval: no alarm while
  // they come, one twice the interval after the last.
  boost::asio::steady_timer pacer(io_);
  // The twenty beats take at least 20 x 60 = 1200 ms, twice the 600 ms limit, so a trigger that
  // ignored them would raise its alarm midway.
  int beats = 0;
  clock_type::time_point last_beat;
  std::function<void()> next = [&] {
    pacer.expires_after(milliseconds(60));
    pacer.async_wait([&](const boost::system::error_code&) {
      EXPECT_EQ(trigger->alarms, 0);
      beat();
      // Taken before the loop can read the byte and arm the timer again, so the final wait of 600
      // ms starts no earlier than this.
      last_beat = clock_type::now();
      if (++beats < 20) next();
    });
  };
  next();
  run();
  EXPECT_EQ(beats, 20);
  EXPECT_EQ(trigger->alarms, 1);
  EXPECT_GE(trigger->alarmed_at - last_beat, milliseconds(600));
}

TEST_F(TriggerTest, NoAlarmAfterStop) {
  auto trigger = std::make_shared<trigger_t>(50);
  trigger->start(master_end_);
  // Both operations are already pending here; their handlers still run, with an error, and must
  // not raise the alarm.
  trigger->stop();
  run();
  EXPECT_EQ(trigger->alarms, 0);
}

TEST_F(TriggerTest, EndOfFileStillAlarms) {
  auto trigger = std::make_shared<trigger_t>(50);
  trigger->start(master_end_);
  // The read ends without arming the timer again, so the deadline set by start() is the one that
  // expires.
  child_end_.close();
  run();
  EXPECT_EQ(trigger->alarms, 1);
}

}  // namespace
}  // namespace nv
