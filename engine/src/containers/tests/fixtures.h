// Test doubles and fixture builders for the container tests: memory sources and sinks, a
// counting allocator, archive builders (zlib is the reference compressor), and a walk that
// drives walker_t the way the host and engine do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io.h"
#include "walk.h"

namespace nvc::test {

// The EICAR test string, assembled at run time so the test binary does not carry it whole.
std::string eicar();

struct mem_source {
  explicit mem_source(std::string d) : data(std::move(d)) {}
  std::string data;
  int reads = 0;
  source_t get();
};

struct mem_sink {
  std::string data;
  size_t fail_after = SIZE_MAX;  // write fails once this many bytes are stored
  sink_t get();
};

// malloc-backed; tracks live bytes and their peak, and can be told to fail.
struct counting_allocator {
  size_t live = 0, peak = 0, count = 0;
  size_t fail_at = SIZE_MAX;  // the n-th allocation (0-based) fails
  allocator_t get();
};

uint32_t crc(const std::string& s);
std::string deflate_raw(const std::string& s, int level = 6, int strategy = 0);
std::string le16(uint16_t v);
std::string le32(uint32_t v);
std::string le64(uint64_t v);

struct zip_entry {
  std::string name;
  std::string data;
  int method = 8;  // 0 stored, 8 deflate
  uint16_t flags = 0;
  bool zip64 = false;  // sizes and offset in the Zip64 extra field
  int64_t usize = -1;  // declared sizes and CRC, when not the true ones
  int64_t csize = -1;
  int64_t crc = -1;
  std::string packed;  // data as stored, when not produced from data
};
struct zip_options {
  bool zip64_end = false;  // Zip64 end records
  std::string prefix;      // bytes before the archive (self-extractor stub)
};
std::string make_zip(const std::vector<zip_entry>& entries, const zip_options& o = {});

std::string tar_header(const std::string& name, uint64_t size, char type = '0',
                       const std::string& prefix = "");
std::string tar_member(const std::string& name, const std::string& data, char type = '0');
std::string tar_end();

std::string gzip_member(const std::string& data, const std::string& fname = "");

// Runs a Python 3 program that writes bytes to the path in sys.argv[1]; returns those bytes.
std::string python_fixture(const std::string& program);

// One member as the walk met it.
struct walked {
  std::string path;  // names from the outermost container down, joined with "/"
  uint32_t status;   // of get_next_file_header, or of extract when that was called
  std::string data;  // extracted bytes
};

struct walk_stats {
  uint64_t members = 0, bytes = 0;
  uint32_t max_depth = 0;
  size_t peak_memory = 0;
};

// Walks an object like the host: detect, open, each member's header and extraction, and
// containers inside members recursively. Returns what was met, in order.
std::vector<walked> walk_all(const std::string& object, const limits_t& limits = {},
                             walk_stats* stats = nullptr, const std::string& name = "");

}  // namespace nvc::test
