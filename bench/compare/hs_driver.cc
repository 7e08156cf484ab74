// Hyperscan's side of bench/compare/run, compiled by that script alone (g++
// -O2 ... -lhs): nothing of the product links Hyperscan.
//
//   hs_driver compile PATTERNS DB    "ID:REGEX" lines -> serialised block-mode database;
//                                    prints "compile_s S" and "db_bytes N"
//   hs_driver scan DB FILE           reads FILE into memory, scans it as one block;
//                                    prints "seconds S", "bytes N" and "found ID" per pattern
#include <hs/hs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Ends the process with status 2 when path cannot be opened, so callers need no failure branch.
// The end offset gives the length, so path has to name a seekable file.
std::vector<char> slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "hs_driver: cannot read %s\n", path);
    std::exit(2);
  }
  in.seekg(0, std::ios::end);
  std::vector<char> data(size_t(in.tellg()));
  in.seekg(0);
  in.read(data.data(), std::streamsize(data.size()));
  return data;
}

int compile(const char* patterns, const char* out) {
  std::ifstream in(patterns);
  std::vector<std::string> regex;
  std::vector<unsigned> ids;
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    // Lines without a colon are skipped. Only the first colon splits: "12:a:b" gives ID 12 and the
    // regex "a:b".
    if (colon == std::string::npos) continue;
    ids.push_back(unsigned(std::stoul(line.substr(0, colon))));
    regex.push_back(line.substr(colon + 1));
  }
  // Pointers are taken only once regex is complete: growing it could move the strings and leave
  // earlier pointers dangling.
  std::vector<const char*> exprs;
  for (const auto& r : regex) exprs.push_back(r.c_str());
  // DOTALL lets a dot match newline bytes too. SINGLEMATCH reports an ID at most once per scan, so
  // on_match can append without looking for duplicates.
  std::vector<unsigned> flags(regex.size(), HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH);
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  auto t = Clock::now();
  if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), unsigned(exprs.size()),
                       HS_MODE_BLOCK, nullptr, &db, &error) != HS_SUCCESS) {
    // The number printed is the position in exprs, counted from 0 over the accepted lines, not the
    // pattern's ID; it is negative when the error belongs to no single pattern.
    std::fprintf(stderr, "hs_driver: pattern %d: %s\n", error->expression, error->message);
    return 1;
  }
  // Taken before serialising, so that compile_s covers hs_compile_multi alone.
  double seconds = seconds_since(t);
  // The database's size in memory, which can differ from length, the size of the serialised form
  // written to out.
  size_t size = 0;
  hs_database_size(db, &size);
  char* bytes = nullptr;
  size_t length = 0;
  if (hs_serialize_database(db, &bytes, &length) != HS_SUCCESS) return 1;
  std::ofstream(out, std::ios::binary).write(bytes, std::streamsize(length));
  std::printf("compile_s %.3f\ndb_bytes %zu\n", seconds, size);
  // Hyperscan allocates the serialised bytes with malloc unless told otherwise, hence free here.
  std::free(bytes);
  hs_free_database(db);
  return 0;
}

// Returning 0 lets the scan go on; any other value would end it early with a status that scan()
// treats as failure.
int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void* user) {
  static_cast<std::vector<unsigned>*>(user)->push_back(id);
  return 0;
}

int scan(const char* db_path, const char* file) {
  std::vector<char> serial = slurp(db_path);
  hs_database_t* db = nullptr;
  if (hs_deserialize_database(serial.data(), serial.size(), &db) != HS_SUCCESS) {
    std::fprintf(stderr, "hs_driver: cannot load %s\n", db_path);
    return 1;
  }
  hs_scratch_t* scratch = nullptr;
  if (hs_alloc_scratch(db, &scratch) != HS_SUCCESS) return 1;
  // Database, scratch and data are all ready before the clock starts, so seconds holds only
  // hs_scan.
  std::vector<char> data = slurp(file);
  std::vector<unsigned> found;
  auto t = Clock::now();
  hs_error_t rc = hs_scan(db, data.data(), unsigned(data.size()), 0, scratch, on_match, &found);
  double seconds = seconds_since(t);
  if (rc != HS_SUCCESS) {
    std::fprintf(stderr, "hs_driver: scan failed (%d)\n", rc);
    return 1;
  }
  std::printf("seconds %.6f\nbytes %zu\n", seconds, data.size());
  // Matches arrive as the scan meets them; sorting makes the output depend only on which IDs were
  // found.
  std::sort(found.begin(), found.end());
  for (unsigned id : found) std::printf("found %u\n", id);
  hs_free_scratch(scratch);
  hs_free_database(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "compile") == 0) return compile(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "scan") == 0) return scan(argv[2], argv[3]);
  std::fprintf(stderr, "usage: hs_driver compile PATTERNS DB | scan DB FILE\n");
  return 2;
}
