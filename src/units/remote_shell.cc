/*
 * Carries the engine's file, disk, memory, process and message requests to the client as protobuf
 * messages and brings the answers back. Apart from the two mapping calls, requests go through ask,
 * where a lambda fills the message. Methods that return just a number take return_value from the
 * answer as it is; those that also return data first pass expect_kind, then hand the data over,
 * mostly through copy_in, copy_text or store. The state kept between calls is sector_sizes_:
 * get_disk_info fills it and the sector reads and writes size their buffers from it, so it has to
 * run first for a drive whose sectors are not 512 bytes.
 */
#include "units/remote_shell.h"

#include <cstring>
#include <stdexcept>

#include "engine/forwarding_io.h"

namespace nv {
namespace {

using result_case_t = nv::CallbackResult::ResultCase;

// Names and texts from the engine go up to their terminating zero.
std::string text(const char* value) { return value != nullptr ? std::string(value) : std::string(); }

// Unlike text, this keeps embedded zero bytes, since the length comes from size. A null pointer
// gives an empty string whatever size says, so a write with null data goes out with an empty
// buffer.
std::string bytes(const void* data, uint64_t size) {
  if (data == nullptr || size == 0) return {};
  return std::string(static_cast<const char*>(data), size);
}

// Reading a protobuf result member that is not set yields a default instance, so without this
// check an answer of the wrong kind would pass for empty data or zeros. Callers run it before they
// touch an output, so a throw leaves the engine's buffers as they were.
void expect_kind(const nv::CallbackResult& result, result_case_t kind, const char* operation) {
  if (result.result_case() != kind)
    throw std::runtime_error(std::string(operation) + ": Bad CallbackResult");
}

// Copies the client's data into an engine buffer that holds limit bytes.
void copy_in(const std::string& data, void* buffer, uint64_t limit) {
  // Tested before the copy, so an oversized answer writes nothing: with a limit of 512, 512 bytes
  // pass and 513 throw.
  if (data.size() > limit)
    throw std::runtime_error("Too much data received: " + std::to_string(data.size()));
  // A shorter answer fills the front of the buffer and leaves the remainder unchanged. A null
  // buffer drops the data without an error.
  if (!data.empty() && buffer != nullptr) std::memcpy(buffer, data.data(), data.size());
}

// A text into an engine buffer of capacity bytes, zero-terminated.
void copy_text(const std::string& data, char* buffer, size_t capacity) {
  // One byte must remain for the terminator, hence >= here where copy_in has >. With a capacity of
  // 260, 259 characters fit and 260 throw.
  if (data.size() >= capacity)
    throw std::runtime_error("Too much data received: " + std::to_string(data.size()));
  // Comes after the length test, so a text that is too long throws even when there is no buffer to
  // fill.
  if (buffer == nullptr) return;
  std::memcpy(buffer, data.data(), data.size());
  buffer[data.size()] = '\0';
}

// Output pointers are optional, and a null one skips just that value. T is deduced from both
// arguments, so the value must already have the pointer's type; get_file_date_time casts for this
// reason.
template <class T>
void store(T* out, T value) {
  if (out != nullptr) *out = value;
}

// The engine's buffers behind these callbacks.
constexpr size_t kTempNameCapacity = 4096;
// Both name capacities count the terminating zero, so a temporary name may have 4095 bytes and a
// process name 259.
constexpr size_t kProcNameCapacity = 260;
// call_nvshield gets no size from the engine, so this one length serves both directions: that many
// bytes are read from a non-null buffer, and at most that many are written back.
constexpr uint64_t kNvshieldData = 65535;
constexpr uint32_t kDefaultSectorSize = 512;

}  // namespace

nv_remote_shell_t::nv_remote_shell_t(delegate_t& delegate, const nv::SupportedCallbacks& supported)
    : delegate_(delegate), supported_(supported) {
  // Registration comes last, when the members are initialized, so a callback that arrives through
  // the handler finds a usable object.
  set_callback_handler(this);
}

// The registration is cleared before the members are destroyed, so the forwarding callbacks are
// not left with a pointer to a dead shell.
nv_remote_shell_t::~nv_remote_shell_t() { set_callback_handler(nullptr); }

// fill runs before this returns, so the lambdas can capture the engine's arguments by reference.
// What the delegate throws passes through to the caller.
template <class Fill>
nv::CallbackResult nv_remote_shell_t::ask(bool declared, const char* operation, Fill&& fill) {
  // Refusing before fill runs means that the engine's buffers are not even read for an operation
  // the client lacks.
  if (!declared) throw std::runtime_error(std::string(operation) + ": Not supported by client");
  nv::Callback callback;
  fill(callback);
  return delegate_.send_callback(callback);
}

// Uses find because operator[] would insert a 0 for an unknown drive, and a sector size of 0 would
// make the limit of every transfer on it 0.
uint32_t nv_remote_shell_t::sector_size(uint32_t drive) const {
  auto known = sector_sizes_.find(drive);
  return known != sector_sizes_.end() ? known->second : kDefaultSectorSize;
}

// A null name reaches the client as an empty string, because text maps null to empty.
uint32_t nv_remote_shell_t::create_file(const char* name) {
  return ask(supported_.create_file(), "create_file", [&](nv::Callback& c) {
           c.mutable_create_file()->set_file(text(name));
         }).return_value();
}

uint32_t nv_remote_shell_t::open_file(const char* name, uint32_t mode) {
  return ask(supported_.open_file(), "open_file", [&](nv::Callback& c) {
           // The first mutable_ call creates the submessage and marks it as present. Later calls
           // return the same one, so the fields set line by line add up in one request.
           c.mutable_open_file()->set_file(text(name));
           c.mutable_open_file()->set_mode(mode);
         }).return_value();
}

// No table of open files is kept on this side. The handle is forwarded as given, and closing it
// releases nothing here.
uint32_t nv_remote_shell_t::close_file(uint32_t handle) {
  return ask(supported_.close_file(), "close_file", [&](nv::Callback& c) {
           c.mutable_close_file()->set_file(handle);
         }).return_value();
}

// size is both the amount asked for and the limit for the answer. If the client returns 100 bytes
// for a request of 512, the first 100 bytes of buffer change, and the engine gets the client's
// return_value, not a count made here.
uint32_t nv_remote_shell_t::read_file(uint32_t handle, void* buffer, uint32_t size) {
  nv::CallbackResult result = ask(supported_.read_file(), "read_file", [&](nv::Callback& c) {
    c.mutable_read_file()->set_file(handle);
    c.mutable_read_file()->set_size(size);
  });
  expect_kind(result, nv::CallbackResult::kReadFile, "read_file");
  copy_in(result.read_file().buf(), buffer, size);
  return result.return_value();
}

uint32_t nv_remote_shell_t::write_file(uint32_t handle, const void* data, uint32_t size) {
  return ask(supported_.write_file(), "write_file", [&](nv::Callback& c) {
           c.mutable_write_file()->set_file(handle);
           // The bytes are copied into the message, and their count travels as the length of buf,
           // as no separate size field is set.
           c.mutable_write_file()->set_buf(bytes(data, size));
         }).return_value();
}

// No file position is tracked on this side, so even a seek costs a full exchange with the client.
uint32_t nv_remote_shell_t::seek_to_start(uint32_t handle) {
  return ask(supported_.seek_to_start(), "seek_to_start", [&](nv::Callback& c) {
           c.mutable_seek_to_start()->set_file(handle);
         }).return_value();
}

uint32_t nv_remote_shell_t::seek_to_end(uint32_t handle) {
  return ask(supported_.seek_to_end(), "seek_to_end", [&](nv::Callback& c) {
           c.mutable_seek_to_end()->set_file(handle);
         }).return_value();
}

// The signed offset is forwarded without a range check, as in the two relative seeks below.
uint32_t nv_remote_shell_t::seek_from_start(uint32_t handle, int32_t offset) {
  return ask(supported_.seek_from_start(), "seek_from_start", [&](nv::Callback& c) {
           c.mutable_seek_from_start()->set_file(handle);
           c.mutable_seek_from_start()->set_offset(offset);
         }).return_value();
}

uint32_t nv_remote_shell_t::seek_from_curr(uint32_t handle, int32_t offset) {
  return ask(supported_.seek_from_curr(), "seek_from_curr", [&](nv::Callback& c) {
           c.mutable_seek_from_curr()->set_file(handle);
           c.mutable_seek_from_curr()->set_offset(offset);
         }).return_value();
}

uint32_t nv_remote_shell_t::seek_from_end(uint32_t handle, int32_t offset) {
  return ask(supported_.seek_from_end(), "seek_from_end", [&](nv::Callback& c) {
           c.mutable_seek_from_end()->set_file(handle);
           c.mutable_seek_from_end()->set_offset(offset);
         }).return_value();
}

// The size travels as the return value itself, so there is no result message whose kind would need
// a check.
uint32_t nv_remote_shell_t::get_file_size(uint32_t handle) {
  return ask(supported_.get_file_size(), "get_file_size", [&](nv::Callback& c) {
           c.mutable_get_file_size()->set_file(handle);
         }).return_value();
}

uint32_t nv_remote_shell_t::rename_file(const char* from, const char* to) {
  return ask(supported_.rename_file(), "rename_file", [&](nv::Callback& c) {
           c.mutable_rename_file()->set_src_file(text(from));
           c.mutable_rename_file()->set_dest_file(text(to));
         }).return_value();
}

uint32_t nv_remote_shell_t::set_file_size(uint32_t handle, uint32_t size) {
  return ask(supported_.set_file_size(), "set_file_size", [&](nv::Callback& c) {
           c.mutable_set_file_size()->set_file(handle);
           c.mutable_set_file_size()->set_size(size);
         }).return_value();
}

uint32_t nv_remote_shell_t::delete_file(const char* name) {
  return ask(supported_.delete_file(), "delete_file", [&](nv::Callback& c) {
           c.mutable_delete_file()->set_file(text(name));
         }).return_value();
}

// date and time are stored whenever the answer has the right kind, whatever its return_value is.
// The engine has to look at the return value to judge them.
uint32_t nv_remote_shell_t::get_file_date_time(uint32_t handle, uint16_t* date, uint16_t* time) {
  nv::CallbackResult result =
      ask(supported_.get_file_date_time(), "get_file_date_time",
          [&](nv::Callback& c) { c.mutable_get_file_date_time()->set_file(handle); });
  expect_kind(result, nv::CallbackResult::kGetFileDateTime, "get_file_date_time");
  // Protobuf has no 16-bit integers, so the wider field is cut to its low 16 bits: 0x12345 would
  // be stored as 0x2345.
  store(date, static_cast<uint16_t>(result.get_file_date_time().date()));
  store(time, static_cast<uint16_t>(result.get_file_date_time().time()));
  return result.return_value();
}

uint32_t nv_remote_shell_t::set_file_date_time(uint32_t handle, uint16_t date, uint16_t time) {
  return ask(supported_.set_file_date_time(), "set_file_date_time", [&](nv::Callback& c) {
           c.mutable_set_file_date_time()->set_file(handle);
           c.mutable_set_file_date_time()->set_date(date);
           c.mutable_set_file_date_time()->set_time(time);
         }).return_value();
}

// The attributes come back as the return value, so the caller has no output pointer to pass.
uint32_t nv_remote_shell_t::get_file_attrib(const char* name) {
  return ask(supported_.get_file_attrib(), "get_file_attrib", [&](nv::Callback& c) {
           c.mutable_get_file_attrib()->set_file(text(name));
         }).return_value();
}

uint32_t nv_remote_shell_t::set_file_attrib(const char* name, uint32_t attributes) {
  return ask(supported_.set_file_attrib(), "set_file_attrib", [&](nv::Callback& c) {
           c.mutable_set_file_attrib()->set_file(text(name));
           c.mutable_set_file_attrib()->set_attr(attributes);
         }).return_value();
}

// Just the sector count is sent and no data moves, so the drive's sector size plays no part here.
uint32_t nv_remote_shell_t::verify_sect(uint32_t drive, uint32_t head, uint32_t cylinder,
                                        uint32_t sector, uint32_t count) {
  return ask(supported_.verify_sect(), "verify_sect", [&](nv::Callback& c) {
           nv::VerifySectors* v = c.mutable_verify_sect();
           v->set_drive_id(drive);
           v->set_head(head);
           v->set_cylinder(cylinder);
           v->set_sector(sector);
           v->set_number(count);
         }).return_value();
}

// buffer must hold count sectors of the size that sector_size reports for the drive, because that
// product is the limit for the copy.
uint32_t nv_remote_shell_t::read_sect(uint32_t drive, uint32_t head, uint32_t cylinder,
                                      uint32_t sector, uint32_t count, void* buffer) {
  nv::CallbackResult result = ask(supported_.read_sect(), "read_sect", [&](nv::Callback& c) {
    nv::ReadPhysSector* r = c.mutable_read_sect();
    r->set_drive_id(drive);
    r->set_head(head);
    r->set_cylinder(cylinder);
    r->set_sector(sector);
    r->set_number(count);
  });
  expect_kind(result, nv::CallbackResult::kReadSect, "read_sect");
  // Widened to 64 bits before multiplying: 4 sectors of 512 bytes give 2048, but 8388608 sectors
  // give 4294967296, which would wrap to 0 in 32 bits.
  copy_in(result.read_sect().buf(), buffer, uint64_t{count} * sector_size(drive));
  return result.return_value();
}

uint32_t nv_remote_shell_t::write_sect(uint32_t drive, uint32_t head, uint32_t cylinder,
                                       uint32_t sector, uint32_t count, const void* data) {
  return ask(supported_.write_sect(), "write_sect", [&](nv::Callback& c) {
           nv::WritePhysSector* w = c.mutable_write_sect();
           w->set_drive_id(drive);
           w->set_head(head);
           w->set_cylinder(cylinder);
           w->set_sector(sector);
           w->set_number(count);
           // Reads count times the sector size from data, so data must hold that much. For 3
           // sectors this takes 12288 bytes if get_disk_info recorded 4096 for the drive, and 1536
           // bytes if nothing was recorded.
           w->set_buf(bytes(data, uint64_t{count} * sector_size(drive)));
         }).return_value();
}

// Besides answering the engine, this sets the sector size that later reads and writes of the drive
// use. The sector_size parameter hides the method of the same name in this body.
uint32_t nv_remote_shell_t::get_disk_info(uint32_t drive, uint32_t* heads, uint32_t* cylinders,
                                          uint32_t* sectors, uint32_t* sector_size) {
  nv::CallbackResult result = ask(supported_.get_disk_info(), "get_disk_info", [&](nv::Callback& c) {
    c.mutable_get_disk_info()->set_drive_id(drive);
  });
  expect_kind(result, nv::CallbackResult::kGetDiskInfo, "get_disk_info");
  const nv::GetDiskInfoResult& info = result.get_disk_info();
  store(heads, info.heads());
  store(cylinders, info.cylinders());
  store(sectors, info.sectors());
  store(sector_size, info.sector_size());
  // Recorded even when the engine passed a null sector_size pointer, and whatever return_value is.
  // A repeated call replaces the earlier value.
  sector_sizes_[drive] = info.sector_size();
  return result.return_value();
}

uint32_t nv_remote_shell_t::get_hdd_num() {
  return ask(supported_.get_hdd_num(), "get_hdd_num", [](nv::Callback& c) {
           // A request without arguments still needs this bare mutable_ call. It marks the
           // submessage as present; without it the Callback would go out with no operation in it.
           c.mutable_get_hdd_num();
         }).return_value();
}

uint32_t nv_remote_shell_t::get_fdd_num() {
  return ask(supported_.get_fdd_num(), "get_fdd_num", [](nv::Callback& c) {
           c.mutable_get_fdd_num();
         }).return_value();
}

// The engine passes no capacity, so name_buffer must either be null or hold kTempNameCapacity
// bytes.
uint32_t nv_remote_shell_t::open_tmp_file(char* name_buffer) {
  nv::CallbackResult result = ask(supported_.open_tmp_file(), "open_tmp_file",
                                  [](nv::Callback& c) { c.mutable_open_tmp_file(); });
  expect_kind(result, nv::CallbackResult::kOpenTmpFile, "open_tmp_file");
  copy_text(result.open_tmp_file().file(), name_buffer, kTempNameCapacity);
  return result.return_value();
}

uint32_t nv_remote_shell_t::print_packer(const char* name, uint32_t code) {
  return ask(supported_.print_packer(), "print_packer", [&](nv::Callback& c) {
           c.mutable_print_packer()->set_packer_name(text(name));
           c.mutable_print_packer()->set_packer_type(code);
         }).return_value();
}

// The client's answer becomes the engine's return value, so even a report like this one waits for
// a reply.
uint32_t nv_remote_shell_t::print_virus(const char* name, uint32_t type) {
  return ask(supported_.print_virus(), "print_virus", [&](nv::Callback& c) {
           c.mutable_print_virus()->set_name(text(name));
           c.mutable_print_virus()->set_type(type);
         }).return_value();
}

uint32_t nv_remote_shell_t::prompt_on(uint32_t prompt) {
  return ask(supported_.prompt_on(), "prompt_on", [&](nv::Callback& c) {
           c.mutable_prompt_on()->set_prompt(prompt);
         }).return_value();
}

uint32_t nv_remote_shell_t::open_win(const char* message) {
  return ask(supported_.open_win(), "open_win", [&](nv::Callback& c) {
           c.mutable_open_win()->set_msg(text(message));
         }).return_value();
}

uint32_t nv_remote_shell_t::close_win() {
  return ask(supported_.close_win(), "close_win", [](nv::Callback& c) {
           c.mutable_close_win();
         }).return_value();
}

// offset and segment stay separate fields; they are not combined into one address here.
uint32_t nv_remote_shell_t::mem_vir(const char* name, uint32_t offset, uint32_t segment) {
  return ask(supported_.mem_vir(), "mem_vir", [&](nv::Callback& c) {
           c.mutable_mem_vir()->set_name(text(name));
           c.mutable_mem_vir()->set_offset(offset);
           c.mutable_mem_vir()->set_segment(segment);
         }).return_value();
}

uint32_t nv_remote_shell_t::mem_grade() {
  return ask(supported_.mem_grade(), "mem_grade", [](nv::Callback& c) {
           c.mutable_mem_grade();
         }).return_value();
}

// source is sent as a plain number and not dereferenced here. The local memory this touches is
// buffer, which must hold size bytes unless it is null.
uint32_t nv_remote_shell_t::read_mem(uint32_t source, void* buffer, uint32_t size,
                                     uint32_t vm_number) {
  nv::CallbackResult result = ask(supported_.read_mem(), "read_mem", [&](nv::Callback& c) {
    c.mutable_read_mem()->set_src(source);
    c.mutable_read_mem()->set_size(size);
    c.mutable_read_mem()->set_vm_number(vm_number);
  });
  expect_kind(result, nv::CallbackResult::kReadMem, "read_mem");
  copy_in(result.read_mem().data(), buffer, size);
  return result.return_value();
}

// data is a local pointer, while destination is just a number for the client. size is used to copy
// data and is not sent as a field of its own.
uint32_t nv_remote_shell_t::write_mem(const void* data, uint32_t destination, uint32_t size,
                                      uint32_t vm_number) {
  return ask(supported_.write_mem(), "write_mem", [&](nv::Callback& c) {
           c.mutable_write_mem()->set_data(bytes(data, size));
           c.mutable_write_mem()->set_dest(destination);
           c.mutable_write_mem()->set_vm_number(vm_number);
         }).return_value();
}

// The address goes out through the pointer and the client's status through the return value, so a
// null address still yields the status.
uint32_t nv_remote_shell_t::get_ifs(uint32_t number, uint32_t* address) {
  nv::CallbackResult result = ask(supported_.get_ifs(), "get_ifs", [&](nv::Callback& c) {
    c.mutable_get_ifs()->set_number(number);
  });
  expect_kind(result, nv::CallbackResult::kGetIfs, "get_ifs");
  store(address, result.get_ifs().addr_name());
  return result.return_value();
}

uint32_t nv_remote_shell_t::query_mem(uint32_t source, uint32_t number, uint32_t* base_address,
                                      uint32_t* length) {
  nv::CallbackResult result = ask(supported_.query_mem(), "query_mem", [&](nv::Callback& c) {
    c.mutable_query_mem()->set_src_addr(source);
    c.mutable_query_mem()->set_number(number);
  });
  expect_kind(result, nv::CallbackResult::kQueryMem, "query_mem");
  store(base_address, result.query_mem().base_address());
  store(length, result.query_mem().length());
  return result.return_value();
}

// Works like read_mem but names a process instead of a VM, and has its own support flag: a client
// may declare one and not the other.
uint32_t nv_remote_shell_t::read_proc_mem(uint32_t source, void* buffer, uint32_t size,
                                          uint32_t process_number) {
  nv::CallbackResult result = ask(supported_.read_proc_mem(), "read_proc_mem", [&](nv::Callback& c) {
    c.mutable_read_proc_mem()->set_src(source);
    c.mutable_read_proc_mem()->set_size(size);
    c.mutable_read_proc_mem()->set_proc_number(process_number);
  });
  expect_kind(result, nv::CallbackResult::kReadProcMem, "read_proc_mem");
  copy_in(result.read_proc_mem().data(), buffer, size);
  return result.return_value();
}

uint32_t nv_remote_shell_t::write_proc_mem(const void* data, uint32_t destination, uint32_t size,
                                           uint32_t process_number) {
  return ask(supported_.write_proc_mem(), "write_proc_mem", [&](nv::Callback& c) {
           c.mutable_write_proc_mem()->set_data(bytes(data, size));
           c.mutable_write_proc_mem()->set_dest(destination);
           c.mutable_write_proc_mem()->set_proc_number(process_number);
         }).return_value();
}

// The two outputs are stored independently, so passing null for one still delivers the other.
uint32_t nv_remote_shell_t::query_proc_mem(uint32_t source, uint32_t process,
                                           uint32_t* base_address, uint32_t* length) {
  nv::CallbackResult result =
      ask(supported_.query_proc_mem(), "query_proc_mem", [&](nv::Callback& c) {
        c.mutable_query_proc_mem()->set_src_addr(source);
        c.mutable_query_proc_mem()->set_proc(process);
      });
  expect_kind(result, nv::CallbackResult::kQueryProcMem, "query_proc_mem");
  store(base_address, result.query_proc_mem().base_address());
  store(length, result.query_proc_mem().length());
  return result.return_value();
}

uint32_t nv_remote_shell_t::init_proc() {
  return ask(supported_.init_proc(), "init_proc", [](nv::Callback& c) {
           c.mutable_init_proc();
         }).return_value();
}

uint32_t nv_remote_shell_t::close_proc() {
  return ask(supported_.close_proc(), "close_proc", [](nv::Callback& c) {
           c.mutable_close_proc();
         }).return_value();
}

// name_buffer comes without a size and must be null or hold kProcNameCapacity bytes.
uint32_t nv_remote_shell_t::get_proc_name(uint32_t process, char* name_buffer) {
  nv::CallbackResult result = ask(supported_.get_proc_name(), "get_proc_name", [&](nv::Callback& c) {
    c.mutable_get_proc_name()->set_proc(process);
  });
  expect_kind(result, nv::CallbackResult::kGetProcName, "get_proc_name");
  copy_text(result.get_proc_name().name(), name_buffer, kProcNameCapacity);
  return result.return_value();
}

uint32_t nv_remote_shell_t::print_proc_name(const char* name) {
  return ask(supported_.print_proc_name(), "print_proc_name", [&](nv::Callback& c) {
           c.mutable_print_proc_name()->set_name(text(name));
         }).return_value();
}

uint32_t nv_remote_shell_t::end_proc_name(const char* name) {
  return ask(supported_.end_proc_name(), "end_proc_name", [&](nv::Callback& c) {
           c.mutable_end_proc_name()->set_name(text(name));
         }).return_value();
}

uint32_t nv_remote_shell_t::terminate_proc(uint32_t process) {
  return ask(supported_.terminate_proc(), "terminate_proc", [&](nv::Callback& c) {
           c.mutable_terminate_proc()->set_process(process);
         }).return_value();
}

// The result is a 32-bit number from the client and is not used as a pointer on this side.
uint32_t nv_remote_shell_t::get_addr(const char* module, const char* function) {
  return ask(supported_.get_addr(), "get_addr", [&](nv::Callback& c) {
           c.mutable_get_addr()->set_module(text(module));
           c.mutable_get_addr()->set_func(text(function));
         }).return_value();
}

uint32_t nv_remote_shell_t::get_mod_base(uint32_t process) {
  return ask(supported_.get_mod_base(), "get_mod_base", [&](nv::Callback& c) {
           c.mutable_get_mod_base()->set_process(process);
         }).return_value();
}

uint32_t nv_remote_shell_t::get_sys_base() {
  return ask(supported_.get_sys_base(), "get_sys_base", [](nv::Callback& c) {
           c.mutable_get_sys_base();
         }).return_value();
}

uint32_t nv_remote_shell_t::clean_registry(const char* process_name, uint32_t type) {
  return ask(supported_.clean_registry(), "clean_registry", [&](nv::Callback& c) {
           c.mutable_clean_registry()->set_proc_name(text(process_name));
           c.mutable_clean_registry()->set_type(type);
         }).return_value();
}

// Addresses sectors by one running number instead of head, cylinder and sector. The answer's limit
// is computed as in read_sect and depends on the same recorded sector size.
uint32_t nv_remote_shell_t::read_sect_lba(uint32_t drive, uint32_t sector, uint32_t count,
                                          void* buffer) {
  nv::CallbackResult result = ask(supported_.read_sect_lba(), "read_sect_lba", [&](nv::Callback& c) {
    c.mutable_read_sect_lba()->set_drive_id(drive);
    c.mutable_read_sect_lba()->set_sector(sector);
    c.mutable_read_sect_lba()->set_number(count);
  });
  expect_kind(result, nv::CallbackResult::kReadSectLba, "read_sect_lba");
  copy_in(result.read_sect_lba().data(), buffer, uint64_t{count} * sector_size(drive));
  return result.return_value();
}

uint32_t nv_remote_shell_t::write_sect_lba(uint32_t drive, uint32_t sector, uint32_t count,
                                           const void* data) {
  return ask(supported_.write_sect_lba(), "write_sect_lba", [&](nv::Callback& c) {
           c.mutable_write_sect_lba()->set_drive_id(drive);
           c.mutable_write_sect_lba()->set_sector(sector);
           c.mutable_write_sect_lba()->set_number(count);
           // Same rule as in write_sect: data must hold count sectors of the recorded size, or of
           // 512 bytes for a drive not yet queried.
           c.mutable_write_sect_lba()->set_data(bytes(data, uint64_t{count} * sector_size(drive)));
         }).return_value();
}

// buffer is input and output at once. bytes copies its content into the request before the answer
// overwrites it.
uint32_t nv_remote_shell_t::call_nvshield(uint32_t command, void* buffer) {
  nv::CallbackResult result = ask(supported_.call_nvshield(), "call_nvshield", [&](nv::Callback& c) {
    c.mutable_call_nvshield()->set_command(command);
    // With a null buffer the data field stays unset, and copy_in later drops whatever data the
    // answer holds.
    if (buffer != nullptr) c.mutable_call_nvshield()->set_data(bytes(buffer, kNvshieldData));
  });
  expect_kind(result, nv::CallbackResult::kCallNvshield, "call_nvshield");
  copy_in(result.call_nvshield().data(), buffer, kNvshieldData);
  return result.return_value();
}

uint32_t nv_remote_shell_t::call_nvshieldex(uint32_t command, void* buffer, uint32_t size) {
  nv::CallbackResult result =
      ask(supported_.call_nvshieldex(), "call_nvshieldex", [&](nv::Callback& c) {
        c.mutable_call_nvshieldex()->set_command(command);
        c.mutable_call_nvshieldex()->set_size(size);
        // size is sent in any case, but data just when there is some. A null buffer with size 64
        // therefore reaches the client as size 64 with empty data.
        if (size > 0) c.mutable_call_nvshieldex()->set_data(bytes(buffer, size));
      });
  expect_kind(result, nv::CallbackResult::kCallNvshieldex, "call_nvshieldex");
  // The answer overwrites the input from the front. With size 16 and an answer of 4 bytes, bytes 4
  // to 15 still hold what the engine passed in.
  copy_in(result.call_nvshieldex().data(), buffer, size);
  return result.return_value();
}

uint32_t nv_remote_shell_t::print_str(const char* value) {
  return ask(supported_.print_str(), "print_str", [&](nv::Callback& c) {
           c.mutable_print_str()->set_str(text(value));
         }).return_value();
}

// Throws without going through ask, so the client gets no message and its declared support is not
// consulted.
void* nv_remote_shell_t::map_memory(void*, uint32_t, uint32_t, uint32_t, uint32_t) {
  throw std::runtime_error("Not supported");
}

// map_memory never returns a mapping, so there is none that this could release.
uint32_t nv_remote_shell_t::unmap_memory(void*, uint32_t) {
  throw std::runtime_error("Not supported");
}

std::pair<uint32_t, std::vector<nv::Region>> nv_remote_shell_t::region_fault(
    const std::vector<nv::Region>& missed) {
  nv::CallbackResult result = ask(supported_.region_fault(), "region_fault", [&](nv::Callback& c) {
    for (const nv::Region& region : missed) *c.mutable_region_fault()->add_missed_region() = region;
    // For an empty missed list the loop creates nothing, and this call still marks the submessage
    // as present. After regions were added it has no further effect.
    c.mutable_region_fault();
  });
  expect_kind(result, nv::CallbackResult::kRegionFault, "region_fault");
  const auto& swapped = result.region_fault().swapped_in_region();
  // The regions are copied because result ends with this method. They are not compared with
  // missed, so the caller must go by the returned list and not by what it asked for.
  return {result.return_value(), std::vector<nv::Region>(swapped.begin(), swapped.end())};
}

// size is 32 bits wide, so one call covers at most 4294967295 bytes, while offset can lie beyond
// that.
uint32_t nv_remote_shell_t::region_update(uint64_t offset, const void* data, uint32_t size) {
  return ask(supported_.region_update(), "region_update", [&](nv::Callback& c) {
           c.mutable_region_update()->set_offset(offset);
           c.mutable_region_update()->set_buf(bytes(data, size));
         }).return_value();
}

}  // namespace nv
