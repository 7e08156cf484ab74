// Checks the facts of the wire schemas a peer depends on and a slip of the
// pen would break silently: numbers, labels, defaults, oneofs, extensions and
// display names. Everything is read back through the descriptors.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "annotation.pb.h"
#include "application.pb.h"
#include "common/lex.h"
#include "configd_se_ipc.pb.h"
#include "disk.pb.h"
#include "remote_engine.pb.h"
#include "scan_report.pb.h"
#include "se_appinfo.pb.h"
#include "se_appstat.pb.h"
#include "se_client_ipc.pb.h"
#include "se_config.pb.h"
#include "se_fork_ipc.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FieldDescriptorProto;

// Touching one message of every schema file links it in and registers it
// with the generated pool, so that lookups by name below can find it.
const DescriptorPool& pool() {
  // The initializer runs once, on the first call, and later calls go straight to the pool. Each
  // lookup by name in the tests must go through pool(), since a lookup in the generated pool made
  // earlier could miss a schema whose object file nothing else pulled in.
  static const bool linked = [] {
    // A new schema file needs one of its messages added here, unless a listed file imports it.
    // Which message is taken does not matter, because registration works on whole files.
    const Descriptor* files[] = {
        se::ClientMessage::descriptor(),  se::MasterMessage::descriptor(),
        nv::ScanReport::descriptor(),     nv::Disk::descriptor(),
        nv::Call::descriptor(),           nv::SE2ConfigdMessage::descriptor(),
        nv::SEConfig::descriptor(),       nv::SEAppInfo::descriptor(),
        nv::SEAppStat::descriptor(),      nv::AppExeInfo::descriptor(),
    };
    // Reading the array gives the descriptor calls a result that is used. The value itself means
    // nothing to the callers.
    return files[0] != nullptr;
  }();
  (void)linked;
  // The pool belongs to protobuf and lasts as long as the process, so descriptors taken from it
  // are plain pointers that nobody frees.
  return *DescriptorPool::generated_pool();
}

// Takes a full name with package and outer message, such as nv.PartedScanReport.Packer. An unknown
// name is recorded as a failure but still returns null, because gtest's ASSERT macros can only
// leave functions returning void. A caller that goes on to use the result has to stop on null
// itself.
const Descriptor* message(const char* name) {
  const auto* d = pool().FindMessageTypeByName(name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

// Null means either that the message is unknown or that it has no field with this number. Only the
// first has already been recorded as a failure, by message().
const FieldDescriptor* field(const char* message_name, int number) {
  const auto* d = message(message_name);
  return d ? d->FindFieldByNumber(number) : nullptr;
}

// The field's type as written in the schema: scalar keyword or full name.
std::string type_of(const FieldDescriptor* f) {
  // The order matters: a message or enum field would give just "message" or "enum" from
  // type_name(). For scalars that call keeps the encodings apart, so int32 (nv.SeekFromStart,
  // field 2) and sint32 (nv.SeekFromCurr, field 2) differ here, though both are the same C++ type.
  if (f->message_type()) return f->message_type()->full_name();
  if (f->enum_type()) return f->enum_type()->full_name();
  return f->type_name();
}

// The declared default as written in the schema; empty when none is declared.
std::string default_of(const FieldDescriptor* f) {
  // The descriptor's own default accessors return zero or false when nothing was declared, which
  // would hide the difference. The proto form keeps it: exec_container_max_size declares 0 and
  // gives "0", while watchdog_interval declares nothing and gives "". An enum default comes out as
  // the value's name, such as MEDIUM.
  FieldDescriptorProto proto;
  f->CopyTo(&proto);
  return proto.default_value();
}

constexpr auto kOptional = FieldDescriptor::LABEL_OPTIONAL;
// A required field is part of the contract in both directions: a protobuf parser rejects a message
// that lacks it, so changing this label can cut off a peer built from the other schema.
constexpr auto kRequired = FieldDescriptor::LABEL_REQUIRED;
constexpr auto kRepeated = FieldDescriptor::LABEL_REPEATED;

// The member defaults let a row for an absent field stop after the null name. What they fill in is
// then never compared.
struct field_fact {
  const char* message;
  // The number identifies the field in the binary encoding; the name does not travel there.
  int number;
  const char* name;  // nullptr: the message has no field with that number
  FieldDescriptor::Label label = kOptional;
  const char* type = "";
  const char* default_value = "";
};

// Checks chosen fields, not whole messages: a field added under a number not listed here passes
// unnoticed. A row with a null name keeps its number free, so giving that number to a new field
// fails.
TEST(Schema, Fields) {
  // Defaults are compared as text, so numbers must be written in plain decimal:
  // 18446744073709551615 is the largest uint64, that is, no limit below the type's own.
  const field_fact facts[] = {
      // se_client_ipc
      {"se.ClientMessage", 1, "tag", kRequired, "se.ClientMessage.ClientMessageTag", ""},
      {"se.ClientMessage", 5, "priority", kOptional, "se.Priority", "MEDIUM"},
      {"se.ClientMessage", 6, "shell_message", kOptional, "nv.ShellToEngine", ""},
      {"se.ServerMessage", 3, nullptr},
      {"se.ServerMessage", 5, "scan_info", kOptional, "se.ScanFileInfo", ""},
      {"se.ServerMessage", 6, "info", kOptional, "nv.SEAppInfo", ""},
      {"se.ScanFileRequest", 1, "path", kRequired, "string", ""},
      {"se.ScanFileRequest", 4, "heuristic_analysis", kOptional, "bool", "true"},
      {"se.ScanFileRequest", 9, "max_compression_ratio", kOptional, "uint32", "500"},
      {"se.ScanFileRequest", 10, "max_size_to_extract", kOptional, "uint64",
       "18446744073709551615"},
      {"se.ScanFileRequest", 24, "report_fork_pid", kOptional, "bool", "false"},
      {"se.ScanBootRequest", 2, "disks", kRepeated, "nv.Disk", ""},
      {"se.ScanBootRequest", 5, "heuristic_analysis", kOptional, "bool", "true"},
      // disk, scan_report
      {"nv.Disk", 8, "partitions", kRepeated, "nv.Partition", ""},
      {"nv.Disk", 9, "sector_size", kOptional, "uint32", "512"},
      {"nv.Partition", 2, "offset", kRequired, "uint64", ""},
      {"nv.ScanReport", 1, "object", kRequired, "bytes", ""},
      {"nv.ScanReport", 7, "error", kOptional, "nv.ScanError", ""},
      {"nv.ScanReport", 20, "item", kRepeated, "nv.ScanReport", ""},
      {"nv.ScanReport", 50, "packer_type", kRepeated, "uint32", ""},
      {"nv.ScanReport", 80, "fork_pid", kOptional, "uint32", ""},
      {"nv.Virus", 1, "type", kRequired, "nv.VirusType", ""},
      // se_fork_ipc
      {"se.MasterMessage", 4, "config", kOptional, "nv.SEConfig", ""},
      {"se.MasterMessage", 7, "callbacks", kOptional, "nv.SupportedCallbacks", ""},
      {"se.ForkMessage", 2, "scan_info", kOptional, "se.ScanFileInfo", ""},
      {"se.ForkMessage", 6, "final", kOptional, "bool", ""},
      {"se.ForkMessage", 8, "parted_scan_report", kRepeated, "nv.PartedScanReport", ""},
      // remote_engine
      {"nv.StartSession", 3, "priority", kOptional, "sint32", ""},
      {"nv.UpdateSession", 1, nullptr},
      {"nv.ScanOptions", 11, "exec_container_max_size", kOptional, "uint64", "0"},
      {"nv.ScanOptions", 12, "max_archive_size", kOptional, "uint64", "18446744073709551615"},
      {"nv.ScanOptions", 30, "archive_limit", kRepeated, "nv.ArchiveLimit", ""},
      {"nv.PartedScanReport", 8, "error", kOptional, "uint32", ""},
      {"nv.PartedScanReport.Packer", 10, "name", kRequired, "string", ""},
      {"nv.PartedScanReport.Archive", 1, "type", kRequired, "nv.ArchiveType", ""},
      {"nv.CallResult", 500, "return_value", kRequired, "uint32", ""},
      {"nv.CallbackResult", 500, "return_value", kRequired, "uint32", ""},
      {"nv.ScanBootLba", 8, "boot_type", kRequired, "sint32", ""},
      {"nv.ScanBootLba", 10, "lbaoffset_high", kRequired, "uint32", ""},
      {"nv.ScanSparseFileParted", 4, "scan_options", kOptional, "nv.ScanOptions", ""},
      {"nv.SeekFromStart", 2, "offset", kRequired, "int32", ""},
      {"nv.SeekFromCurr", 2, "offset", kRequired, "sint32", ""},
      {"nv.GetIfsResult", 1, nullptr},
      {"nv.GetIfsResult", 2, "addr_name", kRequired, "uint32", ""},
      {"nv.CallNvshieldex", 2, "data", kOptional, "bytes", ""},
      {"nv.RegionFaultResult", 1, "swapped_in_region", kRepeated, "nv.Region", ""},
      // configd_se_ipc, se_config, se_appinfo, se_appstat, application
      {"nv.SE2ConfigdMessage", 3, nullptr},
      {"nv.SE2ConfigdMessage", 5, "stat", kOptional, "nv.SEAppStat", ""},
      {"nv.Configd2SEMessage", 4, "config", kOptional, "nv.SEConfig", ""},
      {"nv.SEConfig", 100, "watchdog_interval", kOptional, "uint32", ""},
      {"nv.SEConfig", 1000, "actual_log", kOptional, "nv.Log", ""},
      {"nv.SEConfig", 1005, "start", kOptional, "bool", ""},
      {"nv.SEVirusBase", 6, "load_result", kRequired, "nv.ErrorCode", ""},
      {"nv.SEVirusBase", 9, "sha1", kOptional, "bytes", ""},
      {"nv.SEAppStat", 3, "nclients", kRequired, "nv.SEClientStat", ""},
      {"nv.SEQueueStat", 1, nullptr},
      {"nv.SEQueueStat", 2, "queue", kRequired, "nv.SEQueueStat.Queue", ""},
      {"nv.SEQueueStat", 4, "in", kRequired, "uint64", ""},
      {"nv.SEError", 1, "code", kRequired, "nv.ScanError", ""},
      {"nv.AppInfo", 1103, "exit_code", kOptional, "nv.ErrorCode", ""},
      {"nv.AppExeInfo", 6, "exe_owner", kOptional, "bytes", ""},
  };
  for (const auto& fact : facts) {
    // All rows fail on the same source lines, so the trace, for example "nv.Disk #9", is what
    // tells them apart.
    SCOPED_TRACE(testing::Message() << fact.message << " #" << fact.number);
    const auto* f = field(fact.message, fact.number);
    if (!fact.name) {
      // A misspelt message name would satisfy this line too, as field() then returns null as well;
      // the check inside message() is what makes such a row fail.
      EXPECT_EQ(f, nullptr);
      continue;
    }
    // The lines below dereference f. A missing field ends the whole test here, so the rows after
    // it are not checked in that run.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), fact.name);
    EXPECT_EQ(f->label(), fact.label);
    EXPECT_EQ(type_of(f), fact.type);
    EXPECT_EQ(default_of(f), fact.default_value);
  }
}

// Collects a oneof's alternatives as number and name pairs, so two alternatives are equal only if
// both parts agree. Being a set, the result does not depend on the order of declaration. The
// descriptor must not be null.
std::set<std::pair<int, std::string>> members(const Descriptor* d, const char* oneof_name) {
  std::set<std::pair<int, std::string>> out;
  const auto* oneof = d->FindOneofByName(oneof_name);
  EXPECT_NE(oneof, nullptr) << d->full_name() << "." << oneof_name;
  // An unknown oneof has been recorded as a failure by now; testing the pointer first in the
  // condition then leaves the set empty instead of dereferencing null.
  for (int i = 0; oneof && i < oneof->field_count(); ++i) {
    out.emplace(oneof->field(i)->number(), oneof->field(i)->name());
  }
  return out;
}

// Drops the names for tables that list numbers only. Nothing is merged by this, since field
// numbers are unique within a message.
std::set<int> numbers(const std::set<std::pair<int, std::string>>& fields) {
  std::set<int> out;
  for (const auto& f : fields) out.insert(f.first);
  return out;
}

// Unlike the field table, these rows are exhaustive: an alternative added to or removed from a
// listed oneof fails until its row is changed.
TEST(Schema, Oneofs) {
  struct oneof_fact {
    const char* message;
    const char* oneof;
    std::set<int> numbers;
  };
  const oneof_fact facts[] = {
      {"nv.ShellToEngine", "kind", {5, 6, 7, 8, 20}},
      {"nv.EngineToShell", "kind", {6, 7, 9, 10, 20}},
      {"nv.Call", "call", {4, 5, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18, 21, 100, 101}},
      {"nv.CallResult", "result", {11, 13, 14, 18, 100, 101}},
      {"nv.CallbackResult",
       "result",
       {6, 17, 22, 24, 27, 37, 39, 40, 41, 43, 46, 56, 58, 60, 100}},
  };
  for (const auto& fact : facts) {
    SCOPED_TRACE(testing::Message() << fact.message << "." << fact.oneof);
    const auto* d = message(fact.message);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(numbers(members(d, fact.oneof)), fact.numbers);
    // A second oneof in the message would escape the comparison above, which looks at one by name.
    EXPECT_EQ(d->oneof_decl_count(), 1);
  }
}

// A result alternative has the number and name of the request it answers, and
// a client's flag of a callback the number and name of the callback.
TEST(Schema, AlternativesMatchTheirRequests) {
  // Both sets serve as references for the lookups below, which compare number and name together: a
  // result with the right number under another name is not found.
  const auto calls = members(message("nv.Call"), "call");
  const auto callbacks = members(message("nv.Callback"), "callback");
  // The later checks are relative to this set, so its size is fixed here; otherwise a callback
  // removed together with its flag and result would go unnoticed.
  EXPECT_EQ(callbacks.size(), 56u);
  // The check runs one way only. A call may have no result alternative: nv.Call has 15
  // alternatives and nv.CallResult 6.
  for (const auto& alternative : members(message("nv.CallResult"), "result")) {
    EXPECT_TRUE(calls.count(alternative)) << alternative.second;
  }
  for (const auto& alternative : members(message("nv.CallbackResult"), "result")) {
    EXPECT_TRUE(callbacks.count(alternative)) << alternative.second;
  }

  // Gathered in the same pair form as members() returns, so that the two sets can be compared
  // directly.
  std::set<std::pair<int, std::string>> flags;
  const auto* supported = message("nv.SupportedCallbacks");
  for (int i = 0; i < supported->field_count(); ++i) {
    const auto* f = supported->field(i);
    // Label and type are checked for each field of the message, so anything other than an optional
    // bool added to it fails here.
    EXPECT_EQ(f->label(), kOptional) << f->name();
    EXPECT_EQ(f->type(), FieldDescriptor::TYPE_BOOL) << f->name();
    flags.emplace(f->number(), f->name());
  }
  auto expected = callbacks;
  // This flag is expected in addition to those derived from the callback oneof. Equality then
  // works both ways: a new callback needs a flag, and a new flag needs a callback or a line like
  // this one.
  expected.emplace(62, "print_dump");
  EXPECT_EQ(flags, expected);
}

TEST(Schema, Extensions) {
  struct extension_fact {
    const char* name;
    const char* extendee;
    int number;
    const char* type;
  };
  // Three rows share number 2 without conflict, because extension numbers need to be unique only
  // within the message they extend.
  const extension_fact facts[] = {
      {"nv.se_config", "nv.AppConfig", 2, "nv.SEConfig"},
      {"nv.se_info", "nv.AppInfo", 2, "nv.SEAppInfo"},
      {"nv.se_stat", "nv.AppStat", 2, "nv.SEAppStat"},
      {"nv.lex", "google.protobuf.EnumValueOptions", 50001, "string"},
  };
  for (const auto& fact : facts) {
    SCOPED_TRACE(fact.name);
    const auto* f = pool().FindExtensionByName(fact.name);
    ASSERT_NE(f, nullptr);
    // For an extension, containing_type() is the message being extended, not the scope where the
    // extension was declared.
    EXPECT_EQ(f->containing_type()->full_name(), fact.extendee);
    EXPECT_EQ(f->number(), fact.number);
    EXPECT_EQ(f->label(), kOptional);
    EXPECT_EQ(type_of(f), fact.type);
  }
}

// The extension is usable on the wire, not only declared: a peer's AppConfig
// carrying our record reads back as it was.
TEST(Schema, ExtensionRoundTrip) {
  nv::AppConfig config;
  config.set_app(nv::APP_SCAN_ENGINE);
  config.MutableExtension(nv::se_config)->set_max_forks(3);
  nv::AppConfig back;
  ASSERT_TRUE(back.ParseFromString(config.SerializeAsString()));
  // A successful parse proves little, since protobuf accepts an extension it does not know and
  // keeps it among the unknown fields. Reading 3 back shows that the record was recognised and
  // decoded.
  EXPECT_EQ(back.GetExtension(nv::se_config).max_forks(), 3u);
}

TEST(Schema, ConfigAnnotations) {
  // Custom options are extensions of the descriptor's options message. GetExtension does not fail
  // for an option that was never set but returns its default, so each expectation is about the
  // effective value.
  const auto& options = nv::SEConfig::descriptor()->options();
  EXPECT_EQ(options.GetExtension(nv::app), nv::APP_SCAN_ENGINE);
  EXPECT_EQ(options.GetExtension(nv::ini_section), "ScanEngine");

  // The first of each pair is a field number of SEConfig: 100, for instance, is watchdog_interval,
  // which is marked as a time.
  const std::pair<int, nv::LexHint> hints[] = {
      {1, nv::HINT_NONE},    {3, nv::HINT_ABSPATH},   {4, nv::HINT_OPTTIME},
      {10, nv::HINT_ABSPATH}, {100, nv::HINT_TIME},   {101, nv::HINT_ONOFF},
      {102, nv::HINT_ONOFF}, {1001, nv::HINT_NONE},
  };
  for (const auto& [number, hint] : hints) {
    const auto* f = nv::SEConfig::descriptor()->FindFieldByNumber(number);
    ASSERT_NE(f, nullptr) << number;
    EXPECT_EQ(f->options().GetExtension(nv::hint), hint) << f->name();
  }
}

// Checks a value's number, its name and the text shown for it. In rows such as MEDIUM the last two
// are equal, so display_name() must give the plain name there, while SE_JOKE must give "Joke
// program".
TEST(Schema, EnumValues) {
  struct enum_fact {
    const char* type;
    int number;
    const char* name;  // nullptr: the enumeration has no value with that number
    const char* display;
  };
  const enum_fact facts[] = {
      {"se.Priority", 2, "MEDIUM", "MEDIUM"},
      {"se.ServerMessage.ServerMessageTag", 1, nullptr, ""},
      {"se.ServerMessage.ServerMessageTag", 6, "REMOTE_ENGINE_MESSAGE", "REMOTE_ENGINE_MESSAGE"},
      {"se.ForkMessage.ForkMessageTag", 6, "CALL_RESULT_PART", "CALL_RESULT_PART"},
      {"se.MasterMessage.MasterMessageTag", 5, "CALLBACK_RESULT", "CALLBACK_RESULT"},
      {"nv.ArchiveType", 3, "SE_CONTAINER", "Container"},
      {"nv.VirusType", 6, "SE_JOKE", "Joke program"},
      {"nv.ScanError", 5, "SE_NAME_TOO_LONG", "Path or filename is too long"},
      {"nv.ScanError", 35, "SE_REPORT_SIZE_LIMIT", "Report size limit reached"},
      {"nv.ScanError", 42, "SE_ENGINE_HANGUP", "Engine hang-up detected"},
      {"nv.ScanError", 45, nullptr, ""},
      {"nv.ScanError", 100, "SE_UNEXPECTED_ERROR", "Unexpected error"},
      {"nv.SEQueueStat.Queue", 3, "LOW", "LOW"},
      {"nv.SE2ConfigdMessage.MessageTag", 3, "MY_STAT_NOTIFICATION", "MY_STAT_NOTIFICATION"},
      {"nv.Configd2SEMessage.MessageTag", 1, "GET_CONFIG_RESPONSE", "GET_CONFIG_RESPONSE"},
      {"nv.Application", 1, "APP_CONFIGD", "ConfigD"},
      {"nv.Application", 2, "APP_SCAN_ENGINE", "ScanEngine"},
      {"nv.ErrorCode", 42, "EC_EMPTY_BASE", "Virus database is empty"},
  };
  for (const auto& fact : facts) {
    SCOPED_TRACE(testing::Message() << fact.type << " " << fact.number);
    const EnumDescriptor* type = pool().FindEnumTypeByName(fact.type);
    // Needed before the lookup by number, and it also keeps a misspelt type from passing as an
    // absent value.
    ASSERT_NE(type, nullptr);
    const auto* value = type->FindValueByNumber(fact.number);
    if (!fact.name) {
      // A gap such as nv.ScanError 45 is pinned: a new value placed there fails.
      EXPECT_EQ(value, nullptr);
      continue;
    }
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->name(), fact.name);
    EXPECT_EQ(nv::display_name(value), fact.display);
  }
}

// The counts are on purpose: a value lost or added in a long table shows here.
TEST(Schema, EnumSizes) {
  const std::pair<const char*, int> sizes[] = {
      {"nv.ScanError", 35},   {"nv.VirusType", 8},       {"se.ClientMessage.ClientMessageTag", 5},
      {"nv.Application", 36}, {"nv.Log.LogFacility", 11},
  };
  for (const auto& [name, count] : sizes) {
    const auto* type = pool().FindEnumTypeByName(name);
    ASSERT_NE(type, nullptr) << name;
    // This counts declared values, not the highest number: nv.ScanError has 35 although its
    // numbers reach 100. A second name for an existing number would count as well.
    EXPECT_EQ(type->value_count(), count) << name;
  }
}

}  // namespace
