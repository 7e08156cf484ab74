#pragma once
// The handler behind the forwarding callback table: every file, disk,
// reporting and process callback of the engine becomes the operation of the
// same role here, with the engine's arguments unchanged. The remote shell
// implements it by asking the client; the remote file unit serves some
// operations itself.
//
// Called on the thread that drives the engine, only while the handler is
// registered with set_callback_handler (forwarding_io.h). Each operation
// returns what the engine callback returns; a std::exception thrown here
// becomes the callback's failure value and an error line. Pointers point into
// engine memory and are valid for the duration of the call only.

#include <cstdint>

namespace nv {

class nv_callback_handler_t {
 public:
  virtual ~nv_callback_handler_t() = default;

  // Files. Handles and offsets are the engine's 32-bit values.
  virtual uint32_t create_file(const char* name) = 0;
  virtual uint32_t open_file(const char* name, uint32_t mode) = 0;
  virtual uint32_t close_file(uint32_t handle) = 0;
  virtual uint32_t read_file(uint32_t handle, void* buffer, uint32_t size) = 0;
  virtual uint32_t write_file(uint32_t handle, const void* data, uint32_t size) = 0;
  virtual uint32_t seek_to_start(uint32_t handle) = 0;
  virtual uint32_t seek_to_end(uint32_t handle) = 0;
  virtual uint32_t seek_from_start(uint32_t handle, int32_t offset) = 0;
  virtual uint32_t seek_from_curr(uint32_t handle, int32_t offset) = 0;
  virtual uint32_t seek_from_end(uint32_t handle, int32_t offset) = 0;
  virtual uint32_t get_file_size(uint32_t handle) = 0;
  virtual uint32_t rename_file(const char* from, const char* to) = 0;
  virtual uint32_t set_file_size(uint32_t handle, uint32_t size) = 0;
  virtual uint32_t delete_file(const char* name) = 0;
  // MS-DOS packed date and time.
  virtual uint32_t get_file_date_time(uint32_t handle, uint16_t* date, uint16_t* time) = 0;
  virtual uint32_t set_file_date_time(uint32_t handle, uint16_t date, uint16_t time) = 0;
  virtual uint32_t get_file_attrib(const char* name) = 0;
  virtual uint32_t set_file_attrib(const char* name, uint32_t attributes) = 0;

  // Disks.
  virtual uint32_t verify_sect(uint32_t drive, uint32_t head, uint32_t cylinder, uint32_t sector,
                               uint32_t count) = 0;
  virtual uint32_t read_sect(uint32_t drive, uint32_t head, uint32_t cylinder, uint32_t sector,
                             uint32_t count, void* buffer) = 0;
  virtual uint32_t write_sect(uint32_t drive, uint32_t head, uint32_t cylinder, uint32_t sector,
                              uint32_t count, const void* data) = 0;
  virtual uint32_t get_disk_info(uint32_t drive, uint32_t* heads, uint32_t* cylinders,
                                 uint32_t* sectors, uint32_t* sector_size) = 0;
  virtual uint32_t get_hdd_num() = 0;
  virtual uint32_t get_fdd_num() = 0;
  // The buffer receives the new file's name (the engine's buffer holds 4096 bytes).
  virtual uint32_t open_tmp_file(char* name_buffer) = 0;

  // Findings, prompts and windows.
  virtual uint32_t print_packer(const char* name, uint32_t code) = 0;
  virtual uint32_t print_virus(const char* name, uint32_t type) = 0;
  virtual uint32_t prompt_on(uint32_t prompt) = 0;
  virtual uint32_t open_win(const char* message) = 0;
  virtual uint32_t close_win() = 0;
  virtual uint32_t mem_vir(const char* name, uint32_t offset, uint32_t segment) = 0;
  virtual uint32_t mem_grade() = 0;

  // Memory and processes. Addresses of other address spaces are 32-bit values.
  virtual uint32_t read_mem(uint32_t source, void* buffer, uint32_t size, uint32_t vm_number) = 0;
  virtual uint32_t write_mem(const void* data, uint32_t destination, uint32_t size,
                             uint32_t vm_number) = 0;
  virtual uint32_t get_ifs(uint32_t number, uint32_t* address) = 0;
  virtual uint32_t query_mem(uint32_t source, uint32_t number, uint32_t* base_address,
                             uint32_t* length) = 0;
  virtual uint32_t read_proc_mem(uint32_t source, void* buffer, uint32_t size,
                                 uint32_t process_number) = 0;
  virtual uint32_t write_proc_mem(const void* data, uint32_t destination, uint32_t size,
                                  uint32_t process_number) = 0;
  virtual uint32_t query_proc_mem(uint32_t source, uint32_t process, uint32_t* base_address,
                                  uint32_t* length) = 0;
  virtual uint32_t init_proc() = 0;
  virtual uint32_t close_proc() = 0;
  // The buffer receives a NUL-terminated name (the engine's buffer holds 260 bytes).
  virtual uint32_t get_proc_name(uint32_t process, char* name_buffer) = 0;
  virtual uint32_t print_proc_name(const char* name) = 0;
  virtual uint32_t end_proc_name(const char* name) = 0;
  virtual uint32_t terminate_proc(uint32_t process) = 0;
  virtual uint32_t get_addr(const char* module, const char* function) = 0;
  virtual uint32_t get_mod_base(uint32_t process) = 0;
  virtual uint32_t get_sys_base() = 0;
  virtual uint32_t clean_registry(const char* process_name, uint32_t type) = 0;

  virtual uint32_t read_sect_lba(uint32_t drive, uint32_t sector, uint32_t count, void* buffer) = 0;
  virtual uint32_t write_sect_lba(uint32_t drive, uint32_t sector, uint32_t count,
                                  const void* data) = 0;
  // buffer may be null for call_nvshield.
  virtual uint32_t call_nvshield(uint32_t command, void* buffer) = 0;
  virtual uint32_t call_nvshieldex(uint32_t command, void* buffer, uint32_t size) = 0;
  virtual uint32_t print_str(const char* text) = 0;

  // File mappings; null is the failure result of map_memory.
  virtual void* map_memory(void* address, uint32_t size, uint32_t handle, uint32_t offset,
                           uint32_t flags) = 0;
  virtual uint32_t unmap_memory(void* address, uint32_t handle) = 0;
};

}  // namespace nv
