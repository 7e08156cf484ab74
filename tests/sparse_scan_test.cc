// Sparse scans through the running daemon: the client hands over a
// placeholder with holes and fills it only where the engine reads, the
// engine's writes come back as region updates, and the report comes as one
// ScanReport or as flat records in batches. The scripted engine drives the
// file callbacks by script; the reference engine shows that a sparse scan
// finds what a scan by path finds.

#include <gtest/gtest.h>

#include <pwd.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "support/scan_fixture.h"
#include "support/session_client.h"

namespace nv::test {
namespace {

constexpr uint32_t kFailure = 0xFFFFFFFF;
// The name under which the engine sees the client's object.
const std::string kObject = "/remote/object.bin";

std::string regions(const std::vector<nv::Callback>& callbacks) {
  std::string out;
  for (const auto& c : callbacks) {
    if (c.has_region_fault()) {
      out += "F";
      for (const auto& r : c.region_fault().missed_region())
        out += "{" + std::to_string(r.offset()) + "," + std::to_string(r.size()) + "}";
    } else if (c.has_region_update()) {
      out += "U{" + std::to_string(c.region_update().offset()) + "," + c.region_update().buf() + "}";
    }
    if (c.has_region_fault() || c.has_region_update()) out += " ";
  }
  return out;
}

bool logged(const nv::ScanReport& report, const std::string& text) {
  for (const auto& line : report.log())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class SparseScanTest : public ScanDaemonTest {
 protected:
  void SetUp() override {
    ScanDaemonTest::SetUp();
    daemon_options options;
    options.engine = engine();
    start_daemon(options);
    fs::create_directories(dir_ / "client-tmp");
    server_ = std::make_unique<local_server_t>((dir_ / "client-tmp").string());
    client_ = std::make_unique<session_client_t>(socket_path());
    client_->start(1, sparse_callbacks());
  }
  virtual engine_kind engine() const { return engine_kind::scripted; }

  // An object that is a script for the scripted engine, padded with zero
  // bytes to size, and its placeholder.
  std::unique_ptr<placeholder_t> scripted_object(const std::string& script, size_t size = 1000) {
    std::string bytes = "NIVEX-SCRIPT\n" + script;
    script_bytes_ = bytes.size() + 1;
    bytes.resize(std::max(size, script_bytes_), '\0');
    return std::make_unique<placeholder_t>(file("object.bin", bytes), dir_.string());
  }

  // Runs the call, filling the placeholder as asked. The engine's first read
  // is of its script: only that much is given, so that every later read of
  // the script's own faults where it reads. empty_answers: the client
  // answers faults after the first with nothing swapped in.
  call_outcome_t run(placeholder_t& placeholder, const nv::Call& call, bool empty_answers = false) {
    bool first = true;
    return client_->run(1, call, [&](const nv::Callback& c) -> std::optional<nv::CallbackResult> {
      if (c.has_region_fault() && first) {
        first = false;
        placeholder.fill(0, script_bytes_);
        nv::CallbackResult r;
        r.set_return_value(0);
        nv::Region* given = r.mutable_region_fault()->add_swapped_in_region();
        given->set_offset(0);
        given->set_size(script_bytes_);
        return r;
      }
      if (c.has_region_fault() && empty_answers) {
        nv::CallbackResult r;
        r.set_return_value(0);
        r.mutable_region_fault();
        return r;
      }
      if (c.has_region_fault() || c.has_region_update()) return placeholder.serve(c);
      return server_->serve(c);
    });
  }

  std::unique_ptr<local_server_t> server_;
  std::unique_ptr<session_client_t> client_;
  size_t script_bytes_ = 0;
};

TEST_F(SparseScanTest, RegionsAreFaultedOnceAndWritesComeBackBeforeTheEngineGoesOn) {
  const std::string open = "callback 4 s:" + kObject + " 2\n";  // result 0: the handle
  struct case_t {
    const char* name;
    std::string script;
    size_t size;
    bool empty_answers;
    std::string seen;  // after the script's own fault
  };
  const case_t cases[] = {
      {"repeated read", open + "callback 10 $0 500\ncallback 6 $0 s:b 100\n"
                               "callback 10 $0 500\ncallback 6 $0 s:b 100\n",
       1000, false, "F{500,100} "},
      {"read past the end", open + "callback 10 $0 980\ncallback 6 $0 s:b 50\n", 1000, false,
       "F{980,20} "},
      {"nothing swapped in", open + "callback 10 $0 500\ncallback 6 $0 s:b 100\n"
                                    "callback 10 $0 500\ncallback 6 $0 s:b 100\n",
       1000, true, "F{500,100} F{500,100} "},
      {"cure write", open + "callback 10 $0 4096\ncallback 7 $0 s:0123456789 10\n"
                            "callback 6 $0 s:b 100\n",
       8192, false, "U{4096,0123456789} F{4106,100} "},
  };
  for (const case_t& c : cases) {
    auto placeholder = scripted_object(c.script, c.size);
    const call_outcome_t outcome = run(*placeholder, sparse_call(*placeholder, kObject, {}), c.empty_answers);
    ASSERT_TRUE(outcome.result && outcome.result->has_scan_sparse_file()) << c.name << tail(log_->text());
    const std::string seen = regions(outcome.callbacks);
    ASSERT_EQ(seen.rfind("F{0,", 0), 0u) << c.name << ": the script is read first: " << seen;
    EXPECT_EQ(seen.substr(seen.find(' ') + 1), c.seen) << c.name;
  }
}

TEST_F(SparseScanTest, TheObjectIsServedFromThePlaceholderUnderTheClientsName) {
  const std::string open = "callback 4 s:" + kObject;
  struct case_t {
    const char* name;
    std::string script;
    std::string in_log;       // a line of the report's log or the daemon's
    std::string seen;         // region callbacks after the script's own fault
    bool inode_info;
    std::string new_path;
  };
  const case_t cases[] = {
      // Two handles on one sparse file: the second still reads from 0.
      {"two opens", open + " 0\n" + open + " 0\ncallback 10 $0 500\ncallback 6 $0 s:b 10\n"
                     "callback 6 $1 s:b 10\n",
       "callback 4: 0xa", "F{500,10} ", false, ""},
      {"bad mode", open + " 3\n", "Invalid mode: 3", "", false, ""},
      {"deleted", "callback 16 s:" + kObject + "\n" + open + " 0\n", "Not supported: " + kObject,
       "", false, ""},
      {"renamed", "callback 14 s:" + kObject + " s:/remote/renamed.bin\n", "callback 0: 0x0", "",
       false, "/remote/renamed.bin"},
      {"unchanged", "print hello\n", "hello", "", false, ""},
  };
  for (const case_t& c : cases) {
    auto placeholder = scripted_object(c.script);
    const call_outcome_t outcome = run(*placeholder, sparse_call(*placeholder, kObject, {}));
    ASSERT_TRUE(outcome.result && outcome.result->has_scan_sparse_file()) << c.name << tail(log_->text());
    const nv::ScanSparseFileResult& result = outcome.result->scan_sparse_file();
    // Failed callbacks are told in the daemon's log, traces in the report's.
    EXPECT_TRUE(logged(result.scan_report(), c.in_log) || log_->wait_for_anywhere(c.in_log))
        << c.name << result.scan_report().DebugString();
    const std::string seen = regions(outcome.callbacks);
    EXPECT_EQ(seen.substr(seen.find(' ') + 1), c.seen) << c.name;
    EXPECT_EQ(result.has_inode_info(), c.inode_info) << c.name;
    EXPECT_EQ(result.scan_report().new_path(), c.new_path) << c.name;
    EXPECT_EQ(result.scan_report().object(), kObject) << c.name;
  }
}

TEST_F(SparseScanTest, ACureThatRewritesAndRedatesReturnsTheNewTime) {
  // 2020-01-02 03:04:06 local time, as the engine packs it.
  constexpr uint16_t kDate = (40 << 9) | (1 << 5) | 2, kTime = (3 << 11) | (4 << 5) | 3;
  tm local{};
  local.tm_year = 120, local.tm_mon = 0, local.tm_mday = 2;
  local.tm_hour = 3, local.tm_min = 4, local.tm_sec = 6, local.tm_isdst = -1;
  const auto expected = static_cast<uint64_t>(std::mktime(&local));
  auto placeholder = scripted_object("callback 4 s:" + kObject + " 2\n"
                                     "callback 7 $0 s:NIVEX-SCRI 10\n"
                                     "callback 18 $0 " + std::to_string(kDate) + " " +
                                     std::to_string(kTime) + "\n");
  const call_outcome_t outcome = run(*placeholder, sparse_call(*placeholder, kObject, {}));
  ASSERT_TRUE(outcome.result && outcome.result->has_scan_sparse_file()) << tail(log_->text());
  const nv::ScanSparseFileResult& result = outcome.result->scan_sparse_file();
  ASSERT_TRUE(result.has_inode_info()) << result.scan_report().DebugString();
  EXPECT_EQ(result.inode_info().timestamp(), expected);
  EXPECT_EQ(result.inode_info().size(), placeholder->size());
  EXPECT_EQ(result.inode_info().attributes(), 0644u);
  EXPECT_NE(regions(outcome.callbacks).find("U{0,NIVEX-SCRI}"), std::string::npos);
}

TEST_F(SparseScanTest, PartedScansSendEveryRecordOnceWithTheLastInTheResult) {
  nv::ScanOptions list_clean;
  list_clean.set_list_clean_items(true);
  list_clean.set_archive_max_level(16);
  std::string names = "names=m0";
  for (int i = 1; i < 15; ++i) names += ",m" + std::to_string(i);
  struct case_t {
    const char* name;
    std::string script;
    size_t records;
  };
  // Sixteen levels of fifteen members, the object and the CPU times' record.
  const case_t cases[] = {
      {"many records", "container 16 " + names + "\n", 1 + 16 * 15 + 1},
      {"one record", "print clean\n", 1},
  };
  for (const case_t& c : cases) {
    auto placeholder = scripted_object(c.script);
    const call_outcome_t outcome =
        run(*placeholder, sparse_call(*placeholder, kObject, list_clean, true));
    ASSERT_TRUE(outcome.result && outcome.result->has_scan_sparse_file_parted())
        << c.name << tail(log_->text());
    const auto& last = outcome.result->scan_sparse_file_parted().parted_scan_report();
    ASSERT_EQ(last.size(), 1) << c.name;
    EXPECT_EQ(outcome.parts.size() + 1, c.records) << c.name;
    if (c.records == 1) continue;
    EXPECT_EQ(outcome.parts.front().object(), kObject);
    EXPECT_FALSE(outcome.parts.front().has_level());
    EXPECT_EQ(outcome.parts[1].object(), "m0");
    EXPECT_EQ(outcome.parts[1].level(), 1u);
    EXPECT_EQ(outcome.parts.back().level(), 1u) << "the last member of the top level";
    EXPECT_FALSE(last[0].has_level()) << "the times' record is at the top";
    EXPECT_TRUE(last[0].has_user_time());
  }
}

TEST_F(SparseScanTest, ATimeOutSendsTheRecordsBuiltSoFarInAnAlarm) {
  // Every pass changes the object and takes a while: cure passes pile up
  // records until the time-out cuts the scan.
  auto placeholder = scripted_object("changed\nsleep 20\n");
  nv::ScanOptions options;
  options.set_scan_timeout_ms(1000);
  options.set_cure(true);
  options.set_info_interval_ms(100);
  const call_outcome_t outcome = run(*placeholder, sparse_call(*placeholder, kObject, options, true));
  ASSERT_FALSE(outcome.result);
  ASSERT_TRUE(outcome.alarm) << tail(log_->text());
  ASSERT_EQ(outcome.alarm->parted_scan_report_size(), 1);
  const nv::PartedScanReport& last = outcome.alarm->parted_scan_report(0);
  EXPECT_EQ(last.error(), static_cast<uint32_t>(SE_SCAN_TIMEOUT));
  EXPECT_EQ(last.scan_timeout_ms(), 1000u);
  EXPECT_GE(outcome.parts.size(), 1u) << "earlier passes came ahead of the alarm";
  for (const auto& record : outcome.parts) EXPECT_EQ(record.object(), kObject);
  EXPECT_GE(outcome.infos, 1u) << "progress while the scan ran";
  EXPECT_TRUE(log_->wait_for_anywhere("SparseScanParted: timeout alarm"));
}

// The reference engine finds in a sparse copy what it finds by path.
class RealSparseScanTest : public SparseScanTest {
 protected:
  engine_kind engine() const override { return engine_kind::elf; }
};

TEST_F(RealSparseScanTest, FindingsMatchAScanByPath) {
  const std::string objects[] = {
      file("eicar.com", eicar()),
      file("eicar.zip", make_zip({zip_member("eicar.com", eicar())})),
  };
  for (const std::string& object : objects) {
    scan_client_t by_path(socket_path());
    const scan_outcome expected = by_path.scan(file_request(object));
    ASSERT_TRUE(expected.complete);
    placeholder_t placeholder(object, dir_.string());
    const call_outcome_t outcome = client_->run(1, sparse_call(placeholder, object, {}),
                                                [&](const nv::Callback& c) {
                                                  if (c.has_region_fault()) return std::optional(placeholder.serve(c));
                                                  return std::optional(server_->serve(c));
                                                });
    ASSERT_TRUE(outcome.result && outcome.result->has_scan_sparse_file()) << object << tail(log_->text());
    nv::ScanReport sparse = outcome.result->scan_sparse_file().scan_report();
    nv::ScanReport path = expected.report;
    for (nv::ScanReport* r : {&sparse, &path}) {
      r->clear_log();
      r->clear_user_time();
      r->clear_system_time();
    }
    EXPECT_EQ(sparse.DebugString(), path.DebugString()) << object;
    EXPECT_FALSE(outcome.result->scan_sparse_file().has_inode_info());
  }
  // Only the plain file's finding was told to the client as it happened.
  EXPECT_EQ(server_->viruses(), std::vector<std::string>{"EICAR-Test-File"});
}

TEST_F(RealSparseScanTest, ThePlaceholderIsOpenedWithTheClientsRights) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and a user nobody";
  // Readable for everyone, writable for root only: the engine must not get
  // to write into it for a client that could not.
  placeholder_t placeholder(file("eicar.com", eicar()), dir_.string());
  fs::permissions(dir_, fs::all_all);
  const nv::Call call = sparse_call(placeholder, path_of("eicar.com"), {});
  auto error_as = [&](bool unprivileged) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (unprivileged && (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
                           ::setuid(nobody->pw_uid) != 0))
        ::_exit(100);
      session_client_t client(socket_path());
      client.start(1, sparse_callbacks());
      const call_outcome_t outcome = client.run(1, call, [&](const nv::Callback& c) {
        return std::optional(placeholder.serve(c));
      });
      if (!outcome.result) ::_exit(101);
      const nv::ScanReport& report = outcome.result->scan_sparse_file().scan_report();
      ::_exit(report.has_error() ? report.error() : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(error_as(true), SE_NO_ACCESS);
  EXPECT_TRUE(log_->wait_for_anywhere("Access refused to uid " + std::to_string(nobody->pw_uid) +
                                      ": \"" + placeholder.path() + "\""));
  EXPECT_EQ(error_as(false), 0) << "root may";
}

}  // namespace
}  // namespace nv::test
