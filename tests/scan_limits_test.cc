// Limits and refusals of a file scan, each a row through the running daemon:
// nesting, compression ratio, extraction size, packers, endless cures, and
// paths that are not regular files. Every row ends with its ScanError.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/scan_fixture.h"

namespace nv::test {
namespace {

// Puts a running scan daemon through tables of files and paths that it has to cut short or turn
// away, and checks the report that comes back for each. A row builds its object, may adjust the
// request, and inspects the report; a shared loop sends the rows one after another through one
// client. The daemon must be started before that loop, which connects to its socket at once. Small
// helpers build nested archives and walk the tree of reports, in which the members of an archive
// hang below it as items.
class ScanLimitsTest;

// make runs right before its own scan, so a row may build on files of the rows above it but not of
// those below. ask may be null, which leaves the request at its defaults; make and check are
// called without a test and must be set.
struct limit_case {
  std::string name;
  std::function<std::string(ScanLimitsTest&)> make;  // returns the path to scan
  std::function<void(se::ScanFileRequest&)> ask;      // request settings beyond the path
  std::function<void(const nv::ScanReport&)> check;
};

class ScanLimitsTest : public ScanDaemonTest {
 public:
  // The fixture's file helpers, for the case tables.
  std::string make(const std::string& name, const std::string& bytes) { return file(name, bytes); }
  std::string where(const std::string& name) const { return path_of(name); }

 protected:
  // Scans every case on a running daemon.
  void run(const std::vector<limit_case>& cases) {
    // One client serves the whole table, so that a message left over from one row can still be
    // noticed after the last.
    scan_client_t client(socket_path());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      se::ScanFileRequest request = file_request(c.make(*this));
      if (c.ask) c.ask(request);
      const scan_outcome outcome = client.scan(request);
      // This ASSERT returns from run() and drops the remaining rows. One inside a check leaves
      // just that lambda, and the next row still runs.
      ASSERT_TRUE(outcome.complete) << "no result; log tail:\n" << tail(log_->text());
      EXPECT_EQ(outcome.report.object(), request.path());
      c.check(outcome.report);
    }
    EXPECT_TRUE(client.strays().empty());
  }
};

// The report n levels below root along the first item.
const nv::ScanReport* descend(const nv::ScanReport& root, int levels) {
  const nv::ScanReport* r = &root;
  // With levels 0 the result is root itself; a level without items gives null instead of an
  // out-of-range access. The pointer leads into root and is valid no longer than root is.
  for (int i = 0; i < levels; ++i) {
    if (r->item_size() == 0) return nullptr;
    r = &r->item(0);
  }
  return r;
}

bool any_virus(const nv::ScanReport& r) {
  if (r.virus_size() > 0) return true;
  for (const auto& item : r.item()) {
    if (any_virus(item)) return true;
  }
  return false;
}

std::string error_name(const nv::ScanReport& r) {
  // An unset enum field reads as its default value, so has_error() has to be asked first; a
  // missing error then shows up as text in a failed comparison.
  return r.has_error() ? nv::ScanError_Name(r.error()) : "no error";
}

// ZIPs nested depth deep, EICAR in the innermost: level 1 is the file.
std::string nested_zips(int depth) {
  std::string inner = make_zip({zip_member("eicar.com", eicar())});
  // For depth 3 the loop runs twice: level 2 wraps the innermost ZIP as level3.zip, then level 1
  // wraps that as level2.zip. The file thus holds level2.zip, and n steps down lies
  // level(n+1).zip. Depth 1 skips the loop and yields the ZIP with EICAR alone.
  for (int level = depth - 1; level >= 1; --level) {
    // The nested archive goes in ahead of the note because descend() follows the first item.
    inner = make_zip({zip_member("level" + std::to_string(level + 1) + ".zip", inner),
                      zip_member("note.txt", "level " + std::to_string(level) + "\n")});
  }
  return inner;
}

class ReferenceEngineLimits : public ScanLimitsTest,
                              public ::testing::WithParamInterface<engine_kind> {};

TEST_P(ReferenceEngineLimits, ArchiveLimitsEndInTheirScanErrors) {
  daemon_options options;
  options.engine = GetParam();
  start_daemon(options);

  // 4 MiB of zeros deflate about a thousandfold.
  const std::string zeros(4 << 20, '\0');
  // Deflating the same bytes here gives the compressed size that the report is expected to name.
  const uint64_t packed = nvc::test::deflate_raw(zeros).size();
  // Exactly 65536 bytes, one more than the limit of 65535 in its row. EICAR sits at the very end,
  // so a finding would betray that the member was extracted after all.
  const std::string big = std::string(65536 - eicar().size(), 'b') + eicar();

  const std::vector<limit_case> cases{
      {"nine nested archives, max level 8",
       [](ScanLimitsTest& t) { return t.make("nine.zip", nested_zips(9)); }, nullptr,
       [](const nv::ScanReport& r) {
         // Steps 0 to 7 are the archives of levels 1 to 8, which are within the limit; the ninth
         // archive is eight steps down.
         for (int level = 0; level < 8; ++level) {
           const nv::ScanReport* archive = descend(r, level);
           ASSERT_TRUE(archive) << "level " << level << "\n" << r.DebugString();
           EXPECT_FALSE(archive->has_error()) << level << ": " << error_name(*archive);
         }
         const nv::ScanReport* ninth = descend(r, 8);
         ASSERT_TRUE(ninth) << r.DebugString();
         EXPECT_EQ(ninth->object(), "level9.zip");
         EXPECT_EQ(ninth->archive().name(), "ZIP");
         EXPECT_EQ(error_name(*ninth), "SE_ARCHIVE_LEVEL_LIMIT");
         // Only listed, not extracted: the EICAR inside stays unseen.
         EXPECT_FALSE(any_virus(r));
       }},
      {"nine nested archives, max level 9",
       [](ScanLimitsTest& t) { return t.make("nine-ok.zip", nested_zips(9)); },
       [](se::ScanFileRequest& q) { q.set_archive_max_level(9); },
       [](const nv::ScanReport& r) {
         // Nine archives put the innermost member nine steps below the file.
         const nv::ScanReport* eicar_item = descend(r, 9);
         ASSERT_TRUE(eicar_item) << r.DebugString();
         EXPECT_EQ(eicar_item->object(), "eicar.com");
         EXPECT_EQ(eicar_item->virus_size(), 1);
         // descend(r, 8) cannot be null here, as the walk to step 9 has already passed through it.
         EXPECT_FALSE(descend(r, 8)->has_error()) << error_name(*descend(r, 8));
       }},
      {"compression-ratio bomb",
       [&](ScanLimitsTest& t) {
         return t.make("bomb.zip", make_zip({zip_member("zeros.bin", zeros)}));
       },
       nullptr,
       [&](const nv::ScanReport& r) {
         ASSERT_EQ(r.item_size(), 1) << r.DebugString();
         const nv::ScanReport& member = r.item(0);
         EXPECT_EQ(member.object(), "zeros.bin");
         EXPECT_EQ(error_name(member), "SE_COMPRESSION_LIMIT");
         // Integer division, so the ratio is rounded down: were packed 4100, 4194304 / 4100 would
         // give 1023.
         EXPECT_EQ(member.compression_ratio(), zeros.size() / packed);
         EXPECT_GT(member.compression_ratio(), 500u);
         EXPECT_EQ(member.size(), zeros.size());
         EXPECT_EQ(member.compressed_size(), packed);
       }},
      {"bomb under a raised ratio limit",
       [&](ScanLimitsTest& t) {
         return t.make("bomb-ok.zip", make_zip({zip_member("zeros.bin", zeros)}));
       },
       [](se::ScanFileRequest& q) { q.set_max_compression_ratio(2000); },
       [](const nv::ScanReport& r) {
         EXPECT_EQ(r.item_size(), 0) << r.DebugString();
         EXPECT_FALSE(r.has_error()) << error_name(r);
       }},
      {"member above max size to extract",
       [&](ScanLimitsTest& t) {
         return t.make("big.zip",
                          make_zip({zip_member("small.txt", "small\n"), zip_member("big.bin", big)}));
       },
       [](se::ScanFileRequest& q) { q.set_max_size_to_extract(65535); },
       [&](const nv::ScanReport& r) {
         // The small member is within the limit and clean, so it is not listed, and item 0 is the
         // big one.
         ASSERT_EQ(r.item_size(), 1) << r.DebugString();
         EXPECT_EQ(r.item(0).object(), "big.bin");
         EXPECT_EQ(error_name(r.item(0)), "SE_OBJECT_SIZE_LIMIT");
         EXPECT_EQ(r.item(0).size(), big.size());
         EXPECT_FALSE(any_virus(r)) << "the member was extracted";
       }},
  };
  run(cases);
}

INSTANTIATE_TEST_SUITE_P(Engines, ReferenceEngineLimits,
                         ::testing::Values(engine_kind::elf, engine_kind::pe), engine_name);

TEST_F(ScanLimitsTest, ScriptedEngineLimitsEndInTheirScanErrors) {
  daemon_options options;
  options.engine = engine_kind::scripted;
  start_daemon(options);
  const std::vector<limit_case> cases{
      {"ten packers, packer max level 8",
       [](ScanLimitsTest& t) { return t.make("packed", engine_script("packers 10 UPX")); },
       [](se::ScanFileRequest& q) { q.set_shell_trace(true); },
       [](const nv::ScanReport& r) {
         // Eight within the limit, the ninth that reached it; the tenth skipped.
         EXPECT_EQ(r.packer_size(), 9);
         for (const auto& name : r.packer()) EXPECT_EQ(name, "UPX");
         EXPECT_EQ(r.packer_type_size(), 9);
         EXPECT_EQ(error_name(r), "SE_PACKER_LEVEL_LIMIT");
         bool skipped = false;
         for (const auto& line : r.log()) {
           skipped |= line.find("PrintPackerName: skip packer") != std::string::npos;
         }
         EXPECT_TRUE(skipped) << r.DebugString();
       }},
      {"eight packers, packer max level 8",
       [](ScanLimitsTest& t) { return t.make("packed8", engine_script("packers 8 UPX")); },
       nullptr,
       [](const nv::ScanReport& r) {
         // Reaching the limit exactly is no error; the ninth packer is what would raise it.
         EXPECT_EQ(r.packer_size(), 8);
         EXPECT_FALSE(r.has_error()) << error_name(r);
       }},
      {"an engine that answers changed forever",
       [](ScanLimitsTest& t) { return t.make("changing", engine_script("changed")); },
       [](se::ScanFileRequest& q) { q.set_cure(true); },
       [](const nv::ScanReport& r) {
         EXPECT_EQ(error_name(r), "SE_CURING_LIMIT_REACHED");
         EXPECT_FALSE(r.cured());
       }},
  };
  run(cases);
  // The child that gave up on the engine is still serving.
  scan_client_t client(socket_path());
  EXPECT_TRUE(client.scan(file_request(make("plain", "plain\n"))).complete);
}

TEST_F(ScanLimitsTest, PathsThatAreNotRegularFilesAreRefused) {
  start_daemon();
  // Builds the check shared by these rows. The lambda keeps just the pointer, which is fine for
  // string literals, and EXPECT_EQ compares it with a std::string by content.
  const auto expect = [](const char* error) {
    return [error](const nv::ScanReport& r) {
      EXPECT_EQ(error_name(r), error);
      EXPECT_EQ(r.virus_size(), 0);
      EXPECT_EQ(r.item_size(), 0);
      // Even a refusal names the core that answered.
      EXPECT_FALSE(r.core_fingerprint().empty());
    };
  };
  const std::vector<limit_case> cases{
      {"relative path", [](ScanLimitsTest&) { return std::string("relative/eicar.com"); }, nullptr,
       expect("SE_PATH_NOT_ABSOLUTE")},
      {"symbolic link to EICAR",
       [](ScanLimitsTest& t) {
         // The target is a regular file with a detectable virus, so following the link would show
         // up as a finding and not merely as a different error.
         const std::string target = t.make("eicar.com", eicar());
         const std::string link = target + ".link";
         // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return
         // void.
         EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
         return link;
       },
       nullptr, expect("SE_FILE_NOT_REGULAR")},
      {"FIFO nobody writes to",
       [](ScanLimitsTest& t) {
         const std::string fifo = t.where("fifo");
         // A plain open for reading would block until a writer comes, so a daemon that tried it
         // would give no result for this row.
         EXPECT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
         return fifo;
       },
       nullptr, expect("SE_FILE_NOT_REGULAR")},
      {"directory",
       [](ScanLimitsTest& t) {
         const std::string dir = t.where("directory");
         fs::create_directory(dir);
         return dir;
       },
       nullptr, expect("SE_FILE_NOT_REGULAR")},
      {"missing file",
       [](ScanLimitsTest& t) { return t.where("missing"); }, nullptr,
       expect("SE_FILE_NOT_FOUND")},
      {"below a regular file",
       [](ScanLimitsTest& t) { return t.make("plain", "x") + "/below"; }, nullptr,
       expect("SE_FILE_NOT_FOUND")},
  };
  run(cases);
}

// Whether every directory above path lets others through and others may
// read path itself.
bool others_may_read(fs::path path) {
  // Judges by the mode bits for others alone, and answers no when stat fails.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IROTH)) return false;
  // For /a/b/c this asks for the search bit of /a/b and then /a, and stops before the root
  // directory. A relative path ends with an empty parent instead.
  for (path = path.parent_path(); !path.empty() && path != path.root_path();
       path = path.parent_path()) {
    if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

// Permissions mean nothing to root: the daemon runs as nobody here.
TEST_F(ScanLimitsTest, UnreadableFilesAreRefused) {
  daemon_options options;
  // An ordinary user runs the daemon under the same account, and the files' missing owner
  // permissions suffice. As root the daemon must change user, so it has to be able to reach its
  // engine and bases as that user first.
  if (::geteuid() == 0) {
    if (!others_may_read(engine_file(options.engine)) || !others_may_read(build_path("bases"))) {
      GTEST_SKIP() << "the build directory is closed to nobody, who would run the daemon";
    }
    options.user = 65534;
  }
  start_daemon(options);
  const std::vector<limit_case> cases{
      {"file in a directory the daemon may not search",
       [](ScanLimitsTest& t) {
         const std::string file = t.where("locked") + "/eicar.com";
         fs::create_directory(fs::path(file).parent_path());
         // Written before the directory is closed: afterwards an ordinary user could not create
         // the file any more.
         write_file(file, eicar());
         // Closed even to its owner, should the tests not run as root.
         fs::permissions(fs::path(file).parent_path(), fs::no_perms);
         return file;
       },
       nullptr,
       [](const nv::ScanReport& r) {
         EXPECT_EQ(error_name(r), "SE_NO_ACCESS");
         EXPECT_EQ(r.virus_size(), 0);
       }},
      {"file without read permission",
       [](ScanLimitsTest& t) {
         const std::string file = t.make("mode000.com", eicar());
         fs::permissions(file, fs::no_perms);
         return file;
       },
       nullptr,
       [](const nv::ScanReport& r) {
         // Seen by stat, refused when opened: by the host or by the engine.
         EXPECT_TRUE(error_name(r) == "SE_NO_ACCESS" || error_name(r) == "SE_READ_ERROR")
             << error_name(r);
         EXPECT_EQ(r.virus_size(), 0);
       }},
  };
  run(cases);
  // Reopened so that an ordinary user can delete what is inside when the test directory is cleared
  // away. The file with mode 000 needs no such step, since deleting depends on the permissions of
  // its directory.
  fs::permissions(path_of("locked"), fs::owner_all);
}

}  // namespace
}  // namespace nv::test
