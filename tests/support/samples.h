#pragma once
// Files to scan in whole-daemon tests: writers for bytes on disk and for the
// containers the reference engine opens. ZIP, TAR and GZIP come from the
// container tests' builders (fixtures.h, namespace nvc::test); mail is here.

#include <string>

#include "fixtures.h"

namespace nv::test {

using nvc::test::eicar;
using nvc::test::gzip_member;
using nvc::test::make_zip;
using nvc::test::tar_end;
using nvc::test::tar_member;
using nvc::test::zip_entry;

// The marker of the bundled base's zeroing-cure record ("Nivex-Test.Zero").
inline const std::string kZeroCureMarker = "NIVEX-TEST-ZERO-CURE";

// A ZIP member, deflated unless stored is asked for.
zip_entry zip_member(std::string name, std::string data, bool stored = false);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

std::string base64(const std::string& bytes);
// A MIME mail with a text body and one base64 attachment.
std::string mail_with_attachment(const std::string& file_name, const std::string& data);

// A file for the scripted engine: its scan runs these commands (docs/engine.md).
std::string engine_script(const std::string& commands);

}  // namespace nv::test
