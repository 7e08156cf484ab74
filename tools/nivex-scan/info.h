#pragma once
// The daemon's information as --info prints it: text for people, or one
// JSON object (see json.h) with --json.

#include <cstdio>

#include "se_appinfo.pb.h"

namespace nv {

void print_info(FILE* out, const SEAppInfo& info, bool json);

}  // namespace nv
