// Thousands of scans of every ending — clean, infected, the engine crashing,
// the scan timing out — through the running daemon, and then a look at the
// master from outside: its descriptors, its children, their temporary
// directories.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/scan_fixture.h"

namespace nv::test {
namespace {

// Puts a running daemon through 2000 scans with four kinds of ending and compares its process
// state before and after. Both measurements are taken with two idle children, made certain by
// keeping both busy at once beforehand. settle() reads descriptors, children and temporary
// directories from outside and repeats until nothing is left over or 30 seconds have passed. In
// between, two clients keep requests in flight, and each report is checked against the ending its
// file was meant to cause.
size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

enum class ending { clean, infected, crash, timeout };

class ScanLeakTest : public ScanDaemonTest {
 protected:
  // The master's state once every closed child is gone: the open descriptors,
  // and a description of anything left over (empty when nothing is).
  struct settled_state {
    size_t descriptors = 0;
    std::string leftovers;
  };
  // `children` is the number that must exist. `descriptors` is empty for the first measurement,
  // which sets the baseline, and holds that baseline for the second.
  settled_state settle(size_t children, std::optional<size_t> descriptors) {
    settled_state state;
    const auto end = clock_type::now() + std::chrono::seconds(30);
    for (;;) {
      state.descriptors = open_descriptors(daemon_->pid());
      // Each round starts with an empty description, so what is returned is the last state seen
      // and not faults that have since cleared up.
      state.leftovers.clear();
      const auto kids = children_of(daemon_->pid());
      std::set<std::string> live;
      for (const auto& [pid, s] : kids) {
        live.insert(std::to_string(pid));
        if (s == 'Z') state.leftovers += "zombie " + std::to_string(pid) + "; ";
      }
      if (kids.size() != children) {
        state.leftovers += std::to_string(kids.size()) + " children; ";
      }
      // Iterating over a missing directory would throw, and a missing one has nothing left in it.
      if (fs::exists(master_temp_dir())) {
        for (const auto& entry : fs::directory_iterator(master_temp_dir())) {
          const std::string name = entry.path().filename().string();
          // The directories are named after child pids. One without a living child was left
          // behind, and one of an idle child must be empty.
          if (!live.count(name)) {
            state.leftovers += "temporary directory of " + name + "; ";
          } else if (!fs::is_empty(entry.path())) {
            state.leftovers += "files left in " + name + "; ";
          }
        }
      }
      if (descriptors && state.descriptors != *descriptors) {
        state.leftovers += std::to_string(state.descriptors) + " descriptors; ";
      }
      // On a timeout the description is returned as it stands, and the caller's comparison with ""
      // prints it.
      if (state.leftovers.empty() || clock_type::now() >= end) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

TEST_F(ScanLeakTest, TwoThousandMixedScansLeaveNothingBehind) {
  daemon_options options;
  options.engine = engine_kind::scripted;
  options.log_level = "Info";
  start_daemon(options);

  const std::map<ending, std::string> paths{
      {ending::clean, file("clean.txt", "nothing here\n")},
      {ending::infected, file("infected", engine_script("virus Leak.Test 1"))},
      {ending::crash, file("crash", engine_script("crash"))},
      {ending::timeout, file("timeout", engine_script("sleep 3000"))},
  };
  // Long enough that the second request finds the first child still busy
  // even where forking is slow (under the sanitizers).
  const std::string slow = file("slow", engine_script("sleep 1500"));
  scan_client_t clients[2] = {scan_client_t(socket_path()), scan_client_t(socket_path())};
  // Both children busy at once, so that both exist afterwards.
  const auto occupy_both = [&] {
    // Both requests are sent before either is waited for; one after the other, a single child
    // could serve them both.
    const uint32_t serials[2] = {clients[0].send(file_request(slow)),
                                 clients[1].send(file_request(slow))};
    for (int c = 0; c < 2; ++c) ASSERT_TRUE(clients[c].wait(serials[c]).complete);
  };
  occupy_both();
  const settled_state first = settle(2, std::nullopt);
  ASSERT_EQ(first.leftovers, "") << tail(log_->text());

  const int total = 2000;
  // The key includes the client because serials are counted per connection and two clients may use
  // the same one.
  std::map<std::pair<int, uint32_t>, ending> expected;
  std::map<ending, int> counts;
  std::vector<std::string> failures;
  int sent = 0, done = 0;
  const auto check = [&](int c, const scan_outcome& outcome) {
    if (!outcome.complete) {
      failures.push_back("no result from client " + std::to_string(c));
      return false;
    }
    const ending e = expected.at({c, outcome.serial});
    const nv::ScanReport& r = outcome.report;
    const std::string error = r.has_error() ? nv::ScanError_Name(r.error()) : "";
    const bool ok = e == ending::clean      ? error.empty() && r.virus_size() == 0
                    : e == ending::infected ? error.empty() && r.virus_size() == 1
                    : e == ending::crash    ? error == "SE_ENGINE_CRASH"
                                            : error == "SE_SCAN_TIMEOUT";
    // A wrong report still counts as done, so the run goes on and collects up to ten failures
    // before it stops.
    if (!ok && failures.size() < 10) failures.push_back(r.DebugString());
    ++done;
    return true;
  };
  while (done < total && failures.size() < 10) {
    for (int c = 0; c < 2; ++c) {
      // Up to two requests per client make four for two children, so work is waiting whenever a
      // child becomes free.
      while (clients[c].in_flight() < 2 && sent < total) {
        const int i = sent++;
        // The rare endings are tested before parity: i = 7 crashes and 19 times out, while 8 is
        // infected and 9 clean.
        const ending e = i % 25 == 7    ? ending::crash
                         : i % 25 == 19 ? ending::timeout
                         : i % 2 == 0   ? ending::infected
                                        : ending::clean;
        se::ScanFileRequest request = file_request(paths.at(e));
        // Only these requests get the short limit, which their script outlasts by far.
        if (e == ending::timeout) request.set_scan_timeout_ms(100);
        expected[{c, clients[c].send(request)}] = e;
        ++counts[e];
      }
    }
    for (int c = 0; c < 2; ++c) {
      // A client with nothing in flight is passed over, since waiting on it near the end would
      // bring no result.
      if (clients[c].in_flight() > 0 && !check(c, clients[c].wait_any())) break;
    }
  }
  ASSERT_TRUE(failures.empty()) << failures.size() << " failures, first:\n"
                                << failures[0] << "\nlog tail:\n"
                                << tail(log_->text());
  EXPECT_EQ(done, total);
  // 2000 / 25 = 80, because each remainder comes up once in every 25 requests.
  EXPECT_EQ(counts[ending::crash], total / 25);
  EXPECT_EQ(counts[ending::timeout], total / 25);

  // Crashes may have left fewer than two children, so both are brought back before the descriptors
  // are compared with the first count.
  occupy_both();
  const settled_state last = settle(2, first.descriptors);
  EXPECT_EQ(last.leftovers, "") << "first " << first.descriptors << " descriptors, now "
                                << last.descriptors;
  for (auto& client : clients) EXPECT_TRUE(client.strays().empty());
}

}  // namespace
}  // namespace nv::test
