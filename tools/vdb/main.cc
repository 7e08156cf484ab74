// nivex-vdb: compiles signature sources into a .vdb base, or shows a base's header.
//
//   nivex-vdb compile -o OUT.vdb [header options] SOURCE...
//   nivex-vdb info FILE.vdb
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "compiler.h"
#include "signature.h"

namespace {

int usage() {
  std::cerr << "usage: nivex-vdb compile -o OUT.vdb [--version N] [--order N] [--type N]\n"
               "                         [--time SECONDS] [--full-reload] [--virus-type N]\n"
               "                         [--strict] SOURCE...\n"
               "       nivex-vdb info FILE.vdb\n"
               "Sources: .sig (nivex text), .ndb (ClamAV body), .hdb (MD5), .hsb (SHA-256).\n"
               "--time defaults to $SOURCE_DATE_EPOCH, else the newest source's\n"
               "modification time.\n";
  // Code 2 stands for a wrong command line; failures to read, parse or write return 1.
  return 2;
}

bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Accepts the text only when strtoul() used all of it: *text refuses an empty string and *end a
// tail, as in "12x". errno is cleared first because ULONG_MAX can be a real result and ERANGE is
// what marks overflow. *v may have changed even when the answer is false.
bool number(const char* text, unsigned long max, unsigned long* v) {
  char* end;
  errno = 0;
  *v = std::strtoul(text, &end, 10);
  return *text && !*end && errno == 0 && *v <= max;
}

int info(const char* path) {
  std::string bytes;
  if (!read_file(path, &bytes)) {
    std::cerr << "nivex-vdb: cannot read " << path << "\n";
    return 1;
  }
  std::vector<uint8_t> image(bytes.begin(), bytes.end());
  nivex::vdb::HeaderInfo h;
  std::string error;
  if (!nivex::vdb::read_header(image, &h, &error)) {
    std::cerr << "nivex-vdb: " << path << ": " << error << "\n";
    return 1;
  }
  // The version is kept in hundredths: 1205 prints as "12.05 (1205)". A payload that read_header()
  // does not recognise prints as version 0 with 0 records, still with exit code 0.
  std::printf("version: %u.%02u (%u)\norder: %u\ntype: %u\ntimestamp: %u\nfull reload: %s\n"
              "payload version: %u\nrecords: %u\n",
              h.version / 100, h.version % 100, h.version, h.order, h.type, h.timestamp,
              h.full_reload ? "yes" : "no", h.payload_version, h.records);
  return 0;
}

// The base's time stamp when --time is not given: $SOURCE_DATE_EPOCH for
// reproducible builds, else the time the newest source was changed, so a base
// built from the same sources always carries the same date.
bool default_time(const std::vector<std::string>& sources, uint32_t* stamp) {
  unsigned long v;
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
    if (!number(epoch, 0xFFFFFFFF, &v)) {
      std::cerr << "nivex-vdb: bad SOURCE_DATE_EPOCH\n";
      return false;
    }
    *stamp = uint32_t(v);
    return true;
  }
  *stamp = 0;
  for (const auto& src : sources) {
    struct stat st;
    if (::stat(src.c_str(), &st) != 0) {
      std::cerr << "nivex-vdb: cannot read " << src << "\n";
      return false;
    }
    // Times at or before the epoch are passed over and late ones capped, so the cast to 32 bits
    // cannot wrap. The stamp stays 0 when no source has a positive time.
    if (st.st_mtime > 0)
      *stamp = std::max(*stamp, uint32_t(std::min<time_t>(st.st_mtime, 0xFFFFFFFF)));
  }
  return true;
}

// Reads the options, parses all sources into one result, builds the image in memory and writes it
// last, so an error in a source leaves an existing output file as it was. argv begins after the
// word "compile".
int compile(int argc, char** argv) {
  nivex::vdb::HeaderOptions opt;
  std::string output;
  std::vector<std::string> sources;
  unsigned long virus_type = 1, v;
  bool strict = false, time_given = false;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // Reads the argument after the option and moves i past it, so the loop does not take the
    // number for a source. The limit each caller passes is what lets the result be narrowed
    // without losing bits.
    auto value = [&](unsigned long max) {
      if (i + 1 >= argc || !number(argv[i + 1], max, &v)) {
        std::cerr << "nivex-vdb: bad value for " << a << "\n";
        std::exit(2);
      }
      ++i;
      return v;
    };
    // A final "-o" with no path fails this test and falls through to usage().
    if (a == "-o" && i + 1 < argc) output = argv[++i];
    else if (a == "--version") opt.version = uint16_t(value(0xFFFF));
    else if (a == "--order") opt.order = uint16_t(value(0xFFFF));
    else if (a == "--type") opt.type = uint16_t(value(0xFFFF));
    else if (a == "--time") {
      opt.timestamp = uint32_t(value(0xFFFFFFFF));
      time_given = true;
    }
    else if (a == "--virus-type") virus_type = value(9);
    else if (a == "--full-reload") opt.full_reload = true;
    else if (a == "--strict") strict = true;
    else if (!a.empty() && a[0] == '-') return usage();
    else sources.push_back(a);
  }
  if (output.empty() || sources.empty()) return usage();
  // The separate flag is needed because --time 0 is a valid choice and equals the default value.
  if (!time_given && !default_time(sources, &opt.timestamp)) return 1;
  if (virus_type == 0 || virus_type == 3) {  // not an engine virus type
    std::cerr << "nivex-vdb: bad value for --virus-type\n";
    return 2;
  }
  nivex::vdb::ParseResult parsed;
  for (const auto& src : sources) {
    std::string content;
    if (!read_file(src, &content)) {
      std::cerr << "nivex-vdb: cannot read " << src << "\n";
      return 1;
    }
    // Each call appends to parsed, so records follow the order of the command line and the
    // problems of all files are printed together. virus_type does not reach text lines, which
    // start from type 1.
    nivex::vdb::parse(nivex::vdb::format_for(src), src, content, uint8_t(virus_type), &parsed);
  }
  for (const auto& p : parsed.skipped)
    std::cerr << p.source << ":" << p.line << ": skipped: " << p.text << "\n";
  for (const auto& p : parsed.errors) std::cerr << p.source << ":" << p.line << ": error: " << p.text << "\n";
  if (!parsed.errors.empty() || (strict && !parsed.skipped.empty())) return 1;
  std::vector<uint8_t> image;
  std::string error;
  if (!nivex::vdb::compile(parsed.signatures, opt, &image, &error)) {
    std::cerr << "nivex-vdb: " << error << "\n";
    return 1;
  }
  // The temporary file sits beside the output so that rename() stays within one directory and
  // swaps in the new base in one step.
  std::string tmp = output + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    if (!out) {
      std::cerr << "nivex-vdb: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), output.c_str()) != 0) {
    std::cerr << "nivex-vdb: cannot rename " << tmp << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "info" without a file fails the count here and ends in the last usage() call.
  if (argc >= 3 && std::strcmp(argv[1], "info") == 0) return argc == 3 ? info(argv[2]) : usage();
  if (argc >= 2 && std::strcmp(argv[1], "compile") == 0) return compile(argc - 2, argv + 2);
  return usage();
}
