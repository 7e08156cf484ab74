#pragma once
// nv_remote_shell_t: serves every engine callback of a remote-engine session
// from the client. Each callback becomes one Callback message, which the
// delegate (the session job) sends and answers with the client's
// CallbackResult; the shell checks that answer (its kind, and that no more
// data comes back than the engine's buffer holds) and copies it into the
// engine's buffers. A callback the client did not declare fails without a
// message.
//
// Created on the scanner thread for one engine call and registered as the
// forwarding callbacks' handler for its lifetime; every operation runs on
// that thread and blocks in the delegate until the client answers. A failure
// is thrown as std::runtime_error, which the forwarding callbacks turn into
// the engine's failure value and an error line. delegate and supported must
// outlive the shell.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/callback_handler.h"
#include "remote_engine.pb.h"

namespace nv {

class nv_remote_shell_t : public nv_callback_handler_t {
 public:
  class delegate_t {
   public:
    // Sends the callback to the client and returns its answer.
    virtual nv::CallbackResult send_callback(const nv::Callback& callback) = 0;

   protected:
    ~delegate_t() = default;
  };

  nv_remote_shell_t(delegate_t& delegate, const nv::SupportedCallbacks& supported);
  ~nv_remote_shell_t() override;
  nv_remote_shell_t(const nv_remote_shell_t&) = delete;
  nv_remote_shell_t& operator=(const nv_remote_shell_t&) = delete;

  uint32_t create_file(const char* name) override;
  uint32_t open_file(const char* name, uint32_t mode) override;
  uint32_t close_file(uint32_t handle) override;
  uint32_t read_file(uint32_t handle, void* buffer, uint32_t size) override;
  uint32_t write_file(uint32_t handle, const void* data, uint32_t size) override;
  uint32_t seek_to_start(uint32_t handle) override;
  uint32_t seek_to_end(uint32_t handle) override;
  uint32_t seek_from_start(uint32_t handle, int32_t offset) override;
  uint32_t seek_from_curr(uint32_t handle, int32_t offset) override;
  uint32_t seek_from_end(uint32_t handle, int32_t offset) override;
  uint32_t get_file_size(uint32_t handle) override;
  uint32_t rename_file(const char* from, const char* to) override;
  uint32_t set_file_size(uint32_t handle, uint32_t size) override;
  uint32_t delete_file(const char* name) override;
  uint32_t get_file_date_time(uint32_t handle, uint16_t* date, uint16_t* time) override;
  uint32_t set_file_date_time(uint32_t handle, uint16_t date, uint16_t time) override;
  uint32_t get_file_attrib(const char* name) override;
  uint32_t set_file_attrib(const char* name, uint32_t attributes) override;
  uint32_t verify_sect(uint32_t drive, uint32_t head, uint32_t cylinder, uint32_t sector,
                       uint32_t count) override;
  uint32_t read_sect(uint32_t drive, uint32_t head, uint32_t cylinder, uint32_t sector,
                     uint32_t count, void* buffer) override;
  uint32_t write_sect(uint32_t drive, uint32_t head, uint32_t cylinder, uint32_t sector,
                      uint32_t count, const void* data) override;
  uint32_t get_disk_info(uint32_t drive, uint32_t* heads, uint32_t* cylinders, uint32_t* sectors,
                         uint32_t* sector_size) override;
  uint32_t get_hdd_num() override;
  uint32_t get_fdd_num() override;
  uint32_t open_tmp_file(char* name_buffer) override;
  uint32_t print_packer(const char* name, uint32_t code) override;
  uint32_t print_virus(const char* name, uint32_t type) override;
  uint32_t prompt_on(uint32_t prompt) override;
  uint32_t open_win(const char* message) override;
  uint32_t close_win() override;
  uint32_t mem_vir(const char* name, uint32_t offset, uint32_t segment) override;
  uint32_t mem_grade() override;
  uint32_t read_mem(uint32_t source, void* buffer, uint32_t size, uint32_t vm_number) override;
  uint32_t write_mem(const void* data, uint32_t destination, uint32_t size,
                     uint32_t vm_number) override;
  uint32_t get_ifs(uint32_t number, uint32_t* address) override;
  uint32_t query_mem(uint32_t source, uint32_t number, uint32_t* base_address,
                     uint32_t* length) override;
  uint32_t read_proc_mem(uint32_t source, void* buffer, uint32_t size,
                         uint32_t process_number) override;
  uint32_t write_proc_mem(const void* data, uint32_t destination, uint32_t size,
                          uint32_t process_number) override;
  uint32_t query_proc_mem(uint32_t source, uint32_t process, uint32_t* base_address,
                          uint32_t* length) override;
  uint32_t init_proc() override;
  uint32_t close_proc() override;
  uint32_t get_proc_name(uint32_t process, char* name_buffer) override;
  uint32_t print_proc_name(const char* name) override;
  uint32_t end_proc_name(const char* name) override;
  uint32_t terminate_proc(uint32_t process) override;
  uint32_t get_addr(const char* module, const char* function) override;
  uint32_t get_mod_base(uint32_t process) override;
  uint32_t get_sys_base() override;
  uint32_t clean_registry(const char* process_name, uint32_t type) override;
  uint32_t read_sect_lba(uint32_t drive, uint32_t sector, uint32_t count, void* buffer) override;
  uint32_t write_sect_lba(uint32_t drive, uint32_t sector, uint32_t count,
                          const void* data) override;
  uint32_t call_nvshield(uint32_t command, void* buffer) override;
  uint32_t call_nvshieldex(uint32_t command, void* buffer, uint32_t size) override;
  uint32_t print_str(const char* text) override;
  // Mappings cannot reach into the client: always refused.
  void* map_memory(void* address, uint32_t size, uint32_t handle, uint32_t offset,
                   uint32_t flags) override;
  uint32_t unmap_memory(void* address, uint32_t handle) override;

  // Sparse files: asks the client for the missing regions; the result and
  // the regions it swapped in.
  std::pair<uint32_t, std::vector<nv::Region>> region_fault(
      const std::vector<nv::Region>& missed);
  // Sends bytes the engine wrote to the object back to the client.
  uint32_t region_update(uint64_t offset, const void* data, uint32_t size);

  // Bytes per sector of the drive as the client last reported it; 512 before.
  uint32_t sector_size(uint32_t drive) const;

 protected:
  delegate_t& delegate() { return delegate_; }

 private:
  // Refuses an undeclared callback; otherwise sends what fill built.
  template <class Fill>
  nv::CallbackResult ask(bool declared, const char* operation, Fill&& fill);

  delegate_t& delegate_;
  const nv::SupportedCallbacks& supported_;
  std::unordered_map<uint32_t, uint32_t> sector_sizes_;
};

}  // namespace nv
