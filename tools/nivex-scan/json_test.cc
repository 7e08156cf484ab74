/*
 * Compares the whole output of to_json with a literal, which pins key order, escaping and the
 * omission of unset fields.
 */
#include "json.h"

#include <gtest/gtest.h>

#include "scan_report.pb.h"
#include "se_appinfo.pb.h"

namespace nv {
namespace {

TEST(JsonTest, TextBytesAreStringsAndBadBytesKeepTheirExactForm) {
  ScanReport r;
  // 0xFF occurs nowhere in UTF-8, so a replacement and object_base64 are both expected; eight
  // bytes leave a last group of two, hence one '='.
  r.set_object(std::string("bad\xff\"q\"\n", 8));
  r.add_log("line\t1");
  r.set_user_time(0.5);
  r.set_core_fingerprint(std::string("\x01\xab", 2));
  r.set_error(SE_SCAN_TIMEOUT);
  EXPECT_EQ(to_json(r),
            "{\"object\":\"bad\\ufffd\\\"q\\\"\\n\",\"object_base64\":\"YmFk/yJxIgo=\","
            "\"error\":\"Scan timeout expired\",\"core_fingerprint\":\"01AB\","
            "\"log\":[\"line\\t1\"],\"user_time\":0.5}");
}

TEST(JsonTest, AppInfoWithDigestsAndErrorNames) {
  SEAppInfo info;
  info.set_max_forks(4);
  SEVirusBase* base = info.add_virus_base();
  base->set_path("/b/x.vdb");
  base->set_virus_records(3);
  base->set_version(100);
  // The largest 64-bit value must keep every digit, which a double could not hold.
  base->set_timestamp(18446744073709551615u);
  base->set_md5(std::string(2, '\xff'));
  base->set_load_result(EC_OK);
  // max_forks was set first but comes last, as keys follow field numbers.
  EXPECT_EQ(to_json(info),
            "{\"virus_base\":[{\"path\":\"/b/x.vdb\",\"virus_records\":3,\"version\":100,"
            "\"timestamp\":18446744073709551615,\"md5\":\"FFFF\",\"load_result\":\"Success\"}],"
            "\"max_forks\":4}");
}

}  // namespace
}  // namespace nv
