#pragma once
// The executable record printed by dump-app-info.

#include <string>

#include "application.pb.h"

namespace nv {

// The record of the file argv[0] names (resolved through symbolic links).
// Every failure is a std::runtime_error (system and filesystem errors are).
AppExeInfo make_exe_info(const std::string& version, int argc, const char* const argv[]);

// Compact protobuf JSON of the record; "{}" when it cannot be printed.
std::string exe_info_json(const AppExeInfo& info);

}  // namespace nv
