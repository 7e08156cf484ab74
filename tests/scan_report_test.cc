// What a client gets back for a file scan: the report of the object, of the
// archive members inside it, and of a cure, through the running daemon with
// the reference engine in both its images and the bundled bases.

#include <gtest/gtest.h>

#include <numeric>

#include "support/scan_fixture.h"

namespace nv::test {
namespace {

// Scans one object after another through a running daemon and compares the reports field by field
// with what was put into the files. The fixture starts a daemon with the engine image given as
// parameter and connects one client, which lasts for the whole test; at the end that client must
// have no unclaimed messages. Most tests go through scan(), which also checks that the result
// arrived whole and without progress messages. Findings are compared as short texts made from the
// virus name and type, and members of archives are looked up as nested items of the report.
class ScanReportTest : public ScanDaemonTest, public ::testing::WithParamInterface<engine_kind> {
 protected:
  void SetUp() override {
    // The base fixture comes first, and the daemon has to be up before the client connects to its
    // socket.
    ScanDaemonTest::SetUp();
    daemon_options options;
    options.engine = GetParam();
    start_daemon(options);
    client_ = std::make_unique<scan_client_t>(socket_path());
  }
  void TearDown() override {
    // client_ is still null if SetUp did not get as far as creating it. The text after << is
    // evaluated only when the expectation fails, so strays()[0] is not touched on an empty list.
    if (client_) {
      EXPECT_TRUE(client_->strays().empty()) << client_->strays()[0].DebugString();
    }
    // The client is gone before the base fixture cleans up.
    client_.reset();
    ScanDaemonTest::TearDown();
  }
  nv::ScanReport scan(const se::ScanFileRequest& request) {
    const scan_outcome outcome = client_->scan(request);
    // The function returns a value, so ASSERT is not available. After a failure here the caller
    // still gets outcome.report as it stands, and its own checks may fail in turn.
    EXPECT_TRUE(outcome.complete) << request.path() << ": no result; log tail:\n"
                                  << tail(log_->text());
    EXPECT_EQ(outcome.tag, se::ServerMessage::SCAN_FILE_RESULT);
    // Requests sent through this helper must therefore leave info_interval_ms alone.
    EXPECT_TRUE(outcome.infos.empty()) << "progress without info_interval_ms";
    return outcome.report;
  }
  nv::ScanReport scan(const std::string& path) { return scan(file_request(path)); }

  std::unique_ptr<scan_client_t> client_;
};

// The virus names of a report, as "name/type" texts.
std::vector<std::string> viruses(const nv::ScanReport& report) {
  std::vector<std::string> out;
  // The order of the report is kept and duplicates stay, so a comparison also catches a virus
  // reported twice.
  for (const auto& v : report.virus()) out.push_back(v.name() + "/" + nv::VirusType_Name(v.type()));
  return out;
}

std::vector<std::string> item_names(const nv::ScanReport& report) {
  std::vector<std::string> out;
  for (const auto& item : report.item()) out.push_back(item.object());
  return out;
}

const std::vector<std::string> kEicar{"EICAR-Test-File/SE_KNOWN_VIRUS"};

TEST_P(ScanReportTest, EicarIsReportedWithObjectFingerprintSizeAndTimes) {
  const std::string path = file("eicar.com", eicar());
  const nv::SEAppInfo info = app_info();
  const nv::ScanReport report = scan(path);
  EXPECT_EQ(report.object(), path);
  EXPECT_EQ(viruses(report), kEicar);
  // Without this, two empty fingerprints would pass as equal in the next check.
  ASSERT_FALSE(info.core_fingerprint().empty());
  EXPECT_EQ(report.core_fingerprint(), info.core_fingerprint());
  EXPECT_EQ(report.size(), eicar().size());
  EXPECT_TRUE(report.heuristic_analysis());
  // An unset number reads as 0 and would satisfy the comparison, so presence is checked as well.
  EXPECT_TRUE(report.has_user_time() && report.user_time() >= 0);
  EXPECT_TRUE(report.has_system_time() && report.system_time() >= 0);
  EXPECT_FALSE(report.has_error()) << nv::ScanError_Name(report.error());
  EXPECT_EQ(report.item_size(), 0);
  EXPECT_FALSE(report.cured());
  EXPECT_FALSE(report.has_archive());
  // Asked for nothing more: no component information, no pid, no log.
  EXPECT_FALSE(report.has_se_version());
  EXPECT_FALSE(report.has_core_engine_version());
  EXPECT_FALSE(report.has_virus_records());
  EXPECT_FALSE(report.has_base_stamp());
  EXPECT_FALSE(report.has_fork_pid());
  EXPECT_EQ(report.log_size(), 0);
}

TEST_P(ScanReportTest, CleanFileHasNoFindings) {
  const std::string path = file("clean.txt", std::string(4096, 'c'));
  const nv::ScanReport report = scan(path);
  EXPECT_EQ(report.object(), path);
  EXPECT_EQ(report.size(), 4096u);
  EXPECT_FALSE(report.core_fingerprint().empty());
  EXPECT_EQ(report.virus_size(), 0);
  EXPECT_EQ(report.item_size(), 0);
  EXPECT_EQ(report.packer_size(), 0);
  EXPECT_FALSE(report.has_error()) << nv::ScanError_Name(report.error());
  EXPECT_FALSE(report.cured());
}

TEST_P(ScanReportTest, ComponentInformationAndForkPidWhenAsked) {
  const nv::SEAppInfo info = app_info();
  se::ScanFileRequest request = file_request(file("eicar.com", eicar()));
  request.set_report_component_info(true);
  request.set_report_fork_pid(true);
  const nv::ScanReport report = scan(request);
  EXPECT_EQ(report.se_version(), "11.1.12.2210241838");
  EXPECT_EQ(report.core_engine_version(), info.core_engine_version());
  EXPECT_FALSE(report.core_engine_version().empty());
  // The expected count is the sum over the loaded bases. The start value uint64_t{0} sets the type
  // of the sum; a plain 0 would make accumulate add up in int.
  const uint64_t records =
      std::accumulate(info.virus_base().begin(), info.virus_base().end(), uint64_t{0},
                      [](uint64_t sum, const nv::SEVirusBase& b) { return sum + b.virus_records(); });
  // Rules out that the comparison below holds merely because both sides are zero.
  EXPECT_GT(records, 0u);
  EXPECT_EQ(report.virus_records(), records);
  EXPECT_EQ(report.base_stamp(), info.base_stamp());
  // The pid is one of the daemon's children.
  ASSERT_TRUE(report.has_fork_pid());
  // The scan runs in a child, so the pid must differ from that of the daemon's main process and be
  // found among its children.
  EXPECT_NE(report.fork_pid(), static_cast<uint32_t>(daemon_->pid()));
  EXPECT_TRUE(children_of(daemon_->pid()).count(static_cast<pid_t>(report.fork_pid())));
  EXPECT_EQ(viruses(report), kEicar);
}

TEST_P(ScanReportTest, ShellTraceFillsTheLogWithTraceAndCpuTimeLines) {
  se::ScanFileRequest request = file_request(file("clean.txt", "nothing to see\n"));
  request.set_shell_trace(true);
  const nv::ScanReport report = scan(request);
  // Without this the loop below would have nothing to check line by line.
  ASSERT_GT(report.log_size(), 0);
  bool user = false, system = false;
  for (const std::string& line : report.log()) {
    // substr(0, 3) is valid for shorter lines too: it returns what there is, and the comparison
    // fails.
    EXPECT_EQ(line.substr(0, 3), "D: ") << line;
    // The two times may stand on different lines and in either order, so each is collected over
    // the whole log.
    user |= line.find("User time: ") != std::string::npos;
    system |= line.find("System time: ") != std::string::npos;
  }
  EXPECT_TRUE(user && system) << report.DebugString();
}

TEST_P(ScanReportTest, HeuristicAnalysisFollowsTheRequest) {
  const std::string path = file("heuristic.txt", "-- NIVEX-HEURISTIC-MARKER --\n");
  se::ScanFileRequest request = file_request(path);
  // The first scan leaves the setting at its default, which finds the marker; the second sends the
  // same request with the analysis switched off.
  EXPECT_EQ(viruses(scan(request)), std::vector<std::string>{"Nivex-Test.Heuristic/SE_RISKWARE"});
  request.set_heuristic_analysis(false);
  const nv::ScanReport without = scan(request);
  EXPECT_FALSE(without.heuristic_analysis());
  EXPECT_EQ(without.virus_size(), 0);
}

TEST_P(ScanReportTest, RequestsInFlightTogetherEachGetTheirOwnReport) {
  // Keyed by the serial that send() returns, which is what wait() needs to pick the matching
  // reply.
  std::map<uint32_t, std::pair<std::string, bool>> sent;  // serial → path, infected
  for (int i = 0; i < 8; ++i) {
    // Files 0, 3 and 6 are infected. Since even numbers go out as HIGH and odd ones as LOW, both
    // priorities carry infected and clean files, and a mixed-up reply shows in the path or in the
    // virus count.
    const bool infected = i % 3 == 0;
    const std::string path =
        file("file" + std::to_string(i), infected ? eicar() : "clean " + std::to_string(i));
    se::ScanFileRequest request = file_request(path);
    sent[client_->send(request, i % 2 ? se::LOW : se::HIGH)] = {path, infected};
  }
  // Collected in reverse: replies of the others wait in the client.
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
    const scan_outcome outcome = client_->wait(it->first);
    ASSERT_TRUE(outcome.complete) << it->second.first;
    EXPECT_EQ(outcome.report.object(), it->second.first);
    EXPECT_EQ(outcome.report.virus_size(), it->second.second ? 1 : 0) << it->second.first;
  }
}

// Ten clean members and an infected one in the middle, deflated: a stored
// EICAR would be found in the archive file itself too.
std::vector<zip_entry> ten_clean_and_eicar() {
  std::vector<zip_entry> entries;
  for (int i = 0; i < 10; ++i) {
    // Each member differs in length and letter: the first has 100 times 'a', the last 1000 times
    // 'j'.
    entries.push_back(zip_member("clean" + std::to_string(i) + ".txt",
                                 "clean member " + std::string(100 * (i + 1), 'a' + i) + "\n"));
    // Pushed after clean5.txt, which makes it the seventh of eleven entries.
    if (i == 5) entries.push_back(zip_member("dir/eicar.com", eicar()));
  }
  return entries;
}

TEST_P(ScanReportTest, ZipReportsOnlyTheInfectedMemberUnlessCleanItemsAreListed) {
  const auto entries = ten_clean_and_eicar();
  se::ScanFileRequest request = file_request(file("eleven.zip", make_zip(entries)));
  const nv::ScanReport report = scan(request);
  ASSERT_TRUE(report.has_archive());
  EXPECT_EQ(report.archive().type(), nv::SE_ARCHIVE);
  EXPECT_EQ(report.archive().name(), "ZIP");
  EXPECT_EQ(report.archive_type(), 1u);
  EXPECT_EQ(report.virus_size(), 0);
  // ASSERT, as item(0) below needs an item to exist.
  ASSERT_EQ(report.item_size(), 1) << report.DebugString();
  EXPECT_EQ(report.item(0).object(), "dir/eicar.com");
  EXPECT_EQ(viruses(report.item(0)), kEicar);
  EXPECT_EQ(report.item(0).size(), eicar().size());

  // The file is unchanged, so the second scan differs from the first by this setting alone.
  request.set_list_clean_items(true);
  const nv::ScanReport listed = scan(request);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Compares names and order at once: the items must come as the entries were put into the
  // archive.
  EXPECT_EQ(item_names(listed), names);
  for (const auto& item : listed.item()) {
    EXPECT_EQ(item.virus_size(), item.object() == "dir/eicar.com" ? 1 : 0) << item.object();
    EXPECT_FALSE(item.has_error()) << item.object();
  }
}

TEST_P(ScanReportTest, EicarInZipInTarInGzipIsReportedAsNestedItems) {
  // The readme here and the notes in the tar are clean and therefore not listed, which is why each
  // level below is expected to have exactly one item.
  const std::string zip = make_zip({zip_member("eicar.com", eicar()), zip_member("readme.txt", "harmless\n")});
  const std::string tar = tar_member("notes.txt", "just text\n") +
                          tar_member("docs/inner.zip", zip) + tar_end();
  const nv::ScanReport report = scan(file("bundle.tgz", gzip_member(tar, "bundle.tar")));
  EXPECT_EQ(report.archive().name(), "GZIP");
  ASSERT_EQ(report.item_size(), 1) << report.DebugString();
  const nv::ScanReport& tar_item = report.item(0);
  EXPECT_EQ(tar_item.object(), "bundle.tar");
  EXPECT_EQ(tar_item.archive().name(), "TAR");
  EXPECT_EQ(tar_item.archive().type(), nv::SE_ARCHIVE);
  ASSERT_EQ(tar_item.item_size(), 1) << report.DebugString();
  const nv::ScanReport& zip_item = tar_item.item(0);
  EXPECT_EQ(zip_item.object(), "docs/inner.zip");
  EXPECT_EQ(zip_item.archive().name(), "ZIP");
  ASSERT_EQ(zip_item.item_size(), 1) << report.DebugString();
  EXPECT_EQ(zip_item.item(0).object(), "eicar.com");
  EXPECT_EQ(viruses(zip_item.item(0)), kEicar);
  // A finding belongs to the member that holds it; the containers around it count none of their
  // own.
  for (const auto* r : {&report, &tar_item, &zip_item}) EXPECT_EQ(r->virus_size(), 0);
}

TEST_P(ScanReportTest, EicarInBase64MailAttachmentIsAMailItem) {
  const nv::ScanReport report =
      scan(file("invoice.eml", mail_with_attachment("invoice.com", eicar())));
  ASSERT_TRUE(report.has_archive()) << report.DebugString();
  EXPECT_EQ(report.archive().type(), nv::SE_MAIL);
  EXPECT_EQ(report.archive().name(), "MIME");
  EXPECT_EQ(report.archive_type(), 8u);
  ASSERT_EQ(report.item_size(), 1) << report.DebugString();
  // The attachment is named by its file name in the mail, and its contents are matched after
  // decoding.
  EXPECT_EQ(report.item(0).object(), "invoice.com");
  EXPECT_EQ(viruses(report.item(0)), kEicar);
}

TEST_P(ScanReportTest, CureDeletesEicar) {
  se::ScanFileRequest request = file_request(file("eicar.com", eicar()));
  request.set_cure(true);
  const nv::ScanReport report = scan(request);
  // The finding stays in the report although the file is gone afterwards.
  EXPECT_EQ(viruses(report), kEicar);
  EXPECT_TRUE(report.cured());
  EXPECT_TRUE(report.cured_by_deletion());
  EXPECT_FALSE(report.has_new_path());
  EXPECT_FALSE(report.has_error()) << nv::ScanError_Name(report.error());
  EXPECT_FALSE(fs::exists(request.path()));
}

TEST_P(ScanReportTest, ZeroingCureIsMarkedCuredAfterACleanSecondPass) {
  // Text on both sides of the marker shows whether the cure touches more than the marker itself.
  const std::string head = "first line\n", rest = "\nlast line\n";
  se::ScanFileRequest request = file_request(file("zero.txt", head + kZeroCureMarker + rest));
  request.set_cure(true);
  const nv::ScanReport report = scan(request);
  // The first pass's finding, cured by the engine's rewrite.
  EXPECT_EQ(viruses(report), std::vector<std::string>{"Nivex-Test.Zero/SE_VIRUS_MODIFICATION"});
  EXPECT_TRUE(report.cured());
  EXPECT_FALSE(report.cured_by_deletion());
  EXPECT_FALSE(report.has_error()) << nv::ScanError_Name(report.error());
  // The marker is overwritten with as many zero bytes, so the file keeps its length and its
  // surrounding text.
  EXPECT_EQ(read_file(request.path()), head + std::string(kZeroCureMarker.size(), '\0') + rest);
  // Scanned again: nothing left.
  request.set_cure(false);
  EXPECT_EQ(scan(request).virus_size(), 0);
}

TEST_P(ScanReportTest, WithoutCureTheFileStaysByteForByte) {
  // One object that a cure would delete and one that it would rewrite, so both ways of changing a
  // file are covered.
  const struct {
    std::string name, bytes, virus;
  } cases[] = {
      {"eicar.com", eicar(), kEicar[0]},
      {"zero.txt", "x" + kZeroCureMarker + "y", "Nivex-Test.Zero/SE_VIRUS_MODIFICATION"},
  };
  for (const auto& c : cases) {
    const std::string path = file(c.name, c.bytes);
    const nv::ScanReport report = scan(path);
    EXPECT_EQ(viruses(report), std::vector<std::string>{c.virus}) << c.name;
    EXPECT_FALSE(report.cured()) << c.name;
    // Cure was not asked for: "cannot be cured" is not an error either.
    EXPECT_FALSE(report.has_error()) << c.name << ": " << nv::ScanError_Name(report.error());
    // Read back after the scan, since the report alone would not show a change to the file.
    EXPECT_EQ(read_file(path), c.bytes) << c.name;
  }
}

// Runs every test of the suite twice, once for each image of the engine.
INSTANTIATE_TEST_SUITE_P(Engines, ScanReportTest,
                         ::testing::Values(engine_kind::elf, engine_kind::pe), engine_name);

}  // namespace
}  // namespace nv::test
