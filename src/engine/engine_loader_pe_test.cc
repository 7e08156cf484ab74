/*
 * Checks the PE loader against images built in memory. standard_image returns a pe_image_t that
 * loads; a test alters fields or section bytes, write puts the image into the fixture's temporary
 * directory, and the loader reads it from there. Expected addresses come from base_, where RVA P
 * lands, and page rights are read back through protection_at. Because the images are mapped to the
 * same place, one has to be unloaded before the next is loaded.
 */
#include "engine/engine_loader_pe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/engine_address_map.h"
#include "engine/engine_memory.h"
#include "engine/engine_test_util.h"

namespace nv {
namespace {

using test::captured_log_t;
using bytes_t = std::vector<uint8_t>;

// RVAs are multiples of the real page size, since load refuses a section alignment below it. With
// 4 KiB pages .data at 2 * P is RVA 0x2000.
const uint32_t P = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));

// Grows the buffer when the field ends past it, so tables can be laid out by offset alone; bytes
// skipped over are zero.
void put16(bytes_t& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void put32(bytes_t& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
void put64(bytes_t& b, size_t at, uint64_t v) {
  put32(b, at, v & 0xFFFFFFFF);
  put32(b, at + 4, v >> 32);
}
// Adds no terminator. Text written over a string of the same length leaves the bytes behind it
// alone, so "NIVEX_InitDLL" put over the entry name keeps the old terminator.
void put_text(bytes_t& b, size_t at, const std::string& s) {
  if (b.size() < at + s.size()) b.resize(at + s.size());
  std::memcpy(b.data() + at, s.data(), s.size());
}
void put_utf16(bytes_t& b, size_t at, const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) put16(b, at + 2 * i, static_cast<uint8_t>(s[i]));
}

struct pe_section_t {
  std::string name;
  uint32_t va;
  bytes_t data;
  uint32_t characteristics;
};

// Writes a PE32+ image byte by byte: headers at 0x40, section data from 0x400
// on 0x200 boundaries. Every field a test may want to break is a member.
struct pe_image_t {
  std::string magic = "MZ";
  uint32_t lfanew = 0x40;
  std::string signature{"PE\0\0", 4};
  uint16_t machine = nv_engine_loader_pe_t::machine;
  // Unset, the header carries the real number of sections; set, the field may disagree with the
  // headers that follow.
  std::optional<uint16_t> section_count;
  uint16_t optional_header_size = 240;
  uint64_t image_base = 0;
  uint32_t section_alignment = P;
  uint32_t size_of_image = 6 * P;
  uint32_t directories[16][2] = {};
  std::vector<pe_section_t> sections;
  std::optional<size_t> file_size;

  // Throws for an unknown name, so a mistyped one can't leave the image silently unchanged.
  pe_section_t& section(const std::string& name) {
    for (auto& s : sections)
      if (s.name == name) return s;
    throw std::logic_error("no section " + name);
  }

  std::string bytes() const {
    // The header area is fixed at 0x400 bytes. Section headers start at 0x40 + 264 = 0x148, and
    // five of them end at 0x210, well before the first section data.
    bytes_t out(0x400, 0);
    put_text(out, 0, magic);
    put32(out, 0x3C, lfanew);
    const size_t pe = 0x40, opt = pe + 24;
    put_text(out, pe, signature);
    put16(out, pe + 4, machine);
    put16(out, pe + 6, section_count.value_or(static_cast<uint16_t>(sections.size())));
    put16(out, pe + 20, optional_header_size);
    put16(out, pe + 22, 0x2022);
    put16(out, opt, 0x20B);
    put64(out, opt + 24, image_base);
    put32(out, opt + 32, section_alignment);
    put32(out, opt + 36, 0x200);
    put32(out, opt + 56, size_of_image);
    put32(out, opt + 60, 0x400);
    put32(out, opt + 108, 16);
    for (int i = 0; i < 16; ++i) {
      put32(out, opt + 112 + 8 * i, directories[i][0]);
      put32(out, opt + 112 + 8 * i + 4, directories[i][1]);
    }
    size_t header = pe + 264;
    for (const auto& s : sections) {
      // The offset is worked out before out grows: with 6 bytes of .text at 0x400, .data starts at
      // round_up_to(0x406, 0x200) = 0x600.
      size_t raw = round_up_to(out.size(), 0x200);
      put_text(out, header, s.name.substr(0, 8));
      put32(out, header + 8, static_cast<uint32_t>(s.data.size()));
      put32(out, header + 12, s.va);
      put32(out, header + 16, static_cast<uint32_t>(s.data.size()));
      put32(out, header + 20, static_cast<uint32_t>(raw));
      put32(out, header + 36, s.characteristics);
      header += 40;
      out.resize(raw);
      out.insert(out.end(), s.data.begin(), s.data.end());
    }
    std::string result(out.begin(), out.end());
    if (file_size) result.resize(*file_size);
    return result;
  }
};

// Where the standard image's start (RVA P) lands, and an ImageBase that
// differs from it by a delta whose low 16 bits are zero, so that HIGH and LOW
// relocations of one address need no carry between them.
uint64_t landing() { return round_up_to(engine_image_range().start, P) - P; }
// load sees the delta landing() - relocating_base() = -0x7FF00000, which is 0xFFFFFFFF80100000 in
// 64 bits. A HIGH field, raised by 0x7FF0 through this base, gets 0x8010 added; these two make
// 0x10000, which wraps to 0 in 16 bits and leaves the high half of the real address.
uint64_t relocating_base() { return landing() + 0x7FF00000; }

// In terms of the loader's flags, kText is execute and read, kData read and write, kReadOnly read,
// and kDiscardable read plus 0x02000000, the discardable bit.
constexpr uint32_t kText = 0x60000020, kData = 0xC0000040, kReadOnly = 0x40000040,
                   kDiscardable = 0x42000040;
// Placed where an ABSOLUTE entry points, so a loader that patched it would be noticed.
constexpr uint64_t kSentinel = 0x1122334455667788;

bytes_t entry_code() {
#if defined(__x86_64__)
  return {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 42; ret
#else
  return {0x40, 0x05, 0x80, 0x52, 0xC0, 0x03, 0x5F, 0xD6};  // mov w0, #42; ret
#endif
}

// size overrides just the SizeOfBlock field; the entries are still written in full, which lets a
// block claim more or less than it holds.
bytes_t relocation_block(uint32_t page, const std::vector<uint16_t>& entries,
                         std::optional<uint32_t> size = {}) {
  bytes_t b;
  put32(b, 0, page);
  put32(b, 4, size.value_or(static_cast<uint32_t>(8 + 2 * entries.size())));
  for (size_t i = 0; i < entries.size(); ++i) put16(b, 8 + 2 * i, entries[i]);
  return b;
}

// Sets the directory's size but not its RVA, and needs a .reloc section to be there already.
void set_relocations(pe_image_t& image, const bytes_t& blocks, std::optional<uint32_t> size = {}) {
  image.section(".reloc").data = blocks;
  image.directories[5][1] = size.value_or(static_cast<uint32_t>(blocks.size()));
}

// .text (entry), .data (addresses to relocate), .edata, .rsrc (version
// 7.0.81.1234) and .reloc at RVAs P to 5P. The last three are discardable.
pe_image_t standard_image(uint64_t image_base) {
  pe_image_t image;
  image.image_base = image_base;
  // The address of .text if the image sat at its preferred base; after relocation the fields below
  // must hold its real address.
  const uint64_t text = image_base + P;

  bytes_t data(64, 0);
  put64(data, 0, text);
  put32(data, 8, static_cast<uint32_t>(text));
  put16(data, 12, static_cast<uint16_t>(text));
  put16(data, 14, static_cast<uint16_t>(text >> 16));
  put64(data, 16, kSentinel);

  // Names in table order "Other", "NIVEX_InitDll"; the entry is function 0.
  const uint32_t e = 3 * P;
  // The 40-byte header is followed by the function table at 40, the name table at 48, the ordinals
  // at 56 and the name text at 64.
  bytes_t exports;
  put32(exports, 20, 2);
  put32(exports, 24, 2);
  put32(exports, 28, e + 40);
  put32(exports, 32, e + 48);
  put32(exports, 36, e + 56);
  put32(exports, 40, P);
  put32(exports, 44, P + 8);
  // "Other" starts at 64 + 14 = 78, behind the 13 characters and terminator of the entry name.
  put32(exports, 48, e + 78);
  put32(exports, 52, e + 64);
  // The ordinals are crossed, so "NIVEX_InitDll", the second name, leads to function 0 at RVA P.
  // Taking the name index as the function index would return P + 8.
  put16(exports, 56, 1);
  put16(exports, 58, 0);
  put_text(exports, 64, std::string("NIVEX_InitDll\0Other\0", 20));

  bytes_t resources(16, 0);
  put16(resources, 16, 92);
  put16(resources, 18, 52);
  put16(resources, 20, 0);
  // The key starts 6 bytes into the block at 16; the fixed file info follows at 22 + 34 = 56, as
  // kFixedInfoOffset requires.
  put_utf16(resources, 22, std::string("VS_VERSION_INFO\0", 16));
  put32(resources, 56, 0xFEEF04BD);
  put32(resources, 60, 0x00010000);
  put32(resources, 64, 0x00070000);
  put32(resources, 68, (81u << 16) | 1234);
  resources.resize(108);

  image.sections = {{".text", P, entry_code(), kText},
                    {".data", 2 * P, data, kData},
                    {".edata", 3 * P, exports, kReadOnly},
                    {".rsrc", 4 * P, resources, kReadOnly},
                    {".reloc", 5 * P, {}, kDiscardable}};
  image.directories[0][0] = e;
  image.directories[0][1] = static_cast<uint32_t>(exports.size());
  image.directories[2][0] = 4 * P;
  image.directories[2][1] = static_cast<uint32_t>(resources.size());
  image.directories[5][0] = 5 * P;
  // Type and offset of each: 0xA000 is DIR64 at 0, 0x3008 HIGHLOW at 8, 0x200C LOW at 12, 0x100E
  // HIGH at 14 and 0x0010 ABSOLUTE at 16, matching the fields of data.
  set_relocations(image, relocation_block(2 * P, {0xA000, 0x3008, 0x200C, 0x100E, 0x0010}));
  return image;
}

std::string protection_at(const void* address) {
  return test::protection_at(reinterpret_cast<uint64_t>(address));
}

std::string pointer_text(uint64_t address) {
  std::ostringstream out;
  out << reinterpret_cast<void*>(address);
  return out.str();
}

class PeEngineLoader : public testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_RESERVATION();
    char name[] = "/tmp/engine_pe_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    base_ = round_up_to(engine_image_range().start, P);
  }
  // dir_ stays empty when SetUp ends before the directory is made, and then there is nothing to
  // remove.
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string write(const pe_image_t& image) {
    std::string path = dir_ + "/engine" + std::to_string(files_++) + ".dll";
    std::ofstream(path, std::ios::binary) << image.bytes();
    return path;
  }

  std::string dir_;
  int files_ = 0;
  uint64_t base_ = 0;  // where the standard image's start lands
};

TEST_F(PeEngineLoader, LoadsRelocatesProtectsAndReleasesTheTail) {
  captured_log_t log;
  std::string path = write(standard_image(relocating_base()));
  nv_engine_loader_pe_t loader(path.c_str());
  EXPECT_EQ(loader.needs_engine_reload(), 0);
  EXPECT_EQ(loader.version(), "");
  void* entry = loader.load();
  // The entry's RVA is P, the same as the image start, so it lands exactly at base_.
  ASSERT_EQ(reinterpret_cast<uint64_t>(entry), base_);
  EXPECT_EQ(reinterpret_cast<int (*)()>(entry)(), 42);
  EXPECT_EQ(loader.version(), "7.00.81.01234");

  // .data has RVA 2 * P and the mapping starts at RVA P, hence base_ + P.
  const auto* data = reinterpret_cast<const uint8_t*>(base_ + P);
  uint64_t dir64;
  uint32_t highlow;
  uint16_t low, high;
  std::memcpy(&dir64, data, 8);
  std::memcpy(&highlow, data + 8, 4);
  std::memcpy(&low, data + 12, 2);
  std::memcpy(&high, data + 14, 2);
  EXPECT_EQ(dir64, base_);
  EXPECT_EQ(highlow, static_cast<uint32_t>(base_));
  EXPECT_EQ(low, static_cast<uint16_t>(base_));
  EXPECT_EQ(high, static_cast<uint16_t>(base_ >> 16));
  uint64_t sentinel;
  std::memcpy(&sentinel, data + 16, 8);
  EXPECT_EQ(sentinel, kSentinel) << "ABSOLUTE entries are skipped";

  EXPECT_EQ(protection_at(entry), "r-xp");
  EXPECT_EQ(protection_at(data), "rw-p");
  for (uint32_t rva : {3 * P, 4 * P, 5 * P})
    EXPECT_EQ(protection_at(reinterpret_cast<void*>(base_ + rva - P)), "---p")
        << "released tail " << rva;
  EXPECT_TRUE(log.has(log_level::debug, "PE engine loader: section .text load address " +
                                            pointer_text(base_) + " perms r-x"));
  EXPECT_TRUE(log.has(log_level::debug, "PE engine loader: section .data load address " +
                                            pointer_text(base_ + P) + " perms rw-"));
  EXPECT_TRUE(log.has(log_level::debug, "PE engine loader: unmap " + pointer_text(base_ + 4 * P)));

  loader.unload();
  EXPECT_EQ(protection_at(entry), "---p");
  EXPECT_EQ(protection_at(data), "---p");
}

// With all five sections discardable the release loop runs down to the image start. load still
// returns the entry's address, though its page is gone, so it is compared and not called, and
// unload finds nothing left to release.
TEST_F(PeEngineLoader, EveryTrailingSectionDiscardableReleasesTheWholeImage) {
  pe_image_t image = standard_image(relocating_base());
  image.section(".text").characteristics |= 0x02000000;
  image.section(".data").characteristics |= 0x02000000;
  std::string path = write(image);
  nv_engine_loader_pe_t loader(path.c_str());
  void* entry = loader.load();
  EXPECT_EQ(reinterpret_cast<uint64_t>(entry), base_);
  EXPECT_EQ(loader.version(), "7.00.81.01234");
  for (uint32_t offset = 0; offset < 5 * P; offset += P)
    EXPECT_EQ(protection_at(reinterpret_cast<void*>(base_ + offset)), "---p") << offset;
  loader.unload();
}

TEST_F(PeEngineLoader, ADiscardableSectionBeforeAKeptOneStays) {
  pe_image_t image = standard_image(relocating_base());
  std::swap(image.sections[1], image.sections[4]);  // .reloc at the .data slot and back
  // Swapping the entries and then their addresses keeps the headers in address order: .reloc is
  // now second at 2 * P, .data last at 5 * P.
  std::swap(image.sections[1].va, image.sections[4].va);
  image.directories[5][0] = 2 * P;
  bytes_t blocks = relocation_block(5 * P, {0xA000, 0x3008, 0x200C, 0x100E, 0x0010});
  set_relocations(image, blocks);
  std::string path = write(image);
  nv_engine_loader_pe_t loader(path.c_str());
  // The release loop starts at .data, which isn't discardable, and stops at once.
  loader.load();
  EXPECT_EQ(protection_at(reinterpret_cast<void*>(base_ + P)), "r--p") << ".reloc is not trailing";
  EXPECT_EQ(protection_at(reinterpret_cast<void*>(base_ + 4 * P)), "rw-p");
  loader.unload();
}

TEST_F(PeEngineLoader, AFailedLoadGivesTheRangeBack) {
  pe_image_t image = standard_image(relocating_base());
  // Differs from the entry name only in the case of its last two letters, so the load fails in
  // find_entry, after mapping and relocation and before the version is read.
  put_text(image.section(".edata").data, 64, "NIVEX_InitDLL");
  std::string path = write(image);
  nv_engine_loader_pe_t loader(path.c_str());
  EXPECT_THROW(loader.load(), boost::system::system_error);
  EXPECT_EQ(protection_at(reinterpret_cast<void*>(base_)), "---p");
  EXPECT_EQ(loader.version(), "");
  loader.unload();
}

// The image is opened again by name when it is loaded: a FIFO put in its place
// meanwhile is refused at once instead of waiting for a writer.
TEST_F(PeEngineLoader, PathReplacedByAFifoIsRefused) {
  std::string path = dir_ + "/fifo.dll";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Built directly, because create_engine_loader opens the path the same way and would already
  // refuse the FIFO.
  nv_engine_loader_pe_t loader(path.c_str());
  try {
    loader.load();
    ADD_FAILURE() << "a FIFO was loaded";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(EC_NOT_A_REGULAR_FILE));
  }
}

// One case: change alters a standard image, and code and text are what the exception must carry. A
// code that means success requires the load to work.
struct malformed_t {
  const char* name;
  std::function<void(pe_image_t&)> change;
  boost::system::error_code code;  // success when default
  const char* text;
  const char* log_line = nullptr;
};

TEST_F(PeEngineLoader, MalformedImages) {
  const auto bad = make_error_code(engine_errc::dll_bad_format);
  const auto no_entry = make_error_code(engine_errc::init_proc_not_found);
  const auto eof = make_error_code(EC_UNEXPECTED_EOF);
  const char* bad_text = "Engine DLL bad format";
  auto edata = [](pe_image_t& i) -> bytes_t& { return i.section(".edata").data; };
  auto rsrc = [](pe_image_t& i) -> bytes_t& { return i.section(".rsrc").data; };
  const malformed_t cases[] = {
      {"standard", [](pe_image_t&) {}, {}, ""},
      {"ZM", [](pe_image_t& i) { i.magic = "ZM"; }, {}, ""},
      {"bad signature", [](pe_image_t& i) { i.signature = std::string("PE\0\1", 4); }, bad,
       bad_text},
      {"other machine", [](pe_image_t& i) { i.machine ^= 0xAA64 ^ 0x8664; }, bad, bad_text},
      {"no sections", [](pe_image_t& i) { i.section_count = 0; }, bad, bad_text},
      {"PE32 optional header", [](pe_image_t& i) { i.optional_header_size = 224; }, bad, bad_text},
      {"alignment below the page", [](pe_image_t& i) { i.section_alignment = P - 1; }, bad,
       bad_text},
      {"alignment equal to the page", [](pe_image_t& i) { i.section_alignment = P; }, {}, ""},
      {"image start at SizeOfImage", [](pe_image_t& i) { i.size_of_image = P; }, bad, bad_text},
      {"image start above SizeOfImage", [](pe_image_t& i) { i.size_of_image = P - 1; }, bad,
       bad_text},
      {"image too large for the range",
       [](pe_image_t& i) {
         // The image starts at RVA P, so the span to map is the range size plus P, one page more
         // than fits.
         i.size_of_image = static_cast<uint32_t>(engine_image_range_size + 2 * P);
       },
       boost::system::error_code(ENOMEM, boost::system::system_category()),
       "nv_create_engine_mapping: Cannot allocate memory"},
      {"headers past the end", [](pe_image_t& i) { i.lfanew = 0x100000; }, eof,
       "pread: Unexpected EOF"},
      {"truncated section", [](pe_image_t& i) { i.file_size = 0x400 + 3; }, eof,
       "pread: Unexpected EOF"},
      {"section outside the image", [](pe_image_t& i) { i.section(".reloc").va = 6 * P; }, bad,
       bad_text},
      {"relocation directory out of bounds", [](pe_image_t& i) { i.directories[5][1] = P + 1; },
       bad, bad_text},
      {"no relocation directory",
       [](pe_image_t& i) {
         // RVA 0 lies below the image start, so image_pointer rejects the directory even with size
         // 0.
         i.directories[5][0] = i.directories[5][1] = 0;
         i.section(".reloc").data.clear();
       },
       bad, bad_text},
      {"SizeOfBlock below 8",
       [](pe_image_t& i) { set_relocations(i, relocation_block(2 * P, {0xA000}, 4)); }, bad,
       bad_text},
      {"block past the directory",
       [](pe_image_t& i) {
         // Two entries make a block of 8 + 4 = 12 bytes, 2 more than the directory has.
         set_relocations(i, relocation_block(2 * P, {0xA000, 0x3008}), 10);
       },
       bad, bad_text},
      {"SizeOfBlock 8 has no entries",
       [](pe_image_t& i) { set_relocations(i, relocation_block(2 * P, {0x5000}, 8), 8); },
       {},
       ""},
      {"odd SizeOfBlock ignores the last byte",
       [](pe_image_t& i) {
         // (11 - 8) / 2 = 1, so 0x5000, whose type 5 would be refused, is never read.
         set_relocations(i, relocation_block(2 * P, {0xA000, 0x5000}, 11), 11);
       },
       {},
       ""},
      {"unsupported relocation type",
       [](pe_image_t& i) {
         set_relocations(i, relocation_block(2 * P, {0xA000, 0x5000}));
       },
       bad, bad_text, "PE engine loader: unsupported relocation type: 5"},
      {"relocation target outside the image",
       [](pe_image_t& i) { set_relocations(i, relocation_block(6 * P, {0xA000})); }, bad, bad_text},
      {"HIGHLOW at the image end",
       [](pe_image_t& i) { set_relocations(i, relocation_block(6 * P - 4, {0x3002})); }, bad,
       bad_text},
      {"ImageBase at the landing address ignores broken relocations",
       [](pe_image_t& i) {
         // The delta becomes 0 and relocate is skipped, so neither the wild RVA nor the block size
         // of 2 matters.
         i = standard_image(landing());
         i.directories[5][0] = 0xFFFFFF00;
         set_relocations(i, relocation_block(2 * P, {0x5000}, 2));
       },
       {},
       ""},
      {"missing export", [&](pe_image_t& i) { put_text(edata(i), 64, "NIVEX_InitDLL"); }, no_entry,
       "Engine init proc not found"},
      {"export name as a prefix",
       [&](pe_image_t& i) { put_text(edata(i), 64, std::string("NIVEX_Init\0", 11)); }, no_entry,
       "Engine init proc not found"},
      {"no export directory", [](pe_image_t& i) { i.directories[0][0] = i.directories[0][1] = 0; },
       bad, bad_text},
      {"export names out of bounds", [&](pe_image_t& i) { put32(edata(i), 24, 0x10000000); }, bad,
       bad_text},
      {"ordinal out of range", [&](pe_image_t& i) { put16(edata(i), 58, 2); }, bad, bad_text},
      {"forwarded export", [&](pe_image_t& i) { put32(edata(i), 40, 3 * P + 64); }, bad, bad_text},
      {"no VS_VERSION_INFO", [&](pe_image_t& i) { put_utf16(rsrc(i), 22, "VS_VERSION_INFX"); }, bad,
       bad_text},
      {"narrow VS_VERSION_INFO",
       [&](pe_image_t& i) {
         // Clears the wide key up to the fixed info at 56. Two narrow letters then fall into one
         // 16-bit unit and match no unit of the key.
         std::fill(rsrc(i).begin() + 22, rsrc(i).begin() + 56, 0);
         put_text(rsrc(i), 22, "VS_VERSION_INFO");
       },
       bad, bad_text},
      {"VS_VERSION_INFO off the 16-bit grid",
       [&](pe_image_t& i) {
         // At odd offset 23 the 'V' is the high byte of its unit, 0x5600 instead of 0x0056.
         std::fill(rsrc(i).begin() + 22, rsrc(i).begin() + 56, 0);
         put_utf16(rsrc(i), 23, "VS_VERSION_INFO");
       },
       bad, bad_text},
      {"resource size 1", [](pe_image_t& i) { i.directories[2][1] = 1; }, bad, bad_text},
      {"bad VS_FIXEDFILEINFO signature", [&](pe_image_t& i) { put32(rsrc(i), 56, 0xFEEF04BE); },
       bad, bad_text},
      {"discardable section not at the image end", [](pe_image_t& i) { i.size_of_image = 7 * P; },
       bad, bad_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    captured_log_t log;
    // A fresh image for each case keeps changes from adding up.
    pe_image_t image = standard_image(relocating_base());
    c.change(image);
    std::string path = write(image);
    auto loader = create_engine_loader(path.c_str());
    try {
      void* entry = loader->load();
      EXPECT_EQ(c.code, boost::system::error_code()) << "loaded";
      EXPECT_EQ(reinterpret_cast<uint64_t>(entry), base_);
      EXPECT_EQ(loader->version(), "7.00.81.01234");
      // The next case needs the same address range.
      loader->unload();
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_STREQ(e.what(), c.text);
    }
    if (c.log_line != nullptr) {
      EXPECT_TRUE(log.has(log_level::debug, c.log_line));
    }
  }
}

}  // namespace
}  // namespace nv
