/*
 * Drives the signature parsers, the atom chooser and the base compiler with small hand-written
 * inputs, then runs the built command-line tool on files in a temporary directory. The in-process
 * tests parse text into a ParseResult and check its signatures, errors and skipped lines, or hand
 * the signatures on to choose_atom or compile. The tool tests go through the shell and judge by
 * exit status and printed text, so they need NIVEX_BUILD_DIR to point at a finished build.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler.h"
#include "nivex/vdb_format.h"
#include "signature.h"

namespace nivex::vdb {
namespace {

// A mask bit of 1 means the pattern bit must match, and value bits under a wildcard are stored as
// 0. So "4?" becomes value 0x40 with mask 0xF0, and "?2" becomes 0x02 with 0x0F. Wildcards stay
// inside a segment; a gap starts a new one and is stored on the segment that follows it, so three
// gaps give four segments.
TEST(PatternTest, ParsesBytesWildcardsAndGaps) {
  std::vector<PatternSegment> s;
  ASSERT_EQ(parse_pattern("41 ?? 4? ?2 {3} 43 {1-4} 44 {-2} 45", &s), "");
  // Fatal on mismatch, because the checks below index the vector and would read past its end if
  // segments were missing.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].value, (std::vector<uint8_t>{0x41, 0x00, 0x40, 0x02}));
  EXPECT_EQ(s[0].mask, (std::vector<uint8_t>{0xFF, 0x00, 0xF0, 0x0F}));
  EXPECT_EQ(s[1].gap_min, 3);
  EXPECT_EQ(s[1].gap_max, 3);
  EXPECT_EQ(s[2].gap_min, 1);
  EXPECT_EQ(s[2].gap_max, 4);
  EXPECT_EQ(s[3].gap_min, 0);
  EXPECT_EQ(s[3].gap_max, 2);
}

// The exact texts matter, since each case must fail for its own reason. 40000 fits the 16-bit gap
// fields, for instance, so "41{40000}42" is refused by the limit on the whole span, not by the
// width of the field.
TEST(PatternTest, RejectsMalformedPatterns) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty pattern"},
      {"414", "odd number of hex digits"},
      {"41zz", "bad byte"},
      {"{2}4142", "pattern starts with a gap"},
      {"4142{2}", "pattern ends with a gap"},
      {"41{2-}42", "unbounded gaps are not supported"},
      {"41{4-2}42", "bad gap"},
      {"41{2", "unclosed gap"},
      {"41{40000}42", "pattern may span too many bytes"},
  };
  for (const auto& c : cases) {
    std::vector<PatternSegment> s;
    EXPECT_EQ(parse_pattern(c.text, &s), c.error) << c.text;
  }
}

TEST(FormatTest, TextRecordsAndErrors) {
  ParseResult r;
  parse(Format::kText, "t.sig",
        "# comment\n"
        "A type=5 target=pe cure=zero offset=EOF-10,2 heuristic pattern=41424344\n"
        "B sha256=" + std::string(64, 'a') + " size=12\n"
        "C type=3 pattern=4142\n"
        "D cure=zero md5=" + std::string(32, '0') + " size=1\n",
        1, &r);
  ASSERT_EQ(r.signatures.size(), 2u);
  const Signature& a = r.signatures[0];
  EXPECT_EQ(a.virus_type, 5);
  EXPECT_EQ(a.target, kPe);
  EXPECT_EQ(a.cure, kCureZero);
  EXPECT_EQ(a.anchor, kFromEnd);
  EXPECT_EQ(a.anchor_offset, 10u);
  EXPECT_EQ(a.anchor_shift, 2u);
  EXPECT_EQ(a.flags, kFlagHeuristic);
  EXPECT_EQ(r.signatures[1].kind, kSha256);
  EXPECT_EQ(r.signatures[1].object_size, 12u);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0].line, 4u);
  EXPECT_EQ(r.errors[0].text, "bad type");
  EXPECT_EQ(r.errors[1].text, "a hash record cannot zero bytes");
}

// Valid lines that use unsupported features must land in skipped and leave errors empty, as errors
// make compilation fail. Here those are the EP+0 offset, the "*" inside a pattern, the "(42|43)"
// alternative and target 3. The four kept lines carry no virus type of their own, so the default
// of 8 is applied.
TEST(FormatTest, ImportsClamAvAndSkipsWhatItCannotUse) {
  ParseResult r;
  parse(Format::kNdb, "c.ndb",
        "Any:0:*:41424344\nPe:1:10,5:41424344{2-4}45\nElf:6:EOF-4:4142\nMail:4:*:4142\n"
        "Ep:1:EP+0:41424344\nStar:0:*:4142*4344\nAlt:0:*:41(42|43)44\nHtml:3:*:4142\n",
        8, &r);
  ASSERT_EQ(r.signatures.size(), 4u);
  EXPECT_EQ(r.signatures[0].virus_type, 8);
  EXPECT_EQ(r.signatures[1].target, kPe);
  EXPECT_EQ(r.signatures[1].anchor_offset, 10u);
  EXPECT_EQ(r.signatures[1].anchor_shift, 5u);
  EXPECT_EQ(r.signatures[2].target, kElf);
  EXPECT_EQ(r.signatures[2].anchor, kFromEnd);
  EXPECT_EQ(r.signatures[3].target, kMail);
  EXPECT_EQ(r.skipped.size(), 4u);
  EXPECT_TRUE(r.errors.empty());

  // Both calls append to the same result, so the counts below cover the two formats together. Each
  // input gives one signature and one skip: a "*" in place of the size, and a 40-digit hash where
  // SHA-256 needs 64 digits.
  ParseResult h;
  parse(Format::kHdb, "c.hdb", std::string(32, 'b') + ":68:Md5\n" + std::string(32, 'b') + ":*:NoSize\n", 1, &h);
  parse(Format::kHsb, "c.hsb", std::string(64, 'c') + ":10:Sha\n" + std::string(40, 'c') + ":10:Sha1\n", 1, &h);
  ASSERT_EQ(h.signatures.size(), 2u);
  EXPECT_EQ(h.signatures[0].kind, kMd5);
  EXPECT_EQ(h.signatures[0].object_size, 68u);
  EXPECT_EQ(h.signatures[1].kind, kSha256);
  EXPECT_EQ(h.skipped.size(), 2u);
}

TEST(CompilerTest, AtomPrefersFourRareBytes) {
  ParseResult r;
  parse(Format::kText, "t", "A pattern=0000000000 ?? 41 e8 9c 12 7f 00\nB pattern=00 ?1 0000\n", 1, &r);
  Atom atom;
  ASSERT_TRUE(choose_atom(r.signatures[0], &atom));
  EXPECT_EQ(atom.length, 4);
  EXPECT_EQ(atom.offset, 7);  // e8 9c 12 7f
  ASSERT_TRUE(choose_atom(r.signatures[1], &atom));
  // The nibble wildcard "?1" cannot be part of an atom, so the longest fully fixed run is the
  // closing 0000. A shorter atom is still a success.
  EXPECT_EQ(atom.length, 2);
}

// Compiling the same signatures with the same options twice must give identical bytes, so the
// timestamp has to come from the options and not from the clock. The header is then read back to
// show that each option survives the round trip, and that the pattern and the hash are both
// counted as records.
TEST(CompilerTest, OutputIsDeterministicAndCarriesTheHeader) {
  ParseResult r;
  parse(Format::kText, "t", "A pattern=41424344\nB md5=" + std::string(32, 'f') + " size=3\n", 1, &r);
  HeaderOptions opt;
  opt.full_reload = true, opt.version = 701, opt.order = 3, opt.type = 2, opt.timestamp = 1234567;
  std::vector<uint8_t> one, two;
  std::string error;
  ASSERT_TRUE(compile(r.signatures, opt, &one, &error));
  ASSERT_TRUE(compile(r.signatures, opt, &two, &error));
  EXPECT_EQ(one, two);
  EXPECT_EQ(std::memcmp(one.data(), "QVBX", 4), 0);
  EXPECT_EQ(std::memcmp(one.data() + 44, "nayk", 4), 0);
  HeaderInfo info;
  ASSERT_TRUE(read_header(one, &info, &error));
  EXPECT_TRUE(info.full_reload);
  EXPECT_EQ(info.version, 701);
  EXPECT_EQ(info.order, 3);
  EXPECT_EQ(info.type, 2);
  EXPECT_EQ(info.timestamp, 1234567u);
  EXPECT_EQ(info.payload_version, kPayloadVersion);
  EXPECT_EQ(info.records, 2u);
}

// The built tool and a temporary directory for its files.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("NIVEX_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    tool_ = std::string(build) + "/tools/nivex-vdb";
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/nivex-vdb-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0); }

  std::string tool_, dir_;
};

TEST_F(ToolTest, CompilesAndShowsInfo) {
  const std::string& tool = tool_;
  const std::string& d = dir_;
  ASSERT_EQ(std::system(("printf 'A pattern=41424344\\n' > " + d + "/a.sig").c_str()), 0);
  // The && lets info run only after a successful compile, so the single status checked below
  // covers both steps.
  std::string cmd = tool + " compile --version 702 --time 99 -o " + d + "/a.vdb " + d + "/a.sig && " +
                    tool + " info " + d + "/a.vdb > " + d + "/info.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  FILE* f = std::fopen((d + "/info.txt").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string text(buf, n);
  // The last two decimal digits of the version are its minor part: 702 prints as 7.02, with the
  // zero kept.
  EXPECT_NE(text.find("version: 7.02 (702)"), std::string::npos) << text;
  EXPECT_NE(text.find("timestamp: 99"), std::string::npos) << text;
  EXPECT_NE(text.find("records: 1"), std::string::npos) << text;
  EXPECT_NE(std::system((tool + " compile -o " + d + "/b.vdb " + d + "/missing.sig 2>/dev/null").c_str()), 0);
}

// Numbers too large for the field they fill are refused by the tool, never
// narrowed into a different, valid-looking base.
TEST_F(ToolTest, RefusesNumbersThatDoNotFit) {
  // Neighbouring gaps precede the same segment, so their sum must fit as well as each number:
  // 65535 + 1 would wrap to 0 in 16 bits. 65536 and 4294967296 are one past the 16-bit and 32-bit
  // maximum. Virus types 3 and 10 would fit a byte but are refused as values.
  const struct {
    const char* source;  // a.sig, or a.ndb when it has colons
    const char* options;
  } cases[] = {
      {"A pattern=41424344{4294967295}45464748", ""},
      {"A pattern=41424344{4294967295}{1}45464748", ""},  // once a gap of 0
      {"A pattern=41424344{65535}{1}45464748", ""},
      {"A pattern=41424344{0-4294967295}{0-1}45464748", ""},
      {"A:0:*:41424344{4294967295}{1}45464748", ""},
      {"A pattern=41424344", "--version 65536"},
      {"A pattern=41424344", "--time 4294967296"},
      {"A pattern=41424344", "--virus-type 3"},
      {"A pattern=41424344", "--virus-type 10"},
  };
  for (const auto& c : cases) {
    std::string source = dir_ + (std::strchr(c.source, ':') ? "/a.ndb" : "/a.sig");
    // The source is passed as a quoted printf argument, not as the format, so the shell leaves its
    // braces and "*" alone. A case must therefore not contain a single quote.
    ASSERT_EQ(std::system(("printf '%s\\n' '" + std::string(c.source) + "' > " + source).c_str()), 0);
    std::string cmd = tool_ + " compile " + c.options + " -o " + dir_ + "/a.vdb " + source +
                      " 2>/dev/null";
    EXPECT_NE(std::system(cmd.c_str()), 0) << c.source << " " << c.options;
    std::remove(source.c_str());
  }
}

}  // namespace
}  // namespace nivex::vdb
