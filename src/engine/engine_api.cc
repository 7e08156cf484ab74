/*
 * Turns typed engine operations into calls through a single dispatcher pointer. Opening stores the
 * loader, takes its entry point and calls that with a callback table; the pointer that comes back
 * serves the later operations, whose arguments are first widened to 64-bit slots. Unloading tells
 * the engine first, then clears the pointers and drops the loader, after which operations throw
 * until the next successful open. While tracing is on, the operations also format their arguments
 * or results as text and hand it to cb::deliver_trace.
 */
#include "engine/engine_api.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "common/error.h"
#include "engine/callback_report.h"
#include "engine/callbacks.h"

namespace nv {
namespace {

// Gives the environment block back to the engine arena on every way out of init_engine, including
// the throwing ones.
struct engine_deleter_t {
  void operator()(void* p) const noexcept { engine_free(p); }
};

// Pointers keep their full width. Everything else is cut to 32 bits and zero-extended, so an
// int32_t of -1 becomes 0xFFFFFFFF in the slot and not a sign-extended 64-bit value.
template <class T>
uint64_t slot(T value) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<uintptr_t>(value);
  else
    return static_cast<uint32_t>(value);
}

std::string hex(uint32_t value) {
  // The longest result is "0x" plus eight digits and the terminator, 11 bytes.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", value);
  return buffer;
}

// Stops at the first NUL or at size, whichever comes first, so a field filled to its last byte
// without a terminator is not read past its end.
std::string bounded_text(const char* text, size_t size) {
  return std::string(text, ::strnlen(text, size));
}

std::string item_text(const nv_archive_item_t* info) {
  if (info == nullptr) return "{null}";
  return "{name='" + bounded_text(info->name, sizeof info->name) +
         "' len=" + std::to_string(info->len) +
         " compressed=" + std::to_string(info->compressed_len) + "}";
}

// Values print as unsigned decimals, so a bootType of -1 appears as 4294967295.
std::string flag_text(const char* label, uint32_t value) { return label + std::to_string(value); }

}  // namespace

nv_archive_item_block_t new_archive_item_block() {
  void* block = engine_calloc(1, sizeof(nv_archive_item_t));
  if (block == nullptr) throw std::bad_alloc();
  return nv_archive_item_block_t(static_cast<nv_archive_item_t*>(block));
}

// Members are destroyed in reverse order of declaration, so loader_ goes before path_, whose text
// it still points to. Keep that order in the class.
nv_engine_api_t::~nv_engine_api_t() = default;

// Always makes the same 13-argument call: 0, the code and eleven slots. Slots without an argument
// are zero from the array initialisation; scan_boot, for example, passes eight values and leaves
// the last three 0.
template <class... Args>
uint32_t nv_engine_api_t::call(uint32_t code, Args... args) {
  static_assert(sizeof...(Args) <= 11);
  // Traced operations have already delivered their "->" line when this throws, so a trace can end
  // with a call that has no result.
  if (dispatcher_ == nullptr)
    throw make_system_error(engine_errc::scanner_not_ready, "engine call");
  uint64_t slots[11] = {slot(args)...};
  auto dispatcher = reinterpret_cast<nivex::Dispatcher>(dispatcher_);
  return dispatcher(0, code, slots[0], slots[1], slots[2], slots[3], slots[4], slots[5], slots[6],
                    slots[7], slots[8], slots[9], slots[10]);
}

// An empty argument string is shown as "void", as in "-> get_api_version: void".
void nv_engine_api_t::trace_before(const char* name, const std::string& arguments) const {
  cb::deliver_trace(std::string("-> ") + name + ": " + (arguments.empty() ? "void" : arguments));
}

// The "--" arrow marks operations that are traced only after the call, with no matching "->" line.
void nv_engine_api_t::trace_after(const char* name, const std::string& results,
                                  const char* arrow) const {
  cb::deliver_trace(std::string(arrow) + " " + name + ": " + results);
}

void nv_engine_api_t::open_engine(const std::string& path, io_mode_t io_mode) {
  // The string lives on the heap so that its c_str() stays the same when ownership moves to path_;
  // moving a short std::string by value could relocate its characters under the loader.
  auto kept_path = std::make_unique<std::string>(path);
  auto loader = create_engine_loader(kept_path->c_str());
  // Nothing has changed up to here, so a failure to create the loader leaves the previous state
  // intact. From here on the old pointers are void, because they lead into the replaced image.
  dispatcher_ = nullptr;
  entry_ = nullptr;
  // The old loader is destroyed by this assignment while its own path is still alive; swapping
  // this line with the next would leave it with a dangling pointer.
  loader_ = std::move(loader);
  path_ = std::move(kept_path);
  // If load() throws, entry_ stays null while loader_ is already set: the loader queries work, but
  // init_engine refuses.
  entry_ = loader_->load();
  init_engine(io_mode);
}

// Can be repeated on a loaded engine to switch tables, since entry_ is kept from open_engine.
void nv_engine_api_t::init_engine(io_mode_t io_mode) {
  if (entry_ == nullptr) throw make_system_error(engine_errc::scanner_not_ready, "init_engine");
  nv_selected_table_t selected = select_callback_table(io_mode);
  // A mode without a table is refused before dispatcher_ is touched, so an engine that was already
  // initialised still answers.
  if (selected.table == nullptr) throw_errno(EINVAL, "init_engine");
  // The block comes from the engine arena, like other memory passed to the engine, and is freed
  // when this method returns.
  std::unique_ptr<void, engine_deleter_t> block(engine_malloc(sizeof(nivex::EnvironmentBlock)));
  if (!block) throw std::bad_alloc();
  auto* environment = static_cast<nivex::EnvironmentBlock*>(block.get());
  *environment = {7, 600, 0};
  if (trace_)
    trace_before("init_engine", "env={host=" + std::to_string(environment->host_system) +
                                    " shell=" + std::to_string(environment->shell_version) +
                                    " os=" + std::to_string(environment->os_type) + "}");
  auto init = reinterpret_cast<nivex::InitDll>(entry_);
  // The result is stored before it is checked. A failed repeat therefore loses the earlier
  // dispatcher, and ready() turns false.
  dispatcher_ = reinterpret_cast<void*>(init(selected.table, selected.count, environment, 0));
  if (trace_) trace_after("init_engine", "rc=" + cb::pointer_text(dispatcher_));
  if (dispatcher_ == nullptr) throw make_system_error(engine_errc::init_error, "init_engine");
}

void nv_engine_api_t::unload_engine() {
  // Without a dispatcher, for instance after a failed initialisation, the engine is not called but
  // the loader is still unloaded below. A second unload finds nothing to do.
  if (dispatcher_ != nullptr) {
    if (trace_) trace_before("unload_engine", "");
    uint32_t rc = call(nivex::kUnloadEngine);
    if (trace_) trace_after("unload_engine", "rc=" + hex(rc));
    if (rc == nivex::kFailure)
      throw make_system_error(engine_errc::dll_unload_error, "unload_engine");
  }
  dispatcher_ = nullptr;
  entry_ = nullptr;
  if (loader_) {
    loader_->unload();
    // The loader goes before the path it points to.
    loader_.reset();
    path_.reset();
  }
}

std::string nv_engine_api_t::loader_version() {
  // Needs only a loader, not a dispatcher, so the version can be read even when initialisation
  // failed.
  if (!loader_) throw make_system_error(engine_errc::scanner_not_ready, "loader_version");
  return loader_->version();
}

int nv_engine_api_t::needs_engine_reload() const {
  if (!loader_) throw make_system_error(engine_errc::scanner_not_ready, "needs_engine_reload");
  return loader_->needs_engine_reload();
}

void nv_engine_api_t::set_trace(bool flag) noexcept {
  trace_ = flag;
  set_callback_trace(flag);
}

// The plain operations: traced before and after, with "rc=0x..".
#define NV_TRACED_CALL(name, arguments, ...)        \
  do {                                              \
    if (trace_) trace_before(name, arguments);      \
    uint32_t rc = call(__VA_ARGS__);                \
    if (trace_) trace_after(name, "rc=" + hex(rc)); \
    return rc;                                      \
  } while (0)

uint32_t nv_engine_api_t::load_base(const char* path) {
  // Written out instead of using the macro because the result is traced as a signed decimal:
  // 0xFFFFFFFF shows as -1.
  if (trace_) trace_before("load_base", std::string("path=") + std::string(cb::engine_text(path)));
  uint32_t rc = call(nivex::kLoadBase, path);
  if (trace_) trace_after("load_base", "rc=" + std::to_string(static_cast<int32_t>(rc)));
  return rc;
}

// The macro contains the return statement. Its argument text is an expression that is evaluated
// only while trace_ is set, so untraced calls build no strings.
uint32_t nv_engine_api_t::end_load_bases() {
  NV_TRACED_CALL("end_load_bases", "", nivex::kEndLoadBases);
}

uint32_t nv_engine_api_t::unload_bases() {
  NV_TRACED_CALL("unload_bases", "", nivex::kUnloadBases);
}

uint32_t nv_engine_api_t::scan_file(uint32_t bCure, uint32_t bHeuristicAnalysis, const char* path,
                                    uint32_t size) {
  NV_TRACED_CALL("scan_file",
                 flag_text("bCure=", bCure) + " " +
                     flag_text("bHeuristicAnalysis=", bHeuristicAnalysis) +
                     " path=" + std::string(cb::engine_text(path)) + " " + flag_text("size=", size),
                 nivex::kScanFile, bCure, bHeuristicAnalysis, path, size);
}

uint32_t nv_engine_api_t::scan_boot(uint32_t bCureBoot, uint32_t bHeuristicAnalysis,
                                    const void* buffer, uint32_t drive, uint32_t head,
                                    uint32_t cylinder, uint32_t sector, int32_t bootType) {
  NV_TRACED_CALL(
      "scan_boot",
      flag_text("bCureBoot=", bCureBoot) + " " +
          flag_text("bHeuristicAnalysis=", bHeuristicAnalysis) + " " + flag_text("drive=", drive) +
          " " + flag_text("head=", head) + " " + flag_text("cylinder=", cylinder) + " " +
          flag_text("sector=", sector) + " " +
          flag_text("bootType=", static_cast<uint32_t>(bootType)),
      nivex::kScanBoot, bCureBoot, bHeuristicAnalysis, buffer, drive, head, cylinder, sector, bootType);
}

// Uses all eleven slots, so another parameter would need a larger array and limit in call(). The
// buffer contents are not traced, only their size.
uint32_t nv_engine_api_t::scan_boot_lba(uint32_t bCureBoot, uint32_t bHeuristicAnalysis,
                                        std::span<const uint8_t> buffer, uint32_t drive,
                                        uint32_t head, uint32_t cylinder, uint32_t sector,
                                        int32_t bootType, uint32_t lba_low, uint32_t lba_high) {
  auto size = static_cast<uint32_t>(buffer.size());
  NV_TRACED_CALL("scan_boot_lba",
                 flag_text("bCureBoot=", bCureBoot) + " " +
                     flag_text("bHeuristicAnalysis=", bHeuristicAnalysis) + " " +
                     flag_text("size=", size) + " " + flag_text("drive=", drive) + " " +
                     flag_text("head=", head) + " " + flag_text("cylinder=", cylinder) + " " +
                     flag_text("sector=", sector) + " " +
                     flag_text("bootType=", static_cast<uint32_t>(bootType)) + " " +
                     flag_text("lba_low=", lba_low) + " " + flag_text("lba_high=", lba_high),
                 nivex::kScanBootLba, bCureBoot, bHeuristicAnalysis, buffer.data(), size, drive,
                 head, cylinder, sector, bootType, lba_low, lba_high);
}

uint32_t nv_engine_api_t::unknown_virus_type() {
  uint32_t rc = call(nivex::kUnknownVirusType);
  if (trace_) trace_after("unknown_virus_type", "rc=" + hex(rc), "--");
  return rc;
}

uint32_t nv_engine_api_t::get_engine_version() {
  NV_TRACED_CALL("get_engine_version", "", nivex::kGetEngineVersion);
}

uint32_t nv_engine_api_t::last_archive_name(nv_engine_buffer_t& buffer) {
  // Shortens a longer buffer and pads a shorter one with zeros. Bytes already present are kept
  // until the engine overwrites them.
  buffer.resize(nivex::kArchiveNameBufferSize);
  uint32_t rc = call(nivex::kLastArchiveName, buffer.data());
  if (trace_)
    trace_after("last_archive_name",
                "rc=" + hex(rc) + " name=" + bounded_text(buffer.data(), buffer.size()), "--");
  return rc;
}

uint32_t nv_engine_api_t::open_archive(uint32_t bCheckArchive) {
  NV_TRACED_CALL("open_archive", flag_text("bCheckArchive=", bCheckArchive), nivex::kOpenArchive,
                 bCheckArchive);
}

// The item is filled by the engine, so only the size is traced beforehand and the item's contents
// afterwards.
uint32_t nv_engine_api_t::get_next_file_header(nv_archive_item_t* info, uint32_t size) {
  if (trace_) trace_before("get_next_file_header", flag_text("size=", size));
  uint32_t rc = call(nivex::kGetNextFileHeader, info, size);
  if (trace_) trace_after("get_next_file_header", "rc=" + hex(rc) + " info=" + item_text(info));
  return rc;
}

// The item is traced on both sides of the call, which shows what the engine changed in it.
uint32_t nv_engine_api_t::extract_and_test_next_file(nv_archive_item_t* info,
                                                     uint32_t bHeuristicAnalysis) {
  if (trace_)
    trace_before(
        "extract_and_test_next_file",
        "info=" + item_text(info) + " " + flag_text("bHeuristicAnalysis=", bHeuristicAnalysis));
  uint32_t rc = call(nivex::kExtractAndTestNextFile, info, bHeuristicAnalysis);
  if (trace_)
    trace_after("extract_and_test_next_file", "rc=" + hex(rc) + " info=" + item_text(info));
  return rc;
}

// The item text is built before the call, so the trace shows the item as the caller passed it.
uint32_t nv_engine_api_t::close_archive(nv_archive_item_t* info) {
  NV_TRACED_CALL("close_archive", "info=" + item_text(info), nivex::kCloseArchive, info);
}

uint32_t nv_engine_api_t::scan_memory(const void* memoryAddress) {
  NV_TRACED_CALL("scan_memory", "memoryAddress=" + cb::pointer_text(memoryAddress),
                 nivex::kScanMemory, memoryAddress);
}

uint32_t nv_engine_api_t::get_api_version() {
  NV_TRACED_CALL("get_api_version", "", nivex::kGetApiVersion);
}

std::pair<uint32_t, std::string> nv_engine_api_t::get_virus_info() {
  nv_engine_buffer_t buffer(nivex::kVirusInfoBufferSize, 0);
  uint32_t rc = call(nivex::kGetVirusInfo, buffer.data());
  // Copies the text into an ordinary string, since the arena buffer is freed on return. The result
  // is traced in decimal here, unlike the hex used elsewhere.
  std::string text = bounded_text(buffer.data(), buffer.size());
  if (trace_) trace_after("get_virus_info", "buffer=" + text + " rc=" + std::to_string(rc), "--");
  return {rc, std::move(text)};
}

// Shares one operation code with get_ext_info_nozero_memory; the first slot selects which value is
// asked for.
uint32_t nv_engine_api_t::get_ext_info_lasterror() {
  NV_TRACED_CALL("get_ext_info_lasterror", "", nivex::kGetExtInfo, nivex::kExtInfoLastError);
}

uint32_t nv_engine_api_t::get_ext_info_nozero_memory() {
  NV_TRACED_CALL("get_ext_info_nozero_memory", "", nivex::kGetExtInfo, nivex::kExtInfoNoZeroMemory);
}

#undef NV_TRACED_CALL

}  // namespace nv
