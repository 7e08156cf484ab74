/*
 * Tests the walk over nested containers as a whole: detection, opening, listing, extraction and
 * the limits that keep a hostile object from running away. walk_all covers the recursive cases.
 * The tests of call order, listing mode and allocation failure use walker_t itself, which keeps
 * its open containers on a stack: open pushes one, next and extract work on the top one, and close
 * pops it. Memory is watched through counting_allocator, whose live count must be back at zero
 * once all is closed.
 */
#include "walk.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace nvc::test {
namespace {

// One base64 part and one plain part, so that both ways of reading a body are covered.
constexpr const char* kMimeSample =
    "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n--b\r\n\r\nraw\r\n--b--\r\n";

// Python's own modules write the archives, which keeps the fixture independent of the builders in
// the test code. The result is a gzip file holding a tar that holds a zip.
std::string nested_fixture() {
  return python_fixture(std::string("EICAR = b'") + [] {
    std::string e, s = eicar();
    // The string goes into a Python literal, where a single backslash could start an escape, so
    // each one is doubled.
    for (char c : s) e += c == '\\' ? "\\\\" : std::string(1, c);
    return e;
  }() + "'\n" + R"(
import gzip, io, sys, tarfile, zipfile
z = io.BytesIO()
with zipfile.ZipFile(z, 'w', zipfile.ZIP_DEFLATED) as f:
    f.writestr('readme.txt', b'nothing here')
    f.writestr('eicar.com', EICAR)
t = io.BytesIO()
with tarfile.open(fileobj=t, mode='w', format=tarfile.GNU_FORMAT) as f:
    for name, data in (('docs/notes.txt', b'notes'), ('inner.zip', z.getvalue())):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        f.addfile(info, io.BytesIO(data))
with open(sys.argv[1], 'wb') as out:
    with gzip.GzipFile(filename='bundle.tar', mode='wb', fileobj=out) as g:
        g.write(t.getvalue())
)");
}

TEST(Walk, FindsEicarThreeContainersDown) {
  auto got = walk_all(nested_fixture(), {}, nullptr, "bundle.tgz");
  std::vector<std::string> paths;
  for (const auto& w : got) {
    paths.push_back(w.path);
    EXPECT_EQ(w.status, ST_OK) << w.path;
  }
  // A container is listed before its contents, and its contents before its next sibling.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "bundle.tar", "bundle.tar/docs/notes.txt", "bundle.tar/inner.zip",
                       "bundle.tar/inner.zip/readme.txt", "bundle.tar/inner.zip/eicar.com"}));
  EXPECT_EQ(got.back().data, eicar());
}

TEST(Walk, DetectsAndNamesFormats) {
  counting_allocator a;
  struct {
    std::string object;
    uint32_t code;
    const char* name;
  } cases[] = {
      {make_zip({{"a", "b"}}), ARC_ZIP, "ZIP"},
      {make_zip({}), ARC_ZIP, "ZIP"},
      {gzip_member("x"), ARC_GZIP, "GZIP"},
      {tar_member("a", "b") + tar_end(), ARC_TAR, "TAR"},
      {"From: a\r\nMIME-Version: 1.0\r\n\r\n", ARC_MIME, "MIME"},
      {"plain text", ARC_NONE, ""},
  };
  for (const auto& c : cases) {
    mem_source s(c.object);
    source_t src = s.get();
    // Each object must be detected from its content alone, since no file name is passed.
    EXPECT_EQ(detect_container(a.get(), src), c.code) << c.name;
    EXPECT_STREQ(container_name(c.code), c.name);
  }
}

// 42.zip: every level holds 16 copies of the level below; the bottom holds 16 files of 1 MiB
// of zeros. Fully extracted, five levels would be 16^5 MiB (16 TiB).
std::string nested_bomb(int levels) {
  std::vector<zip_entry> entries;
  for (int i = 0; i < 16; ++i)
    entries.push_back({"0x" + std::to_string(i) + ".dll", std::string(1 << 20, '\0')});
  std::string zip = make_zip(entries);
  // Level 1 is the bottom archive, so the loop adds levels - 1 wrappers. All 16 entries hold the
  // same bytes, and only the archive of the level below is kept while the next one is built.
  for (int level = 1; level < levels; ++level) {
    entries.clear();
    for (int i = 0; i < 16; ++i)
      entries.push_back({"lib" + std::to_string(level) + "_" + std::to_string(i) + ".zip", zip});
    zip = make_zip(entries);
  }
  return zip;
}

TEST(Walk, NestedBombStaysWithinTheWalkBounds) {
  std::string bomb = nested_bomb(5);
  ASSERT_LT(bomb.size(), 4u << 20);
  limits_t limits;
  // One bottom archive unpacks to 16 MiB, so three of them alone would use up the 48 MiB.
  limits.max_total_bytes = 48 << 20;
  limits.max_entries = 3000;
  walk_stats stats;
  auto got = walk_all(bomb, limits, &stats);
  EXPECT_LE(stats.bytes, limits.max_total_bytes);
  EXPECT_LE(got.size(), limits.max_entries + 5 /* one refusal per open container */);
  EXPECT_EQ(stats.max_depth, 5u);
  EXPECT_LT(stats.peak_memory, 2u << 20);
  size_t refused = 0;
  // Tested as a bit because a status can combine several flags.
  for (const auto& w : got) refused += (w.status & ST_NO_MEMORY) != 0;
  EXPECT_GT(refused, 0u) << "the walk ended on its bounds, not by finishing";
}

TEST(Walk, DepthIsBounded) {
  std::string zip = make_zip({{"eicar.com", eicar()}});
  // With the innermost archive this makes 41 levels of one member each. At depth 10 the walk meets
  // level39.zip down to level30.zip and does not open the last, so the EICAR file is never
  // reached.
  for (int i = 0; i < 40; ++i) zip = make_zip({{"level" + std::to_string(i) + ".zip", zip}});
  limits_t limits;
  limits.max_depth = 10;
  walk_stats stats;
  auto got = walk_all(zip, limits, &stats);
  EXPECT_EQ(stats.max_depth, 10u);
  EXPECT_EQ(got.size(), 10u);
}

TEST(Walk, CallOrderIsChecked) {
  counting_allocator a;
  walker_t w;
  member_t m;
  mem_sink out;
  mem_source s(make_zip({{"a.txt", "alpha"}, {"b.txt", "beta"}}));
  source_t src = s.get();
  // Calls out of order must be refused with ST_FAILURE and leave the walker usable: the same
  // object is opened successfully further down.
  EXPECT_EQ(w.open(&src, ARC_ZIP, true, nullptr), ST_FAILURE) << "before init";
  w.init(a.get(), {});
  EXPECT_EQ(w.next(&m), ST_FAILURE);
  EXPECT_EQ(w.extract(out.get()), ST_FAILURE);
  EXPECT_EQ(w.close(), ST_FAILURE);
  // 77 is no known container code.
  EXPECT_EQ(w.open(&src, 77, true, nullptr), ST_FAILURE);
  EXPECT_EQ(w.depth(), 0u);

  ASSERT_EQ(w.open(&src, ARC_ZIP, true, nullptr), ST_OK);
  EXPECT_EQ(w.extract(out.get()), ST_FAILURE) << "no member yet";
  ASSERT_EQ(w.next(&m), ST_OK);
  EXPECT_STREQ(m.name, "a.txt");
  EXPECT_EQ(m.size, 5u);
  EXPECT_EQ(w.extract(out.get()), ST_OK);
  EXPECT_EQ(w.extract(out.get()), ST_FAILURE) << "extracted once only";
  ASSERT_EQ(w.next(&m), ST_OK);
  EXPECT_STREQ(m.name, "b.txt");  // skipped without extraction
  EXPECT_EQ(w.next(&m), ST_END);
  // The end is sticky: asking again repeats ST_END.
  EXPECT_EQ(w.next(&m), ST_END);
  EXPECT_EQ(out.data, "alpha");

  mem_source bad(std::string("PK\3\4 broken"));
  source_t bsrc = bad.get();
  // The zip is still open here, so this would be a second level. The data has no gzip header, and
  // the refused open must leave the zip on top of the stack.
  EXPECT_EQ(w.open(&bsrc, ARC_GZIP, true, nullptr), ST_BAD_HEADER);
  EXPECT_EQ(w.depth(), 1u) << "a failed open pushes nothing";
  w.close_all();
  EXPECT_EQ(w.depth(), 0u);
  EXPECT_EQ(a.live, 0u);
}

TEST(Walk, ListingOnlyExtractsNothing) {
  counting_allocator a;
  walker_t w;
  w.init(a.get(), {});
  mem_source s(make_zip({{"a.txt", "alpha"}}));
  source_t src = s.get();
  ASSERT_EQ(w.open(&src, ARC_ZIP, false, nullptr), ST_OK);
  EXPECT_TRUE(w.listing_only());
  member_t m;
  ASSERT_EQ(w.next(&m), ST_OK);
  mem_sink out;
  // With false as the third argument of open, extract reports success but writes nothing, so
  // callers need no special case for listing.
  EXPECT_EQ(w.extract(out.get()), ST_OK);
  EXPECT_EQ(out.data, "");
  w.close();
}

TEST(Walk, AllocationFailuresLeakNothing) {
  // Built once before the loops, because the first object starts a Python process.
  std::string objects[] = {nested_fixture(), make_zip({{"a", std::string(100000, 'a')}}),
                           std::string(kMimeSample)};
  for (const auto& object : objects) {
    // Moves the failure one allocation further each round, so it hits detection, opening, listing
    // and extraction in turn. If a run needs fewer allocations than fail_at, nothing fails and the
    // normal path is checked.
    for (size_t fail_at = 0; fail_at < 40; ++fail_at) {
      counting_allocator a;
      a.fail_at = fail_at;
      walker_t w;
      w.init(a.get(), {});
      mem_source s(object);
      source_t src = s.get();
      uint32_t code = detect_container(a.get(), src);
      // close is called only after a successful open, since a failed one pushes nothing.
      if (code != ARC_NONE && w.open(&src, code, true, "x.tgz") == ST_OK) {
        member_t m;
        for (int i = 0; i < 5; ++i) {
          uint32_t st = w.next(&m);
          if (st == ST_OK) {
            mem_sink out;
            // The result is ignored: extraction may fail here, and only the memory left behind
            // matters.
            w.extract(out.get());
          } else if (st != ST_ENCRYPTED && st != ST_TRUNCATED) {
            break;
          }
        }
        w.close();
      }
      // Checked while the walker still exists, so close has to free the memory and the destructor
      // cannot hide a leak.
      EXPECT_EQ(a.live, 0u) << fail_at;
    }
  }
}

}  // namespace
}  // namespace nvc::test
