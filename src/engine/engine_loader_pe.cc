/*
 * Maps a PE32+ engine image by hand. load reads the headers with pread, maps the span from the
 * first section to SizeOfImage, copies the sections in, relocates them, and then looks up the
 * entry point and version before protections are set and trailing sections given back. These steps
 * share image_start_, image_end_ and image_base_, which image_pointer uses to turn an RVA into a
 * checked address, so the three must be set before anything touches the image. A failed load
 * returns the whole mapping; unload returns what is left of a loaded one.
 */
#include "engine/engine_loader_pe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "common/file_util.h"
#include "common/log.h"
#include "engine/engine_address_map.h"
#include "engine/engine_memory.h"

namespace nv {
namespace {

// Offsets of the PE/COFF structures read here (all little-endian).
constexpr uint64_t kLfanewOffset = 0x3C;
// Signature (4), COFF file header (20), PE32+ optional header (240).
constexpr size_t kHeadersSize = 264;
constexpr size_t kMachine = 4;
constexpr size_t kNumberOfSections = 6;
constexpr size_t kSizeOfOptionalHeader = 20;
constexpr size_t kOptionalHeader = 24;
constexpr uint16_t kOptionalHeaderSize = 240;
// Inside the optional header.
constexpr size_t kImageBase = 24;
constexpr size_t kSectionAlignment = 32;
constexpr size_t kSizeOfImage = 56;
constexpr size_t kDataDirectories = 112;
constexpr unsigned kExportDirectory = 0;
constexpr unsigned kResourceDirectory = 2;
constexpr unsigned kRelocationDirectory = 5;
// Section header.
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kVirtualSize = 8;
constexpr size_t kVirtualAddress = 12;
constexpr size_t kSizeOfRawData = 16;
constexpr size_t kPointerToRawData = 20;
constexpr size_t kCharacteristics = 36;
constexpr uint32_t kMemDiscardable = 0x02000000;
constexpr uint32_t kMemExecute = 0x20000000;
constexpr uint32_t kMemRead = 0x40000000;
constexpr uint32_t kMemWrite = 0x80000000;
// Export directory.
constexpr size_t kExportHeaderSize = 40;
constexpr size_t kNumberOfFunctions = 20;
constexpr size_t kNumberOfNames = 24;
constexpr size_t kAddressOfFunctions = 28;
constexpr size_t kAddressOfNames = 32;
constexpr size_t kAddressOfNameOrdinals = 36;
// Relocation types.
constexpr unsigned kRelAbsolute = 0;
constexpr unsigned kRelHigh = 1;
constexpr unsigned kRelLow = 2;
constexpr unsigned kRelHighLow = 3;
constexpr unsigned kRelDir64 = 10;
// Version resource: the key, its terminator and padding precede the fixed
// file info.
constexpr char16_t kVersionKey[] = u"VS_VERSION_INFO";
constexpr size_t kVersionKeyUnits = 15;
// Counted from the key's first byte: 30 bytes of key, 2 of terminator and 2 of padding.
constexpr uint64_t kFixedInfoOffset = 34;
constexpr uint64_t kFixedInfoSize = 52;
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;

constexpr char kEntryName[] = "NIVEX_InitDll";

// Bytes are combined one by one, so the fields can sit at odd addresses and the host's byte order
// doesn't matter.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(le16(p)) | static_cast<uint32_t>(le16(p + 2)) << 16;
}
uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }
void put16(unsigned char* p, uint16_t v) {
  p[0] = v & 0xFF;
  p[1] = v >> 8;
}
void put32(unsigned char* p, uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}
void put64(unsigned char* p, uint64_t v) {
  put32(p, v & 0xFFFFFFFF);
  put32(p + 4, v >> 32);
}

[[noreturn]] void bad_format() {
  throw boost::system::system_error(make_error_code(engine_errc::dll_bad_format));
}

uint64_t page_size() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

struct fd_guard {
  int fd;
  ~fd_guard() { ::close(fd); }
};

// pread may return less than asked, so the loop moves buffer and offset on by what arrived. A
// return of 0 before length is used up means the file ends inside the requested range.
void pread_exact(int fd, void* buffer, uint64_t length, uint64_t offset) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("pread");
    }
    if (n == 0) throw make_system_error(EC_UNEXPECTED_EOF, "pread");
    out += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
}

void directory(const unsigned char* optional_header, unsigned index, uint32_t& rva,
               uint32_t& size) {
  const unsigned char* entry = optional_header + kDataDirectories + 8 * index;
  rva = le32(entry);
  size = le32(entry + 4);
}

// A name of eight characters fills the field and has no terminator, hence the bounded strnlen.
std::string section_name(const unsigned char* section) {
  const char* name = reinterpret_cast<const char*>(section);
  return std::string(name, strnlen(name, 8));
}

std::string pointer_text(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

}  // namespace

// Lengths are compared by subtraction because rva + length could wrap. Length 0 at image_end_
// passes, so an empty range may end the image; an RVA below the first section, such as 0, fails
// whatever its length.
unsigned char* nv_engine_loader_pe_t::image_pointer(uint64_t rva, uint64_t length) const {
  if (rva < image_start_ || rva > image_end_ || length > image_end_ - rva) bad_format();
  return image_base_ + (rva - image_start_);
}

// Takes the larger of the two sizes, since either may exceed the other. With an alignment of
// 0x1000, VirtualSize 0x1800 and SizeOfRawData 0x1A00 give 0x2000.
uint64_t nv_engine_loader_pe_t::section_span(const unsigned char* section) const {
  uint64_t size = std::max(le32(section + kVirtualSize), le32(section + kSizeOfRawData));
  return round_up_to(size, section_alignment_);
}

void* nv_engine_loader_pe_t::load() {
  // Opened again by name: it may have become something else since the first look.
  fd_guard guard{open_regular_file(path_)};
  const int fd = guard.fd;

  unsigned char lfanew_bytes[4];
  pread_exact(fd, lfanew_bytes, sizeof lfanew_bytes, kLfanewOffset);
  uint64_t lfanew = le32(lfanew_bytes);

  unsigned char headers[kHeadersSize];
  pread_exact(fd, headers, sizeof headers, lfanew);
  unsigned count = le16(headers + kNumberOfSections);
  // The fixed optional header size also guarantees that the section headers begin kHeadersSize
  // bytes after the start of the signature, where they are read below.
  if (std::memcmp(headers, "PE\0\0", 4) != 0 || le16(headers + kMachine) != machine || count == 0 ||
      le16(headers + kSizeOfOptionalHeader) != kOptionalHeaderSize)
    bad_format();
  const unsigned char* optional_header = headers + kOptionalHeader;

  section_alignment_ = le32(optional_header + kSectionAlignment);
  // mprotect works on whole pages, so sections with different rights must not share one.
  if (section_alignment_ < page_size()) bad_format();

  std::vector<unsigned char> sections(kSectionHeaderSize * count);
  pread_exact(fd, sections.data(), sections.size(), lfanew + kHeadersSize);

  // The first section header sets the start; the file headers below it are not mapped, and a
  // section placed lower is rejected by image_pointer.
  image_start_ = le32(sections.data() + kVirtualAddress);
  image_end_ = le32(optional_header + kSizeOfImage);
  if (image_start_ >= image_end_) bad_format();

  // Kept apart from image_end_, which release_trailing_sections lowers: a failure there must still
  // give back the full mapping.
  uint64_t mapped_size = image_end_ - image_start_;
  image_base_ =
      static_cast<unsigned char*>(nv_create_engine_mapping(mapped_size, section_alignment_));
  try {
    map_sections(fd, sections.data(), count);
    // The address RVA 0 would have, so that landing + rva is the address of a mapped byte. An
    // image linked for 0x180000000 with landing at 0x10000000 gets the delta -0x170000000.
    uint64_t landing = reinterpret_cast<uint64_t>(image_base_) - image_start_;
    relocation_delta_ = static_cast<int64_t>(landing - le64(optional_header + kImageBase));
    // At its preferred address the image needs no fixups, and the relocation directory isn't even
    // looked at.
    if (relocation_delta_ != 0) relocate(optional_header);
    // Exports and version are read while every page is still readable: a
    // section without read access would otherwise fault here.
    void* entry = find_entry(optional_header);
    read_version(optional_header);
    protect_sections(sections.data(), count);
    release_trailing_sections(sections.data(), count);
    return entry;
  } catch (...) {
    try {
      release_engine_range(image_base_, mapped_size);
    } catch (...) {
      // The first failure is the one worth reporting.
    }
    image_base_ = nullptr;
    version_.clear();
    throw;
  }
}

void nv_engine_loader_pe_t::map_sections(int fd, const unsigned char* sections, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    const unsigned char* section = sections + i * kSectionHeaderSize;
    uint32_t raw_size = le32(section + kSizeOfRawData);
    if (raw_size == 0) continue;
    unsigned char* target = image_pointer(le32(section + kVirtualAddress), raw_size);
    pread_exact(fd, target, raw_size, le32(section + kPointerToRawData));
  }
}

// Walks the blocks of the relocation directory. Each has an 8-byte header, page RVA and block
// size, followed by 16-bit entries with the type in the top 4 bits and the offset within the page
// in the low 12: 0xA008 on page 0x3000 is a DIR64 fixup at RVA 0x3008.
void nv_engine_loader_pe_t::relocate(const unsigned char* optional_header) {
  uint32_t rva, size;
  directory(optional_header, kRelocationDirectory, rva, size);
  image_pointer(rva, size);
  // Unsigned, so a negative delta wraps and the additions below work modulo the field width.
  const auto delta = static_cast<uint64_t>(relocation_delta_);
  for (uint64_t offset = 0; offset < size;) {
    const unsigned char* block = image_pointer(rva + offset, 8);
    uint64_t page = le32(block);
    uint32_t block_size = le32(block + 4);
    // A size of at least 8 keeps the subtraction below from wrapping and the loop moving forward.
    if (block_size < 8 || block_size > size - offset) bad_format();
    // An odd byte at the end is dropped: a size of 11 gives (11 - 8) / 2 = 1 entry.
    uint32_t entries = (block_size - 8) / 2;
    for (uint32_t i = 0; i < entries; ++i) {
      uint16_t entry = le16(block + 8 + 2 * i);
      unsigned type = entry >> 12;
      uint64_t target = page + (entry & 0xFFF);
      switch (type) {
        case kRelAbsolute:
          break;
        case kRelHigh: {
          unsigned char* p = image_pointer(target, 2);
          put16(p, static_cast<uint16_t>(le16(p) + (delta >> 16)));
          break;
        }
        case kRelLow: {
          unsigned char* p = image_pointer(target, 2);
          put16(p, static_cast<uint16_t>(le16(p) + delta));
          break;
        }
        case kRelHighLow: {
          unsigned char* p = image_pointer(target, 4);
          put32(p, static_cast<uint32_t>(le32(p) + delta));
          break;
        }
        case kRelDir64: {
          unsigned char* p = image_pointer(target, 8);
          put64(p, le64(p) + delta);
          break;
        }
        default:
          NV_LOG(debug, "PE engine loader: unsupported relocation type: " + std::to_string(type));
          bad_format();
      }
    }
    offset += block_size;
  }
}

// Searches the names one after another, so it doesn't depend on their sorting. The index of a
// matching name picks an ordinal, and the ordinal picks the function's RVA.
void* nv_engine_loader_pe_t::find_entry(const unsigned char* optional_header) const {
  uint32_t rva, size;
  directory(optional_header, kExportDirectory, rva, size);
  const unsigned char* exports = image_pointer(rva, kExportHeaderSize);
  uint32_t functions = le32(exports + kNumberOfFunctions);
  uint32_t names = le32(exports + kNumberOfNames);
  // The 64-bit factor matters: 0x40000000 entries of 4 bytes would wrap to length 0 in 32 bits and
  // could pass the check.
  const unsigned char* function_rvas =
      image_pointer(le32(exports + kAddressOfFunctions), 4ull * functions);
  const unsigned char* name_rvas = image_pointer(le32(exports + kAddressOfNames), 4ull * names);
  const unsigned char* ordinals =
      image_pointer(le32(exports + kAddressOfNameOrdinals), 2ull * names);
  for (uint32_t i = 0; i < names; ++i) {
    const unsigned char* name = image_pointer(le32(name_rvas + 4ull * i), sizeof kEntryName);
    // The length includes the terminator, so a longer name with this beginning doesn't match.
    if (std::memcmp(name, kEntryName, sizeof kEntryName) != 0) continue;
    uint16_t ordinal = le16(ordinals + 2ull * i);
    if (ordinal >= functions) bad_format();
    uint32_t function = le32(function_rvas + 4ull * ordinal);
    // An address inside the export directory names another module's export.
    if (function >= rva && function - rva < size) bad_format();
    return image_pointer(function, 1);
  }
  throw boost::system::system_error(make_error_code(engine_errc::init_proc_not_found));
}

// Scans for the UTF-16 key rather than walking the resource tree. The first match decides, even if
// the data after it proves malformed.
void nv_engine_loader_pe_t::read_version(const unsigned char* optional_header) {
  uint32_t rva, size;
  directory(optional_header, kResourceDirectory, rva, size);
  size &= ~1u;
  const unsigned char* resources = image_pointer(rva, size);
  if (size < 2) bad_format();
  uint64_t units = size / 2;
  for (uint64_t i = 0; i + kVersionKeyUnits <= units; ++i) {
    const unsigned char* at = resources + 2 * i;
    bool match = true;
    for (size_t k = 0; k < kVersionKeyUnits && match; ++k)
      match = le16(at + 2 * k) == kVersionKey[k];
    if (!match) continue;
    const unsigned char* info = image_pointer(rva + 2 * i + kFixedInfoOffset, kFixedInfoSize);
    if (le32(info) != kFixedInfoSignature) bad_format();
    // Two 16-bit halves each: ms 0x00070000 and ls 0x005104D2 give "7.00.81.01234".
    uint32_t ms = le32(info + 8);
    uint32_t ls = le32(info + 12);
    char text[64];
    std::snprintf(text, sizeof text, "%d.%02d.%d.%05d", static_cast<int>(ms >> 16),
                  static_cast<int>(ms & 0xFFFF), static_cast<int>(ls >> 16),
                  static_cast<int>(ls & 0xFFFF));
    version_ = text;
    return;
  }
  bad_format();
}

void nv_engine_loader_pe_t::protect_sections(const unsigned char* sections, unsigned count) const {
  for (unsigned i = 0; i < count; ++i) {
    const unsigned char* section = sections + i * kSectionHeaderSize;
    uint64_t length = section_span(section);
    unsigned char* address = image_pointer(le32(section + kVirtualAddress), length);
    uint32_t characteristics = le32(section + kCharacteristics);
    int prot = PROT_NONE;
    std::string rights = "---";
    if (characteristics & kMemRead) prot |= PROT_READ, rights[0] = 'r';
    if (characteristics & kMemWrite) prot |= PROT_WRITE, rights[1] = 'w';
    if (characteristics & kMemExecute) prot |= PROT_EXEC, rights[2] = 'x';
    NV_LOG(debug, "PE engine loader: section " + section_name(section) + " load address " +
                      pointer_text(address) + " perms " + rights);
    if (::mprotect(address, length, prot) != 0) throw_errno("mprotect");
  }
}

// Goes through the headers from the last one back and stops at the first section that must stay.
// Each released section has to end exactly at image_end_, which then moves down to its start: with
// sections at 0x4000 and 0x5000 and an end of 0x6000, the end becomes 0x5000 and then 0x4000.
// image_pointer refuses the released addresses from then on.
void nv_engine_loader_pe_t::release_trailing_sections(const unsigned char* sections,
                                                      unsigned count) {
  for (unsigned i = count; i-- > 0;) {
    const unsigned char* section = sections + i * kSectionHeaderSize;
    std::string name = section_name(section);
    bool discardable = name == ".edata" || name == ".rsrc" ||
                       (le32(section + kCharacteristics) & kMemDiscardable) != 0;
    if (!discardable) break;
    uint64_t start = le32(section + kVirtualAddress);
    uint64_t length = section_span(section);
    if (start < image_start_ || start + length != image_end_) bad_format();
    unsigned char* address = image_pointer(start, length);
    NV_LOG(debug, "PE engine loader: unmap " + pointer_text(address));
    // An empty section has nothing to give back (and mmap refuses length 0).
    if (length != 0) release_engine_range(address, length);
    image_end_ = static_cast<uint32_t>(start);
  }
}

void nv_engine_loader_pe_t::unload() {
  // Covers a loader that never loaded, failed to load or was unloaded before.
  if (image_base_ == nullptr) return;
  // Every section may have been released already.
  if (image_end_ > image_start_) release_engine_range(image_base_, image_end_ - image_start_);
  image_base_ = nullptr;
}

}  // namespace nv
