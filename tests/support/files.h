#pragma once
// Whole-file reads and writes for tests; a file that cannot be opened reads
// as empty, and a failed write shows in the assertions that follow it.

#include <boost/filesystem/path.hpp>
#include <fstream>
#include <iterator>
#include <string>

namespace nv::test {

inline std::string read_file(const boost::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const boost::filesystem::path& path, const std::string& content) {
  std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << content;
}

}  // namespace nv::test
