// Remote-engine sessions through the running daemon: a session client drives
// the engine call by call and serves the engine's file and sector callbacks
// from its own files, as a remote scanner does.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/scan_fixture.h"
#include "support/session_client.h"

namespace nv::test {
namespace {

// Holds remote sessions against a daemon that the fixture starts afresh for each test. A test
// opens a session by declaring the callbacks it serves, then sends calls; while a call runs, the
// engine's callbacks come back and are answered from a local file server until the call's result
// arrives. Findings are read from that server, and the kind of each result from the daemon's log,
// which can lag behind the replies. A derived fixture swaps in a scripted engine, whose callbacks
// get answers made up by the test.
constexpr uint32_t kArchiveBit = 0x1000;
constexpr uint32_t kFailure = 0xFFFFFFFF;

class RemoteSessionTest : public ScanDaemonTest {
 protected:
  // The order matters: the base sets up the directory and log, the daemon must listen before the
  // client takes its socket path, and the local server's directory must exist before the server is
  // built.
  void SetUp() override {
    ScanDaemonTest::SetUp();
    daemon_options options;
    // The virtual call picks the derived fixture's engine because SetUp runs after construction;
    // in a constructor it would still reach this class's own version.
    options.engine = engine();
    start_daemon(options);
    fs::create_directories(dir_ / "client-tmp");
    server_ = std::make_unique<local_server_t>((dir_ / "client-tmp").string());
    client_ = std::make_unique<session_client_t>(socket_path());
  }
  virtual engine_kind engine() const { return engine_kind::elf; }

  // The lambda holds only `this` and looks server_ up at each callback, so it is valid for as long
  // as the fixture lives.
  session_client_t::answer_t serve() {
    return [this](const nv::Callback& c) { return server_->serve(c); };
  }
  // The results of every call job so far as the children reported them: R
  // for a result that keeps the session's child, F for a final one.
  std::string results_seen(size_t finals) {
    // The daemon's processes write the log on their own time, so a line may be missing though the
    // client already has its reply. Waiting goes on until `finals` lines are there or one wait
    // gives up; the string then comes out short and the caller's comparison fails.
    EXPECT_TRUE(log_->count("Remote scan: final") >= finals || log_->wait_for("Remote scan: final"));
    while (log_->count("Remote scan: final") < finals && log_->wait_for("Remote scan: final")) {
    }
    std::string seen;
    const std::string& text = log_->text();
    for (size_t at = 0; (at = text.find("Remote scan: ", at)) != std::string::npos; ++at) {
      // The offset 13 is the length of "Remote scan: ", so the comparison starts at the word after
      // it. Lines with another word there add nothing.
      if (text.compare(at + 13, 9, "reporting") == 0) seen += 'R';
      if (text.compare(at + 13, 5, "final") == 0) seen += 'F';
    }
    return seen;
  }
  static size_t count(const call_outcome_t& outcome, nv::Callback::CallbackCase kind) {
    return std::count_if(outcome.callbacks.begin(), outcome.callbacks.end(),
                         [kind](const nv::Callback& c) { return c.callback_case() == kind; });
  }

  std::unique_ptr<local_server_t> server_;
  std::unique_ptr<session_client_t> client_;
};

// Lets a call be built inside an expression. The setter picks the kind of call through a mutable_
// accessor, which also marks a message as present when none of its fields are filled in.
template <class Set>
nv::Call call_of(Set set) {
  nv::Call call;
  set(call);
  return call;
}

TEST_F(RemoteSessionTest, PlainFilesGiveOneFinalResultWithFindingsThroughCallbacks) {
  client_->start(1, all_file_callbacks());
  const call_outcome_t clean = client_->run(1, scan_file_call(file("clean.txt", "clean\n")), serve());
  ASSERT_TRUE(clean.result) << tail(log_->text());
  // A clear archive bit means that no walk follows, so this one result ends the job.
  EXPECT_EQ(clean.result->return_value() & kArchiveBit, 0u);
  EXPECT_EQ(count(clean, nv::Callback::kPrintVirus), 0u);
  EXPECT_GT(count(clean, nv::Callback::kOpenFile), 0u) << "the engine reads through the client";

  // The same session takes a second job after the final result of the first, with no new start.
  const call_outcome_t eicar_scan = client_->run(1, scan_file_call(file("eicar.com", eicar())), serve());
  ASSERT_TRUE(eicar_scan.result);
  // The list covers both jobs, so this also shows that the clean file added nothing to it.
  EXPECT_EQ(server_->viruses(), std::vector<std::string>{"EICAR-Test-File"});
  EXPECT_EQ(results_seen(2), "FF");
  EXPECT_TRUE(log_->wait_for_anywhere("ScanFile \"" + path_of("eicar.com") + "\""));
}

TEST_F(RemoteSessionTest, ArchiveWalksEndWithTheirLastCloseArchive) {
  // Two levels of archive: outer.zip holds inner.zip, which holds eicar.com.
  const std::string inner = make_zip({zip_member("eicar.com", eicar())});
  const std::string outer = file("outer.zip", make_zip({zip_member("inner.zip", inner)}));
  client_->start(1, all_file_callbacks());
  call_outcome_t step = client_->run(1, scan_file_call(outer), serve());
  ASSERT_TRUE(step.result) << tail(log_->text());
  // With the bit set, the job is not over: the child stays with the session and waits for the
  // calls that walk the archive.
  ASSERT_NE(step.result->return_value() & kArchiveBit, 0u);

  // Each level: open, first member's header, extract; a member that is an
  // archive again opens the next level.
  std::vector<nv::ArcFileInfo> levels;
  for (int level = 0; level < 2; ++level) {
    step = client_->run(1, call_of([](nv::Call& c) { c.mutable_open_archive()->set_scan_archive(true); }),
                        serve());
    ASSERT_TRUE(step.result);
    step = client_->run(
        1, call_of([](nv::Call& c) { c.mutable_get_next_file_header()->set_size(0); }), serve());
    ASSERT_TRUE(step.result && step.result->has_get_next_file_header());
    // This must be a copy, since the next run() assigns to step and would destroy the message a
    // reference points into.
    nv::ArcFileInfo member = step.result->get_next_file_header().archive_info();
    EXPECT_EQ(member.name(), level == 0 ? "inner.zip" : "eicar.com");
    // The file field comes back as a full 4096 bytes for both members, however short their names
    // are.
    EXPECT_EQ(member.file().size(), 4096u);
    step = client_->run(1, call_of([&](nv::Call& c) {
                          auto* extract = c.mutable_extract_and_test_next_file();
                          *extract->mutable_archive_info() = member;
                          extract->set_heuristic_analysis(true);
                        }),
                        serve());
    ASSERT_TRUE(step.result && step.result->has_extract_and_test_next_file());
    // At level 0 the extracted member is inner.zip, so the bit is set and the next round opens it;
    // at level 1 it is eicar.com and the walk goes no deeper.
    EXPECT_EQ((step.result->return_value() & kArchiveBit) != 0, level == 0);
    // The archive state returned by the extraction is kept per level, because the close of that
    // level has to hand it back.
    levels.push_back(step.result->extract_and_test_next_file().archive_info());
  }
  EXPECT_EQ(server_->viruses(), std::vector<std::string>{"EICAR-Test-File"});
  // Archives close innermost first: levels[1] for inner.zip, then levels[0] for outer.zip.
  for (int level = 1; level >= 0; --level) {
    step = client_->run(1, call_of([&](nv::Call& c) {
                          *c.mutable_close_archive()->mutable_archive_info() = levels[level];
                        }),
                        serve());
    ASSERT_TRUE(step.result);
  }
  // scan_file, then open, header and extract twice, then the two closes.
  EXPECT_EQ(results_seen(1), "RRRRRRRRF");
}

TEST_F(RemoteSessionTest, NestedCallWhileACallbackIsOpenIsAnsweredFirst) {
  client_->start(1, all_file_callbacks());
  bool asked = false;
  const call_outcome_t outcome =
      client_->run(1, scan_file_call(file("eicar.com", eicar())),
                   [&](const nv::Callback& c) -> std::optional<nv::CallbackResult> {
                     // The flag limits the question to the first finding, so later print_virus
                     // callbacks are simply answered.
                     if (c.has_print_virus() && !asked) {
                       asked = true;
                       // Before answering, ask the engine about its finding.
                       nv::Call question;
                       question.mutable_get_virus_info();
                       client_->send_call(1, question);
                       // The next message has to be the result of the nested call. The print_virus
                       // callback is still unanswered here, so the engine cannot have gone on with
                       // the scan.
                       auto reply = client_->next();
                       EXPECT_TRUE(reply && reply->has_call_result());
                       if (reply && reply->has_call_result()) {
                         EXPECT_EQ(reply->call_result().get_virus_info().virus_name(),
                                   "EICAR-Test-File");
                       }
                     }
                     // Only now is the open callback answered, which lets the outer scan continue
                     // to its own result.
                     return server_->serve(c);
                   });
  // The checks inside the lambda run only if a finding was reported; without this line they could
  // be skipped unnoticed.
  ASSERT_TRUE(asked);
  ASSERT_TRUE(outcome.result);
  // R is the nested get_virus_info, which leaves the scan running, and F is the scan itself.
  EXPECT_EQ(results_seen(1), "RF");
}

TEST_F(RemoteSessionTest, BootBufferReachesTheEngineAsSixtyFourKilobytes) {
  client_->start(1, all_file_callbacks());
  std::string record(512, '\0');
  // The marker is 17 characters long and replaces 17 bytes, so the record keeps its 512 bytes,
  // with the marker at offset 100.
  record.replace(100, 17, "NIVEX-BOOT-MARKER");
  nv::Call call;
  nv::ScanBoot* boot = call.mutable_scan_boot();
  boot->set_cure(false);
  boot->set_heuristic_analysis(true);
  boot->set_boot_buffer(record);
  boot->set_drive(128);
  boot->set_head(0);
  boot->set_cylinder(0);
  boot->set_sector(1);
  boot->set_boot_type(-1);
  const call_outcome_t outcome = client_->run(1, call, serve());
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(server_->viruses(), std::vector<std::string>{"Nivex-Test.Boot"});
  // The line repeats the numbers as they were sent: drive 128, two zeros, sector 1 and type -1,
  // which shows that the negative type arrives with its sign.
  EXPECT_TRUE(log_->wait_for_anywhere("Scan boot 128 0 0 1 -1 (remote)"));
}

TEST_F(RemoteSessionTest, UndeclaredCallbackFailsWithoutAMessage) {
  // read_file is declared but open_file is not, so the engine's very first step towards the file
  // is one this client does not serve.
  nv::SupportedCallbacks only_read;
  only_read.set_read_file(true);
  client_->start(1, only_read);
  const call_outcome_t outcome = client_->run(1, scan_file_call(file("eicar.com", eicar())), serve());
  ASSERT_TRUE(outcome.result);
  // The refusal is made on the daemon's side: the client is asked nothing, and the call still ends
  // with a result.
  EXPECT_TRUE(outcome.callbacks.empty());
  EXPECT_TRUE(log_->wait_for_anywhere("open_file: Not supported by client"));
}

TEST_F(RemoteSessionTest, MisbehavingClientsCostOnlyTheirOwnSession) {
  // Two answers to one callback: the session ends with an alarm.
  client_->start(1, all_file_callbacks());
  // The messages are sent by hand here, since run() would answer each callback just once.
  client_->send_call(1, scan_file_call(file("clean.txt", "clean\n")));
  auto first = client_->next();
  ASSERT_TRUE(first && first->has_callback());
  client_->send_callback_result(1, server_->serve(first->callback()));
  client_->send_callback_result(1, server_->serve(first->callback()));
  std::optional<nv::EngineToShell> end;
  // The engine may take the first answer and ask again before the alarm arrives, so callbacks are
  // still served. An empty next() ends the loop too, and the assertion below tells the two cases
  // apart.
  while ((end = client_->next()) && !end->has_alarm()) {
    if (end->has_callback()) client_->send_callback_result(1, server_->serve(end->callback()));
  }
  ASSERT_TRUE(end && end->has_alarm());
  EXPECT_TRUE(log_->wait_for_anywhere("Unexpected CallbackResult message"));

  // One that never answers holds one child; one that leaves mid-callback
  // holds nothing. Meanwhile every other client is served.
  session_client_t silent(socket_path());
  // Session number 1 is used on several connections, at times at once, so it identifies a session
  // only within its own connection.
  silent.start(1, all_file_callbacks());
  silent.send_call(1, scan_file_call(file("silent.txt", "silent\n")));
  // Receiving a message proves that the scan has begun and that a child is now waiting for this
  // client.
  ASSERT_TRUE(silent.next());
  {
    // The inner block destroys this client, and with it the connection, while its callback is
    // still unanswered.
    session_client_t leaving(socket_path());
    leaving.start(1, all_file_callbacks());
    leaving.send_call(1, scan_file_call(file("leaving.txt", "leaving\n")));
    ASSERT_TRUE(leaving.next());
  }
  scan_client_t other(socket_path());
  for (int i = 0; i < 5; ++i) {
    const scan_outcome outcome = other.scan(file_request(file("plain.com", eicar())));
    ASSERT_TRUE(outcome.complete) << i << tail(log_->text());
    EXPECT_EQ(outcome.report.virus_size(), 1);
  }
  // The silent client gives up: its child is free for the next session.
  silent.send_alarm(1);
  session_client_t next(socket_path());
  next.start(1, all_file_callbacks());
  local_server_t next_server((dir_ / "client-tmp").string());
  // clean.txt was written at the start of this test. A server of its own keeps this session apart
  // from the files and findings served before.
  const call_outcome_t done = next.run(1, scan_file_call(path_of("clean.txt")), [&](const nv::Callback& c) {
    return std::optional<nv::CallbackResult>(next_server.serve(c));
  });
  EXPECT_TRUE(done.result);
}

// The scripted engine calls the callbacks its script names, so each result
// check of the shell can be met with an answer of the test's choosing.
class ScriptedSessionTest : public RemoteSessionTest {
 protected:
  engine_kind engine() const override { return engine_kind::scripted; }
};

TEST_F(ScriptedSessionTest, ResultsAreCheckedAgainstTheEnginesBuffers) {
  const std::string data = file("data.bin", std::string(300, 'd'));
  const std::string script = file("script",
                                  "NIVEX-SCRIPT\n"
                                  "callback 4 s:" + data + " 0\n"      // 0: open
                                  "callback 6 $0 s:buffer 100\n"       // 1: 120 bytes for 100
                                  "callback 6 $0 s:buffer 100\n"       // 2: 40 bytes for 100
                                  "callback 24 128 s:a s:b s:c s:d\n"  // 3: drive 128 has 4096
                                  "callback 22 128 0 0 1 1 s:buffer\n" // 4: 4096 bytes, known
                                  "callback 22 129 0 0 1 1 s:buffer\n" // 5: 4096 bytes, unknown
                                  "callback 22 129 0 0 1 1 s:buffer\n" // 6: 512 bytes, unknown
                                  "callback 46 1 s:name\n"             // 7: 259-byte name
                                  "callback 46 1 s:name\n");           // 8: 260-byte name
  // These counters tell repeated callbacks apart, since the script sends the same request twice
  // and needs a different answer each time.
  int reads = 0, sectors_129 = 0, names = 0;
  std::vector<std::string> printed;
  client_->start(1, all_file_callbacks());
  const call_outcome_t outcome = client_->run(
      1, scan_file_call(script), [&](const nv::Callback& c) -> std::optional<nv::CallbackResult> {
        nv::CallbackResult r;
        // Only the scripted reads of 100 bytes get a made-up answer; reads of other sizes, such as
        // those of the script itself, must reach the real server.
        if (c.has_read_file() && c.read_file().size() == 100) {
          r.set_return_value(++reads == 1 ? 120 : 40);
          // reads was already raised in the line before, so both lines choose the same size: 120
          // the first time, 40 the second.
          r.mutable_read_file()->set_buf(std::string(reads == 1 ? 120 : 40, 'r'));
        } else if (c.has_get_disk_info() && c.get_disk_info().drive_id() == 128) {
          r.set_return_value(0);
          auto* info = r.mutable_get_disk_info();
          info->set_heads(255), info->set_cylinders(1), info->set_sectors(63);
          // This answer is what makes the sector size of drive 128 known to the shell; drive 129
          // never gets one.
          info->set_sector_size(4096);
        } else if (c.has_read_sect()) {
          const bool known = c.read_sect().drive_id() == 128;
          // The short circuit keeps drive 128 out of the count. Drive 128 gets 4096 bytes, the
          // first read of drive 129 also 4096, and its second 512.
          const size_t size = known || ++sectors_129 == 1 ? 4096 : 512;
          r.set_return_value(0);
          r.mutable_read_sect()->set_buf(std::string(size, 's'));
        } else if (c.has_get_proc_name()) {
          r.set_return_value(0);
          r.mutable_get_proc_name()->set_name(std::string(++names == 1 ? 259 : 260, 'p'));
        } else {
          // The printed lines carry the callback results, so they are noted here and then served
          // like any other callback.
          if (c.has_print_str()) printed.push_back(c.print_str().str());
          return server_->serve(c);
        }
        return r;
      });
  ASSERT_TRUE(outcome.result) << tail(log_->text());
  std::vector<std::string> results;
  for (const auto& line : printed)
    if (line.rfind("callback ", 0) == 0) results.push_back(line.substr(line.find(": ") + 2));
  ASSERT_EQ(results.size(), 9u) << tail(log_->text());
  // The handle's value is not fixed, so it is only checked not to be the failure value.
  EXPECT_NE(results[0], "0xffffffff") << "open";
  // In script order: 120 bytes for 100 fail, 40 bytes return 0x28, the disk info and the 4096-byte
  // sector of drive 128 succeed, drive 129 fails with 4096 and succeeds with 512, and a name of
  // 259 bytes passes where 260 fails.
  EXPECT_EQ((std::vector<std::string>(results.begin() + 1, results.end())),
            (std::vector<std::string>{"0xffffffff", "0x28", "0x0", "0x0", "0xffffffff", "0x0",
                                      "0x0", "0xffffffff"}));
  EXPECT_TRUE(log_->wait_for_anywhere("Too much data received: 120"));
  EXPECT_TRUE(log_->wait_for_anywhere("Too much data received: 4096"));
  EXPECT_TRUE(log_->wait_for_anywhere("Too much data received: 260"));
}

}  // namespace
}  // namespace nv::test
