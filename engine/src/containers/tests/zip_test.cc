/*
 * Builds ZIP archives, by hand or with Python's zipfile, walks them and compares names, data and
 * status bits with what the reader must give. Most tests hand the bytes to walk_all and get one
 * record per member, plus a last one named "<end>" when the walk stops on something other than a
 * plain ST_END. Two tests drive walker_t themselves, in the order init, open, next, extract,
 * close, because they also check that no allocation outlives the close.
 */
#include "zip.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace nvc::test {
namespace {

std::string text(size_t n) {
  std::string s;
  while (s.size() < n) s += "members are listed from the central directory. ";
  s.resize(n);
  return s;
}

TEST(Zip, FindsEicarAndReportsMemberNames) {
  std::string zip = make_zip({{"docs/readme.txt", text(5000)},
                              {"eicar.com", eicar(), 0},
                              {"dir/", ""},
                              {"deep/eicar.txt", eicar() + "\n", 8}});
  auto got = walk_all(zip);
  // next_central passes over "dir/" because its size is 0 and its name ends in a slash, so four
  // entries give three records.
  ASSERT_EQ(got.size(), 3u) << "the directory entry is not a member";
  EXPECT_EQ(got[0].path, "docs/readme.txt");
  EXPECT_EQ(got[0].data, text(5000));
  EXPECT_EQ(got[1].path, "eicar.com");
  EXPECT_EQ(got[1].data, eicar());
  EXPECT_EQ(got[2].path, "deep/eicar.txt");
  EXPECT_EQ(got[2].data, eicar() + "\n");
  for (const auto& w : got) EXPECT_EQ(w.status, ST_OK) << w.path;
}

TEST(Zip, StatusBitsOfBrokenMembers) {
  std::string payload = text(3000);
  zip_entry good{"good.txt", "fine"};
  struct {
    const char* name;
    zip_entry entry;
    uint32_t status;    // of the broken member
    size_t written;     // bytes of it that reached the sink
    bool walk_goes_on;  // the member after it is still listed
  } cases[] = {
      {"encrypted", {"secret.txt", payload, 8, 1}, ST_ENCRYPTED, 0, true},
      {"crc mismatch", {"crc.txt", payload, 8, 0, false, -1, -1, 0x12345678}, ST_CRC, 3000, false},
      {"declared size smaller than the data",
       {"liar.txt", payload, 8, 0, false, 100},
       ST_UNPACK_FAILURE,
       100,
       false},
      {"stored data longer than declared",
       {"liar.bin", payload, 0, 0, false, 100},
       ST_UNPACK_FAILURE,
       100,
       false},
      {"declared size larger than the data",
       {"short.txt", payload, 8, 0, false, 5000},
       ST_BAD_HEADER,
       3000,
       false},
      {"corrupt deflate data",
       {"bad.txt", payload, 8, 0, false, -1, -1, -1, std::string("\xff\xff\xff\xff", 4)},
       ST_UNPACK_ERROR,
       0,
       false},
      {"unsupported method",
       {"bzip2.txt", payload, 12, 0, false, -1, -1, -1, "BZh9"},
       ST_UNPACK_ERROR,
       0,
       false},
  };
  // For liar.txt the declared 100 is the output bound given to inflate, so 100 of the 3000 bytes
  // arrive and INF_TOO_BIG becomes ST_UNPACK_FAILURE. liar.bin copies min(3000, 100) bytes and
  // then fails because its packed size is larger. short.txt decodes fully and passes its CRC, but
  // 3000 is not 5000, hence ST_BAD_HEADER. Method 12 is refused in zip_extract, not in zip_next,
  // so that name is still reported.
  for (const auto& c : cases) {
    auto got = walk_all(make_zip({c.entry, good}));
    ASSERT_GE(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].path, c.entry.name) << c.name;
    EXPECT_EQ(got[0].status, c.status) << c.name;
    EXPECT_EQ(got[0].data.size(), c.written) << c.name;
    EXPECT_EQ(got[0].data, payload.substr(0, c.written)) << c.name;
    // walker_t::extract does not end the frame on an error, so false here records that walk_all
    // stops after a failed extraction. Encryption is found earlier, in next, which can go on.
    EXPECT_EQ(got.size() == 2 && got[1].path == "good.txt", c.walk_goes_on) << c.name;
  }
}

TEST(Zip, BadLocalHeaderEndsTheWalk) {
  std::string zip = make_zip({{"a.txt", "aaa"}, {"b.txt", "bbb"}});
  // The search from offset 4 skips the first header's signature at 0. The central directory stays
  // intact, so open succeeds and local_data meets the mismatch when b.txt is reached.
  size_t second = zip.find("PK\3\4", 4);
  zip[second + 2] = 'X';
  auto got = walk_all(zip);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, ST_OK);
  EXPECT_EQ(got[1].path, "<end>");
  EXPECT_EQ(got[1].status, ST_BAD_HEADER);
}

TEST(Zip, TruncatedArchiveIsWalkedUpToTheCut) {
  std::string zip = make_zip({{"first.txt", text(1000)}, {"second.txt", text(20000)}});
  size_t second = zip.find("PK\3\4", 4);
  // Each cut removes the end records, so the reader walks local headers. At second + 60 the
  // 30-byte header and the 10-byte name survive with about 20 bytes of data: the member can be
  // named but not extracted. The other two cuts leave no whole header, so second.txt is not
  // listed.
  struct {
    size_t cut;
    std::vector<std::pair<std::string, uint32_t>> expected;
  } cases[] = {
      {second + 60,
       {{"first.txt", ST_OK}, {"second.txt", ST_TRUNCATED}, {"<end>", ST_END | ST_TRUNCATED}}},
      {second, {{"first.txt", ST_OK}, {"<end>", ST_END | ST_TRUNCATED}}},
      {second + 10, {{"first.txt", ST_OK}, {"<end>", ST_END | ST_TRUNCATED}}},
  };
  for (const auto& c : cases) {
    auto got = walk_all(zip.substr(0, c.cut));
    ASSERT_EQ(got.size(), c.expected.size()) << c.cut;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, c.expected[i].first) << c.cut;
      EXPECT_EQ(got[i].status, c.expected[i].second) << c.cut;
    }
  }
}

TEST(Zip, StreamedArchiveWithoutDirectoryIsMeasured) {
  // Written to a pipe, zipfile puts the sizes in data descriptors after each member.
  std::string zip = python_fixture(R"(
import io, sys, zipfile
class Pipe(io.RawIOBase):
    def __init__(self): self.buf = bytearray()
    def writable(self): return True
    def write(self, b): self.buf += b; return len(b)
p = Pipe()
with zipfile.ZipFile(p, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('one.txt', b'first member ' * 100)
    z.writestr('two.txt', b'second member ' * 100)
data = bytes(p.buf)
open(sys.argv[1], 'wb').write(data[:data.index(b'PK\x01\x02')])
)");
  // With no sizes in the local headers, next_local decodes each member to find its end, then steps
  // over the descriptor; a wrong step would lose two.txt. The 1300 bytes below are 13 bytes times
  // 100.
  auto got = walk_all(zip);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "one.txt");
  EXPECT_EQ(got[0].data.size(), 1300u);
  EXPECT_EQ(got[1].path, "two.txt");
  EXPECT_EQ(got[1].status, ST_OK);
  EXPECT_EQ(got[2].status, ST_END | ST_TRUNCATED);
}

TEST(Zip, ReadsZip64Records) {
  std::string zip = make_zip(
      {{"big.bin", text(70000), 8, 0, true}, {"small.txt", "hi", 0, 0, true}}, {.zip64_end = true});
  auto got = walk_all(zip);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, text(70000));
  EXPECT_EQ(got[1].data, "hi");
}

TEST(Zip, PythonArchivesWithCommentAndZip64) {
  std::string zip = python_fixture(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.comment = b'PK\x05\x06 inside the comment ' * 10
    z.writestr('a.txt', b'alpha' * 1000)
    with z.open('forced64.bin', 'w', force_zip64=True) as f:
        f.write(b'zip64 member')
    z.writestr('c.txt', b'', compress_type=zipfile.ZIP_STORED)
)");
  // find_directory searches backwards and meets the ten signatures in the comment first. Its first
  // pass accepts a record only if the comment length reaches exactly the end of the file. In a
  // copy that field falls on the letters "en", read as 28261, so the search goes on to the real
  // record, whose length is 240.
  auto got = walk_all(zip);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data.size(), 5000u);
  EXPECT_EQ(got[1].path, "forced64.bin");
  EXPECT_EQ(got[1].data, "zip64 member");
  EXPECT_EQ(got[2].path, "c.txt");
  for (const auto& w : got) EXPECT_EQ(w.status, ST_OK) << w.path;
}

TEST(Zip, PrependedStubShiftsOffsets) {
  std::string zip = make_zip({{"eicar.com", eicar()}}, {.prefix = std::string(4096, 'M')});
  counting_allocator a;
  walker_t w;
  w.init(a.get(), {});
  mem_source s(zip);
  source_t src = s.get();
  EXPECT_EQ(detect_container(a.get(), src), ARC_NONE) << "detected by magic at the start only";
  // When the offsets ignore the stub, the declared directory position falls among the 'M' bytes;
  // find_directory then tries the place right before the end record and sets delta to 4096.
  ASSERT_EQ(w.open(&src, ARC_ZIP, true, nullptr), ST_OK);
  member_t m;
  ASSERT_EQ(w.next(&m), ST_OK);
  mem_sink out;
  EXPECT_EQ(w.extract(out.get()), ST_OK);
  EXPECT_EQ(out.data, eicar());
  EXPECT_EQ(w.next(&m), ST_END);
  w.close();
  EXPECT_EQ(a.live, 0u);
}

TEST(Zip, OverlappingMembersEndTheWalkBeforeAnyExtraction) {
  // Many central records share one highly compressed kernel (1 MiB of zeros each).
  std::string kernel = deflate_raw(std::string(1 << 20, '\0'), 9);
  uint32_t c = crc(std::string(1 << 20, '\0'));
  std::string local = std::string("PK\3\4") + le16(20) + le16(0) + le16(8) + le32(0) + le32(c) +
                      le32(static_cast<uint32_t>(kernel.size())) + le32(1 << 20) + le16(1) +
                      le16(0) + "k" + kernel;
  std::string central;
  const int kRecords = 5000;
  for (int i = 0; i < kRecords; ++i) {
    std::string name = "file" + std::to_string(i);
    central += std::string("PK\1\2") + le16(20) + le16(20) + le16(0) + le16(8) + le32(0) + le32(c) +
               le32(static_cast<uint32_t>(kernel.size())) + le32(1 << 20) +
               le16(static_cast<uint16_t>(name.size())) + le16(0) + le16(0) + le16(0) + le16(0) +
               le32(0) + le32(0) + name;
  }
  // The reader takes the directory's size and offset from this record and does not read the
  // counts, so 0xFFFF needs no Zip64 record.
  std::string zip = local + central + "PK\5\6" + le16(0) + le16(0) + le16(0xFFFF) + le16(0xFFFF) +
                    le32(static_cast<uint32_t>(central.size())) +
                    le32(static_cast<uint32_t>(local.size())) + le16(0);
  walk_stats stats;
  // The sorted offset list holds 0 many times, so data_bound returns 0 for the first record and
  // next refuses it before a byte is written. Unpacked in full, the 5000 records would give 5000
  // MiB.
  auto got = walk_all(zip, {}, &stats);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, ST_BAD_HEADER);
  EXPECT_EQ(stats.bytes, 0u);

  // A member's data runs over the next member's local header ("quoted" overlap).
  auto got2 = walk_all(make_zip({{"a.bin", std::string(60, 'a'), 0, 0, false, 200, 200},
                                 {"b.bin", std::string(40, 'x'), 0}}));
  // With no extra fields, a.bin's data starts at 35 and claims 200 bytes, so it would end at 235,
  // past b.bin's header at 95. That range still fits in the file, hence ST_BAD_HEADER and not
  // ST_TRUNCATED.
  ASSERT_FALSE(got2.empty());
  EXPECT_EQ(got2[0].status, ST_BAD_HEADER);
}

TEST(Zip, EntryLimitEndsLongDirectories) {
  std::vector<zip_entry> entries;
  for (int i = 0; i < 300; ++i) entries.push_back({"f" + std::to_string(i), "x", 0});
  limits_t limits;
  limits.max_entries = 100;
  auto got = walk_all(make_zip(entries), limits);
  // collect_starts stops at 100 offsets and keeps ST_NO_MEMORY for the call after them: 100
  // members and one end record.
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got.back().status, ST_NO_MEMORY);
}

TEST(Zip, RejectsGarbageAndSurvivesEveryCut) {
  std::string zip = make_zip({{"a.txt", text(3000)}, {"b.txt", "b"}, {"c.txt", text(100), 0}});
  for (size_t cut = 0; cut <= zip.size(); cut += 7) {
    std::string part = zip.substr(0, cut);
    counting_allocator a;
    mem_source s(part);
    source_t src = s.get();
    walker_t w;
    w.init(a.get(), {});
    if (w.open(&src, ARC_ZIP, true, nullptr) != ST_OK) continue;
    member_t m;
    // Three members need only a few calls; the cap keeps a walk that does not end from hanging the
    // test.
    for (int i = 0; i < 10; ++i) {
      uint32_t st = w.next(&m);
      if (st == ST_OK) {
        mem_sink out;
        w.extract(out.get());
      } else if (st & ST_END) {
        break;
      }
    }
    w.close();
    EXPECT_EQ(a.live, 0u) << cut;
  }
}

}  // namespace
}  // namespace nvc::test
